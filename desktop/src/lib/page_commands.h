// The native commands that the page may call, by name, through the window's message handler.
// Only registered commands exist; a message naming anything else is refused.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vel::desktop {

// The answer to one page message: exactly one of the two is called, once, from any thread
// (the window marshals it back to its own thread).
struct Reply {
  std::function<void(const json::Value& result)> resolve;
  std::function<void(const std::string& error_text)> reject;
};

using CommandHandler = std::function<void(const json::Value& args, const Reply& reply)>;

class PageCommands {
 public:
  void Add(std::string name, CommandHandler handler);
  // `message` is the JSON text of {command, args} as the page posted it.
  void Dispatch(std::string_view message, const Reply& reply) const;

 private:
  std::map<std::string, CommandHandler, std::less<>> handlers_;
};

// Argument readers; their errors name the argument and the command.
Result<std::string> TextArg(const json::Value& args, std::string_view command, std::string_view name);
// Absent or null: nullopt.
Result<std::optional<std::string>> OptionalTextArg(const json::Value& args, std::string_view command,
                                                   std::string_view name);

// Runs blocking work away from the window's thread.
using Offload = std::function<void(std::function<void(const Context&)> work)>;

// ipc_get {path} and ipc_post {path, body?}: one exchange with the service each, resolved with
// {status, body} whatever the status, rejected with the text of a failed exchange.
void AddServiceCommands(PageCommands& commands, Offload offload);

}  // namespace vel::desktop

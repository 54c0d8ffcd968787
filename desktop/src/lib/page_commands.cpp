/*
 * Turns a JSON message from the page into a call to a registered handler, and each refusal into a
 * Spanish text given to reply.reject. Dispatch checks the shape of the message and finds the
 * handler; the service handlers then read their arguments and hand the exchange to the Offload.
 * Bad messages and arguments are therefore answered within the Dispatch call, while the outcome of
 * an exchange comes from wherever the offload runs its work.
 */
#include "desktop/src/lib/page_commands.h"

#include "desktop/src/lib/pipe_client.h"

namespace vel::desktop {
namespace {

Error ArgError(std::string_view command, std::string_view name, std::string_view want) {
  return Errorf("argumento inválido para el comando {}: «{}» {}", command, name, want);
}

// Sends one request off the window's thread and answers the page with its outcome.
void Exchange(const Offload& offload, std::string method, std::string path, std::optional<std::string> body,
              const Reply& reply) {
  // Everything is captured by value because the work may run after Dispatch has returned, when the
  // parsed message and the caller's reply may be gone.
  offload([method = std::move(method), path = std::move(path), body = std::move(body), reply](const Context& ctx) {
    auto answer = PipeRequest(ctx, method, path, body);
    if (answer.ok()) {
      reply.resolve(ToJson(*answer));
    } else {
      reply.reject(answer.error().text());
    }
  });
}

}  // namespace

// Adding a name a second time replaces its handler.
void PageCommands::Add(std::string name, CommandHandler handler) { handlers_[std::move(name)] = std::move(handler); }

void PageCommands::Dispatch(std::string_view message, const Reply& reply) const {
  auto parsed = json::Parse(message);
  if (!parsed.ok() || !parsed->is_object()) return reply.reject("mensaje ilegible de la página");
  const json::Value& msg = *parsed;
  auto command = msg.find("command");
  if (command == msg.end() || !command->is_string()) return reply.reject("mensaje ilegible de la página");
  const std::string& name = command->get_ref<const std::string&>();
  auto handler = handlers_.find(name);
  if (handler == handlers_.end()) return reply.reject(fmt::format("comando desconocido: {}", name));
  auto args = msg.find("args");
  // Handlers can rely on getting an object: both a missing "args" and a null one become {}.
  if (args == msg.end() || args->is_null()) return handler->second(json::Value::object(), reply);
  if (!args->is_object()) {
    return reply.reject(fmt::format("argumentos inválidos para el comando {}: se esperaba un objeto", name));
  }
  handler->second(*args, reply);
}

Result<std::string> TextArg(const json::Value& args, std::string_view command, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end()) return ArgError(command, name, "falta");
  // A null ends up here as a value of the wrong type, unlike in OptionalTextArg, where it counts
  // as absent.
  if (!it->is_string()) return ArgError(command, name, "debe ser un texto");
  return it->get<std::string>();
}

Result<std::optional<std::string>> OptionalTextArg(const json::Value& args, std::string_view command,
                                                   std::string_view name) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return ArgError(command, name, "debe ser un texto o null");
  return std::optional<std::string>(it->get<std::string>());
}

void AddServiceCommands(PageCommands& commands, Offload offload) {
  // Each handler keeps its own copy of offload, since it is called long after this function has
  // returned.
  commands.Add("ipc_get", [offload](const json::Value& args, const Reply& reply) {
    auto path = TextArg(args, "ipc_get", "path");
    if (!path.ok()) return reply.reject(path.error().text());
    Exchange(offload, "GET", *path, std::nullopt, reply);
  });
  commands.Add("ipc_post", [offload](const json::Value& args, const Reply& reply) {
    auto path = TextArg(args, "ipc_post", "path");
    if (!path.ok()) return reply.reject(path.error().text());
    auto body = OptionalTextArg(args, "ipc_post", "body");
    if (!body.ok()) return reply.reject(body.error().text());
    // The * takes off only the Result; what is passed on is still an optional, nullopt when the
    // page gave no body.
    Exchange(offload, "POST", *path, *body, reply);
  });
}

}  // namespace vel::desktop

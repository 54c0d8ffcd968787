// The desktop program's one way to the service: one HTTP/1.1 exchange per connection over the
// service's local socket, with the answer read to the end of the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/fdio.h"

namespace vel::desktop {

// What the service answered: the status of its status line and the body, de-chunked.
struct IpcResponse {
  uint16_t status = 0;
  std::string body;
};

// {"status": n, "body": "..."}, the form in which the page receives an answer.
json::Value ToJson(const IpcResponse& r);

// The socket path, computed anew for every request: $VELATRA_PIPE whole when it is set (even
// empty) and valid UTF-8, else the service's default path for this user.
Result<std::string> PipePath();

// The request text: request line, the four fixed headers, blank line, body.
std::string BuildRequest(std::string_view method, std::string_view path, const std::optional<std::string>& body);

// Undoes a chunked transfer coding when the head announces one; never fails (a malformed
// chunk ends the data where it is).
std::string DecodeChunkedBody(std::string_view head, std::string_view body);

// Splits a whole answer into status and body; "respuesta HTTP ilegible del daemon" when it
// has no usable status line.
Result<IpcResponse> ParseAnswer(std::string_view answer);

// How PipeRequest connects and waits between busy attempts; tests replace them.
struct PipeDialer {
  std::function<Result<platform::UniqueFd>(std::string_view path)> connect;
  std::function<void(const Context&, std::chrono::milliseconds)> sleep;
};
PipeDialer RealDialer();

// One whole exchange with the service. No time limit: it ends when the service closes the
// connection, or early with the context's error (used only when the program shuts down). A
// socket served by another user (not the service, which runs as this user) is refused before
// anything is sent.
Result<IpcResponse> PipeRequest(const Context& ctx, std::string_view method, std::string_view path,
                                const std::optional<std::string>& body, const PipeDialer& dialer = RealDialer());

}  // namespace vel::desktop

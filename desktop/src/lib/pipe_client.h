// The desktop program's one way to the service: one HTTP/1.1 exchange per connection over the
// service's local socket, spoken by libcurl; the peer of the connection is checked here before
// anything is sent.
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

namespace vel::desktop {

// What the service answered: the status of its status line and the body, de-chunked, with
// invalid UTF-8 replaced.
struct IpcResponse {
  uint16_t status = 0;
  std::string body;
};

// {"status": n, "body": "..."}, the form in which the page receives an answer.
json::Value ToJson(const IpcResponse& r);

// The socket path, computed anew for every request: $VELATRA_PIPE whole when it is set (even
// empty) and valid UTF-8, else the service's default path for this user.
Result<std::string> PipePath();

// How PipeRequest waits between attempts that find the service's queue of connections full;
// tests replace it.
struct PipeDialer {
  std::function<void(const Context&, std::chrono::milliseconds)> sleep;
};
PipeDialer RealDialer();

// One whole exchange with the service: the request line with `path` exactly as given, the
// headers Host: velatrad, Content-Type: application/json, Content-Length and Connection: close,
// then the body. No time limit: it ends when the service closes the connection, or early with
// the context's error (used only when the program shuts down). A socket served by another user
// (not the service, which runs as this user) is refused before anything is sent. An answer cut
// short after its status line (a reset, a broken chunk) keeps what arrived.
Result<IpcResponse> PipeRequest(const Context& ctx, std::string_view method, std::string_view path,
                                const std::optional<std::string>& body, const PipeDialer& dialer = RealDialer());

}  // namespace vel::desktop

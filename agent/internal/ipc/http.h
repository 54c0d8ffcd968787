// HTTP/1.1 over a Unix stream socket that only the current user (and root) may use: the local
// API's transport. Each connection is served on its own thread (up to HttpLimits::connections
// at once) and may carry several requests;
// a request's context ends when its client goes away or the server stops. Bodies are JSON: one
// nested deeper than the JSON reader accepts is refused as it arrives, with status 400 and the
// reader's error, and the connection is closed once the client has stopped sending.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "agent/internal/ipc/router.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/fdio.h"

namespace vel::ipc {

// What the clients of the local API may take of the service, as any server bounds them: at most
// 16 connections of 4 MiB bodies, 64 MiB in all. A body of the API (a job's configuration, a
// passphrase) is a few kilobytes.
struct HttpLimits {
  size_t header_bytes = 1 << 20;  // request line and headers; more is answered 431
  size_t body_bytes = 4 << 20;    // a request body; more is answered 413
  // Connections served at once, each on a thread of its own; more wait to be accepted.
  size_t connections = 16;
  // The time a connection has to send a whole request, from when it is waited for: one that
  // sends nothing (an idle connection included) or too slowly is closed.
  std::chrono::milliseconds request_time = std::chrono::seconds(60);
};

using ServeFn = std::function<Response(const Context& ctx, const Request& req)>;

// The queue of connections not yet accepted.
inline constexpr int kListenBacklog = 64;

// Serves the listener (from platform::ListenUnixPrivate, bound at `path`): every accepted
// connection whose peer runs as this user or as root gets a thread of its own; any other peer is
// closed at once. When `stop` ends: stops accepting, removes the socket file at `path`, cuts
// every open connection (requests in progress get no answer and their contexts end), waits for
// the connection threads and returns no error. A failure of accepting that does not pass ends
// serving the same way and is returned.
Error Serve(const Context& stop, platform::UniqueFd listener, const std::string& path, const ServeFn& serve,
            HttpLimits limits = {});

}  // namespace vel::ipc

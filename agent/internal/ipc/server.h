// The service's local API: HTTP/1.1 with JSON bodies on a Unix socket that only the service's
// user (and root) may use. Every route calls one operation of the service core and answers 200
// with its result, or 500 with {"error": text}; unknown paths and wrong methods get the router's
// plain-text 404 and 405. Request bodies are never logged: they carry passphrases and
// credentials.
#pragma once

#include <memory>
#include <string>

#include "agent/internal/daemon/daemon.h"
#include "agent/internal/ipc/router.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/fdio.h"

namespace vel::ipc {

// Binds the socket at `path` for this user only: "ipc: no se pudo abrir el pipe %s: %w" when it
// cannot, a live listener of anyone else's at the path included. The service does not start
// without it, so that no client ever takes another program for the service.
Result<platform::UniqueFd> Listen(const std::string& path);

class Server {
 public:
  explicit Server(std::shared_ptr<daemon::Daemon> d) : d_(std::move(d)) {}

  // Serves the API on `listener` (from Listen, bound at `path`) until `stop` ends; then removes
  // the socket and cuts every connection. Returns only when serving has ended: no error after a
  // stop. Never listens on a network.
  Error Serve(const Context& stop, platform::UniqueFd listener, const std::string& path);
  // Listen, then Serve.
  Error ListenAndServe(const Context& stop, const std::string& path);

  // The router with the API's 25 routes.
  Router Handler() const;

 private:
  std::shared_ptr<daemon::Daemon> d_;
};

}  // namespace vel::ipc

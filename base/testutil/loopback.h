// A TCP server on 127.0.0.1 for tests that play a peer (a scripted server, a proxy): it accepts
// every connection and serves each on a thread of its own. Stopping it (when it goes away) shuts
// down every connection it holds, wakes every handler waiting for the stop and joins them all, so
// that a handler blocked on a read or on a wait ends too. Tests only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "platform/net.h"

namespace vel::testutil {

class LoopbackServer {
 public:
  // Serves one accepted connection; called on a thread of its own.
  using Handler = std::function<void(platform::TcpConn&)>;

  // Listens on a free port; a handler that uses its owner's members needs the server declared
  // after them, so that it stops (and its handlers end) before they go away.
  explicit LoopbackServer(Handler serve);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return listener_.port(); }
  // "http://127.0.0.1:PORT".
  std::string Endpoint() const;

  // Holds a connection a handler made itself (to an upstream server), so that stopping shuts it
  // down as well; at once when the server is already stopping.
  platform::TcpConn* Keep(platform::TcpConn conn);
  // Waits until the server stops.
  void WaitForStop();
  // Waits `at_most` for the server to stop; true when it did.
  bool WaitForStop(std::chrono::milliseconds at_most);

 private:
  void AcceptLoop();

  const Handler serve_;
  platform::TcpListener listener_;
  std::thread acceptor_;
  Mutex mu_;
  CondVar cv_;
  bool stopping_ VEL_GUARDED_BY(mu_) = false;
  std::vector<std::unique_ptr<platform::TcpConn>> conns_ VEL_GUARDED_BY(mu_);
  std::vector<std::thread> handlers_ VEL_GUARDED_BY(mu_);
};

}  // namespace vel::testutil

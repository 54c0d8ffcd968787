/*
 * Runs one accepting thread and one thread per accepted connection until destruction. The mutex
 * ties the stop flag to the lists of connections and handlers: a connection is either listed
 * before the stop and shut down by the destructor, or seen afterwards and refused or shut down at
 * once.
 */
#include "base/testutil/loopback.h"

#include <stdexcept>

#include <fmt/format.h>

namespace vel::testutil {

LoopbackServer::LoopbackServer(Handler serve) : serve_(std::move(serve)) {
  auto listening = platform::TcpListener::Listen("127.0.0.1", 0);
  // Thrown before the acceptor thread starts, so no running thread is left behind by a failed
  // construction.
  if (!listening.ok()) throw std::runtime_error(listening.error().text());
  listener_ = std::move(*listening);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    for (auto& c : conns_) c->Shutdown();
  }
  cv_.NotifyAll();
  listener_.Shutdown();
  acceptor_.join();
  // No handler starts once the acceptor is gone.
  for (auto& t : handlers_) t.join();
}

std::string LoopbackServer::Endpoint() const { return fmt::format("http://127.0.0.1:{}", port()); }

platform::TcpConn* LoopbackServer::Keep(platform::TcpConn conn) {
  MutexLock lock(mu_);
  conns_.push_back(std::make_unique<platform::TcpConn>(std::move(conn)));
  if (stopping_) conns_.back()->Shutdown();
  return conns_.back().get();
}

void LoopbackServer::WaitForStop() {
  MutexLock lock(mu_);
  cv_.Wait(mu_, [&]() VEL_REQUIRES(mu_) { return stopping_; });
}

bool LoopbackServer::WaitForStop(std::chrono::milliseconds at_most) {
  MutexLock lock(mu_);
  return cv_.WaitFor(mu_, at_most, [&]() VEL_REQUIRES(mu_) { return stopping_; });
}

void LoopbackServer::AcceptLoop() {
  for (;;) {
    auto conn = listener_.Accept();
    if (!conn.ok()) return;
    MutexLock lock(mu_);
    if (stopping_) return;
    conns_.push_back(std::make_unique<platform::TcpConn>(std::move(*conn)));
    // The pointer stays valid while the vector grows, because the connection itself lives on the
    // heap and is not removed before destruction.
    platform::TcpConn* c = conns_.back().get();
    handlers_.emplace_back([this, c] { serve_(*c); });
  }
}

}  // namespace vel::testutil

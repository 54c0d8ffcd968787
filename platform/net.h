// TCP streams: connecting to "host:port" with a time limit and cancellation, and a loopback
// listener for in-process test peers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"

namespace vel::platform {

// A read or write that waited its whole idle time (TcpConn::SetIdleTimeout) without moving a
// byte.
inline const Error kErrIdleTimeout = Error::New("sin datos del otro extremo en el tiempo de espera");

// A connected TCP stream; closed when the object goes away.
class TcpConn {
 public:
  TcpConn() = default;
  ~TcpConn();
  TcpConn(TcpConn&& o) noexcept;
  TcpConn& operator=(TcpConn&& o) noexcept;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  bool valid() const { return fd_ >= 0; }
  // Reads at most `n` bytes; 0 means the peer closed its side.
  Result<size_t> Read(void* buf, size_t n);
  // Writes every byte. A closed peer is an error, never a signal.
  Error Write(ByteView data);
  // Ends both directions, so that a read or write blocked on another thread returns at once.
  // Safe to call from any thread while the object lives.
  void Shutdown();
  // From now on a read or write that waits `timeout` without moving a byte fails with
  // kErrIdleTimeout; 0 waits for ever. A stall limit, not a total one: a slow peer that keeps
  // sending never meets it.
  Error SetIdleTimeout(std::chrono::milliseconds timeout);

 private:
  friend class TcpListener;
  friend Result<TcpConn> Dial(const Context&, std::string_view, std::chrono::milliseconds);
  explicit TcpConn(int fd) : fd_(fd) {}
  std::string IdleText() const;
  int fd_ = -1;
  std::chrono::milliseconds idle_{0};
};

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
};

// Splits "host:port" or "[v6-address]:port". A missing port is an error.
Result<HostPort> SplitHostPort(std::string_view address);

// True when `host` is an IPv4 or IPv6 address literal in its standard form.
bool IsIPLiteral(std::string_view host);

// Connects to `address` ("host:port"), trying each resolved address in turn, within `timeout`
// for the whole attempt. Ends early with the context's error when it ends.
Result<TcpConn> Dial(const Context& ctx, std::string_view address, std::chrono::milliseconds timeout);

// A listening TCP socket.
class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(TcpListener&& o) noexcept;
  TcpListener& operator=(TcpListener&& o) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Listens on `host` (an address literal) and `port` (0: a free one).
  static Result<TcpListener> Listen(std::string_view host, uint16_t port);
  uint16_t port() const { return port_; }
  // Waits for the next connection; fails once Shutdown was called.
  Result<TcpConn> Accept();
  // Wakes a blocked Accept; safe from any thread while the object lives.
  void Shutdown();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The loopback addresses that the name "localhost" stands for: 127.0.0.1, ::1, and any other
// loopback address the resolver gives for it (a browser may try any of them first).
std::vector<std::string> LocalhostAddresses();

// Listens on `port` of each of `addresses`, so that whichever of them a client tries reaches
// us: a port that another program holds on one of them would receive those visits instead, so
// it fails the whole with "no se puede escuchar en HOST:PORT: ...". An address this machine does
// not have (no IPv6) is left out (so the answer may hold none). Port 0: one port that is free on
// all of them.
Result<std::vector<TcpListener>> ListenOnEach(const std::vector<std::string>& addresses, uint16_t port);

// "host:port", with the brackets of an IPv6 literal.
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace vel::platform

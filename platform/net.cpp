/*
 * Opens and serves TCP connections over plain sockets, with descriptors owned by movable objects
 * that close them on destruction. Dial splits and resolves an address, then tries each result
 * through ConnectOne, which connects without blocking so that the deadline and the context can
 * interrupt it, and hands back a blocking socket. From then on the waits in Read and Write are
 * bounded by the socket timeouts that SetIdleTimeout sets. On the listening side, ListenOnEach
 * opens one listener per address on a shared port, and Accept turns incoming connections into the
 * same TcpConn.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace vel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Longest single wait while connecting, so that a cancelled context is noticed promptly.
constexpr std::chrono::milliseconds kCancelPollSlice{50};

// The -1 makes a second call harmless; without it, a number the system has since reused could be
// closed.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Needed once the connect is over: on a non-blocking socket recv and send fail with EAGAIN at
// once, which Read and Write would report as an idle timeout.
Error SetBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Error::FromErrnoOp(errno, "fcntl");
  return {};
}

// Waits for a non-blocking connect to finish, the deadline or the context's end.
Error AwaitConnect(const Context& ctx, int fd, Clock::time_point deadline, std::string_view address) {
  for (;;) {
    VEL_TRY(ctx.Err());
    // The cast drops fractions, so 0.6 ms left counts as 0 and ends the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error::New(fmt::format("conectar a {}: tiempo de espera agotado", address));
    pollfd p{fd, POLLOUT, 0};
    // With 120 ms left the waits are about 50, 50 and 20 ms, with the context checked before each.
    int n = ::poll(&p, 1, static_cast<int>(std::min(left, kCancelPollSlice).count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "poll", address);
    }
    if (n == 0) continue;
    // poll also reports a failed connect as ready, so the outcome has to be read from SO_ERROR,
    // where 0 means connected.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return Error::FromErrno(soerr, "conectar a", address);
    return {};
  }
}

// The caller owns the returned descriptor; on failure it is closed here.
Result<int> ConnectOne(const Context& ctx, const addrinfo& ai, Clock::time_point deadline, std::string_view address) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return Error::FromErrno(errno, "socket", address);
  Error e;
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    e = errno == EINPROGRESS ? AwaitConnect(ctx, fd, deadline, address)
                             : Error::FromErrno(errno, "conectar a", address);
  }
  if (!e) e = SetBlocking(fd);
  if (e) {
    CloseFd(fd);
    return e;
  }
  return fd;
}

}  // namespace

TcpConn::~TcpConn() { CloseFd(fd_); }

TcpConn::TcpConn(TcpConn&& o) noexcept : fd_(o.fd_), idle_(o.idle_) { o.fd_ = -1; }

TcpConn& TcpConn::operator=(TcpConn&& o) noexcept {
  if (this != &o) {
    CloseFd(fd_);
    fd_ = o.fd_;
    idle_ = o.idle_;
    o.fd_ = -1;
  }
  return *this;
}

// A result of 0 for a non-zero `n` means the peer has ended its side. Since the socket blocks,
// EAGAIN means the receive timeout ran out.
Result<size_t> TcpConn::Read(void* buf, size_t n) {
  for (;;) {
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Error::Wrap("leer del socket: " + IdleText(), kErrIdleTimeout);
    if (errno != EINTR) return Error::FromErrnoOp(errno, "leer del socket");
  }
}

Error TcpConn::Write(ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would by default end the process.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The timeout applies to each send, so a slow transfer that keeps moving may last longer in
      // total. On an error, the first `done` bytes have already been handed to the kernel.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Error::Wrap("escribir en el socket: " + IdleText(), kErrIdleTimeout);
      }
      return Error::FromErrnoOp(errno, "escribir en el socket");
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Ends both directions, which wakes a blocked recv, but leaves the descriptor open so that its
// number can't be reused while another thread is still in a call on it.
void TcpConn::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Error TcpConn::SetIdleTimeout(std::chrono::milliseconds timeout) {
  // Negative values become 0, which the socket options take as no timeout. 1500 ms becomes 1 s and
  // 500000 µs.
  const auto ms = std::max<int64_t>(0, timeout.count());
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return Error::FromErrnoOp(errno, "setsockopt");
  }
  idle_ = std::chrono::milliseconds(ms);
  return {};
}

std::string TcpConn::IdleText() const { return fmt::format("nada en {} ms", idle_.count()); }

// Accepts "host:port" and "[v6]:port": "[::1]:80" gives "::1" and "80". The port is returned as
// text without checking that it is a number, and ":80" gives an empty host.
Result<HostPort> SplitHostPort(std::string_view address) {
  auto missing_port = [&] { return Error::New(fmt::format("{}: falta el puerto", address), ErrKind::kInvalid); };
  HostPort hp;
  std::string_view rest;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) {
      return Error::New(fmt::format("{}: falta \"]\" en la dirección", address), ErrKind::kInvalid);
    }
    hp.host = std::string(address.substr(1, close - 1));
    rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return missing_port();
    rest.remove_prefix(1);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return missing_port();
    // First and last colon differ, as in "::1:80", where host and port can't be told apart without
    // brackets.
    if (address.find(':') != colon) {
      return Error::New(fmt::format("{}: demasiados \":\" en la dirección", address), ErrKind::kInvalid);
    }
    hp.host = std::string(address.substr(0, colon));
    rest = address.substr(colon + 1);
  }
  if (rest.empty()) return missing_port();
  hp.port = std::string(rest);
  return hp;
}

bool IsIPLiteral(std::string_view host) {
  std::string h(host);
  // The 16 bytes of an IPv6 address also have room for the 4 of an IPv4 one.
  in6_addr buf{};
  return ::inet_pton(AF_INET, h.c_str(), &buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), &buf) == 1;
}

Result<TcpConn> Dial(const Context& ctx, std::string_view address, std::chrono::milliseconds timeout) {
  VEL_TRY(ctx.Err());
  VEL_ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(address));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &raw);
  if (rc != 0) {
    // For EAI_SYSTEM the cause is in errno; the other codes have their text in gai_strerror.
    if (rc == EAI_SYSTEM) return Error::FromErrno(errno, "resolver", hp.host);
    return Error::New(fmt::format("resolver {}: {}", hp.host, ::gai_strerror(rc)), ErrKind::kNotFound);
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(raw, &::freeaddrinfo);
  // One deadline for all addresses, started after the name is resolved: if the first uses 3 s of a
  // 5 s timeout, the rest share 2 s.
  Clock::time_point deadline = Clock::now() + timeout;
  Error last = Error::New(fmt::format("conectar a {}: ninguna dirección", address));
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    Result<int> fd = ConnectOne(ctx, *ai, deadline, address);
    if (fd.ok()) return TcpConn(*fd);
    last = fd.error();
    // Further addresses would fail at once, and their errors would hide the one already in `last`.
    if (ctx.Err() || Clock::now() >= deadline) break;
  }
  return last;
}

TcpListener::~TcpListener() { CloseFd(fd_); }

TcpListener::TcpListener(TcpListener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }

TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
  if (this != &o) {
    CloseFd(fd_);
    fd_ = o.fd_;
    port_ = o.port_;
    o.fd_ = -1;
  }
  return *this;
}

Result<TcpListener> TcpListener::Listen(std::string_view host, uint16_t port) {
  std::string h(host);
  sockaddr_storage ss{};
  socklen_t len = 0;
  // Both pointers view the same storage, and the family that parses decides which one is used.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return Error::New(fmt::format("escuchar en {}: no es una dirección IP", host), ErrKind::kInvalid);
  }
  // `l` owns the socket from here on, so each early return below closes it.
  TcpListener l;
  l.fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd_ < 0) return Error::FromErrno(errno, "socket", host);
  int one = 1;
  ::setsockopt(l.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(l.fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Error::FromErrno(errno, "bind", host);
  if (::listen(l.fd_, 16) != 0) return Error::FromErrno(errno, "listen", host);
  // With port 0 the kernel picks the port at bind, so the real one has to be read back.
  if (::getsockname(l.fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Error::FromErrno(errno, "getsockname", host);
  }
  l.port_ = ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  return l;
}

// Starts from the two usual addresses, which are returned alone when resolving fails, and adds
// other loopback ones without duplicates.
std::vector<std::string> LocalhostAddresses() {
  std::vector<std::string> out = {"127.0.0.1", "::1"};
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0) return out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    bool loopback = false;
    if (a->ai_family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    } else if (a->ai_family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    }
    // A resolver that names other addresses "localhost" must not make us listen on a network.
    if (loopback && std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// With port 0 the first address that opens fixes the port for the rest. If it gets 40001 and that
// is taken on the next address, the round's listeners are closed and a new port is picked, for up
// to 20 rounds.
Result<std::vector<TcpListener>> ListenOnEach(const std::vector<std::string>& addresses, uint16_t port) {
  constexpr int kAttempts = 20;  // a free port that is taken on another address: pick again
  for (int attempt = 1;; ++attempt) {
    std::vector<TcpListener> out;
    uint16_t chosen = port;
    bool again = false;
    for (const std::string& address : addresses) {
      auto l = TcpListener::Listen(address, chosen);
      if (l.ok()) {
        chosen = l->port();
        out.push_back(std::move(l).value());
        continue;
      }
      int e = l.error().sys_errno();
      // Addresses this machine lacks are skipped, so the result can be shorter than the list, even
      // empty.
      if (e == EADDRNOTAVAIL || e == EAFNOSUPPORT) continue;  // no such address here
      if (port == 0 && !out.empty() && e == EADDRINUSE && attempt < kAttempts) {
        again = true;
        break;
      }
      return Wrap(l.error(), "no se puede escuchar en {}", JoinHostPort(address, chosen));
    }
    if (again) continue;
    return out;
  }
}

Result<TcpConn> TcpListener::Accept() {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return TcpConn(fd);
    if (errno != EINTR) return Error::FromErrnoOp(errno, "accept");
  }
}

// On Linux this makes a blocked accept return with an error, so Accept ends; the descriptor itself
// is closed by the destructor.
void TcpListener::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace vel::platform

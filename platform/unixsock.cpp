/*
 * Opens, listens on and inspects Unix stream sockets named by a path. Clients connect with
 * DialUnix and write with SendSome; servers bind with ListenUnix or ListenUnixPrivate and take
 * connections with AcceptUnix. The private variant first clears a leftover socket file, using
 * DialUnix as its probe. Calls interrupted by a signal are repeated where they can block or be
 * interrupted.
 */
#include "platform/unixsock.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace vel::platform {
namespace {

// The socket address of `path`; ENAMETOOLONG when it does not fit.
Result<sockaddr_un> AddressOf(std::string_view path) {
  VEL_TRY(CheckPathText(path));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison keeps one byte for the terminating zero, which the zeroed struct supplies: with
  // the 108 bytes of Linux the longest path is 107.
  if (path.size() >= sizeof addr.sun_path) return Error::FromErrno(ENAMETOOLONG, "socket", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

}  // namespace

Result<UniqueFd> DialUnix(std::string_view path) {
  VEL_ASSIGN_OR_RETURN(sockaddr_un addr, AddressOf(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Error::FromErrno(errno, "socket", path);
  // A non-blocking connect on a Unix stream socket completes at once or fails at once (EAGAIN
  // when the listener's queue is full), so there is no EINPROGRESS to wait for.
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno != EINTR) return Error::FromErrno(errno, "conectar a", path);
  }
}

// Gives an unconnected non-blocking socket after checking that `path` would fit an address; the
// address itself is dropped, so the caller still has to connect.
Result<UniqueFd> UnixSocketFor(std::string_view path) {
  if (path.empty()) return Error::FromErrno(ENOENT, "socket", path);
  VEL_TRY(AddressOf(path).error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Error::FromErrno(errno, "socket", path);
  return fd;
}

// May send less than asked. A result of 0 for non-empty data means the socket buffer is full and
// the caller should wait until it is writable.
Result<size_t> SendSome(int fd, ByteView data) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, whatever the process does with
    // SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    if (errno != EINTR) return Error::FromErrnoOp(errno, "send");
  }
}

Result<UniqueFd> ListenUnix(std::string_view path, int backlog) {
  VEL_ASSIGN_OR_RETURN(sockaddr_un addr, AddressOf(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::FromErrno(errno, "socket", path);
  // bind creates the socket file and fails with EADDRINUSE when anything already exists at the
  // path; nothing is removed here.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Error::FromErrno(errno, "bind", path);
  }
  if (::listen(fd.get(), backlog) != 0) return Error::FromErrno(errno, "listen", path);
  return fd;
}

Result<UniqueFd> AcceptUnix(int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    // ECONNABORTED means that one client gave up before it was accepted, which is no reason to
    // stop, so the next one is taken.
    if (errno != EINTR && errno != ECONNABORTED) return Error::FromErrnoOp(errno, "accept");
  }
}

namespace {

// Makes room for a new listener at `path`: nothing there, or a socket file nobody answers on
// (left by a process that ended without removing it), which is removed.
Error ClearStaleSocket(const std::string& path) {
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link is refused below as a non-socket instead of
  // being followed.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Error::FromErrno(errno, "stat", path);
  }
  if (!S_ISSOCK(st.st_mode)) return Error::FromErrno(EEXIST, "socket", path);
  auto probe = DialUnix(path);
  // A busy answer counts as a live listener too: its queue is full, but somebody owns it.
  if (probe.ok() || probe.error().Is(ErrKind::kBusy)) return Error::FromErrno(EADDRINUSE, "socket", path);
  // ENOENT is fine here, as the file being gone is the goal.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::FromErrno(errno, "unlink", path);
  return {};
}

}  // namespace

Result<UniqueFd> ListenUnixPrivate(const std::string& path, int backlog) {
  VEL_TRY(CheckPathText(path));
  VEL_TRY(ClearStaleSocket(path));
  VEL_ASSIGN_OR_RETURN(sockaddr_un addr, AddressOf(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::FromErrno(errno, "socket", path);
  // With this mask the file is created without group or other permissions (0777 becomes 0700), so
  // there is no moment with wider ones. The mask belongs to the whole process, so it is put back
  // right after bind.
  mode_t old_mask = ::umask(077);
  int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) return Error::FromErrno(bind_errno, "bind", path);
  // The mode is final before listen, and until then no client can connect. The chain stops at the
  // first failure, and `op` names the step that failed.
  const char* op = ::chmod(path.c_str(), 0600) != 0 ? "chmod" : ::listen(fd.get(), backlog) != 0 ? "listen" : nullptr;
  if (op != nullptr) {
    // Saved first, because unlink may overwrite errno.
    int err = errno;
    ::unlink(path.c_str());
    return Error::FromErrno(err, op, path);
  }
  return fd;
}

// The kernel recorded these credentials when the connection was set up, so they do not follow
// later changes in the peer.
Result<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Error::FromErrnoOp(errno, "SO_PEERCRED");
  return cred.uid;
}

uid_t OwnUid() { return ::getuid(); }

// Peeks without blocking or consuming, so a later read still gets the byte. Unread data gives
// false even if the peer has already closed; errors other than "nothing there yet" count as
// closed.
bool PeerHasClosed(int fd) {
  char byte;
  for (;;) {
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n > 0) return false;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// Ends both directions and wakes threads blocked on the socket, but the descriptor stays open and
// its owner must still close it.
void ShutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace vel::platform

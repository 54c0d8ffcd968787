/*
 * Wraps the raw descriptor calls so that callers see a Result or an Error instead of errno, and an
 * interrupted call is retried rather than reported. New pipes and wakers pass through AboveStdio,
 * which keeps them off the standard descriptors. A Waker is an event counter that WaitFd polls
 * next to the caller's descriptor; it stays set until Clear, so a Wake that comes before the wait
 * is not lost.
 */
#include "platform/fdio.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vel::platform {
namespace {

// Moves a descriptor above the standard three, so a child's dup2 onto 0-2 never clobbers it.
Result<UniqueFd> AboveStdio(int fd) {
  // Takes ownership at once: when a duplicate at 3 or higher is returned instead, or fcntl fails,
  // the low descriptor is closed on the way out.
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Error::FromErrnoOp(errno, "fcntl");
  return UniqueFd(moved);
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrnoOp(errno, "pipe");
  auto r = AboveStdio(fds[0]);
  // Both ends get an owner before either result is checked, so a failure on one end still closes
  // the other.
  auto w = AboveStdio(fds[1]);
  if (!r.ok()) return r.error();
  if (!w.ok()) return w.error();
  return Pipe{std::move(r).value(), std::move(w).value()};
}

Result<size_t> ReadSome(int fd, void* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Error::FromErrnoOp(errno, "read");
  }
}

Result<Bytes> ReadUpTo(int fd, size_t max, size_t expected) {
  // The spare byte lets the end be seen without growing: with 10 bytes expected the buffer holds
  // 11, the first read may fill 10, and the next returns 0. If more arrives, a full buffer of 11
  // grows to 11 * 2 + 4096 = 4118 bytes, or to `max` if that is less.
  Bytes out(std::min(max, expected + 1));
  size_t done = 0;
  while (done < max) {
    // Grown only by what arrives: a file that lied about its size costs at most `max`.
    if (done == out.size()) out.resize(std::min(max, out.size() * 2 + 4096));
    VEL_ASSIGN_OR_RETURN(size_t n, ReadSome(fd, out.data() + done, out.size() - done));
    if (n == 0) break;
    done += n;
  }
  out.resize(done);
  return out;
}

Error WriteAll(int fd, ByteView data, std::string_view path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write", path);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<size_t> WriteSome(int fd, ByteView data) {
  for (;;) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    if (errno != EINTR) return Error::FromErrnoOp(errno, "write");
  }
}

Error SetNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Error::FromErrnoOp(errno, "fcntl");
  // Changes the one flag and writes the others back, since F_SETFL replaces the whole set.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) != 0) return Error::FromErrnoOp(errno, "fcntl");
  return {};
}

Result<Waker> Waker::Make() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Error::FromErrnoOp(errno, "eventfd");
  VEL_ASSIGN_OR_RETURN(UniqueFd owned, AboveStdio(fd));
  return Waker(std::move(owned));
}

void Waker::Wake() const {
  uint64_t one = 1;
  // Only a full counter can refuse the write, and then the signal is set already.
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// One read takes the counter back to zero however many Wake calls came before. The descriptor is
// non-blocking, so clearing an unset signal returns at once.
void Waker::Clear() const {
  uint64_t value;
  while (::read(fd_.get(), &value, sizeof value) < 0 && errno == EINTR) {
  }
}

Result<WaitOutcome> WaitFd(int fd, WaitFor what, const Waker* waker, std::optional<std::chrono::milliseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  // Fixed once before the loop, so that interrupted polls do not stretch the total wait.
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  pollfd fds[2] = {{fd, static_cast<short>(what == WaitFor::kRead ? POLLIN : POLLOUT), 0},
                   {waker != nullptr ? waker->fd() : -1, POLLIN, 0}};
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      // Rounded up, because 0.4 ms cut down to 0 would make the loop spin until the deadline. A
      // deadline already past gives 0, which still polls once. A wait too long for an int is cut
      // to INT32_MAX, and the loop then polls again.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      wait_ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), INT32_MAX)));
    }
    int n = ::poll(fds, waker != nullptr ? 2 : 1, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrnoOp(errno, "poll");
    }
    if (waker != nullptr && (fds[1].revents & POLLIN) != 0) return WaitOutcome::kWoken;
    // Errors and hang-ups count as ready too; the caller's next read or write then reports them.
    if (fds[0].revents != 0) return WaitOutcome::kReady;
    if (n == 0 && deadline && Clock::now() >= *deadline) return WaitOutcome::kTimeout;
  }
}

Result<int> CountOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return Error::FromErrno(errno, "opendir", "/proc/self/fd");
  int count = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the listing's own descriptor
}

}  // namespace vel::platform

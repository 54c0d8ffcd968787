// Raw descriptor I/O: owned descriptors, pipes, reads and writes that survive EINTR and partial
// writes, and waits on a descriptor that another thread can interrupt.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/strings.h"

namespace vel::platform {

// An owned file descriptor, closed when the object goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
// A pipe whose two ends are closed on exec and never take the numbers 0, 1 or 2.
Result<Pipe> MakePipe();

// Reads at most `n` bytes; 0 means the end of the stream. Interrupted reads are retried.
Result<size_t> ReadSome(int fd, void* buf, size_t n);
// Reads to the end of the stream, but never more than `max` bytes: a caller that gets `max`
// bytes may not have seen the end. `expected` (the size the file claims) sizes the first buffer.
Result<Bytes> ReadUpTo(int fd, size_t max, size_t expected);
// Writes all of `data` to a blocking descriptor, across partial writes and interruptions; an
// error names `path` when given.
Error WriteAll(int fd, ByteView data, std::string_view path = {});
// Writes what a non-blocking descriptor accepts now; 0 when it accepts nothing.
Result<size_t> WriteSome(int fd, ByteView data);
Error SetNonBlocking(int fd, bool on = true);

// A wake-up signal for WaitFd, set from any thread (a cancellation hook, a stop request).
class Waker {
 public:
  static Result<Waker> Make();
  // Sets the signal: a WaitFd on it returns kWoken until Clear.
  void Wake() const;
  void Clear() const;
  int fd() const { return fd_.get(); }

 private:
  explicit Waker(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

enum class WaitOutcome { kReady, kWoken, kTimeout };
enum class WaitFor { kRead, kWrite };

// Waits until `fd` is readable (or at its end, or broken) or writable, until `waker` is set, or
// until `timeout` passes (none: no limit). A set waker wins over a ready descriptor.
Result<WaitOutcome> WaitFd(int fd, WaitFor what, const Waker* waker, std::optional<std::chrono::milliseconds> timeout);

// The descriptors this process has open (from /proc/self/fd), for leak checks.
Result<int> CountOpenFds();

}  // namespace vel::platform

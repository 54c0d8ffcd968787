// One running bridge child as the store sees it: buffered streams on its standard input and
// output whose waits wake on the store's waker and give up after an idle limit, and a thread
// that copies its error stream to the notices and keeps the last line.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "engine/api/remoteproto/stream.h"
#include "platform/fdio.h"
#include "platform/process.h"

namespace vel::remote {

// A wait on the child that the store's waker ended (the call's context was cancelled).
inline const Error kErrInterrupted = Error::New("remote: espera interrumpida", ErrKind::kCancelled);

// The last non-empty line that a child wrote on its error stream.
class StderrTail {
 public:
  // Keeps the last non-empty piece of `chunk` (split at line ends, white space trimmed).
  void Write(std::string_view chunk);
  // That line, cut to its first 300 bytes followed by "…" when longer.
  std::string Last() const;

 private:
  mutable Mutex mu_;
  std::string ln_ VEL_GUARDED_BY(mu_);
};

// A descriptor of the child whose waits wake on `waker` and end after `idle` without progress.
class WatchedFd final : public remoteproto::ByteSource, public remoteproto::ByteSink {
 public:
  WatchedFd(int fd, const platform::Waker& waker, std::chrono::milliseconds idle)
      : fd_(fd), waker_(waker), idle_(idle) {}
  Result<size_t> Read(uint8_t* buf, size_t n) override;
  Error Write(ByteView data) override;

 private:
  Error Wait(platform::WaitFor what);
  int fd_;
  const platform::Waker& waker_;
  std::chrono::milliseconds idle_;
};

class Child {
 public:
  // Starts the program with piped streams. `log` receives each chunk of its error stream.
  static Result<std::unique_ptr<Child>> Start(const std::vector<std::string>& argv, std::vector<std::string> env,
                                              Logger log, const platform::Waker& waker, std::chrono::milliseconds idle);
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  remoteproto::BufferedWriter& in() { return *in_buf_; }
  remoteproto::BufferedReader& out() { return *out_buf_; }
  const std::shared_ptr<StderrTail>& tail() const { return tail_; }
  int pid() const { return proc_ ? proc_->pid() : -1; }

  // Closes the child's input, kills it, waits for it and for its error stream to be read to
  // the end. Idempotent.
  void Kill();

 private:
  Child() = default;
  void CopyStderr(Logger log);

  std::unique_ptr<platform::Process> proc_;
  platform::UniqueFd in_fd_, out_fd_, err_fd_;
  std::unique_ptr<WatchedFd> in_watch_, out_watch_;
  std::unique_ptr<remoteproto::BufferedWriter> in_buf_;
  std::unique_ptr<remoteproto::BufferedReader> out_buf_;
  std::shared_ptr<StderrTail> tail_ = std::make_shared<StderrTail>();
  std::unique_ptr<platform::Waker> stderr_stop_;
  std::thread stderr_thread_;
};

}  // namespace vel::remote

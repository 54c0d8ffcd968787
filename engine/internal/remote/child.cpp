#include "engine/internal/remote/child.h"

#include <fmt/format.h>

#include <cctype>

#include "base/mutex.h"

namespace vel::remote {
namespace {

constexpr size_t kTailMax = 300;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

void StderrTail::Write(std::string_view chunk) {
  std::string keep;
  for (const auto& piece : Split(chunk, '\n')) {
    std::string_view t = Trim(piece);
    if (!t.empty()) keep = std::string(t);
  }
  if (keep.empty()) return;
  MutexLock lock(mu_);
  ln_ = std::move(keep);
}

std::string StderrTail::Last() const {
  MutexLock lock(mu_);
  if (ln_.size() <= kTailMax) return ln_;
  return ln_.substr(0, kTailMax) + "…";
}

Error WatchedFd::Wait(platform::WaitFor what) {
  VEL_ASSIGN_OR_RETURN(platform::WaitOutcome w, platform::WaitFd(fd_, what, &waker_, idle_));
  switch (w) {
    case platform::WaitOutcome::kReady: return {};
    case platform::WaitOutcome::kWoken: return kErrInterrupted;
    case platform::WaitOutcome::kTimeout: break;
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(idle_).count();
  return Error::New(fmt::format("remote: el sidecar lleva {} s sin dar señales", secs), ErrKind::kDeadlineExceeded);
}

Result<size_t> WatchedFd::Read(uint8_t* buf, size_t n) {
  VEL_TRY(Wait(platform::WaitFor::kRead));
  return platform::ReadSome(fd_, buf, n);
}

Error WatchedFd::Write(ByteView data) {
  while (!data.empty()) {
    VEL_TRY(Wait(platform::WaitFor::kWrite));
    VEL_ASSIGN_OR_RETURN(size_t n, platform::WriteSome(fd_, data));
    data = data.subspan(n);
  }
  return {};
}

Result<std::unique_ptr<Child>> Child::Start(const std::vector<std::string>& argv, std::vector<std::string> env,
                                            Logger log, const platform::Waker& waker, std::chrono::milliseconds idle) {
  platform::SpawnOptions so;
  so.argv = argv;
  so.env = std::move(env);
  VEL_ASSIGN_OR_RETURN(auto stop, platform::Waker::Make());
  VEL_ASSIGN_OR_RETURN(auto proc, platform::Process::Spawn(so));
  auto c = std::unique_ptr<Child>(new Child());
  // Kill wakes this on every child that has a process, also one whose start fails below.
  c->stderr_stop_ = std::make_unique<platform::Waker>(std::move(stop));
  c->proc_ = std::move(proc);
  c->in_fd_ = c->proc_->TakeStdin();
  c->out_fd_ = c->proc_->TakeStdout();
  c->err_fd_ = c->proc_->TakeStderr();
  // Writes wait in poll, so a child that stops reading can never block us inside write().
  VEL_TRY(platform::SetNonBlocking(c->in_fd_.get()));
  c->in_watch_ = std::make_unique<WatchedFd>(c->in_fd_.get(), waker, idle);
  c->out_watch_ = std::make_unique<WatchedFd>(c->out_fd_.get(), waker, idle);
  c->in_buf_ = std::make_unique<remoteproto::BufferedWriter>(*c->in_watch_);
  c->out_buf_ = std::make_unique<remoteproto::BufferedReader>(*c->out_watch_);
  c->stderr_thread_ = std::thread([raw = c.get(), log = std::move(log)] { raw->CopyStderr(log); });
  return c;
}

void Child::CopyStderr(Logger log) {
  char buf[64 << 10];
  auto take = [&]() -> bool {  // false at the end of the stream or on an error
    auto n = platform::ReadSome(err_fd_.get(), buf, sizeof buf);
    if (!n.ok() || *n == 0) return false;
    std::string_view chunk(buf, *n);
    Logf(log, "sidecar: {}", chunk);
    tail_->Write(chunk);
    return true;
  };
  for (;;) {
    auto w = platform::WaitFd(err_fd_.get(), platform::WaitFor::kRead, stderr_stop_.get(), std::nullopt);
    if (!w.ok()) return;
    if (*w == platform::WaitOutcome::kWoken) break;
    if (!take()) return;
  }
  // The child is dead: what it wrote is in the pipe already. Take it without waiting, so a
  // descendant that kept the pipe open cannot hold us.
  if (!platform::SetNonBlocking(err_fd_.get())) {
    while (take()) {
    }
  }
}

void Child::Kill() {
  if (!proc_) return;
  in_buf_.reset();
  in_fd_.reset();
  (void)proc_->Kill();
  (void)proc_->Wait();
  stderr_stop_->Wake();
  if (stderr_thread_.joinable()) stderr_thread_.join();
  out_buf_.reset();
  in_watch_.reset();
  out_watch_.reset();
  out_fd_.reset();
  err_fd_.reset();
  proc_.reset();
}

}  // namespace vel::remote

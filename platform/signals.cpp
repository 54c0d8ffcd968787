/*
 * Turns SIGINT and SIGTERM into callbacks: both are blocked, then read from a signalfd on a thread
 * that calls on_stop for each record read. The destructor wakes that thread and joins it.
 */
#include "platform/signals.h"

#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>

namespace vel::platform {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

Error BlockStopSignals() {
  sigset_t set = StopSet();
  // pthread_sigmask returns its error number and does not set errno.
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) return Error::FromErrnoOp(err, "sigmask");
  return {};
}

Result<std::unique_ptr<StopSignalWatch>> StopSignalWatch::Start(std::function<void()> on_stop) {
  VEL_TRY(BlockStopSignals());  // signalfd sees only blocked signals
  sigset_t set = StopSet();
  UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!fd.valid()) return Error::FromErrnoOp(errno, "signalfd");
  VEL_ASSIGN_OR_RETURN(Waker waker, Waker::Make());
  std::unique_ptr<StopSignalWatch> w(new StopSignalWatch(std::move(fd), std::move(waker)));
  // The raw pointer stays valid because the object lives on the heap and its destructor joins the
  // thread before the members go.
  w->thread_ = std::thread([self = w.get(), on_stop = std::move(on_stop)] {
    for (;;) {
      auto ready = WaitFd(self->signals_.get(), WaitFor::kRead, &self->waker_, std::nullopt);
      if (!ready.ok() || *ready != WaitOutcome::kReady) return;
      signalfd_siginfo info{};
      auto n = ReadSome(self->signals_.get(), &info, sizeof info);
      if (!n.ok() || *n != sizeof info) return;
      on_stop();
    }
  });
  return w;
}

// Waits for a running on_stop to return, so on_stop must not destroy the watch itself.
StopSignalWatch::~StopSignalWatch() {
  waker_.Wake();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vel::platform

// The process's stop signals (interrupt and terminate) delivered as a call on a thread of our
// own instead of ending the process, so that a stop can shut down in order.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"
#include "platform/fdio.h"

namespace vel::platform {

// Blocks the stop signals in the calling thread and in every thread it starts afterwards, so
// that none of them is ended by one; a signal that arrives stays pending until a StopSignalWatch
// takes it. Call it first thing in main, before any thread starts. Children started by Spawn
// begin with no signal blocked.
Error BlockStopSignals();

class StopSignalWatch {
 public:
  // Calls `on_stop` (on the watch's own thread) at every stop signal, pending ones included.
  static Result<std::unique_ptr<StopSignalWatch>> Start(std::function<void()> on_stop);
  // Ends the watch; the signals stay blocked, so a later one is ignored rather than fatal.
  ~StopSignalWatch();
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;

 private:
  StopSignalWatch(UniqueFd signals, Waker waker) : signals_(std::move(signals)), waker_(std::move(waker)) {}
  UniqueFd signals_;
  Waker waker_;
  std::thread thread_;
};

}  // namespace vel::platform

// The scheduling loop's ticks: one every period from the loop's start. A tick that falls due
// while a pass runs is taken once that pass ends, with the time at which it fell due; the ticks
// missed meanwhile are dropped, so passes never pile up behind a long one.
#pragma once

#include <chrono>

#include "base/context.h"

namespace vel::daemon {

class Ticker {
 public:
  Ticker(SteadyTime start, std::chrono::nanoseconds period)
      : period_(std::chrono::duration_cast<SteadyTime::duration>(period)), next_(start + period_) {}

  // When the next tick falls due.
  SteadyTime Next() const { return next_; }

  // Takes the tick due at Next() at the instant `taken` (not before it). Answers how long after
  // falling due it was taken, and moves Next() to the first tick after `taken`.
  SteadyTime::duration Take(SteadyTime taken) {
    const SteadyTime::duration late = taken - next_;
    if (period_ <= SteadyTime::duration::zero()) {
      next_ = taken;
      return late;
    }
    if (taken >= next_) next_ += ((taken - next_) / period_ + 1) * period_;
    return late;
  }

 private:
  SteadyTime::duration period_;
  SteadyTime next_;
};

}  // namespace vel::daemon

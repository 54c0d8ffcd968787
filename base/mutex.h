// The mutex, its scoped lock and its condition variable, annotated for clang's thread-safety
// analysis (base/thread_annotations.h). libstdc++'s std::mutex carries no annotations, and
// clang's libc++, whose std::mutex does, cannot be mixed with the libstdc++ the system's
// libraries are built against; these thin wrappers add nothing at run time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace vel {

class VEL_CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() VEL_ACQUIRE() { mu_.lock(); }
  void Unlock() VEL_RELEASE() { mu_.unlock(); }
  bool TryLock() VEL_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a mutex for its scope; Unlock and Lock let go of it for a while within that scope.
class VEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VEL_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() VEL_RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() VEL_RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() VEL_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable waited on with a Mutex held. A predicate that reads guarded members
// says so: `cv.Wait(mu_, [&]() VEL_REQUIRES(mu_) { return done_; })`.
class CondVar {
 public:
  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  void Wait(Mutex& mu) VEL_REQUIRES(mu) {
    Adopted lock(mu);
    cv_.wait(lock.held);
  }
  template <class Pred>
  void Wait(Mutex& mu, Pred pred) VEL_REQUIRES(mu) {
    Adopted lock(mu);
    cv_.wait(lock.held, std::move(pred));
  }
  // False when the time ran out.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& t) VEL_REQUIRES(mu) {
    Adopted lock(mu);
    return cv_.wait_until(lock.held, t) == std::cv_status::no_timeout;
  }
  // What `pred` says last: false when the time ran out before it held.
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& t, Pred pred) VEL_REQUIRES(mu) {
    Adopted lock(mu);
    return cv_.wait_until(lock.held, t, std::move(pred));
  }
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& d) VEL_REQUIRES(mu) {
    Adopted lock(mu);
    return cv_.wait_for(lock.held, d) == std::cv_status::no_timeout;
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& d, Pred pred) VEL_REQUIRES(mu) {
    Adopted lock(mu);
    return cv_.wait_for(lock.held, d, std::move(pred));
  }

 private:
  // The caller's hold on the mutex, lent to std::condition_variable for one wait and
  // given back held.
  struct Adopted {
    explicit Adopted(Mutex& mu) : held(mu.mu_, std::adopt_lock) {}
    ~Adopted() { held.release(); }
    std::unique_lock<std::mutex> held;
  };
  std::condition_variable cv_;
};

}  // namespace vel

// Cancellation contexts: a tree of cancellable scopes with optional deadlines. Every long
// operation takes one and checks it between items; blocking waits wake when it ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace vel {

// The errors a context ends with. Tested by identity (err.Is(kErrCanceled)) or by kind.
inline const Error kErrCanceled = Error::New("context canceled", ErrKind::kCancelled);
inline const Error kErrDeadlineExceeded = Error::New("context deadline exceeded", ErrKind::kDeadlineExceeded);

using CancelFunc = std::function<void()>;
using SteadyTime = std::chrono::steady_clock::time_point;

class Context;
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

class Context {
 public:
  struct State;

  // A context that never ends.
  static Context Background();
  // A context that never ends, for work that must outlive the caller's cancellation
  // (writing pending marks during shutdown, closing a run row).
  static Context WithoutCancel(const Context&) { return Background(); }

  // No error while the context is live; kErrCanceled or kErrDeadlineExceeded once it ended.
  Error Err() const;
  bool Done() const { return !Err().ok(); }
  std::optional<SteadyTime> Deadline() const;

  // Waits for `d` or until the context ends, whichever comes first; returns Err(). When that is
  // an error, every hook that the end ran has returned (a hook that sleeps on its own context
  // is not waited for), so the caller sees what they did. Err() alone reports the end at once,
  // possibly while those hooks still run: a thread woken by a hook sees the context ended.
  Error Sleep(std::chrono::nanoseconds d) const;
  // Waits until `t` or until the context ends; returns Err().
  Error SleepUntil(SteadyTime t) const;

  // Runs `fn` once when the context ends (on the thread that ends it, or at once when it has
  // ended already). Destroying the returned hook unregisters `fn`, waiting for it to finish if
  // it is running on another thread, so `fn` may safely refer to the hook owner's state.
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&&) noexcept;
    Hook& operator=(Hook&&) noexcept;
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    ~Hook();

   private:
    friend class Context;
    std::shared_ptr<State> state_;
    unsigned long long id_ = 0;
  };
  [[nodiscard]] Hook OnDone(std::function<void()> fn) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // null for Background
};

}  // namespace vel

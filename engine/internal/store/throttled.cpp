#include "engine/internal/store/throttled.h"

#include <algorithm>

#include "base/mutex.h"

namespace vel::store {

namespace {
// About a century: longer than any run, short enough to add to the steady clock safely.
constexpr std::chrono::nanoseconds kMaxWait = std::chrono::hours(24 * 365 * 100);
}  // namespace

std::chrono::nanoseconds Throttled::WaitFor(size_t bytes, double mbps) {
  if (!(mbps > 0)) return std::chrono::nanoseconds(0);
  // bytes / (1e6 * mbps) seconds, in nanoseconds; computed in floating point, where a tiny rate
  // gives a huge (or infinite) number instead of a wrapped integer.
  double ns = static_cast<double>(bytes) * 1000.0 / mbps;
  if (!(ns < static_cast<double>(kMaxWait.count()))) return kMaxWait;
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

Error Throttled::Put(const Context& ctx, const std::string& key, ByteView data) {
  std::chrono::nanoseconds wait = WaitFor(data.size(), mbps_);
  if (wait.count() > 0) {
    // Each Put takes the next turn under the lock and sleeps outside it, so a cancelled
    // context wakes its own waiter at once instead of queueing behind the others' waits.
    SteadyTime end;
    {
      MutexLock lock(mu_);
      SteadyTime now = std::chrono::steady_clock::now();
      // Capped so that a queue of huge waits cannot run the clock over either.
      SteadyTime start = std::min(std::max(now, next_), now + kMaxWait);
      end = start + wait;
      next_ = end;
    }
    if (Error e = ctx.SleepUntil(end)) {
      MutexLock lock(mu_);
      // Give the unused turn back when nobody queued behind it.
      if (next_ == end) next_ = std::max(std::chrono::steady_clock::now(), end - wait);
      return e;
    }
  }
  return inner_->Put(ctx, key, data);
}

Error Throttled::Sync() {
  Syncer* s = AsSyncer(*inner_);
  return s ? s->Sync() : Error();
}

void Throttled::AfterSync(std::function<void(const Error&)> then) {
  if (Syncer* s = AsSyncer(*inner_)) return s->AfterSync(std::move(then));
  then(Error());
}

}  // namespace vel::store

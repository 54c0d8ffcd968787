// Upload pacing for one destination: every Put waits, in turn after the Puts before it, for the
// time its size takes at the set rate, so the destination admits at most MBps decimal megabytes
// per second whatever the number of upload workers. The uploads themselves may overlap.
#pragma once

#include <chrono>

#include "base/mutex.h"
#include "engine/internal/store/store.h"
#include "engine/internal/store/syncer.h"

namespace vel::store {

class Throttled final : public Store, public Syncer {
 public:
  // `mbps` <= 0 (or not a number) never waits.
  Throttled(StorePtr inner, double mbps) : inner_(std::move(inner)), mbps_(mbps) {}

  double MBps() const { return mbps_; }
  const StorePtr& inner() const { return inner_; }

  Result<bool> Exists(const Context& ctx, const std::string& key) override { return inner_->Exists(ctx, key); }
  Result<Bytes> Get(const Context& ctx, const std::string& key) override { return inner_->Get(ctx, key); }
  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) override {
    return inner_->List(ctx, prefix);
  }
  Result<bool> AnyWithPrefix(const Context& ctx, const std::string& prefix) override {
    return inner_->AnyWithPrefix(ctx, prefix);
  }
  // Waits for its turn; a context that ends during the wait returns its error and writes nothing.
  Error Put(const Context& ctx, const std::string& key, ByteView data) override;
  // No listing with sizes: a throttled store is listed by keys only.
  InfoLister* AsInfoLister() override { return nullptr; }
  // Reading earlier versions is reading: it passes to the wrapped store.
  VersionReader* AsVersionReader() override { return inner_->AsVersionReader(); }
  // Passes to the wrapped store, whose batched writes pacing must not leave unsynced.
  Error Sync() override;
  void AfterSync(std::function<void(const Error&)> then) override;

  // The time `bytes` take at `mbps`, in whole nanoseconds (truncated), capped far below what
  // the clock can represent so that tiny rates cannot overflow it.
  static std::chrono::nanoseconds WaitFor(size_t bytes, double mbps);

 private:
  StorePtr inner_;
  double mbps_;
  Mutex mu_;                               // guards next_
  SteadyTime next_ VEL_GUARDED_BY(mu_){};  // when the last admitted wait ends
};

}  // namespace vel::store

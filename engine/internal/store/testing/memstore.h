// The stores of the tests: an in-memory store (also in a form that batches its syncs), and a
// wrapper that passes every call on to another store. All count the calls they are given and run
// a hook before each one, which can fail it (a full disk, a lost connection), cancel the caller's
// run or let the test act between two calls. All end every call under a cancelled context with
// the cancellation, as real stores do.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/timefmt.h"
#include "engine/internal/store/store.h"
#include "engine/internal/store/syncer.h"

namespace vel::store::testing {

enum class Op { kExists, kGet, kList, kListInfo, kPut, kSync };

// What both stores share: the hook and the counts.
class Recorder {
 public:
  // Runs before every call with its operation and key (the prefix of a listing); an error ends
  // the call, which then neither counts nor reaches the objects.
  using Hook = std::function<Error(Op op, const std::string& key)>;

  void SetHook(Hook hook) {
    MutexLock lock(rec_mu_);
    hook_ = std::make_shared<Hook>(std::move(hook));
  }
  // Every Put fails with a full disk while set.
  void FailPuts(bool fail) {
    SetHook(fail ? Hook([](Op op, const std::string&) { return op == Op::kPut ? ErrDiskFull() : Error(); }) : Hook());
  }
  // One error for every full disk, so that a caller's wrapped error can be told to keep it.
  static const Error& ErrDiskFull() {
    static const Error kErr = Error::New("store: disco lleno");
    return kErr;
  }

  // The calls of `op` that went through, on every key or on `key` alone.
  int Calls(Op op) const {
    MutexLock lock(rec_mu_);
    int n = 0;
    for (const auto& [k, count] : calls_) n += k.first == op ? count : 0;
    return n;
  }
  int Calls(Op op, const std::string& key) const {
    MutexLock lock(rec_mu_);
    auto it = calls_.find({op, key});
    return it == calls_.end() ? 0 : it->second;
  }
  // The calls of `op` that reached the hook, the ones it failed included: what a caller tried.
  int Attempts(Op op) const {
    MutexLock lock(rec_mu_);
    auto it = attempts_.find(op);
    return it == attempts_.end() ? 0 : it->second;
  }
  // The same, of every operation.
  int Attempts() const {
    MutexLock lock(rec_mu_);
    int n = 0;
    for (const auto& [op, count] : attempts_) n += count;
    return n;
  }
  // The keys of the calls of `op` that went through, in the order they came.
  std::vector<std::string> KeysOf(Op op) const {
    MutexLock lock(rec_mu_);
    std::vector<std::string> keys;
    for (const auto& [o, key] : order_) {
      if (o == op) keys.push_back(key);
    }
    return keys;
  }
  int Gets(const std::string& key) const { return Calls(Op::kGet, key); }
  int TotalGets() const { return Calls(Op::kGet); }
  int Puts() const { return Calls(Op::kPut); }
  void ResetCounts() {
    MutexLock lock(rec_mu_);
    calls_.clear();
    attempts_.clear();
    order_.clear();
  }

 protected:
  // The cancellation first, then the hook (outside the lock, so it may call the store), then
  // the count.
  Error Enter(const Context& ctx, Op op, const std::string& key) {
    VEL_TRY(ctx.Err());
    std::shared_ptr<Hook> hook;
    {
      MutexLock lock(rec_mu_);
      ++attempts_[op];
      hook = hook_;
    }
    if (hook && *hook) VEL_TRY((*hook)(op, key));
    MutexLock lock(rec_mu_);
    ++calls_[{op, key}];
    order_.emplace_back(op, key);
    return {};
  }

 private:
  mutable Mutex rec_mu_;
  std::shared_ptr<Hook> hook_ VEL_GUARDED_BY(rec_mu_);
  std::map<std::pair<Op, std::string>, int> calls_ VEL_GUARDED_BY(rec_mu_);
  std::map<Op, int> attempts_ VEL_GUARDED_BY(rec_mu_);
  std::vector<std::pair<Op, std::string>> order_ VEL_GUARDED_BY(rec_mu_);
};

// Objects in a map, in key order; safe for concurrent use.
class MemStore : public Store, public InfoLister, public Recorder {
 public:
  Result<bool> Exists(const Context& ctx, const std::string& key) override {
    VEL_TRY(Enter(ctx, Op::kExists, key));
    MutexLock lock(mu_);
    return objects_.contains(key);
  }
  Result<Bytes> Get(const Context& ctx, const std::string& key) override {
    VEL_TRY(Enter(ctx, Op::kGet, key));
    MutexLock lock(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return kErrNotFound;
    return it->second.data;
  }
  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) override {
    VEL_TRY(Enter(ctx, Op::kList, prefix));
    std::vector<std::string> keys;
    for (ObjectInfo& i : Infos(prefix)) keys.push_back(std::move(i.Key));
    return keys;
  }
  InfoLister* AsInfoLister() override { return offers_list_info_ ? this : nullptr; }
  Result<std::vector<ObjectInfo>> ListInfo(const Context& ctx, const std::string& prefix) override {
    VEL_TRY(Enter(ctx, Op::kListInfo, prefix));
    return Infos(prefix);
  }
  Error Put(const Context& ctx, const std::string& key, ByteView data) override {
    VEL_TRY(Enter(ctx, Op::kPut, key));
    Set(key, Bytes(data.begin(), data.end()));
    return {};
  }

  // Changes the objects behind the callers' backs, without counts or hook: damage, loss.
  void Set(const std::string& key, Bytes data) {
    MutexLock lock(mu_);
    objects_[key] = Object{std::move(data), SystemClock().Now()};
  }
  void Remove(const std::string& key) {
    MutexLock lock(mu_);
    objects_.erase(key);
  }
  // What the store holds now, read without counts or hook.
  std::map<std::string, Bytes> Objects() {
    MutexLock lock(mu_);
    std::map<std::string, Bytes> out;
    for (const auto& [key, object] : objects_) out.emplace(key, object.data);
    return out;
  }
  // Whether the store offers its listing with sizes (a store in front that does not, such as a
  // throttled one, hides it). Set before the store is shared.
  void OfferListInfo(bool offer) { offers_list_info_ = offer; }

 private:
  struct Object {
    Bytes data;
    Time stored;
  };

  std::vector<ObjectInfo> Infos(const std::string& prefix) {
    MutexLock lock(mu_);
    std::vector<ObjectInfo> out;
    for (auto it = objects_.lower_bound(prefix); it != objects_.end() && it->first.starts_with(prefix); ++it) {
      out.push_back({it->first, static_cast<int64_t>(it->second.data.size()), it->second.stored});
    }
    return out;
  }

  Mutex mu_;
  std::map<std::string, Object> objects_ VEL_GUARDED_BY(mu_);
  bool offers_list_info_ = true;
};

// A MemStore that makes its writes durable in batches, as a folder store with deferred syncs
// does: each Sync runs the hook (with an empty key) and counts as Op::Sync.
class SyncingMemStore final : public MemStore, public Syncer {
 public:
  Error Sync() override { return Enter(Context::Background(), Op::kSync, ""); }
};

// Passes every call on to `inner`, which keeps the objects.
class PassThrough final : public Store, public InfoLister, public Recorder {
 public:
  explicit PassThrough(StorePtr inner) : inner_(std::move(inner)) {}
  const StorePtr& inner() const { return inner_; }

  Result<bool> Exists(const Context& ctx, const std::string& key) override {
    VEL_TRY(Enter(ctx, Op::kExists, key));
    return inner_->Exists(ctx, key);
  }
  Result<Bytes> Get(const Context& ctx, const std::string& key) override {
    VEL_TRY(Enter(ctx, Op::kGet, key));
    return inner_->Get(ctx, key);
  }
  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) override {
    VEL_TRY(Enter(ctx, Op::kList, prefix));
    return inner_->List(ctx, prefix);
  }
  // Offered when the inner store offers it.
  InfoLister* AsInfoLister() override { return inner_->AsInfoLister() != nullptr ? this : nullptr; }
  Result<std::vector<ObjectInfo>> ListInfo(const Context& ctx, const std::string& prefix) override {
    VEL_TRY(Enter(ctx, Op::kListInfo, prefix));
    return inner_->AsInfoLister()->ListInfo(ctx, prefix);
  }
  Error Put(const Context& ctx, const std::string& key, ByteView data) override {
    VEL_TRY(Enter(ctx, Op::kPut, key));
    return inner_->Put(ctx, key, data);
  }

 private:
  StorePtr inner_;
};

}  // namespace vel::store::testing

// In-memory stores for the fan-out's tests: they count every call and fail on cue.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/internal/store/store.h"
#include "engine/internal/store/syncer.h"

namespace vel::fanout::testing {

inline const Error ErrInjected = Error::New("store: disco lleno");

class FaultStore : public store::Store {
 public:
  // Put number `n` (1-based, counting every attempt) fails with ErrInjected; with `onward`, so
  // does every later one. 0 never fails.
  void FailPutAt(int n, bool onward = false) {
    failAt_ = n;
    onward_ = onward;
  }
  // Fails every Put with `err` from now on (another text than ErrInjected when needed).
  void FailPutsWith(Error err) {
    std::lock_guard lock(mu_);
    failWith_ = std::move(err);
  }
  void FailReads(bool fail) { failReads_ = fail; }
  // Runs ahead of every Put with its number; a returned error fails that Put.
  std::function<Error(int n)> beforePut;

  Result<bool> Exists(const Context&, const std::string& key) override {
    ++exists_;
    if (failReads_) return ErrInjected;
    std::lock_guard lock(mu_);
    return objects_.count(key) != 0;
  }
  Result<Bytes> Get(const Context&, const std::string& key) override {
    ++gets_;
    if (failReads_) return ErrInjected;
    std::lock_guard lock(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return store::ErrNotFound;
    return it->second;
  }
  Result<std::vector<std::string>> List(const Context&, const std::string& prefix) override {
    ++lists_;
    if (failReads_) return ErrInjected;
    std::lock_guard lock(mu_);
    std::vector<std::string> keys;
    for (auto it = objects_.lower_bound(prefix); it != objects_.end() && it->first.starts_with(prefix); ++it) {
      keys.push_back(it->first);
    }
    return keys;
  }
  Error Put(const Context&, const std::string& key, ByteView data) override {
    int n = ++puts_;
    if (beforePut) VEL_TRY(beforePut(n));
    int at = failAt_;
    if (at > 0 && (n == at || (onward_ && n > at))) return ErrInjected;
    std::lock_guard lock(mu_);
    if (failWith_) return failWith_;
    objects_[key] = Bytes(data.begin(), data.end());
    return {};
  }

  int exists() const { return exists_; }
  int gets() const { return gets_; }
  int lists() const { return lists_; }
  int puts() const { return puts_; }  // attempts, failed ones included
  int calls() const { return exists_ + gets_ + lists_ + puts_; }
  std::map<std::string, Bytes> objects() {
    std::lock_guard lock(mu_);
    return objects_;
  }
  void Set(const std::string& key, Bytes data) {
    std::lock_guard lock(mu_);
    objects_[key] = std::move(data);
  }

 private:
  std::atomic<int> exists_{0}, gets_{0}, lists_{0}, puts_{0};
  std::atomic<int> failAt_{0};
  std::atomic<bool> onward_{false}, failReads_{false};
  std::mutex mu_;
  std::map<std::string, Bytes> objects_;
  Error failWith_;
};

// A store that batches its syncs: `onSync` runs at every Sync.
class SyncingStore final : public FaultStore, public store::Syncer {
 public:
  std::function<Error()> onSync;
  Error Sync() override {
    ++syncs_;
    return onSync ? onSync() : Error();
  }
  int syncs() const { return syncs_; }

 private:
  std::atomic<int> syncs_{0};
};

}  // namespace vel::fanout::testing

// An in-memory store for the tests of this folder that counts the reads of each key.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/internal/store/store.h"

namespace vel::layout::testing {

class CountingStore : public store::Store {
 public:
  Result<bool> Exists(const Context&, const std::string& key) override {
    std::lock_guard lock(mu_);
    return objects_.count(key) != 0;
  }
  Result<Bytes> Get(const Context&, const std::string& key) override {
    std::lock_guard lock(mu_);
    ++gets_[key];
    auto it = objects_.find(key);
    if (it == objects_.end()) return store::ErrNotFound;
    return it->second;
  }
  Result<std::vector<std::string>> List(const Context&, const std::string& prefix) override {
    std::lock_guard lock(mu_);
    std::vector<std::string> keys;
    for (auto it = objects_.lower_bound(prefix); it != objects_.end() && it->first.starts_with(prefix); ++it) {
      keys.push_back(it->first);
    }
    return keys;
  }
  Error Put(const Context&, const std::string& key, ByteView data) override {
    std::lock_guard lock(mu_);
    if (fail_puts_) return Error::New("store: disco lleno");
    objects_[key] = Bytes(data.begin(), data.end());
    ++puts_;
    return {};
  }

  // Reads of `key`, and of all keys, since the last ResetCounts.
  int Gets(const std::string& key) {
    std::lock_guard lock(mu_);
    return gets_[key];
  }
  int TotalGets() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [k, v] : gets_) n += v;
    return n;
  }
  int Puts() {
    std::lock_guard lock(mu_);
    return puts_;
  }
  void ResetCounts() {
    std::lock_guard lock(mu_);
    gets_.clear();
    puts_ = 0;
  }
  void FailPuts(bool fail) {
    std::lock_guard lock(mu_);
    fail_puts_ = fail;
  }
  void Remove(const std::string& key) {
    std::lock_guard lock(mu_);
    objects_.erase(key);
  }
  void Set(const std::string& key, Bytes data) {
    std::lock_guard lock(mu_);
    objects_[key] = std::move(data);
  }

 private:
  std::mutex mu_;
  std::map<std::string, Bytes> objects_;
  std::map<std::string, int> gets_;
  int puts_ = 0;
  bool fail_puts_ = false;
};

}  // namespace vel::layout::testing

// A small free list of reusable working states (compression and cipher contexts with their
// scratch buffers). Each call takes one for itself and gives it back when done, so one Box
// serves many threads at once without building a context per call; the list grows to the
// largest number of calls that were ever in flight together.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace vel::cryptobox {

template <class T>
class Pool {
 public:
  using Factory = std::function<Result<std::unique_ptr<T>>()>;

  explicit Pool(Factory make) : make_(std::move(make)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // One item for the caller's sole use; it returns to the pool when the lease ends.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<T> item) : pool_(pool), item_(std::move(item)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (item_) pool_->Give(std::move(item_));
    }
    T& operator*() const { return *item_; }
    T* operator->() const { return item_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<T> item_;
  };

  Result<Lease> Take() {
    {
      MutexLock lock(mu_);
      if (!free_.empty()) {
        std::unique_ptr<T> item = std::move(free_.back());
        free_.pop_back();
        return Lease(this, std::move(item));
      }
    }
    // Built outside the lock: making a context may take a while and needs no shared state.
    VEL_ASSIGN_OR_RETURN(std::unique_ptr<T> fresh, make_());
    return Lease(this, std::move(fresh));
  }

 private:
  void Give(std::unique_ptr<T> item) {
    MutexLock lock(mu_);
    free_.push_back(std::move(item));
  }

  Factory make_;
  Mutex mu_;
  std::vector<std::unique_ptr<T>> free_ VEL_GUARDED_BY(mu_);
};

}  // namespace vel::cryptobox

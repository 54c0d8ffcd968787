// Threads for work that must not block the window: each runs one task with a context that ends
// when the owner goes away, and the owner waits for all of them then.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/mutex.h"

namespace vel::desktop {

class Workers {
 public:
  Workers();
  ~Workers();  // ends the context, then waits for every task
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `task` on a thread of its own.
  void Start(std::function<void(const Context&)> task);

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  explicit Workers(std::pair<Context, CancelFunc> scope);
  void JoinFinished() VEL_REQUIRES(mu_);

  Context ctx_;
  CancelFunc cancel_;
  Mutex mu_;
  std::list<Task> tasks_ VEL_GUARDED_BY(mu_);
};

}  // namespace vel::desktop

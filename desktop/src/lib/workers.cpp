/*
 * Runs each task on a thread of its own under one shared context, joining finished threads at the
 * next Start and the rest on destruction.
 */
#include "desktop/src/lib/workers.h"

#include <atomic>

#include "base/mutex.h"

namespace vel::desktop {

Workers::Workers() : Workers(WithCancel(Context::Background())) {}

Workers::Workers(std::pair<Context, CancelFunc> scope)
    : ctx_(std::move(scope.first)), cancel_(std::move(scope.second)) {}

Workers::~Workers() {
  // Cancelled before the joins, so tasks that watch the context can end early.
  cancel_();
  std::list<Task> tasks;
  {
    MutexLock lock(mu_);
    // Taken out of the list so the joins below run without the lock.
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.thread.join();
}

void Workers::Start(std::function<void(const Context&)> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  MutexLock lock(mu_);
  JoinFinished();
  tasks_.push_back(Task{std::thread([ctx = ctx_, task = std::move(task), done] {
                          task(ctx);
                          // Set last, so JoinFinished never waits for a task still at work.
                          done->store(true);
                        }),
                        done});
}

void Workers::JoinFinished() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vel::desktop

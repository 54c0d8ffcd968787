/*
 * Ends contexts and wakes whatever waits on them. Cancel functions and one deadline thread both
 * call Cancel, which records the first error, wakes sleepers, runs the hooks one by one without
 * the lock and then goes on to the children. Sleepers and hook destructors wait on the same
 * condition variable for the progress that Cancel leaves in the state. Links between parent and
 * child, cancel functions and the deadline queue are weak, so they do not keep a context alive.
 */
#include "base/context.h"

#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"

namespace vel {

struct Context::State {
  Mutex mu;
  CondVar cv;
  Error err VEL_GUARDED_BY(mu);
  std::optional<SteadyTime> deadline;
  std::weak_ptr<State> parent;
  unsigned long long id_in_parent = 0;
  // Numbers both child links and hooks; it starts at 1 so that 0 in running_hook can mean none.
  unsigned long long next_id VEL_GUARDED_BY(mu) = 1;
  std::unordered_map<unsigned long long, std::weak_ptr<State>> children VEL_GUARDED_BY(mu);
  std::map<unsigned long long, std::function<void()>> hooks VEL_GUARDED_BY(mu);
  unsigned long long running_hook VEL_GUARDED_BY(mu) = 0;
  std::thread::id hook_thread VEL_GUARDED_BY(mu);
  bool hooks_done VEL_GUARDED_BY(mu) = false;  // the end's hooks have all returned (or there were none to run)
};

namespace {

using StatePtr = std::shared_ptr<Context::State>;

void Cancel(const StatePtr& s, const Error& err);

// One thread ends contexts whose deadline has passed.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& Get() {
    static DeadlineWatcher* w = new DeadlineWatcher();  // lives for the whole process
    return *w;
  }
  void Add(SteadyTime t, const StatePtr& s) {
    MutexLock lock(mu_);
    queue_.emplace(t, s);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    // Wakes Run even when it already waits, since the new deadline may be earlier than the one it
    // waits for.
    cv_.NotifyOne();
  }

 private:
  void Run() {
    MutexLock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto first = queue_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        cv_.WaitUntil(mu_, first->first);
        continue;
      }
      std::weak_ptr<Context::State> weak = first->second;
      queue_.erase(first);
      // Hooks run inside Cancel and may set deadlines of their own, which takes this lock again.
      lock.Unlock();
      if (auto s = weak.lock()) Cancel(s, kErrDeadlineExceeded);
      lock.Lock();
    }
  }
  Mutex mu_;
  CondVar cv_;
  std::multimap<SteadyTime, std::weak_ptr<Context::State>> queue_ VEL_GUARDED_BY(mu_);
  bool started_ VEL_GUARDED_BY(mu_) = false;
};

void Cancel(const StatePtr& s, const Error& err) {
  std::vector<std::weak_ptr<Context::State>> children;
  {
    MutexLock lock(s->mu);
    if (s->err) return;
    s->err = err;
    // Copied out so that they are cancelled without this lock, which a child's Cancel takes to
    // delist itself from its parent.
    for (auto& [id, c] : s->children) children.push_back(c);
    s->children.clear();
    s->cv.NotifyAll();
    s->hook_thread = std::this_thread::get_id();
    while (!s->hooks.empty()) {
      auto it = s->hooks.begin();
      auto fn = std::move(it->second);
      // Set under the same lock as the erase, so a hook's destructor finds it either still
      // registered or marked as running.
      s->running_hook = it->first;
      s->hooks.erase(it);
      lock.Unlock();
      fn();
      lock.Lock();
      s->running_hook = 0;
      s->cv.NotifyAll();
    }
    s->hooks_done = true;
    s->cv.NotifyAll();
  }
  for (auto& w : children) {
    if (auto c = w.lock()) Cancel(c, err);
  }
  if (auto p = s->parent.lock()) {
    MutexLock lock(p->mu);
    p->children.erase(s->id_in_parent);
  }
}

}  // namespace

Context Context::Background() { return Context(nullptr); }

Error Context::Err() const {
  if (!state_) return {};
  MutexLock lock(state_->mu);
  return state_->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;  // fixed at construction
}

Error Context::Sleep(std::chrono::nanoseconds d) const { return SleepUntil(std::chrono::steady_clock::now() + d); }

Error Context::SleepUntil(SteadyTime t) const {
  if (!state_) {
    std::this_thread::sleep_until(t);
    return {};
  }
  MutexLock lock(state_->mu);
  state_->cv.WaitUntil(state_->mu, t, [&]() VEL_REQUIRES(state_->mu) { return bool(state_->err); });
  // Once ended, its hooks are waited for, past `t` too: they are short (a wake-up, a shutdown).
  // A hook that sleeps on its own context does not wait for itself.
  if (state_->err) {
    state_->cv.Wait(state_->mu, [&]() VEL_REQUIRES(state_->mu) {
      return state_->hooks_done || state_->hook_thread == std::this_thread::get_id();
    });
  }
  return state_->err;
}

Context::Hook Context::OnDone(std::function<void()> fn) const {
  Hook h;
  if (!state_) return h;
  {
    MutexLock lock(state_->mu);
    // Tested and registered under one lock: either Cancel finds the hook in the map, or the error
    // is seen here and fn runs below, so no end is missed.
    if (!state_->err) {
      h.state_ = state_;
      h.id_ = state_->next_id++;
      state_->hooks.emplace(h.id_, std::move(fn));
      return h;
    }
  }
  fn();
  return h;
}

Context::Hook::Hook(Hook&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }

Context::Hook& Context::Hook::operator=(Hook&& o) noexcept {
  if (this != &o) {
    // Takes the current hook and unregisters it on leaving this block, after the new one is in
    // place.
    Hook old(std::move(*this));
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Hook::~Hook() {
  if (!state_) return;
  MutexLock lock(state_->mu);
  state_->hooks.erase(id_);
  // On the thread that runs the hooks, the wait could be for the very function that is destroying
  // this object, and would never finish.
  if (state_->hook_thread != std::this_thread::get_id()) {
    state_->cv.Wait(state_->mu, [&]() VEL_REQUIRES(state_->mu) { return state_->running_hook != id_; });
  }
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  const StatePtr& p = parent.state_;
  if (p) {
    MutexLock lock(p->mu);
    MutexLock own(s->mu);  // nobody else sees s yet; taken for the lock rules' sake
    s->deadline = p->deadline;
    if (p->err) {
      s->err = p->err;
      // Cancel returns early for a state that has its error, so without this Sleep would wait
      // forever.
      s->hooks_done = true;
    } else {
      s->parent = p;
      s->id_in_parent = p->next_id++;
      p->children.emplace(s->id_in_parent, s);
    }
  }
  std::weak_ptr<Context::State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) Cancel(st, kErrCanceled);
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  StatePtr s = ctx.state_;
  // An inherited deadline that is no later wins: with 5 s left on the parent and 30 s asked for,
  // Deadline() keeps reporting the parent's and nothing is queued.
  if (s->deadline && *s->deadline <= deadline) return {ctx, cancel};
  s->deadline = deadline;
  // A deadline already past, as from a zero timeout, ends the context before the caller gets it.
  if (std::chrono::steady_clock::now() >= deadline) {
    Cancel(s, kErrDeadlineExceeded);
  } else {
    DeadlineWatcher::Get().Add(deadline, s);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

}  // namespace vel

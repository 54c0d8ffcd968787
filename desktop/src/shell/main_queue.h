// Hands work from any thread to the window's thread (the GLib main loop), where every GTK and
// WebKit call must happen.
#pragma once

#include <functional>
#include <memory>

namespace vel::desktop::shell {

class MainQueue {
 public:
  // A copyable handle for posting from anywhere, even from threads that outlive the queue:
  // work posted through it once the queue has gone is dropped.
  class Poster {
   public:
    // Runs `fn` on the main loop's thread at a later turn of the loop, if the queue still lives.
    void Post(std::function<void()> fn) const;

   private:
    friend class MainQueue;
    explicit Poster(std::weak_ptr<int> alive) : alive_(std::move(alive)) {}
    std::weak_ptr<int> alive_;
  };

  MainQueue() = default;
  // Work posted earlier that has not run yet is dropped when it comes up.
  ~MainQueue() = default;
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  Poster MakePoster() const { return Poster(alive_); }
  // Same as MakePoster().Post(fn); from any thread while the queue lives.
  void Post(std::function<void()> fn) const { MakePoster().Post(std::move(fn)); }

 private:
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vel::desktop::shell

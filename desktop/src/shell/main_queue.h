// Hands work from any thread to the window's thread (the GLib main loop), where every GTK and
// WebKit call must happen.
#pragma once

#include <functional>
#include <memory>

namespace vel::desktop::shell {

class MainQueue {
 public:
  MainQueue() = default;
  // Work posted earlier that has not run yet is dropped when it comes up.
  ~MainQueue() = default;
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Runs `fn` on the main loop's thread at a later turn of the loop. Safe from any thread while
  // the queue lives.
  void Post(std::function<void()> fn) const;

 private:
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vel::desktop::shell

// Wiping of the secrets the core is handed (passphrases, recovery keys, master keys), whatever
// way an operation ends.
#pragma once

#include <string>

#include "base/strings.h"

namespace vel::daemon {

template <class T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& secret) : secret_(secret) {}
  ~WipeOnExit() { Wipe(secret_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  T& secret_;
};

}  // namespace vel::daemon

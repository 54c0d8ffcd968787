// The lines a component logged through its Logger, kept for a test to look at; safe to read while
// the component still logs from threads of its own. Tests only.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"

namespace vel::testutil {

class LogLines {
 public:
  Logger AsLogger() {
    return [this](std::string_view line) {
      MutexLock lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> All() {
    MutexLock lock(mu_);
    return lines_;
  }
  bool Has(const std::string& line) {
    auto all = All();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  bool HasPrefix(const std::string& prefix) {
    for (const auto& l : All()) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // Whether a line holds `part` anywhere.
  bool HasPart(std::string_view part) {
    for (const auto& l : All()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() {
    MutexLock lock(mu_);
    lines_.clear();
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ VEL_GUARDED_BY(mu_);
};

}  // namespace vel::testutil

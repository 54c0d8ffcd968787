// Room the service keeps in its work folder for its own bookkeeping.
#pragma once

#include <string>

#include "base/error.h"
#include "base/mutex.h"

namespace vel::daemon {

// The reserve's file in the work folder and its size: enough for the state database to record a
// run and a start, and for the log lines that go with them.
inline constexpr std::string_view kReserveFileName = "velatrad.reserve";
inline constexpr int64_t kReserveBytes = 1 << 20;

// A file of kReserveBytes whose blocks are really taken. When the work folder's disk is full,
// giving it back lets the service write down what happened (a run that failed for lack of room)
// instead of failing silently. Safe to use from several threads.
class DiskReserve {
 public:
  explicit DiskReserve(std::string path) : path_(std::move(path)) {}

  // Makes the reserve when it is missing; ErrKind::kNoSpace while the disk has no room for it.
  Error Ensure();
  // Gives its room back; true when there was a reserve to give.
  bool Release();

 private:
  Mutex mu_;
  const std::string path_;
  bool held_ VEL_GUARDED_BY(mu_) = false;
};

}  // namespace vel::daemon

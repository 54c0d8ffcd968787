/*
 * Allocates and deletes one space-holding file, both under the same mutex.
 */
#include "agent/internal/daemon/reserve.h"

#include "platform/files.h"

namespace vel::daemon {

Error DiskReserve::Ensure() {
  MutexLock lock(mu_);
  if (held_ && platform::Exists(path_)) return {};
  VEL_TRY(platform::AllocateFile(path_, kReserveBytes));
  held_ = true;
  return {};
}

bool DiskReserve::Release() {
  MutexLock lock(mu_);
  // Asks the disk, not held_, so a file left by an earlier process counts too.
  bool had = platform::Exists(path_);
  (void)platform::RemoveFile(path_);
  held_ = false;
  return had;
}

}  // namespace vel::daemon

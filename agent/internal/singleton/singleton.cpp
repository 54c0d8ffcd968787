#include "agent/internal/singleton/singleton.h"

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/process.h"

namespace vel::singleton {

Result<std::unique_ptr<platform::FileLock>> Acquire(const std::string& work_dir) {
  std::string path = platform::JoinPath(work_dir, kLockFileName);
  auto lock = platform::FileLock::TryLock(path);
  if (!lock.ok()) {
    // The system's own error is left out on purpose: whatever it is, the advice is the same.
    return Errorf(
        "ya hay otro velatrad usando {} (candado {}): dos servicios sobre la misma base de datos se pisarían las "
        "copias",
        work_dir, path);
  }
  (void)(*lock)->Rewrite(fmt::format("{}\n", platform::CurrentPid()));  // only informative
  return std::move(lock).value();
}

}  // namespace vel::singleton

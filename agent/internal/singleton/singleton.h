// The single-instance lock of the service: one service per work folder, since two services on
// the same databases would overwrite each other's backups.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/lockfile.h"

namespace vel::singleton {

inline constexpr std::string_view kLockFileName = "velatrad.lock";

// Takes the lock on the work folder's "velatrad.lock" (created when missing, reused when left by
// an earlier process) without waiting, and writes this process's id into it. The lock is held
// until the returned object goes away; the file stays. Any failure, a lock held elsewhere or a
// file that cannot be opened, gives the one text that tells the user what is going on.
Result<std::unique_ptr<platform::FileLock>> Acquire(const std::string& work_dir);

}  // namespace vel::singleton

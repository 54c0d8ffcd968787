// An exclusive lock between processes (and between holders inside one process), held on a lock
// file for an object's lifetime: the single-instance lock of the service, the lock of a run
// spool. The operating system drops it when the holder dies, so a crash never leaves it taken.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vel::platform {

class FileLock {
 public:
  // Takes the lock on `path` (a file created with mode 0600 when missing) without waiting.
  // Fails with ErrKind::kBusy while another holder has it.
  static Result<std::unique_ptr<FileLock>> TryLock(const std::string& path);
  // The same, waiting while another holder has it (for locks held a moment only).
  static Result<std::unique_ptr<FileLock>> Lock(const std::string& path);
  ~FileLock();  // releases the lock; the file stays
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Deletes the lock file while still holding the lock, then releases it. A holder that opened
  // the old file in the meantime notices and retries on a new file, so one holder at a time
  // still holds.
  void RemoveAndUnlock();
  const std::string& path() const { return path_; }
  // Replaces the lock file's content with `text` while holding the lock (the holder's process id,
  // for a person looking at the file).
  Error Rewrite(std::string_view text);

 private:
  FileLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  static Result<std::unique_ptr<FileLock>> Take(const std::string& path, bool wait);
  std::string path_;
  int fd_;
};

// Takes the same kind of lock on an open file without waiting: ErrKind::kBusy while another
// holder has it. It goes when the last descriptor of that opening closes.
Error TryLockFd(int fd);

}  // namespace vel::platform

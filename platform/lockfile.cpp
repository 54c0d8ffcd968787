/*
 * Holds an flock on an opened lock file for as long as a FileLock object lives. TryLock and Lock
 * both go through Take, which opens or creates the file, locks it, and then checks that the path
 * still leads to the locked file. That last check matters because RemoveAndUnlock deletes the file
 * while others may already have it open. TryLockFd takes the same kind of lock on a descriptor
 * that the caller owns.
 */
#include "platform/lockfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace vel::platform {
namespace {

// Whether `fd` is still the file named `path`: a holder that removed the file may have released
// it between our open and our lock.
bool StillNamed(int fd, const std::string& path) {
  struct stat held {
  }, named{};
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  // If A unlinks inode 10 after B opened it, B can lock 10 while C creates inode 11 at the path;
  // 10 != 11 sends B back to open again.
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

Result<std::unique_ptr<FileLock>> FileLock::TryLock(const std::string& path) { return Take(path, false); }

Result<std::unique_ptr<FileLock>> FileLock::Lock(const std::string& path) { return Take(path, true); }

Result<std::unique_ptr<FileLock>> FileLock::Take(const std::string& path, bool wait) {
  VEL_TRY(CheckPathText(path));
  // Each retry means another holder removed the file just then; a few are plenty.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error::FromErrno(errno, "open", path);
    int rc = 0;
    do {
      rc = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR && wait);
    if (rc != 0) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Error::FromErrno(err, "flock", path);
    }
    if (StillNamed(fd, path)) return std::unique_ptr<FileLock>(new FileLock(path, fd));
    ::close(fd);
  }
  return Error::New("flock " + path + ": el archivo de bloqueo cambia sin cesar", ErrKind::kBusy);
}

Error TryLockFd(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return Error::FromErrnoOp(errno, "flock");
  return {};
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Error FileLock::Rewrite(std::string_view text) {
  if (::ftruncate(fd_, 0) != 0) return Error::FromErrno(errno, "truncate", path_);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno and would loop forever, so it counts as EIO.
    if (n <= 0) return Error::FromErrno(n < 0 ? errno : EIO, "write", path_);
    done += static_cast<size_t>(n);
  }
  return {};
}

// Unlinking comes before closing: the other way round, a new holder could lock the file and then
// lose its name.
void FileLock::RemoveAndUnlock() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

}  // namespace vel::platform

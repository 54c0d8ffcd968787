/*
 * Wraps the system calls that act on one entry of an open folder or on an open descriptor, turning
 * failures into errors that carry errno. Functions that take a name first pass it through
 * CheckPathText. The creating functions give the exact mode requested: they create with narrow
 * permissions and then set the mode, or skip the second step when CreatedWhole shows that the
 * umask cannot matter. Descriptors are handed out as UniqueFd, so the caller owns them.
 */
#include "platform/dirfd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "platform/files.h"

namespace vel::platform {
namespace {

Error Errno(std::string_view op, std::string_view name) { return Error::FromErrno(errno, op, name); }

// The umask this process started with, from the kernel; 0777 (narrows everything) when unknown.
mode_t StartingUmask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The value is octal text after the label: "Umask:" followed by a tab and 0022 gives 022, as
    // the conversion skips the leading blank.
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
  }
  return 0777;
}

// Whether a file or folder created with `perm` has exactly `perm` without a chmod after, which
// saves a system call per object written. Only for the owner's bits: the process narrows its
// umask for a moment around a socket's bind (077, which keeps every owner bit), and nothing
// here ever takes an owner bit away.
bool CreatedWhole(uint32_t perm) {
  // Read once, at the first call, and kept for the life of the process.
  static const mode_t kMask = StartingUmask();
  // With a starting umask of 022, 0700 and 0600 pass; 0755 does not, because 055 lies outside the
  // owner's bits, and takes the chmod path.
  return (perm & ~0700u) == 0 && (kMask & 0700) == 0;
}

struct timespec TimeOf(int64_t unix_seconds, uint32_t nsec) {
  constexpr uint32_t kNanosPerSecond = 1'000'000'000;
  // The range check also keeps out UTIME_NOW and UTIME_OMIT, which Linux encodes as nanosecond
  // counts above a second: a caller's number cannot turn into "now" or "leave as is".
  return {static_cast<time_t>(unix_seconds), static_cast<long>(nsec < kNanosPerSecond ? nsec : 0)};
}

}  // namespace

Result<UniqueFd> OpenDirNoFollow(int dir_fd, const std::string& name) {
  VEL_TRY(CheckPathText(name));
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Errno("open", name);
  return UniqueFd(fd);
}

Error MakeDirAt(int dir_fd, const std::string& name, uint32_t perm) {
  VEL_TRY(CheckPathText(name));
  // Until the chmod below the folder is open to the owner alone, so no one else gets in while its
  // mode is not final.
  if (::mkdirat(dir_fd, name.c_str(), CreatedWhole(perm) ? perm : 0700) != 0) return Errno("mkdir", name);
  if (CreatedWhole(perm)) return {};
  // mkdir narrows the mode by the umask; the caller's mode is the one that counts.
  return ChmodAt(dir_fd, name, perm);
}

Result<UniqueFd> CreateFileAt(int dir_fd, const std::string& name, uint32_t perm) {
  VEL_TRY(CheckPathText(name));
  const bool whole = CreatedWhole(perm);
  // O_EXCL makes the call fail on anything already there, links included. A mode without write
  // permission, such as 0400, still yields a writable descriptor, since the mode applies to later
  // opens.
  int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, whole ? perm : 0600);
  if (fd < 0) return Errno("open", name);
  // Owned from here on, so a failing chmod closes the descriptor on return.
  UniqueFd out(fd);
  if (!whole) VEL_TRY(ChmodFd(out.get(), perm));
  return out;
}

Error RenameAt(int dir_fd, const std::string& from, const std::string& to) {
  VEL_TRY(CheckPathText(from));
  VEL_TRY(CheckPathText(to));
  if (::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) != 0) return Errno("rename", to);
  return {};
}

Error RemoveAt(int dir_fd, const std::string& name, bool dir) {
  VEL_TRY(CheckPathText(name));
  // The flag selects the kind: without it a folder is refused, with it anything but an empty
  // folder.
  if (::unlinkat(dir_fd, name.c_str(), dir ? AT_REMOVEDIR : 0) != 0) return Errno("remove", name);
  return {};
}

Error SymlinkAt(const std::string& target, int dir_fd, const std::string& name) {
  VEL_TRY(CheckPathText(target));
  VEL_TRY(CheckPathText(name));
  if (::symlinkat(target.c_str(), dir_fd, name.c_str()) != 0) return Errno("symlink", name);
  return {};
}

Error LinkAt(int from_dir_fd, const std::string& from, int to_dir_fd, const std::string& to) {
  VEL_TRY(CheckPathText(from));
  VEL_TRY(CheckPathText(to));
  // Without AT_SYMLINK_FOLLOW in the flags, a link at `from` gets a second name itself.
  if (::linkat(from_dir_fd, from.c_str(), to_dir_fd, to.c_str(), 0) != 0) return Errno("link", to);
  return {};
}

Error MakeFifoAt(int dir_fd, const std::string& name, uint32_t perm) {
  VEL_TRY(CheckPathText(name));
  if (::mkfifoat(dir_fd, name.c_str(), 0600) != 0) return Errno("mkfifo", name);
  return ChmodAt(dir_fd, name, perm);
}

Error ChmodFd(int fd, uint32_t perm) {
  // The mask drops file type bits, so a whole st_mode value can be passed as `perm`.
  if (::fchmod(fd, static_cast<mode_t>(perm & 07777u)) != 0) return Errno("chmod", {});
  return {};
}

Error ChownFd(int fd, uint32_t uid, uint32_t gid) {
  if (::fchown(fd, uid, gid) != 0) return Errno("chown", {});
  return {};
}

Error SetModTimeFd(int fd, int64_t mtime_unix, uint32_t nsec) {
  const struct timespec t = TimeOf(mtime_unix, nsec);
  // The first entry is the access time, the second the modification time; both get the same value.
  struct timespec ts[2] = {t, t};
  if (::futimens(fd, ts) != 0) return Errno("utimensat", {});
  return {};
}

Error SetXattrFd(int fd, const std::string& name, ByteView value) {
  // Flags of 0 create the attribute or replace its value, whichever applies.
  if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return Errno("setxattr", name);
  return {};
}

Error RemoveXattrFd(int fd, const std::string& name) {
  if (::fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA && errno != ENOTSUP) return Errno("removexattr", name);
  return {};
}

Error SkipFd(int fd, int64_t n) {
  // Only the offset moves; the file's length does not grow until something is written there or
  // SetSizeFd is called.
  if (::lseek(fd, static_cast<off_t>(n), SEEK_CUR) < 0) return Errno("lseek", {});
  return {};
}

Error SetSizeFd(int fd, int64_t size) {
  // Growing the file adds zeros, shrinking it cuts the data off; the write position stays where it
  // was.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return Errno("truncate", {});
  return {};
}

Error ChmodAt(int dir_fd, const std::string& name, uint32_t perm) {
  VEL_TRY(CheckPathText(name));
  if (::fchmodat(dir_fd, name.c_str(), static_cast<mode_t>(perm & 07777u), AT_SYMLINK_NOFOLLOW) != 0) {
    return Errno("chmod", name);
  }
  return {};
}

Error ChownAt(int dir_fd, const std::string& name, uint32_t uid, uint32_t gid) {
  VEL_TRY(CheckPathText(name));
  if (::fchownat(dir_fd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) return Errno("chown", name);
  return {};
}

Error SetModTimeAt(int dir_fd, const std::string& name, int64_t mtime_unix, uint32_t nsec) {
  VEL_TRY(CheckPathText(name));
  const struct timespec t = TimeOf(mtime_unix, nsec);
  struct timespec ts[2] = {t, t};
  if (::utimensat(dir_fd, name.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) return Errno("utimensat", name);
  return {};
}

// The effective user counts, as it does for the kernel's own permission checks.
bool CanChown() { return ::geteuid() == 0; }

}  // namespace vel::platform

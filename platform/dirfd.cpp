#include "platform/dirfd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace vel::platform {
namespace {

Error Errno(std::string_view op, std::string_view name) { return Error::FromErrno(errno, op, name); }

struct timespec TimeOf(int64_t unixSeconds, uint32_t nsec) {
  constexpr uint32_t kNanosPerSecond = 1'000'000'000;
  return {static_cast<time_t>(unixSeconds), static_cast<long>(nsec < kNanosPerSecond ? nsec : 0)};
}

}  // namespace

Result<UniqueFd> OpenDirNoFollow(int dirFd, const std::string& name) {
  VEL_TRY(CheckPathText(name));
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Errno("open", name);
  return UniqueFd(fd);
}

Error MakeDirAt(int dirFd, const std::string& name, uint32_t perm) {
  VEL_TRY(CheckPathText(name));
  if (::mkdirat(dirFd, name.c_str(), 0700) != 0) return Errno("mkdir", name);
  // mkdir narrows the mode by the umask; the caller's mode is the one that counts.
  return ChmodAt(dirFd, name, perm);
}

Result<UniqueFd> CreateFileAt(int dirFd, const std::string& name, uint32_t perm) {
  VEL_TRY(CheckPathText(name));
  int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("open", name);
  UniqueFd out(fd);
  VEL_TRY(ChmodFd(out.get(), perm));
  return out;
}

Error RenameAt(int dirFd, const std::string& from, const std::string& to) {
  VEL_TRY(CheckPathText(from));
  VEL_TRY(CheckPathText(to));
  if (::renameat(dirFd, from.c_str(), dirFd, to.c_str()) != 0) return Errno("rename", to);
  return {};
}

Error RemoveAt(int dirFd, const std::string& name, bool dir) {
  VEL_TRY(CheckPathText(name));
  if (::unlinkat(dirFd, name.c_str(), dir ? AT_REMOVEDIR : 0) != 0) return Errno("remove", name);
  return {};
}

Error SymlinkAt(const std::string& target, int dirFd, const std::string& name) {
  VEL_TRY(CheckPathText(target));
  VEL_TRY(CheckPathText(name));
  if (::symlinkat(target.c_str(), dirFd, name.c_str()) != 0) return Errno("symlink", name);
  return {};
}

Error LinkAt(int fromDirFd, const std::string& from, int toDirFd, const std::string& to) {
  VEL_TRY(CheckPathText(from));
  VEL_TRY(CheckPathText(to));
  if (::linkat(fromDirFd, from.c_str(), toDirFd, to.c_str(), 0) != 0) return Errno("link", to);
  return {};
}

Error MakeFifoAt(int dirFd, const std::string& name, uint32_t perm) {
  VEL_TRY(CheckPathText(name));
  if (::mkfifoat(dirFd, name.c_str(), 0600) != 0) return Errno("mkfifo", name);
  return ChmodAt(dirFd, name, perm);
}

Error ChmodFd(int fd, uint32_t perm) {
  if (::fchmod(fd, static_cast<mode_t>(perm & 07777u)) != 0) return Errno("chmod", {});
  return {};
}

Error ChownFd(int fd, uint32_t uid, uint32_t gid) {
  if (::fchown(fd, uid, gid) != 0) return Errno("chown", {});
  return {};
}

Error SetModTimeFd(int fd, int64_t mtimeUnix, uint32_t nsec) {
  const struct timespec t = TimeOf(mtimeUnix, nsec);
  struct timespec ts[2] = {t, t};
  if (::futimens(fd, ts) != 0) return Errno("utimensat", {});
  return {};
}

Error SetXattrFd(int fd, const std::string& name, ByteView value) {
  if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return Errno("setxattr", name);
  return {};
}

Error SkipFd(int fd, int64_t n) {
  if (::lseek(fd, static_cast<off_t>(n), SEEK_CUR) < 0) return Errno("lseek", {});
  return {};
}

Error SetSizeFd(int fd, int64_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return Errno("truncate", {});
  return {};
}

Error ChmodAt(int dirFd, const std::string& name, uint32_t perm) {
  VEL_TRY(CheckPathText(name));
  if (::fchmodat(dirFd, name.c_str(), static_cast<mode_t>(perm & 07777u), AT_SYMLINK_NOFOLLOW) != 0) {
    return Errno("chmod", name);
  }
  return {};
}

Error ChownAt(int dirFd, const std::string& name, uint32_t uid, uint32_t gid) {
  VEL_TRY(CheckPathText(name));
  if (::fchownat(dirFd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) return Errno("chown", name);
  return {};
}

Error SetModTimeAt(int dirFd, const std::string& name, int64_t mtimeUnix, uint32_t nsec) {
  VEL_TRY(CheckPathText(name));
  const struct timespec t = TimeOf(mtimeUnix, nsec);
  struct timespec ts[2] = {t, t};
  if (::utimensat(dirFd, name.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) return Errno("utimensat", name);
  return {};
}

bool CanChown() { return ::geteuid() == 0; }

}  // namespace vel::platform

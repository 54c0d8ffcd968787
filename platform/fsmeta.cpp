#include "platform/fsmeta.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>

#include "platform/files.h"

namespace vel::platform {
namespace {

FileKind KindOf(mode_t m) {
  switch (m & S_IFMT) {
    case S_IFREG: return FileKind::kRegular;
    case S_IFDIR: return FileKind::kDir;
    case S_IFLNK: return FileKind::kSymlink;
    case S_IFIFO: return FileKind::kFifo;
    case S_IFCHR: return FileKind::kCharDevice;
    case S_IFBLK: return FileKind::kBlockDevice;
    case S_IFSOCK: return FileKind::kSocket;
    default: return FileKind::kUnknown;
  }
}

FileMeta MetaOf(const struct stat& st) {
  FileMeta m;
  m.kind = KindOf(st.st_mode);
  m.size = static_cast<int64_t>(st.st_size);
  m.mode = static_cast<uint32_t>(st.st_mode);
  m.mtimeUnix = static_cast<int64_t>(st.st_mtim.tv_sec);
  m.mtimeNsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  m.ctimeUnixNano = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  m.uid = st.st_uid;
  m.gid = st.st_gid;
  m.rdev = static_cast<uint64_t>(st.st_rdev);
  m.dev = static_cast<uint64_t>(st.st_dev);
  m.ino = static_cast<uint64_t>(st.st_ino);
  m.nlink = static_cast<uint64_t>(st.st_nlink);
  m.blockSize = static_cast<int64_t>(st.st_blksize);
  return m;
}

// Mount numbers that are never handed out again while the system runs (Linux 6.8 on); older
// kernels leave the bit out of the answer and give the reused number instead.
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U
#endif
constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_MNT_ID_UNIQUE;

FileMeta MetaOf(const struct statx& sx) {
  FileMeta m;
  m.kind = KindOf(sx.stx_mode);
  m.size = static_cast<int64_t>(sx.stx_size);
  m.mode = sx.stx_mode;
  m.mtimeUnix = sx.stx_mtime.tv_sec;
  m.mtimeNsec = sx.stx_mtime.tv_nsec;
  m.ctimeUnixNano = sx.stx_ctime.tv_sec * 1'000'000'000 + sx.stx_ctime.tv_nsec;
  m.uid = sx.stx_uid;
  m.gid = sx.stx_gid;
  m.rdev = static_cast<uint64_t>(makedev(sx.stx_rdev_major, sx.stx_rdev_minor));
  m.dev = static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  m.ino = sx.stx_ino;
  m.nlink = sx.stx_nlink;
  m.blockSize = sx.stx_blksize;
  if ((sx.stx_mask & (STATX_MNT_ID | STATX_MNT_ID_UNIQUE)) != 0) {
    m.mountId = sx.stx_mnt_id;
    m.mountIdUnique = (sx.stx_mask & STATX_MNT_ID_UNIQUE) != 0;
  }
  m.mountRootKnown = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
  m.mountRoot = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return m;
}

// Cleared once the kernel (or a sandbox) has no statx, so later calls go straight to fstatat.
std::atomic<bool> g_statx{true};

// One look at `name` of `dir_fd` (or at `dir_fd` itself with AT_EMPTY_PATH), never through a link
// and never setting off an automount.
Result<FileMeta> Look(int dir_fd, const char* name, int flags, std::string_view shown) {
  flags |= AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
  if (g_statx.load(std::memory_order_relaxed)) {
    struct statx sx {};
    if (::statx(dir_fd, name, flags | AT_STATX_SYNC_AS_STAT, kStatxMask, &sx) == 0) return MetaOf(sx);
    if (errno != ENOSYS) return Error::FromErrno(errno, "lstat", shown);
    g_statx.store(false, std::memory_order_relaxed);
  }
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, flags) != 0) return Error::FromErrno(errno, "lstat", shown);
  return MetaOf(st);
}

// The running system's boot identity, read once; empty when it cannot be read.
const std::string& BootID() {
  static const std::string kId = [] {
    auto text = ReadFile("/proc/sys/kernel/random/boot_id");
    if (!text.ok()) return std::string();
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    return *text;
  }();
  return kId;
}

// Every part of a relative path must name an entry: no empty, "." or ".." parts, no leading "/".
bool PlainRelative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  for (const std::string& part : Split(rel, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return rel.find('\0') == std::string_view::npos;
}

// Longest path that one open resolves (PATH_MAX counts the terminating NUL).
constexpr size_t kMaxResolvable = PATH_MAX - 1;

// Cleared once the kernel (or a sandbox) refuses openat2, so later calls go straight to the walk.
std::atomic<bool> g_openat2{true};

// One openat per part, each refusing a link; the fallback where openat2 is missing.
Result<UniqueFd> OpenByParts(int root_fd, std::string_view rel, int flags) {
  std::vector<std::string> parts = Split(rel, '/');
  UniqueFd cur;
  int at = root_fd;
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    int f = last ? flags : (O_PATH | O_DIRECTORY | O_CLOEXEC);
    int fd = ::openat(at, parts[i].c_str(), f | O_NOFOLLOW);
    if (fd < 0) {
      int err = errno;
      // A link where a folder must be fails as "not a folder"; openat2 names it for what it is.
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
      return Error::FromErrno(err, "open", rel);
    }
    cur = UniqueFd(fd);
    at = cur.get();
  }
  return cur;
}

// One resolution below `dir_fd` of a path short enough for the kernel.
Result<UniqueFd> OpenBeneathOnce(int dir_fd, std::string_view rel, int flags) {
  if (g_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    std::string path(rel);
    for (;;) {
      long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      if (errno == EINTR || errno == EAGAIN) continue;
      // A link where a folder is wanted at the end fails as "not a folder"; the walk by parts
      // tells it for what it is.
      if (errno == ENOTDIR) return OpenByParts(dir_fd, rel, flags);
      if (errno != ENOSYS && errno != EPERM) return Error::FromErrno(errno, "open", rel);
      break;
    }
    // ENOSYS: an old kernel; EPERM: a sandbox that filters the call. A real permission failure
    // comes back from the walk below as well.
    g_openat2.store(false, std::memory_order_relaxed);
  }
  return OpenByParts(dir_fd, rel, flags);
}

// The longest front of `rel` that ends before a "/" and that the kernel resolves in one call.
size_t ResolvableFront(std::string_view rel) {
  size_t cut = rel.rfind('/', kMaxResolvable);
  return cut == std::string_view::npos ? rel.size() : cut;
}

Result<UniqueFd> OpenBeneath(int root_fd, std::string_view rel, int flags) {
  VEL_TRY(CheckPathText(rel));
  if (!PlainRelative(rel)) return Error::FromErrno(EINVAL, "open", rel);
  // A path longer than the kernel takes at once is opened a folder at a time in pieces, each
  // resolved beneath the folder the previous piece opened.
  UniqueFd dir;
  int at = root_fd;
  std::string_view rest = rel;
  while (rest.size() > kMaxResolvable) {
    size_t cut = ResolvableFront(rest);
    if (cut == rest.size()) return Error::FromErrno(ENAMETOOLONG, "open", rel);
    auto next = OpenBeneathOnce(at, rest.substr(0, cut), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!next.ok()) return Error::FromErrno(next.error().sys_errno(), "open", rel);
    dir = std::move(*next);
    at = dir.get();
    rest.remove_prefix(cut + 1);
  }
  auto fd = OpenBeneathOnce(at, rest, flags);
  if (!fd.ok() && at != root_fd) return Error::FromErrno(fd.error().sys_errno(), "open", rel);
  return fd;
}

Error Errno(std::string_view op, std::string_view path) { return Error::FromErrno(errno, op, path); }

// The path of `name` in the open folder, resolved through the folder's descriptor so that the
// folder cannot be swapped underneath; the last part is left to the l- calls not to follow.
std::string AtPath(int dir_fd, const std::string& name) { return fmt::format("/proc/self/fd/{}/{}", dir_fd, name); }

bool NoXattrSupport(int e) { return e == ENOTSUP || e == ENODATA; }

// File systems whose inode numbers are invented per mount (or per lookup), from statfs(2).
bool InventsInodes(int64_t type) {
  switch (type) {
    case 0x65735546:  // FUSE
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x517B:      // SMB
    case 0x01021997:  // 9P
    case 0x4d44:      // FAT
    case 0x2011BAB0:  // exFAT
      return true;
    default: return false;
  }
}

}  // namespace

uint64_t MountIdentity(const FileMeta& m) {
  const std::string& boot = BootID();
  if (!m.mountIdUnique || m.mountId == 0 || boot.empty()) return 0;
  // FNV-1a over the boot identity and the mount number: stable across builds and processes.
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](uint8_t b) { h = (h ^ b) * 0x100000001b3ull; };
  for (char c : boot) mix(static_cast<uint8_t>(c));
  for (int i = 0; i < 8; ++i) mix(static_cast<uint8_t>(m.mountId >> (8 * i)));
  return h == 0 ? 1 : h;
}

Error SyncFileSystem(int fd) {
  if (::syncfs(fd) != 0) return Errno("syncfs", {});
  return {};
}

Result<StableIDs> StableIDsOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errno("fstat", {});
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return Errno("fstatfs", {});
  // Major number 0: an anonymous device, numbered at mount time.
  return StableIDs{.device = major(st.st_dev) != 0, .inode = !InventsInodes(static_cast<int64_t>(fs.f_type))};
}

Result<UniqueFd> OpenDir(const std::string& path) {
  VEL_TRY(CheckPathText(path));
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path);
  return UniqueFd(fd);
}

Result<bool> IsMountRoot(const std::string& path) {
  VEL_ASSIGN_OR_RETURN(UniqueFd dir, OpenDir(path));
  VEL_ASSIGN_OR_RETURN(FileMeta self, Fstat(dir.get()));
  if (self.mountRootKnown) return self.mountRoot;
  // Without the kernel's word: another file system or another mount than the folder above, or
  // the system's own root, whose ".." is itself.
  VEL_ASSIGN_OR_RETURN(FileMeta up, StatAt(dir.get(), ".."));
  return up.dev != self.dev || up.mountId != self.mountId || up.ino == self.ino;
}

Result<UniqueFd> OpenDirBeneath(int root_fd, std::string_view rel) {
  return OpenBeneath(root_fd, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

Result<UniqueFd> OpenReadBeneath(int root_fd, std::string_view rel) {
  return OpenBeneath(root_fd, rel, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

Result<FileMeta> StatBeneath(int root_fd, std::string_view rel) {
  // A descriptor of the entry itself: a link at the end is opened, not followed.
  VEL_ASSIGN_OR_RETURN(UniqueFd fd, OpenBeneath(root_fd, rel, O_PATH | O_CLOEXEC));
  return Fstat(fd.get());
}

void ResolveByPartsForTesting(bool by_parts) { g_openat2.store(!by_parts, std::memory_order_relaxed); }

Result<FileMeta> Fstat(int fd) { return Look(fd, "", AT_EMPTY_PATH, {}); }

Result<FileMeta> StatAt(int dir_fd, const std::string& name) {
  VEL_TRY(CheckPathText(name));
  return Look(dir_fd, name.c_str(), 0, name);
}

Result<std::vector<std::string>> ListNames(int dir_fd) {
  // A description of its own, so the caller's descriptor keeps its offset.
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno("open", ".");
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    Error e = Errno("opendir", ".");
    ::close(fd);
    return e;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (de == nullptr) break;
    std::string_view n(de->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Error::FromErrno(err, "readdir", ".");
  return names;
}

// The kind of the listed entry `name` of `dir_fd` from its listed type, or from the entry itself
// where the file system does not say.
FileKind ListedKind(int dir_fd, const char* name, unsigned char type) {
  switch (type) {
    case DT_REG: return FileKind::kRegular;
    case DT_DIR: return FileKind::kDir;
    case DT_LNK: return FileKind::kSymlink;
    case DT_FIFO: return FileKind::kFifo;
    case DT_CHR: return FileKind::kCharDevice;
    case DT_BLK: return FileKind::kBlockDevice;
    case DT_SOCK: return FileKind::kSocket;
    default: {
      struct stat st {};
      if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return KindOf(st.st_mode);
      return FileKind::kUnknown;
    }
  }
}

Result<std::vector<DirEntry>> ListEntries(int dir_fd) {
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno("open", ".");
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), &::closedir);
  if (!d) {
    Error e = Errno("opendir", ".");
    ::close(fd);
    return e;
  }
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d.get());
    if (de == nullptr) break;
    std::string_view n(de->d_name);
    if (n == "." || n == "..") continue;
    out.push_back(DirEntry{std::string(n), ListedKind(::dirfd(d.get()), de->d_name, de->d_type)});
  }
  if (errno != 0) return Errno("readdir", ".");
  return out;
}

// A folder walk lists every folder it enters: reading the records straight from the descriptor
// it opened spares the second opening, its status and flag calls and its closing that a
// directory stream costs per folder.
Result<std::vector<DirEntry>> ReadFolder(int dir_fd) {
  alignas(8) std::array<char, 32768> buf;
  std::vector<DirEntry> out;
  for (;;) {
    ssize_t n = ::getdents64(dir_fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno("readdir", ".");
    if (n == 0) return out;
    for (ssize_t pos = 0; pos < n;) {
      // struct linux_dirent64: inode, offset, record length, type, then the name.
      const char* rec = buf.data() + pos;
      unsigned short len = 0;
      std::memcpy(&len, rec + offsetof(struct dirent64, d_reclen), sizeof len);
      const unsigned char type = static_cast<unsigned char>(rec[offsetof(struct dirent64, d_type)]);
      const char* name = rec + offsetof(struct dirent64, d_name);
      pos += len;
      std::string_view view(name);
      if (view == "." || view == "..") continue;
      out.push_back(DirEntry{std::string(view), ListedKind(dir_fd, name, type)});
    }
  }
}

Result<std::string> ReadLinkAt(int dir_fd, const std::string& name) {
  VEL_TRY(CheckPathText(name));
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir_fd, name.c_str(), buf.data(), buf.size());
    if (n < 0) return Errno("readlink", name);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<Xattrs> ReadXattrsAt(int dir_fd, const std::string& name) {
  VEL_TRY(CheckPathText(name));
  std::string path = AtPath(dir_fd, name);
  Xattrs out;
  std::string list;
  for (;;) {
    ssize_t n = ::llistxattr(path.c_str(), nullptr, 0);
    if (n < 0) {
      if (NoXattrSupport(errno)) return out;
      return Errno("listxattr", name);
    }
    if (n == 0) return out;
    list.assign(static_cast<size_t>(n), '\0');
    n = ::llistxattr(path.c_str(), list.data(), list.size());
    if (n < 0 && errno == ERANGE) continue;  // attributes were added meanwhile
    if (n < 0) return Errno("listxattr", name);
    list.resize(static_cast<size_t>(n));
    break;
  }
  for (size_t pos = 0; pos < list.size();) {
    std::string attr(list.c_str() + pos);
    pos += attr.size() + 1;
    if (attr.empty()) continue;
    Bytes value;
    for (;;) {
      ssize_t n = ::lgetxattr(path.c_str(), attr.c_str(), nullptr, 0);
      if (n < 0 && errno == ENODATA) break;  // removed meanwhile
      if (n < 0) return Errno("getxattr", name);
      value.assign(static_cast<size_t>(n), 0);
      if (n == 0) {
        out[attr] = value;
        break;
      }
      n = ::lgetxattr(path.c_str(), attr.c_str(), value.data(), value.size());
      if (n < 0 && errno == ERANGE) continue;  // grew meanwhile
      if (n < 0 && errno == ENODATA) break;
      if (n < 0) return Errno("getxattr", name);
      value.resize(static_cast<size_t>(n));
      out[attr] = std::move(value);
      break;
    }
  }
  return out;
}

Error RemoveXattrAt(int dir_fd, const std::string& name, const std::string& attr) {
  VEL_TRY(CheckPathText(name));
  if (::lremovexattr(AtPath(dir_fd, name).c_str(), attr.c_str()) != 0 && !NoXattrSupport(errno)) {
    return Errno("removexattr", name);
  }
  return {};
}

Error MakeSpecial(const std::string& path, FileKind kind, uint32_t perm, uint64_t rdev) {
  VEL_TRY(CheckPathText(path));
  mode_t type = 0;
  switch (kind) {
    case FileKind::kFifo: type = S_IFIFO; break;
    case FileKind::kCharDevice: type = S_IFCHR; break;
    case FileKind::kBlockDevice: type = S_IFBLK; break;
    default: return Error::FromErrno(EINVAL, "mknod", path);
  }
  if (::mknod(path.c_str(), type | (perm & 07777u), static_cast<dev_t>(rdev)) != 0) return Errno("mknod", path);
  return {};
}

Error MakeSymlink(const std::string& target, const std::string& path) {
  VEL_TRY(CheckPathText(target));
  VEL_TRY(CheckPathText(path));
  if (::symlink(target.c_str(), path.c_str()) != 0) return Errno("symlink", path);
  return {};
}

Error SetOwner(const std::string& path, uint32_t uid, uint32_t gid) {
  VEL_TRY(CheckPathText(path));
  if (::lchown(path.c_str(), uid, gid) != 0) return Errno("lchown", path);
  return {};
}

Error SetXattrs(const std::string& path, const Xattrs& attrs) {
  VEL_TRY(CheckPathText(path));
  for (const auto& [name, value] : attrs) {
    if (::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
      return Errno(fmt::format("setxattr {}", name), path);
    }
  }
  return {};
}

Error SetModTime(const std::string& path, int64_t mtime_unix) {
  VEL_TRY(CheckPathText(path));
  struct timespec ts[2] = {{static_cast<time_t>(mtime_unix), 0}, {static_cast<time_t>(mtime_unix), 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) return Errno("utimensat", path);
  return {};
}

}  // namespace vel::platform

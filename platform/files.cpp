/*
 * File helpers that work on path names, with the path arithmetic they need and the choice of a
 * private temporary folder. CheckPathText stands in front of the opens, renames and removals made
 * here. Atomic, exclusive and unique-name writes are passed on to the FileSystem overloads with
 * the real file system, which keep the order of syncs and renames. PrivateTempDir tries several
 * places in turn and relies on the error kind from CheckPrivateDir to decide whether to go on.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "platform/durablefs.h"
#include "platform/env.h"
#include "platform/fdio.h"

namespace vel::platform {

// The system calls take C strings, which end at the first NUL: without this check "a\0b" would
// silently act on "a".
Error CheckPathText(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return {};
  return Error::New(fmt::format("la ruta {} contiene un carácter NUL: ninguna ruta puede llevarlo", Quote(path)),
                    ErrKind::kInvalid);
}

// Recurses up to the nearest folder that exists, then creates downwards as the calls return. For
// "/a/b/c" with only "/a" present, it makes "/a/b" and then "/a/b/c". Each new folder gets `mode`,
// less the umask; existing ones keep theirs.
Error MkdirAll(const std::string& path, mode_t mode) {
  VEL_TRY(CheckPathText(path));
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(ENOTDIR, "mkdir", path);
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") VEL_TRY(MkdirAll(parent, mode));
  // EEXIST is accepted because another process may create the folder after the stat above. It also
  // covers a trailing slash: for "a/b/" the parent is "a/b", so the recursion has already made the
  // folder.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Error::FromErrno(errno, "mkdir", path);
  return {};
}

Error WriteFileAtomic(const std::string& path, ByteView data, mode_t mode) {
  return WriteFileAtomic(RealFileSystem(), path, data, mode);
}

Error WriteFileNew(const std::string& path, ByteView data, mode_t mode) {
  return WriteFileNew(RealFileSystem(), path, data, mode);
}

namespace {

// The whole file at `path` as a string or bytes. The buffer starts at the file's size and one
// spare byte, which notices a file that grew meanwhile.
template <class Buffer>
Result<Buffer> ReadWhole(const std::string& path) {
  VEL_TRY(CheckPathText(path));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(errno, "open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "stat", path);
  // The extra byte also keeps the size above zero, without which doubling would never grow the
  // buffer. A file that reports size 0 but has contents, as those under /proc do, is read through
  // buffers of 1, 2, 4 and so on.
  Buffer out(static_cast<size_t>(st.st_size) + 1, 0);
  size_t done = 0;
  for (;;) {
    if (done == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read", path);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) { return ReadWhole<std::string>(path); }

Result<Bytes> ReadFileBytes(const std::string& path) { return ReadWhole<Bytes>(path); }

// Looks at the entry itself, so a dangling link exists. Any failure of lstat gives false, a folder
// that may not be searched included.
bool Exists(const std::string& path) {
  if (CheckPathText(path)) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Error FsyncDir(const std::string& dir) {
  VEL_TRY(CheckPathText(dir));
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open", dir);
  int rc = ::fsync(fd);
  // Kept before close, which may overwrite errno.
  int saved = errno;
  ::close(fd);
  // EINVAL is how a file system says it cannot sync a folder; that counts as success.
  if (rc != 0 && saved != EINVAL) return Error::FromErrno(saved, "fsync", dir);
  return {};
}

Error RemoveFile(const std::string& path) {
  VEL_TRY(CheckPathText(path));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::FromErrno(errno, "remove", path);
  return {};
}

Error AllocateFile(const std::string& path, int64_t size, mode_t mode) {
  VEL_TRY(CheckPathText(path));
  // Without O_TRUNC, a file already there keeps its contents, and its length if it is longer than
  // `size`. O_NOFOLLOW makes the open fail when the last part of the path is a link.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return Error::FromErrno(errno, "open", path);
  // Returns the error number itself and does not set errno, hence `e` in the error below.
  int e = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(size));
  if (e == 0) return {};
  ::unlink(path.c_str());  // a part of it would only hold the room it failed to get
  return Error::FromErrno(e, "allocate", path);
}

Result<FileInfo> StatFile(const std::string& path) {
  VEL_TRY(CheckPathText(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "stat", path);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
  return FileInfo{static_cast<int64_t>(st.st_size), static_cast<uint32_t>(st.st_mode & 07777)};
}

Result<FilePtr> OpenAppend(const std::string& path, mode_t mode) {
  VEL_TRY(CheckPathText(path));
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  // The stream owns the descriptor only once fdopen succeeds, so the failure branch has to close
  // it.
  FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    int err = errno;
    ::close(fd);
    return Error::FromErrno(err, "fdopen", path);
  }
  return FilePtr(f, &fclose);
}

Result<std::string> WriteUniqueTemp(const std::string& path, ByteView data, mode_t mode, bool sync) {
  return WriteUniqueTemp(RealFileSystem(), path, data, mode, sync);
}

// Syncs neither the file nor its folder; a caller that needs the new name to survive a power cut
// must do so itself.
Error Rename(const std::string& from, const std::string& to) {
  VEL_TRY(CheckPathText(from));
  VEL_TRY(CheckPathText(to));
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::FromErrno(errno, "rename", from);
  return {};
}

// Keeps the first path seen for each device number, in the order given: paths on devices 1, 1 and
// 2 give the first and the third. A path that cannot be examined fails the whole call.
Result<std::vector<std::string>> OnePathPerFileSystem(const std::vector<std::string>& paths) {
  std::set<dev_t> seen;
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    struct stat st {};
    VEL_TRY(CheckPathText(p));
    if (::stat(p.c_str(), &st) != 0) return Error::FromErrno(errno, "stat", p);
    if (seen.insert(st.st_dev).second) out.push_back(p);
  }
  return out;
}

Error SyncFileSystemsOf(const std::vector<std::string>& paths) {
  VEL_ASSIGN_OR_RETURN(std::vector<std::string> one_each, OnePathPerFileSystem(paths));
  for (const std::string& p : one_each) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::FromErrno(errno, "open", p);
    // Flushes the whole file system that holds `fd`, so one path for each is enough.
    int rc = ::syncfs(fd);
    int saved = errno;
    ::close(fd);
    if (rc != 0) return Error::FromErrno(saved, "syncfs", p);
  }
  return {};
}

// Works on the text alone: "/a" gives "/", "a" gives ".", and "a/b/" gives "a/b", since the
// trailing slash counts as a separator.
std::string DirName(std::string_view path) {
  size_t pos = path.find_last_of('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string BaseName(std::string_view path) {
  size_t pos = path.find_last_of('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

// Drops or adds one slash at the seam, so "a/" with "/b" gives "a/b". A `b` that starts with a
// slash still lands below `a`; it does not replace it.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b.front() == '/' ? b.substr(1) : b;
  return out;
}

// Uses lstat so that a link is refused even when it leads to a private folder. The three refusals
// below carry kPermission, which PrivateTempDir takes as the sign to try elsewhere.
Error CheckPrivateDir(const std::string& dir) {
  VEL_TRY(CheckPathText(dir));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Error::FromErrno(errno, "lstat", dir);
  if (!S_ISDIR(st.st_mode)) return Error::New(fmt::format("{}: no es una carpeta", dir), ErrKind::kPermission);
  if (st.st_uid != ::geteuid()) {
    return Error::New(fmt::format("{}: pertenece a otro usuario", dir), ErrKind::kPermission);
  }
  // Any bit for group or others fails: 0700 passes, 0750 does not.
  if ((st.st_mode & 077) != 0) {
    return Error::New(fmt::format("{}: accesible para otros usuarios", dir), ErrKind::kPermission);
  }
  return {};
}

namespace {

// The folder `dir`, made private to this user when missing, once it checks as private.
Result<std::string> OwnPrivateDir(const std::string& dir) {
  // Creating first and checking afterwards leaves no gap between the two: whatever already holds
  // the name, made by anyone, must pass the same check.
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return Error::FromErrno(errno, "mkdir", dir);
  VEL_TRY(CheckPrivateDir(dir));
  return dir;
}

}  // namespace

Result<std::string> PrivateTempDir() {
  std::string runtime = Getenv("XDG_RUNTIME_DIR");
  // A runtime folder that is unset or fails the check is passed over without an error. Once it
  // passes, its result is final, even if the subfolder fails.
  if (!runtime.empty() && !CheckPrivateDir(runtime)) return OwnPrivateDir(JoinPath(runtime, "velatra"));
  std::string base = Getenv("TMPDIR");
  if (base.empty()) base = "/tmp";
  const std::string shared = JoinPath(base, fmt::format("velatra-{}", ::geteuid()));
  Result<std::string> dir = OwnPrivateDir(shared);
  // Only a refusal for permission leads on to the cache folder; other errors, such as a missing
  // base folder, go straight back.
  if (dir.ok() || !dir.error().Is(ErrKind::kPermission)) return dir;
  // Anyone may make that name first in a shared folder: the user's own cache folder instead.
  const std::string cache = CacheDir();
  Result<std::string> own =
      cache.empty() ? Result<std::string>(Error::New("sin carpeta personal")) : [&]() -> Result<std::string> {
    // OwnPrivateDir creates just the last folder, so the cache folder must exist before it.
    VEL_TRY(MkdirAll(cache, kPrivateDirMode));
    return OwnPrivateDir(JoinPath(cache, "velatra"));
  }();
  if (own.ok()) return own;
  return Error::Wrap(fmt::format("{}; tampoco sirve la carpeta de la caché del usuario ({}). Define XDG_RUNTIME_DIR "
                                 "con una carpeta solo tuya, o pide a un administrador que borre {}",
                                 dir.error(), own.error(), shared),
                     dir.error());
}

Result<std::string> MakeTempDir(const std::string& parent, std::string_view prefix) {
  VEL_TRY(CheckPathText(parent));
  VEL_TRY(CheckPathText(prefix));
  std::string templ = JoinPath(parent, std::string(prefix) + "XXXXXX");
  // mkdtemp replaces the six X in place, so it needs a writable copy ending in NUL, and the final
  // name is read back from it. The folder is created with mode 0700.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return Error::FromErrno(errno, "mkdtemp", templ);
  return std::string(buf.data());
}

}  // namespace vel::platform

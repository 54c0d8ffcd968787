// The file system as the system uses it: private files and folders, whole-file writes that are
// never seen half-written, and a private per-user temporary folder.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/strings.h"

namespace vel::platform {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirMode = 0700;

// A C path ends at its first NUL, so a text holding one would name another file than it says
// ("p\0q" is "p"): every call here that hands a text to the system as a path or name checks it
// with this first, and refuses it with ErrKind::kInvalid.
Error CheckPathText(std::string_view path);

// Creates `path` and its missing parents with `mode` (existing folders are left as they are).
Error MkdirAll(const std::string& path, mode_t mode = kPrivateDirMode);

// Writes `data` to path + ".tmp" (created exclusively with `mode`), syncs it, renames it over
// `path` and syncs the folder, so a crash leaves either the old or the new whole file.
Error WriteFileAtomic(const std::string& path, ByteView data, mode_t mode = kPrivateFileMode);
// Same, but fails with ErrKind::kExists when `path` already exists (even in a race).
Error WriteFileNew(const std::string& path, ByteView data, mode_t mode = kPrivateFileMode);

Result<std::string> ReadFile(const std::string& path);
// The whole file as bytes, read into a buffer of the file's size at once (for large files).
Result<Bytes> ReadFileBytes(const std::string& path);
bool Exists(const std::string& path);
Error FsyncDir(const std::string& dir);
// Removes a file; a missing file is not an error.
Error RemoveFile(const std::string& path);
// Makes `path` a file of `size` bytes whose blocks are really taken on the disk (not a sparse
// file), created with `mode` when missing: room put aside, to be given back by removing the
// file. A full disk is ErrKind::kNoSpace, and then no partial file is left.
Error AllocateFile(const std::string& path, int64_t size, mode_t mode = kPrivateFileMode);

// The size and permission bits of the file at `path` (a link at the end is followed).
struct FileInfo {
  int64_t size = 0;
  uint32_t perm = 0;
};
Result<FileInfo> StatFile(const std::string& path);

// A stream that closes its file when it goes away.
using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;
// Opens `path` for appending (every write goes to the end), creating it with `mode` when missing;
// the file is closed on exec.
Result<FilePtr> OpenAppend(const std::string& path, mode_t mode = kPrivateFileMode);

// Writes `data` to a new file named `path` + "." + a random suffix + ".tmp", created exclusively
// with `mode` so that concurrent writers of one path never share a file, and syncs it when
// `sync` is set. Returns the file's name; removes the file on failure.
Result<std::string> WriteUniqueTemp(const std::string& path, ByteView data, mode_t mode, bool sync);
// Renames `from` onto `to`, replacing a file already there.
Error Rename(const std::string& from, const std::string& to);
// Makes durable everything written so far to the given files and folders, and their entries in
// their folders, with one sweep of each file system they live on: far cheaper than one fsync per
// file when thousands of small files were written.
Error SyncFileSystemsOf(const std::vector<std::string>& paths);
// The first of `paths` on each file system they live on: what SyncFileSystemsOf needs, for a
// caller that syncs the same paths more than once.
Result<std::vector<std::string>> OnePathPerFileSystem(const std::vector<std::string>& paths);

// The folder part and the last element of a "/"-separated path.
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);

// A private temporary folder of the current user (0700, owned by the user, not a link), created
// on first use: $XDG_RUNTIME_DIR/velatra when that is set and private, else
// $TMPDIR (or /tmp)/velatra-<uid>. A folder of that name owned by someone else or open to others
// is never used, so a name predictable in a shared folder cannot be hijacked: then the folder
// "velatra" of the user's cache folder (see CacheDir), which no other user can take, stands in
// for it; the error, when that cannot be used either, says what to do.
Result<std::string> PrivateTempDir();
// Checks that `dir` is a real folder owned by the current user with no access for others.
Error CheckPrivateDir(const std::string& dir);

// A new uniquely named folder below `parent` (mkdtemp), mode 0700.
Result<std::string> MakeTempDir(const std::string& parent, std::string_view prefix);

}  // namespace vel::platform

// Writing inside a folder through its descriptor: every call names one entry of an open folder
// and never follows a link in that name, so a link planted in a tree cannot send a write, a mode
// or a time anywhere else. Walking down is done one name at a time with OpenDirNoFollow.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/fdio.h"
#include "platform/fsmeta.h"

namespace vel::platform {

// The folder `name` of `dir_fd`. Anything else there (a link to a folder included) fails with
// ENOTDIR (ErrKind::kNotFound) or ELOOP; a missing entry with ENOENT.
Result<UniqueFd> OpenDirNoFollow(int dir_fd, const std::string& name);
// Creates the folder `name` with exactly `perm` (the umask does not narrow it). Something already
// there fails with ErrKind::kExists.
Error MakeDirAt(int dir_fd, const std::string& name, uint32_t perm);
// Creates the new file `name` for writing with exactly `perm`; fails with ErrKind::kExists when
// anything (a link included) is there.
Result<UniqueFd> CreateFileAt(int dir_fd, const std::string& name, uint32_t perm);
// Renames within one folder, replacing a file or link at `to` (never following it).
Error RenameAt(int dir_fd, const std::string& from, const std::string& to);
// Removes the entry `name` itself: a file, link or special entry, or with `dir` an empty folder.
Error RemoveAt(int dir_fd, const std::string& name, bool dir);
// A symbolic link `name` holding `target` (the target is text, never looked at).
Error SymlinkAt(const std::string& target, int dir_fd, const std::string& name);
// A hard link `to` to the entry `from` itself (a link at `from` is linked, not followed).
Error LinkAt(int from_dir_fd, const std::string& from, int to_dir_fd, const std::string& to);
// A named pipe with exactly `perm`; something already there fails with ErrKind::kExists.
Error MakeFifoAt(int dir_fd, const std::string& name, uint32_t perm);

// Metadata of an open file or folder. ChownFd with kKeepOwner changes the group alone, which
// any owner may do to a group of its own.
inline constexpr uint32_t kKeepOwner = static_cast<uint32_t>(-1);
Error ChmodFd(int fd, uint32_t perm);
Error ChownFd(int fd, uint32_t uid, uint32_t gid);
// Modification (and access) time: whole seconds and the nanoseconds within the second; a
// nanosecond count of a second or more is taken as 0.
Error SetModTimeFd(int fd, int64_t mtime_unix, uint32_t nsec);
// Sets one extended attribute (others already there stay).
Error SetXattrFd(int fd, const std::string& name, ByteView value);
// Removes one extended attribute; one that is not there, or a file system without them, is no
// error.
Error RemoveXattrFd(int fd, const std::string& name);

// Writing a file with holes: SkipFd moves the write position `n` bytes on without writing them,
// which leaves a hole where the file system keeps holes (and reads back as zeros everywhere);
// SetSizeFd sets the file's length, so that a hole at the end is part of it.
Error SkipFd(int fd, int64_t n);
Error SetSizeFd(int fd, int64_t size);

// Metadata of the entry `name` of an open folder, never of a link's target. ChmodAt of a link
// fails (links have no mode of their own on Linux).
Error ChmodAt(int dir_fd, const std::string& name, uint32_t perm);
Error ChownAt(int dir_fd, const std::string& name, uint32_t uid, uint32_t gid);
Error SetModTimeAt(int dir_fd, const std::string& name, int64_t mtime_unix, uint32_t nsec);

// Whether this process may give files away to other owners (it runs as root).
bool CanChown();

}  // namespace vel::platform

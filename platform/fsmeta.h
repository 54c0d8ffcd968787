// Entries of a folder tree as a backup reads them and a restore writes them back: kinds from the
// entry itself (links are never followed), owner, mode, device numbers and extended attributes,
// and opening below a root folder so that a link swapped into the tree cannot lead outside it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "platform/fdio.h"

namespace vel::platform {

enum class FileKind { kRegular, kDir, kSymlink, kFifo, kCharDevice, kBlockDevice, kSocket, kUnknown };

// What the file system says of one entry (never of a link's target).
struct FileMeta {
  FileKind kind = FileKind::kUnknown;
  int64_t size = 0;        // bytes of a regular file (the target's length for a link)
  uint32_t mode = 0;       // the whole mode: type, special and permission bits
  int64_t mtimeUnix = 0;   // last modification, whole seconds
  uint32_t mtimeNsec = 0;  // and the nanoseconds within that second
  // Last change of the entry's content or status (ctime), Unix nanoseconds. No call sets it to
  // a chosen value: it moves whenever the content, the names, the owner or the mode change.
  int64_t ctimeUnixNano = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t rdev = 0;  // device number of a character or block device
  uint64_t dev = 0;   // the file system that holds the entry
  uint64_t ino = 0;
  uint64_t nlink = 0;     // names of the same file (hard links), this one included
  int64_t blockSize = 0;  // the file system's preferred size of one write
  // The mount the entry was reached through (0 when the system does not tell), and whether that
  // number is never handed out again while the system runs (older kernels reuse freed ones).
  uint64_t mountId = 0;
  bool mountIdUnique = false;
  // Whether the entry is the root of a mount (a mount point seen from above it), where the
  // system tells (mountRootKnown).
  bool mountRoot = false;
  bool mountRootKnown = false;

  uint32_t perm() const { return mode & 07777u; }
};

using Xattrs = std::map<std::string, Bytes>;

// Which of the numbers that identify an entry name the same file again after its file system is
// mounted anew. Device numbers of file systems without a block device (network shares, FUSE,
// tmpfs, overlay, btrfs subvolumes) are handed out at each mount; inode numbers of FUSE, SMB,
// 9P, FAT and exFAT file systems are made up while they are mounted.
struct StableIDs {
  bool device = false;
  bool inode = false;
};
// The stable numbers of the file system that holds the open `fd`.
Result<StableIDs> StableIDsOf(int fd);

// A number for the mount of `m` that no other mount gets, in this boot or any other: the system's
// boot identity and its unique mount number taken together. 0 where the system reuses mount
// numbers or does not tell them.
uint64_t MountIdentity(const FileMeta& m);

// Writes back every dirty page of the file system that holds `fd`. Besides making data durable,
// writeback write-protects the pages of shared mappings again, so that the next write through
// a mapping moves the file's times (while a page stays dirty, writes to it move nothing).
Error SyncFileSystem(int fd);

// Whether the folder at `path` (a link is followed) is the root of a file system mounted there,
// such as a drive plugged in at that path, rather than a folder of the file system above it.
Result<bool> IsMountRoot(const std::string& path);

// Opens a folder for reading entries below it; a link on the way is followed. A path that is not
// a folder fails with ENOTDIR (ErrKind::kNotFound), a missing one with ENOENT.
Result<UniqueFd> OpenDir(const std::string& path);

// Opens `rel` ("/"-separated, relative, no "." or ".." parts) below the folder `root_fd` without
// following any link on the way, the last part included, and without leaving the folder.
// A link met on the way fails with ELOOP. OpenDirBeneath wants a folder; OpenReadBeneath opens
// for reading and never blocks on a FIFO (O_NONBLOCK): check what it opened with Fstat.
Result<UniqueFd> OpenDirBeneath(int root_fd, std::string_view rel);
Result<UniqueFd> OpenReadBeneath(int root_fd, std::string_view rel);
// What the entry `rel` below `root_fd` is, reached the same way; a link at its end is described,
// not followed.
Result<FileMeta> StatBeneath(int root_fd, std::string_view rel);
// Makes the calls above resolve one part at a time, as they do on a kernel without openat2, so
// that tests try that way too.
void ResolveByPartsForTesting(bool by_parts);

Result<FileMeta> Fstat(int fd);
// The entry `name` of the open folder `dir_fd` itself: a link is not followed.
Result<FileMeta> StatAt(int dir_fd, const std::string& name);
// The names in the open folder, in no particular order, without "." and "..".
Result<std::vector<std::string>> ListNames(int dir_fd);
// The same with the kind of each entry (never of a link's target), mostly without a look at
// each entry.
struct DirEntry {
  std::string name;
  FileKind kind = FileKind::kUnknown;
};
Result<std::vector<DirEntry>> ListEntries(int dir_fd);
// The same, read through `dir_fd` itself instead of a second opening of the folder: its read
// position must be at the start, as on a descriptor just opened, and is left at the end.
Result<std::vector<DirEntry>> ReadFolder(int dir_fd);
// The target text of the link `name` of the open folder.
Result<std::string> ReadLinkAt(int dir_fd, const std::string& name);
// The extended attributes of the entry `name` of the open folder (a link's own, not its
// target's); empty on a file system without them.
Result<Xattrs> ReadXattrsAt(int dir_fd, const std::string& name);
// Removes the attribute `attr` of the entry `name` of the open folder (a link's own); one that is
// not there, or a file system without them, is no error.
Error RemoveXattrAt(int dir_fd, const std::string& name, const std::string& attr);

// The mirror operations of a restore, on paths whose last part is never followed.
// A FIFO, character or block device with permission bits `perm`.
Error MakeSpecial(const std::string& path, FileKind kind, uint32_t perm, uint64_t rdev);
Error MakeSymlink(const std::string& target, const std::string& path);
// Owner and group of the entry itself (a link's own).
Error SetOwner(const std::string& path, uint32_t uid, uint32_t gid);
// Sets each attribute on the entry itself; attributes already there and not named stay.
Error SetXattrs(const std::string& path, const Xattrs& attrs);
// The modification (and access) time of the entry itself, in whole seconds.
Error SetModTime(const std::string& path, int64_t mtime_unix);

}  // namespace vel::platform

// The manifest of one backup point and its file entries, with their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "engine/internal/exclude/skip.h"

namespace vel::layout {

// One backed-up path. JSON keys are the member names; members are left out when empty, except
// path, size, mode and modTimeUnix.
struct FileEntry {
  std::string path;         // root-relative, "/"-separated, no leading "/"
  int64_t size = 0;         // content length of a regular file, 0 for special files
  uint32_t mode = 0;        // permission bits (0 to 0777)
  int64_t modTimeUnix = 0;  // whole Unix seconds
  bool isDir = false;
  std::string symlink;                // the link's target, for a symbolic link
  std::vector<std::string> chunkIds;  // content chunks in order; none for an empty file
  // Unix metadata, filled by a walk that collects it.
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t unixMode = 0;
  std::map<std::string, Bytes> xattrs;  // values written as standard base64
  std::string special;                  // "char", "block" or "fifo"
  uint64_t rdev = 0;
  std::string linkTo;  // an earlier entry of the point whose content this one shares
  // What any change of a regular file leaves behind, recorded only when known (a walk that
  // collects Unix metadata): the modification time's nanoseconds, the change time (ctime) in
  // Unix nanoseconds, and the device and inode numbers when they stay the same across mounts.
  // Entries without them (older points) compare by size and whole-second time alone.
  uint32_t modTimeNsec = 0;
  int64_t changeTimeUnixNano = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  // Where inode numbers are made up at each mount (FUSE, FAT, exFAT, SMB, 9P): the identity of
  // the mount `ino` was read on, unique across mounts and boots. `ino` is compared only while
  // the mount is the same one; entries without it on such file systems have no `ino`.
  uint64_t mountId = 0;
  // The exact bytes of `path` and `symlink` on disk, where those texts are their escaped forms
  // (names that are not valid UTF-8; see names.h). Written as standard base64.
  Bytes rawPath;
  Bytes rawSymlink;
  // The exact bytes of the names in `xattrs` that are escaped forms, by escaped name. Written as
  // standard base64.
  std::map<std::string, Bytes> rawXattrNames;

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// One stored shard of a point's entries.
struct ShardInfo {
  std::string key;    // object key of the shard
  std::string first;  // DFS key of its first entry (holds bytes 0)
  std::string last;   // DFS key of its last entry
  int64_t entries = 0;

  friend bool operator==(const ShardInfo&, const ShardInfo&) = default;
};

inline constexpr std::string_view kChunker = "fastcdc-v1";

struct Manifest {
  int version = 0;            // 1: entries inline in files; 2: entries in shards
  int64_t createdAtUnix = 0;  // the point's creation second, part of its key
  int64_t chunkSize = 0;      // the chunker's average size
  std::string chunkPrefix;    // empty reads as "chunks/"
  int chunkShard = 0;
  std::string chunker;
  int64_t totalBytes = 0;        // sum of size over regular files
  std::vector<FileEntry> files;  // version 1 only; written as null from version 2 on
  int64_t filesTotal = 0;
  std::vector<ShardInfo> shards;
  std::vector<exclude::SkipEntry> skipped;
  bool mixedInstants = false;
  // When the run (its first attempt) began to look at the tree, Unix nanoseconds; absent in
  // older points, where createdAtUnix stands for it. An entry modified at or after it may have
  // changed again without a trace after it was looked at.
  int64_t runStartUnixNano = 0;

  // Number of entries: the inline list's length for version 1, else filesTotal.
  int64_t FileCount() const;
  // The object key of a chunk under this manifest's own layout. An identifier that is not 64
  // lower-case hexadecimal characters is refused, so a damaged or hostile manifest cannot name
  // objects outside the chunk area.
  Result<std::string> ChunkKey(std::string_view id) const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Error of ChunkKey for an identifier that does not have the form of one.
Error InvalidChunkID(std::string_view id);

void to_json(json::Value& out, const FileEntry& e);
Error Decode(const json::Value& v, FileEntry& out);
bool Read(const json::Node& v, FileEntry& out);
void to_json(json::Value& out, const ShardInfo& s);
Error Decode(const json::Value& v, ShardInfo& out);
bool Read(const json::Node& v, ShardInfo& out);
void to_json(json::Value& out, const Manifest& m);
Error Decode(const json::Value& v, Manifest& out);
bool Read(const json::Node& v, Manifest& out);

// The compact JSON text of one entry, and back (as the run spool stores entries).
std::string EncodeEntry(const FileEntry& e);
Result<FileEntry> DecodeEntry(std::string_view text);

// What writing a point reads of each stored entry: its path, and its size where that counts in
// the point's total (a regular file with content of its own, not a folder, a link, a special
// entry or a later name of a hard link).
struct EntryBasics {
  std::string path;
  int64_t own_bytes = 0;
};
// Those alone from an entry's compact JSON text: the other members are not decoded.
Result<EntryBasics> DecodeBasics(std::string_view text);

}  // namespace vel::layout

// Names of every object a destination holds for a machine, and the DFS order of entries.
//
//   <m>/chunks-files/ab/cd/abcd...            chunk (KeyLayout, 2 levels)
//   <m>/manifests-files/<second>.json         manifest of the point created at <second>
//   <m>/manifests-files/<second>/00007.json   shard 7 of that point
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vel::layout {

inline constexpr int kChunkShard = 2;
// Readers take a manifest without a chunk prefix to use this one.
inline constexpr std::string_view kDefaultChunkPrefix = "chunks/";

std::string ChunkPrefix(std::string_view machine_id);
std::string ManifestPrefix(std::string_view machine_id);
std::string ManifestKey(std::string_view machine_id, int64_t created_at_unix);
std::string ShardPrefix(std::string_view machine_id, int64_t created_at_unix);
std::string ShardKey(std::string_view machine_id, int64_t created_at_unix, int64_t index);

// The creation second named by a manifest key, or -1 when the key is not one (a shard key, a
// name that is not a decimal number).
int64_t ManifestTime(std::string_view machine_id, std::string_view key);

// Whether `id` has the form of a chunk identifier: 64 lower-case hexadecimal characters. An
// identifier read from a destination or a manifest becomes part of an object key only then.
bool LooksLikeId(std::string_view id);

// The DFS key of a root-relative path: every "/" replaced by the byte 0. Byte order of DFS keys
// puts each folder's subtree right after the folder and before "a b" when the folder is "a".
std::string DFSKey(std::string_view path);

// The DFS keys of a folder's own entry and everything below it.
struct DfsRange {
  std::string start;  // included
  std::string end;    // excluded, unless `all`
  bool all = false;   // the root: every key (also keys that begin with the byte 0xFF)

  bool Contains(std::string_view dfs_key) const;
  // Whether any key from `first` to `last` (both included) lies in the range.
  bool Overlaps(std::string_view first, std::string_view last) const;
};
// `folder` may carry "/" at either end; "" and "/" are the root.
DfsRange DfsRangeOf(std::string_view folder);

// `path` without "/" at either end.
std::string_view TrimSlashes(std::string_view path);

}  // namespace vel::layout

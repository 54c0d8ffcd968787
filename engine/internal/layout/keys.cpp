/*
 * Builds the storage keys of a machine's chunks, manifests and shards, and reads a manifest's time
 * back from its key. It also turns folder paths into key ranges: DFSKey makes a folder's contents
 * sort right after it, so DfsRangeOf can describe a whole subtree by two bounds that Contains and
 * Overlaps compare.
 */
#include "engine/internal/layout/keys.h"

#include <fmt/format.h>

#include <charconv>

namespace vel::layout {

std::string ChunkPrefix(std::string_view machine_id) { return fmt::format("{}/chunks-files/", machine_id); }

std::string ManifestPrefix(std::string_view machine_id) { return fmt::format("{}/manifests-files/", machine_id); }

std::string ManifestKey(std::string_view machine_id, int64_t created_at_unix) {
  return fmt::format("{}{}.json", ManifestPrefix(machine_id), created_at_unix);
}

std::string ShardPrefix(std::string_view machine_id, int64_t created_at_unix) {
  return fmt::format("{}{}/", ManifestPrefix(machine_id), created_at_unix);
}

std::string ShardKey(std::string_view machine_id, int64_t created_at_unix, int64_t index) {
  // Padding to five digits makes text order match numeric order up to 99999.
  return fmt::format("{}{:05d}.json", ShardPrefix(machine_id, created_at_unix), index);
}

// Prefix and extension are both optional. A shard key gives -1, because the slash left after its
// time is not a digit.
int64_t ManifestTime(std::string_view machine_id, std::string_view key) {
  std::string prefix = ManifestPrefix(machine_id);
  if (key.substr(0, prefix.size()) == prefix) key.remove_prefix(prefix.size());
  constexpr std::string_view kExt = ".json";
  if (key.size() >= kExt.size() && key.substr(key.size() - kExt.size()) == kExt) key.remove_suffix(kExt.size());
  // A decimal number with an optional sign, digits only; out of range does not read.
  std::string_view digits = key;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return -1;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
  }
  // from_chars accepts a minus but not a plus.
  std::string_view number = key[0] == '+' ? digits : key;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return -1;
  return value;
}

// Uppercase hex is refused.
bool LooksLikeId(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string DFSKey(std::string_view path) {
  std::string key(path);
  for (char& c : key) {
    // NUL sorts below other bytes: "a/b" now precedes "a-b", which would otherwise come between
    // "a" and its contents.
    if (c == '/') c = '\0';
  }
  return key;
}

std::string_view TrimSlashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

DfsRange DfsRangeOf(std::string_view folder) {
  std::string_view trimmed = TrimSlashes(folder);
  if (trimmed.empty()) return DfsRange{"", "\xff", true};
  std::string start = DFSKey(trimmed);
  // For "docs" the range holds "docs" and "docs\0x" but not "docs-old", since '-' is above 1.
  std::string end = start + '\x01';
  return DfsRange{std::move(start), std::move(end), false};
}

bool DfsRange::Contains(std::string_view dfs_key) const { return dfs_key >= start && (all || dfs_key < end); }

// Both first and last are inclusive, while end is exclusive.
bool DfsRange::Overlaps(std::string_view first, std::string_view last) const {
  return last >= start && (all || first < end);
}

}  // namespace vel::layout

// The previous point as a lookup by path, and the rule that takes a file over unread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/internal/filebackup/options.h"
#include "engine/internal/layout/manifest.h"

namespace vel::filebackup {

// A lookup over a manifest held in memory (its inline entries). Only entries that can be taken
// over are indexed: not folders, not links, and with chunks or empty.
class prevManifest final : public PrevLookup {
 public:
  explicit prevManifest(layout::Manifest m);
  std::optional<layout::FileEntry> Lookup(std::string_view path) override;

 private:
  layout::Manifest m_;
  std::unordered_map<std::string_view, size_t> idx_;  // path -> position in m_.files
};

// The previous entry of `path` when the walked file has the same size and whole-second
// modification time (mode and attributes are not compared); none otherwise or without a lookup.
std::optional<layout::FileEntry> lookupUnchanged(PrevLookup* lookup, std::string_view path,
                                                 const layout::FileEntry& walked);

}  // namespace vel::filebackup

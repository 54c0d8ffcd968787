// The previous point as a lookup by path, and the rule that takes a file over unread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/internal/filebackup/options.h"
#include "engine/internal/layout/manifest.h"

namespace vel::filebackup {

// How close to its run's start an entry may have been modified and still be trusted: file
// times come from the kernel's coarse clock, which lags the system clock by up to a tick, and
// older points know their start only to the second.
inline constexpr int64_t kRacyMarginNano = 1'000'000'000;

// When the run that recorded the point began to look at the tree, Unix nanoseconds: recorded
// in newer points, the creation second in older ones.
int64_t RunStartNano(const layout::Manifest& m);

// Whether an entry may hide a later change: its file was modified (or, where known, changed) no
// earlier than kRacyMarginNano before the start of the run that recorded it, so a rewrite right
// after the look can have left the same size and times. Such an entry is never taken over.
bool Racy(const layout::FileEntry& e, int64_t run_start_nano);

// Whether the entry holds a file's content: a regular file (no folder, link, hard link or special
// file) whose chunks the point records, or that is empty.
bool HoldsContent(const layout::FileEntry& e);

// Whether a later run may take the entry's content over without reading its file: it holds
// content (HoldsContent) and is not racy. Every Lookup of a previous point keeps these only.
bool TakenOver(const layout::FileEntry& e, int64_t run_start_nano);

// Whether the walked file is still the one that `was` describes: same size and whole-second
// modification time and, each where `was` records it, the same nanoseconds and change time,
// device, mount and inode. Mode and attributes are not compared (a change of them moves the change
// time, though).
bool SameFile(const layout::FileEntry& was, const layout::FileEntry& now);

// Whether the walked entry `now`, with the members its status gives but not yet its extended
// attributes or (when `link`) a link's target, is the entry `was` records with those unchanged:
// an entry of the same kind, the same file (SameFile), and a change time that `was` knows.
// Setting or removing an extended attribute moves the change time, and a link's target never
// changes in place.
bool SameDetails(const layout::FileEntry& was, const layout::FileEntry& now, bool link);

// A lookup over a manifest held in memory (its inline entries), of the entries TakenOver keeps.
class PrevManifest final : public PrevLookup {
 public:
  explicit PrevManifest(layout::Manifest m);
  std::optional<layout::FileEntry> Lookup(std::string_view path) override;
  std::optional<PrevRecord> Recorded(std::string_view path) override;

 private:
  layout::Manifest m_;
  int64_t start_ = 0;                                 // RunStartNano of the point
  std::unordered_map<std::string_view, size_t> idx_;  // path -> position in m_.files
};

}  // namespace vel::filebackup

#include "engine/internal/filebackup/links.h"

#include <unordered_set>

#include "engine/internal/layout/keys.h"

namespace vel::filebackup {
namespace {

// How the point marks a file that failed to be read: its walked size and no chunks.
bool WithoutContent(const layout::FileEntry& e) { return e.chunkIds.empty() && e.size > 0; }

}  // namespace

size_t HardLinks::InodeHash::operator()(const Inode& i) const {
  return std::hash<uint64_t>{}(i.ino * 0x9e3779b97f4a7c15ULL ^ i.dev);
}

const std::string* HardLinks::Earlier(const platform::FileMeta& m, const std::string& path) {
  if (m.nlink < 2) return nullptr;
  auto [it, added] = first_.try_emplace(Inode{m.dev, m.ino}, First{path});
  if (added) return nullptr;
  it->second.linked = true;
  return &it->second.path;
}

std::vector<std::string> HardLinks::Targets() const {
  std::vector<std::string> out;
  for (const auto& [inode, first] : first_) {
    if (first.linked) out.push_back(first.path);
  }
  return out;
}

Result<Unlinked> UnlinkFromFailedTargets(const Context& ctx, spool::Spool& sp, const HardLinks& links,
                                         int64_t avg_chunk) {
  std::unordered_set<std::string> failed;
  for (const std::string& target : links.Targets()) {
    std::optional<spool::LookupResult> row = sp.Lookup(layout::DFSKey(target));
    if (!row || WithoutContent(row->entry)) failed.insert(target);
  }
  if (failed.empty()) return Unlinked{};

  // Rare (a first name that failed), so the links are found by a pass over the spool rather than
  // kept in memory for every file.
  std::vector<layout::FileEntry> orphans;
  VEL_TRY(sp.Each(ctx, [&](const layout::FileEntry& e) -> Error {
    if (!e.linkTo.empty() && failed.contains(e.linkTo)) orphans.push_back(e);
    return {};
  }));
  Unlinked out;
  for (layout::FileEntry& e : orphans) {
    e.linkTo.clear();
    VEL_TRY(sp.Add(ctx, true, e));
    out.files++;
    out.chunkEstimate += (avg_chunk + e.size - 1) / avg_chunk;
  }
  VEL_TRY(sp.Commit());
  return out;
}

}  // namespace vel::filebackup

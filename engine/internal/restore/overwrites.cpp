/*
 * Counts, without writing anything, the files a restore would replace, and names some of them.
 * Each entry of the walk is looked up beneath the open output folder, and whatever is found there,
 * folders aside, counts as existing and perhaps also as newer.
 */
#include "engine/internal/restore/overwrites.h"

#include <cerrno>

#include "engine/internal/layout/names.h"
#include "engine/internal/layout/source.h"
#include "engine/internal/restore/outdir.h"
#include "platform/fsmeta.h"

namespace vel::restore {
namespace {

// Whether what lies on disk was changed after the point recorded `e`.
bool ChangedAfter(const platform::FileMeta& now, const layout::FileEntry& e) {
  // Nanoseconds matter only when the seconds are equal; identical times count as unchanged.
  if (now.mtimeUnix != e.modTimeUnix) return now.mtimeUnix > e.modTimeUnix;
  return now.mtimeNsec > e.modTimeNsec;
}

}  // namespace

Result<Overwrites> FindOverwrites(const Context& ctx, store::StorePtr st, cryptobox::BoxPtr box,
                                  const layout::Manifest& m, const std::string& folder, const std::string& out,
                                  size_t max_names) {
  Overwrites found;
  Result<platform::UniqueFd> root = platform::OpenDir(out);
  if (!root.ok()) {
    // Nothing there yet: the restore makes the folder and replaces nothing.
    if (root.error().sys_errno() == ENOENT) return found;
    return root.error();
  }
  std::vector<std::string> newer, older;
  std::unique_ptr<layout::EntrySource> src = layout::Entries(m, std::move(st), std::move(box));
  VEL_TRY(src->Walk(ctx, folder, [&](const layout::FileEntry& e) -> Error {
    VEL_TRY(ctx.Err());
    // An empty return goes on to the next entry, so a path that is not plain is left out of the
    // counts.
    if (e.isDir || !IsPlainPath(e.path)) return {};
    Result<std::string> disk = layout::DiskPath(e);
    if (!disk.ok()) return {};
    Result<platform::FileMeta> there = platform::StatBeneath(root->get(), *disk);
    if (!there.ok() || there->kind == platform::FileKind::kDir) return {};
    ++found.Existing;
    const bool changed = ChangedAfter(*there, e);
    if (changed) ++found.Newer;
    std::vector<std::string>& names = changed ? newer : older;
    // Each list has its own cap while the counts run on: with a limit of 3, 2 newer and 5 older
    // files give 2 newer names, then 1 older.
    if (names.size() < max_names) names.push_back(e.path);
    return {};
  }));
  found.Names = std::move(newer);
  for (std::string& name : older) {
    if (found.Names.size() >= max_names) break;
    found.Names.push_back(std::move(name));
  }
  return found;
}

}  // namespace vel::restore

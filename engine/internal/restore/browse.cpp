/*
 * Walks the entries of a backup point under one folder, keeps the direct children as BrowseEntry
 * values and sorts them once the walk has ended. If the walk fails, its error is returned and the
 * entries gathered so far are dropped. A single field table gives an entry its JSON form.
 */
#include "engine/internal/restore/browse.h"

#include <algorithm>

#include "base/timefmt.h"
#include "engine/internal/layout/keys.h"
#include "engine/internal/layout/source.h"

namespace vel::restore {

namespace {

constexpr auto kBrowseEntryFields =
    json::Fields(json::Field("name", &BrowseEntry::Name), json::Field("isDir", &BrowseEntry::IsDir),
                 json::Field("size", &BrowseEntry::Size), json::Field("mtime", &BrowseEntry::Mtime));

}  // namespace

void to_json(json::Value& out, const BrowseEntry& e) { out = kBrowseEntryFields.Write(e); }

Result<std::vector<BrowseEntry>> FileBrowseList(const Context& ctx, store::StorePtr st, cryptobox::BoxPtr box,
                                                const layout::Manifest& m, std::string_view folder) {
  std::string_view want = layout::TrimSlashes(folder);
  std::unique_ptr<layout::EntrySource> src = layout::Entries(m, std::move(st), std::move(box));
  std::vector<BrowseEntry> out;
  VEL_TRY(src->Walk(ctx, want, [&](const layout::FileEntry& e) -> Error {
    if (!e.special.empty()) return {};
    size_t slash = e.path.rfind('/');
    // An entry's parent is the text before its last slash, or empty at the top level. With `want`
    // = "b", "b/d.txt" has parent "b" and stays, while "b/c/hondo.txt" has parent "b/c" and is
    // skipped.
    std::string_view parent =
        slash == std::string::npos ? std::string_view() : std::string_view(e.path).substr(0, slash);
    if (parent != want) return {};
    BrowseEntry b;
    b.Name = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
    b.IsDir = e.isDir;
    b.Size = e.isDir || !e.symlink.empty() ? 0 : e.size;
    b.Mtime = FormatLocalMinute(FromUnix(e.modTimeUnix));
    out.push_back(std::move(b));
    return {};
  }));
  std::stable_sort(out.begin(), out.end(), [](const BrowseEntry& a, const BrowseEntry& b) {
    if (a.IsDir != b.IsDir) return a.IsDir;
    return a.Name < b.Name;
  });
  return out;
}

}  // namespace vel::restore

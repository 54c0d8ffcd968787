#include "engine/internal/filebackup/prev.h"

namespace vel::filebackup {

prevManifest::prevManifest(layout::Manifest m) : m_(std::move(m)) {
  for (size_t i = 0; i < m_.files.size(); ++i) {
    const layout::FileEntry& e = m_.files[i];
    if (e.isDir || !e.symlink.empty()) continue;
    if (e.chunkIds.empty() && e.size >= 1) continue;
    idx_[e.path] = i;
  }
}

std::optional<layout::FileEntry> prevManifest::Lookup(std::string_view path) {
  auto it = idx_.find(path);
  if (it == idx_.end()) return std::nullopt;
  return m_.files[it->second];
}

std::optional<layout::FileEntry> lookupUnchanged(PrevLookup* lookup, std::string_view path,
                                                 const layout::FileEntry& walked) {
  if (lookup == nullptr) return std::nullopt;
  std::optional<layout::FileEntry> prev = lookup->Lookup(path);
  if (!prev || prev->size != walked.size || prev->modTimeUnix != walked.modTimeUnix) return std::nullopt;
  return prev;
}

}  // namespace vel::filebackup

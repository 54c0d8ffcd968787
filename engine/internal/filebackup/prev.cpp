#include "engine/internal/filebackup/prev.h"

namespace vel::filebackup {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

int64_t RunStartNano(const layout::Manifest& m) {
  if (m.runStartUnixNano != 0) return m.runStartUnixNano;
  return m.createdAtUnix * kNanosPerSecond;
}

bool Racy(const layout::FileEntry& e, int64_t run_start_nano) {
  const int64_t bound = run_start_nano - kRacyMarginNano;
  // An entry without nanoseconds knows its time only to the second: the file may have been
  // written as late as that second's end.
  const bool to_the_second = e.modTimeNsec == 0 && e.changeTimeUnixNano == 0;
  const int64_t modified = e.modTimeUnix * kNanosPerSecond + (to_the_second ? kNanosPerSecond - 1 : e.modTimeNsec);
  if (modified >= bound) return true;
  return e.changeTimeUnixNano != 0 && e.changeTimeUnixNano >= bound;
}

bool HoldsContent(const layout::FileEntry& e) {
  if (e.isDir || !e.symlink.empty() || !e.linkTo.empty() || !e.special.empty()) return false;
  return e.size == 0 || !e.chunkIds.empty();
}

bool TakenOver(const layout::FileEntry& e, int64_t run_start_nano) {
  return HoldsContent(e) && !Racy(e, run_start_nano);
}

bool SameFile(const layout::FileEntry& was, const layout::FileEntry& now) {
  if (was.size != now.size || was.modTimeUnix != now.modTimeUnix) return false;
  if (was.changeTimeUnixNano != 0) {
    // Both times come from the same look: an entry with the one knows the other's nanoseconds.
    if (was.changeTimeUnixNano != now.changeTimeUnixNano || was.modTimeNsec != now.modTimeNsec) return false;
  }
  if (was.dev != 0 && was.dev != now.dev) return false;
  // An inode number made up by another mount (a remount, another boot) says nothing of this
  // one's: the file is read again, once.
  if (was.mountId != 0 && was.mountId != now.mountId) return false;
  return was.ino == 0 || was.ino == now.ino;
}

bool SameDetails(const layout::FileEntry& was, const layout::FileEntry& now, bool link) {
  if (was.isDir != now.isDir || was.symlink.empty() == link || was.special != now.special) return false;
  return was.changeTimeUnixNano != 0 && SameFile(was, now);
}

PrevManifest::PrevManifest(layout::Manifest m) : m_(std::move(m)), start_(RunStartNano(m_)) {
  for (size_t i = 0; i < m_.files.size(); ++i) idx_[m_.files[i].path] = i;
}

std::optional<layout::FileEntry> PrevManifest::Lookup(std::string_view path) {
  auto it = idx_.find(path);
  if (it == idx_.end() || !TakenOver(m_.files[it->second], start_)) return std::nullopt;
  return m_.files[it->second];
}

std::optional<PrevRecord> PrevManifest::Recorded(std::string_view path) {
  auto it = idx_.find(path);
  if (it == idx_.end() || Racy(m_.files[it->second], start_)) return std::nullopt;
  return PrevRecord{m_.files[it->second], static_cast<int64_t>(it->second)};
}

}  // namespace vel::filebackup

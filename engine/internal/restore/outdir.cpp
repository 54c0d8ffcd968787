/*
 * Turns an entry's path into an open folder descriptor plus a last name, going down one element at
 * a time. PlaceOf checks the path and Descend reuses the cached chain, opening the rest through
 * OpenChild; MakeFolder builds on PlaceOf and adds its folder to the chain. The chain changes on
 * each of these calls without a lock, so calls on one OutDir must not overlap. A returned DirRef
 * shares ownership and outlives the chain's moving on.
 */
#include "engine/internal/restore/outdir.h"

#include <cerrno>

#include "base/strings.h"
#include "platform/dirfd.h"
#include "platform/files.h"
#include "platform/fsmeta.h"

namespace vel::restore {

constexpr uint32_t kParentPerm = 0755;

// Only whole elements count: "..a" passes, "a/../b" does not.
bool IsPlainPath(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  for (const std::string& part : Split(rel, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

Result<std::unique_ptr<OutDir>> OutDir::Open(const std::string& path) {
  VEL_TRY(platform::MkdirAll(path, kParentPerm));
  VEL_ASSIGN_OR_RETURN(platform::UniqueFd fd, platform::OpenDir(path));
  return std::unique_ptr<OutDir>(new OutDir(std::move(fd)));
}

OutDir::OutDir(platform::UniqueFd root) : root_(std::make_shared<const platform::UniqueFd>(std::move(root))) {}

Result<DirRef> OutDir::OpenChild(const DirRef& parent, const std::string& name, bool create, uint32_t perm,
                                 bool* created) {
  for (int attempt = 0;; ++attempt) {
    Result<platform::UniqueFd> fd = platform::OpenDirNoFollow(parent->get(), name);
    if (fd.ok()) return std::make_shared<const platform::UniqueFd>(std::move(*fd));
    int err = fd.error().sys_errno();
    // The open has already failed; the stat only picks the error, kErrOutside for a link and the
    // original one for, say, a file.
    if (err == ENOTDIR || err == ELOOP) {
      Result<platform::FileMeta> meta = platform::StatAt(parent->get(), name);
      if (meta.ok() && meta->kind == platform::FileKind::kSymlink) return kErrOutside;
      return fd.error();
    }
    // One creation at most: a folder that vanishes again before the second open is an error, not a
    // loop.
    if (err != ENOENT || !create || attempt > 0) return fd.error();
    Error made = platform::MakeDirAt(parent->get(), name, perm);
    if (made && !made.Is(ErrKind::kExists)) return made;
    // Made now (or by a racing writer): open it on the next turn, refusing a link swapped in.
    if (!made && created != nullptr) *created = true;
  }
}

Result<DirRef> OutDir::Descend(const std::vector<std::string>& parts, size_t n, bool create) {
  size_t keep = 0;
  while (keep < n && keep < names_.size() && names_[keep] == parts[keep]) ++keep;
  // With docs/viejos cached, docs/b.txt keeps just docs. Trimming before opening leaves both
  // vectors in step if a later open fails.
  names_.resize(keep);
  dirs_.resize(keep);
  for (size_t i = keep; i < n; ++i) {
    const DirRef& parent = i == 0 ? root_ : dirs_[i - 1];
    VEL_ASSIGN_OR_RETURN(DirRef dir, OpenChild(parent, parts[i], create, kParentPerm, nullptr));
    names_.push_back(parts[i]);
    dirs_.push_back(std::move(dir));
  }
  return n == 0 ? root_ : dirs_[n - 1];
}

Result<Place> OutDir::PlaceOf(std::string_view rel, bool create) {
  if (!IsPlainPath(rel)) return kErrOutside;
  std::vector<std::string> parts = Split(rel, '/');
  VEL_ASSIGN_OR_RETURN(DirRef dir, Descend(parts, parts.size() - 1, create));
  return Place{std::move(dir), parts.back()};
}

Result<DirRef> OutDir::MakeFolder(std::string_view rel, uint32_t perm, bool& created) {
  created = false;
  VEL_ASSIGN_OR_RETURN(Place place, PlaceOf(rel, true));
  VEL_ASSIGN_OR_RETURN(DirRef dir, OpenChild(place.dir, place.name, true, perm, &created));
  // The folder heads the cached chain, so the entries below it find it there.
  names_.push_back(place.name);
  // PlaceOf has cut the chain to the parents, so this adds no duplicate.
  dirs_.push_back(dir);
  return dir;
}

}  // namespace vel::restore

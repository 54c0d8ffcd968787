// The output folder of a restore, reached only through descriptors: each folder on the way to an
// entry is opened from the one above it without following links, so neither a link this restore
// made nor one already in the output folder can lead a write outside it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/internal/restore/restore.h"
#include "platform/fdio.h"

namespace vel::restore {

// Whether `rel` is a plain root-relative path: not empty, not absolute, and no empty, ".", ".."
// or NUL-holding element.
bool IsPlainPath(std::string_view rel);

using DirRef = std::shared_ptr<const platform::UniqueFd>;

// Where an entry goes: its folder, open, and its last name.
struct Place {
  DirRef dir;
  std::string name;
};

class OutDir {
 public:
  // Creates `path` and its missing parents (0755) and opens it; a link naming the output folder
  // itself is followed, as the user chose it.
  static Result<std::unique_ptr<OutDir>> Open(const std::string& path);

  // The folder of `rel` (a plain path), creating missing folders on the way with 0755 when
  // `create` is set. A link or other non-folder on the way fails with kErrOutside.
  Result<Place> PlaceOf(std::string_view rel, bool create);
  // The folder `rel` itself, created with `perm` when missing; `created` tells which.
  Result<DirRef> MakeFolder(std::string_view rel, uint32_t perm, bool& created);
  // The output folder itself, open.
  int root() const { return root_->get(); }

 private:
  explicit OutDir(platform::UniqueFd root);
  // The folder of the first `n` elements of `parts`, from the cached chain where it matches.
  Result<DirRef> Descend(const std::vector<std::string>& parts, size_t n, bool create);
  Result<DirRef> OpenChild(const DirRef& parent, const std::string& name, bool create, uint32_t perm, bool* created);

  DirRef root_;
  // The chain of folders opened last (names and descriptors from the top): entries come in DFS
  // order, so consecutive entries mostly share it and each folder is opened once.
  std::vector<std::string> names_;
  std::vector<DirRef> dirs_;
};

}  // namespace vel::restore

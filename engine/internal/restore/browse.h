// Listing one folder of a backup point, for choosing what to restore.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/layout/manifest.h"
#include "engine/internal/store/store.h"

namespace vel::restore {

struct BrowseEntry {
  std::string Name;  // the entry's last path element
  bool IsDir = false;
  int64_t Size = 0;   // 0 for folders and symbolic links
  std::string Mtime;  // local "YYYY-MM-DD HH:MM"

  friend bool operator==(const BrowseEntry&, const BrowseEntry&) = default;
};
void to_json(json::Value& out, const BrowseEntry& e);

// The entries directly inside `folder` ("" or "/" for the top level) of the point `m`: folders
// first, then the rest, each group in byte order of names; special entries are left out. A
// folder the point lacks gives an empty list.
Result<std::vector<BrowseEntry>> FileBrowseList(const Context& ctx, store::StorePtr st, cryptobox::BoxPtr box,
                                                const layout::Manifest& m, std::string_view folder);

}  // namespace vel::restore

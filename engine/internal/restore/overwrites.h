// What a restore would replace in its output folder, told before it starts: a restore writes
// each entry of the point over whatever lies at its path, so work done after the point in a
// folder restored into is lost unless the user knows and agrees.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/layout/manifest.h"
#include "engine/internal/store/store.h"

namespace vel::restore {

struct Overwrites {
  // Entries of the range (files, links, pipes) whose path in the output folder already holds
  // something that is not a folder: the restore replaces each.
  int64_t Existing = 0;
  // Of those, the ones changed after the point's copy of them (a later modification time).
  int64_t Newer = 0;
  // A few of their recorded paths, the newer ones first, each group in walk order.
  std::vector<std::string> Names;
};

// What restoring `folder` ("" or "/" for all) of the point `m` into `out` would replace; at
// most `max_names` paths are named. An output folder that does not exist yet replaces nothing.
// Entries whose path the restore would refuse are passed over: the restore itself reports them.
Result<Overwrites> FindOverwrites(const Context& ctx, store::StorePtr st, cryptobox::BoxPtr box,
                                  const layout::Manifest& m, const std::string& folder, const std::string& out,
                                  size_t max_names);

}  // namespace vel::restore

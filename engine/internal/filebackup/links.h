// Hard links in a backup point: the first name of a file (in DFS order) keeps the content, every
// later name of the same file is recorded as a link to it and is never read.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/internal/spool/spool.h"
#include "platform/fsmeta.h"

namespace vel::filebackup {

// The first name of each regular file with more than one name, as the walk meets them. The walk
// goes in DFS order, so the name remembered is the one that comes earliest in the point, which a
// restore needs to have written before it links to it. Files with one name are never remembered.
class HardLinks {
 public:
  // For a regular file met under `path`: the earlier name of the same file, when there is one;
  // otherwise none, and `path` is remembered as its first name when it has others.
  const std::string* Earlier(const platform::FileMeta& m, const std::string& path);

  // The first names that later names were linked to.
  std::vector<std::string> Targets() const;

 private:
  struct Inode {
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool operator==(const Inode&) const = default;
  };
  struct InodeHash {
    size_t operator()(const Inode& i) const;
  };
  struct First {
    std::string path;
    bool linked = false;
  };
  std::unordered_map<Inode, First, InodeHash> first_;
};

// Later names whose first name could not be read (it is in the point without its content) become
// pending files of their own, so that no entry links to a file without content. Reading them may
// still succeed (the first name was removed or replaced after the walk). Answers how many rows
// became pending and their chunk estimate with the average chunk size `avg_chunk`.
struct Unlinked {
  int64_t files = 0;
  int64_t chunkEstimate = 0;
};
Result<Unlinked> UnlinkFromFailedTargets(const Context& ctx, spool::Spool& sp, const HardLinks& links,
                                         int64_t avg_chunk);

}  // namespace vel::filebackup

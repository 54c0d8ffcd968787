// The walk of a backup run: every path of the tree, in DFS key order, into the run spool, with
// the decision for each regular file whether its content must be read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "engine/internal/filebackup/links.h"
#include "engine/internal/filebackup/options.h"
#include "engine/internal/filebackup/upload.h"
#include "engine/internal/spool/spool.h"

namespace vel::filebackup {

// The text of a skipped socket or other special entry that is not backed up.
inline constexpr std::string_view kNotBackedUpText = "socket unix: no se respalda";
// The text of a skipped folder on which another file system (or another view of one, a bind
// mount) is mounted: the walk stays on the mount of its root.
inline constexpr std::string_view kMountPointText = "punto de montaje de otro sistema de archivos: no se respalda";

struct WalkInput {
  int rootFd = -1;  // the open root folder; every path is opened below it
  const Options* opts = nullptr;
  PrevLookup* prev = nullptr;       // none: every file with content is read
  ChunkChecker* checker = nullptr;  // none: a finished row of an earlier attempt is trusted as it is
  HardLinks* links = nullptr;       // none: every name of a file is stored as a file of its own
  int64_t avgChunk = 0;
  bool trustSpool = false;     // resumed without the same frozen view: finished rows may be reused
  int64_t spoolStartNano = 0;  // when the spool's first attempt began: rows racy to it are not trusted
  std::string lastKey;         // with the same frozen view: what the earlier attempt walked already
  // Told every file whose content must be read, in DFS order, with the previous point's entry
  // of its path when there is one, instead of writing its row pending: the upload writes its
  // row with its outcome. False stops the walk with kErrUploadStopped. None: pending rows are
  // written and wait in the spool.
  std::function<bool(const std::string& key, const layout::FileEntry& e, std::optional<layout::FileEntry> previous)>
      hand;
};

struct WalkCounts {
  int64_t pendingFiles = 0;
  int64_t chunkEstimate = 0;
};

// Walks the tree below in.rootFd into `sp`, updating the reuse counters and the chunk estimate
// (ChunksTotal) of `c` under its lock, as upload workers may be running. Per-path failures
// become skips; a spool failure or a cancellation ends the walk with its error.
Result<WalkCounts> WalkTree(const Context& ctx, const WalkInput& in, spool::Spool& sp, Counters& c);

}  // namespace vel::filebackup

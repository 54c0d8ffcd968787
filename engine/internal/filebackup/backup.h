// One backup run: a folder tree becomes a backup point. The tree is walked into the run spool;
// unchanged files are taken over from the previous point (or, when resuming, from the interrupted
// attempt); the rest are read, chunked, identified and handed to the chunk sink by a pool of
// workers; then the point's entries go to the manifest writer in DFS order and the spool is
// deleted. Any failure keeps the spool, and the next run resumes from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/exclude/skip.h"
#include "engine/internal/filebackup/options.h"
#include "engine/internal/layout/manifest.h"
#include "engine/internal/spool/spool.h"
#include "engine/internal/store/store.h"

namespace vel::filebackup {

// The root folder is missing, or is not a folder (a link to a folder is followed).
inline const Error kErrRootMissing = Error::New("filebackup: la carpeta raíz no existe", ErrKind::kNotFound);
inline const Error kErrRootNotFolder = Error::New("filebackup: la raíz no es una carpeta", ErrKind::kInvalid);

struct BackupResult {
  layout::Manifest manifest;
  RunStats stats;
};

// Makes one point of the tree at `root`. `st` is used only by the simple sink built when
// opts.Sink is absent. `start` is the point's time unless the run resumes an earlier attempt.
Result<BackupResult> Backup(const Context& ctx, store::StorePtr st, cryptobox::BoxPtr box, const std::string& root,
                            Time start, const Options& opts);

// Whether an interrupted run of this identity can be resumed (see the run spool).
using spool::CheckpointInfo;
std::optional<CheckpointInfo> Checkpoint(const std::string& work_dir, std::string_view root,
                                         std::string_view chunk_prefix, int shard_width);

// The counts of a point's skipped paths.
using exclude::SummarizeSkips;

}  // namespace vel::filebackup

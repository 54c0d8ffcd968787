// How a caller drives one backup run and watches it: the options of Backup, the interfaces the
// run calls out through (chunk sink, previous-point lookup, manifest writer), its counters and
// its progress report.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "engine/internal/cdc/cdc.h"
#include "engine/internal/layout/manifest.h"
#include "engine/internal/layout/writer.h"
#include "engine/internal/store/chunksink.h"

namespace vel::filebackup {

// One entry of the previous point, whole, as the point holds it.
struct PrevRecord {
  layout::FileEntry entry;
  // Its place among all the point's entries, from 0: entries whose places follow each other lie
  // next to each other in the point.
  int64_t position = 0;
};

// The previous point's entries by root-relative path, asked in DFS order. Called from the run's
// own thread only.
class PrevLookup {
 public:
  virtual ~PrevLookup() = default;
  // The entry of a regular file whose content a run may take over (see TakenOver); only the
  // members that tell whether it changed, and its chunks.
  virtual std::optional<layout::FileEntry> Lookup(std::string_view path) = 0;
  // The whole entry of `path`, of any kind, unless it may hide a later change (see Racy). None
  // where this lookup cannot say; asking Lookup for the same path afterwards is allowed.
  virtual std::optional<PrevRecord> Recorded(std::string_view /*path*/) { return std::nullopt; }
};

// Sinks that can tell cheaply whether a chunk is already stored on every destination they
// write to offer this, so that a resumed run never trusts an earlier attempt's file whose chunks
// did not survive (an upload that was never made durable before a crash).
class ChunkChecker {
 public:
  virtual ~ChunkChecker() = default;
  virtual Result<bool> HasChunk(const Context& ctx, const std::string& id) = 0;
};

// The counters' snapshot sent to OnProgress. JSON keys are never omitted.
struct Progress {
  int64_t ChunksProcessed = 0;
  int64_t ChunksTotal = 0;
  int64_t BytesUploaded = 0;

  friend bool operator==(const Progress&, const Progress&) = default;
};
void to_json(json::Value& out, const Progress& p);
Error Decode(const json::Value& v, Progress& out);

// Called with the counters' lock held: it must not call back into the run.
using ProgressFn = std::function<void(const Progress&)>;

struct Options {
  std::string ChunkPrefix;  // "chunks/" when empty
  int ChunkShard = 0;
  // Where chunks go; when absent, a simple sink over the store given to Backup.
  std::shared_ptr<store::ChunkSink> Sink;
  cdc::Params CDC;  // all zero: the chunker's defaults
  std::shared_ptr<PrevLookup> Prev;
  // Receives the point's entries; when absent they go inline into the manifest (version 1).
  std::shared_ptr<layout::ManifestWriter> Writer;
  std::string WorkDir;  // folder of the run spool; the private temporary folder when empty
  bool Resume = false;
  bool SameInstant = false;
  std::string SnapshotID;
  std::string SpoolRoot;  // root text of the spool identity; the backup root when empty
  ProgressFn OnProgress;
  std::optional<layout::Manifest> Previous;  // compared with when Prev is absent
  int Workers = 0;                           // 4 when zero or negative
  std::vector<std::string> Excludes;
  bool WithUnixMeta = false;  // record special entries, owners, full modes and attributes
  // Read when the run begins to look at the tree (the racy bound of its entries) and when a file
  // about to be read is judged left alone long enough; the system clock when none.
  const Clock* RunClock = nullptr;
};

struct RunStats {
  int64_t FilesTotal = 0;      // entries written into the point
  int64_t ChunksTotal = 0;     // during the run the estimate; at the end the chunks processed
  int64_t ChunksUploaded = 0;  // chunks the sink reported stored (more than 0 bytes)
  int64_t BytesRead = 0;
  int64_t BytesUploaded = 0;
  int64_t FilesReused = 0;  // regular files whose chunk list was taken over without reading
  int64_t ChunksReused = 0;
  int64_t chunksProcessed = 0;  // reused chunks plus every chunk cut in this attempt

  friend bool operator==(const RunStats&, const RunStats&) = default;
};

}  // namespace vel::filebackup

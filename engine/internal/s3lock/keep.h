// Keeping a backup point whole on a bucket with Object Lock for as long as its manifest is
// locked. Objects take the bucket's default retention when they are written, so a chunk that a
// later point reuses stays locked only as long as its first upload asked for: after each run,
// every chunk of the new point whose recorded date falls short of the new manifest's is extended
// (PutObjectRetention), and the dates the service holds are recorded in the chunk index so that
// the next run asks only about chunks that need it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "engine/internal/chunkindex/chunkindex.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/layout/manifest.h"
#include "engine/internal/s3lock/s3lock.h"
#include "engine/internal/store/store.h"

namespace vel::s3lock {

// Retention requests in flight at once, and chunks looked up and recorded per batch.
inline constexpr int kExtendWorkers = 8;
inline constexpr size_t kExtendBatch = 1000;

// The distinct chunk identifiers of a point, in byte order, from its entries on `st`.
Result<std::vector<std::string>> PointChunkIDs(const Context& ctx, const layout::Manifest& m, store::StorePtr st,
                                               cryptobox::BoxPtr box);

// One destination's part in keeping a point locked.
struct KeepTarget {
  std::string objectPrefix;                    // the destination's key prefix in the bucket: "" or ending in "/"
  const layout::Manifest* manifest = nullptr;  // names the chunks' keys
  std::shared_ptr<chunkindex::Index> index;    // where dates are kept; none: every chunk falls short
  std::string destId;                          // the destination's rows in the index
  // Objects (destination keys) that every point of the machine needs beside its own, written
  // once and never again: the destination's identity and the key file's copy, without which a
  // new computer opens nothing. Extended with the chunks that fall short, whatever is recorded.
  std::vector<std::string> alongside;
  // The version each object of the point uses (destination keys: chunks, shards, the objects
  // alongside) where the bucket holds more than one: extended by its id, never as "whatever is
  // newest", which may be a version written over it. An object not named here has one version
  // as far as the run knows, and its current version is extended.
  std::map<std::string, std::string> versions;
};

struct KeepReport {
  Time target = kZeroTime;      // the manifest's retain-until date
  Time extendedTo = kZeroTime;  // the date asked for chunks that fell short
  int64_t chunks = 0;           // distinct chunks of the point
  int64_t fellShort = 0;        // chunks whose recorded date was before the target
  int64_t requests = 0;         // requests sent to the service about chunks
  int64_t shards = 0;           // the point's shards, all written just before the manifest
  int64_t shardRequests = 0;    // requests sent about shards
  int64_t alongside = 0;        // the objects of KeepTarget::alongside
  int64_t alongsideRequests = 0;
  int64_t failed = 0;  // objects left locked short of the target, or not known to be locked
  Error error;         // the first failure
  Error recordError;   // the dates could not be recorded (the locks are in place)
};

// Brings every object of the point but its manifest to a retention of at least
// `manifest_lock.retainUntil`: the chunks in `chunk_ids`, the point's shards and the objects
// alongside it, which get the chunks' date. Chunks recorded at
// that date or later cost nothing; the others are extended to the target plus half the
// retention the manifest got (its date less its upload instant), so that a chunk every run
// reuses needs a request about once in half the retention rather than in every run. The shards,
// written moments before the manifest and never reused, are extended to the target itself. A
// lock is never shortened and a mode never changed: an object is extended in the mode it holds
// (the manifest's when nothing is recorded), and when the service refuses, the object's own lock
// is read and recorded if it already reaches the target. Failures do not stop the others.
KeepReport ExtendPointLocks(const Context& ctx, const Admin& admin, const KeepTarget& target,
                            const ObjectLock& manifest_lock, const std::vector<std::string>& chunk_ids);

}  // namespace vel::s3lock

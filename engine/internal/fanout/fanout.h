// One backup run's chunks on every destination of its job at once. A failure policy decides
// whether a failing destination only degrades the run or aborts it; a failed destination is
// skipped for the rest of the run. The sink also offers a store over the destinations still
// healthy (for the point's manifest and shards) and a previous-point lookup over all of them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "engine/internal/chunkindex/chunkindex.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/filebackup/options.h"
#include "engine/internal/layout/manifest.h"
#include "engine/internal/store/chunksink.h"
#include "engine/internal/store/keylayout.h"
#include "engine/internal/store/store.h"

namespace vel::fanout {

// Which failures abort the run. Values other than these three abort nothing.
enum class Policy : int {
  kPrimary = 0,  // a failure of the first destination; any other is only degraded
  kAll = 1,      // any failure
  kAny = 2,      // only the failure that leaves no destination healthy
};

// Index marks written per Mark call while the run uploads: kMarkBatch at first, twice as many
// after each batch written, up to kMarkBatchMax. Chunk identifiers are random, so one batch
// lands on pages all over the index and its write rewrites most of them: fewer, larger batches
// rewrite each page fewer times over a large run. Flush writes the rest.
inline constexpr size_t kMarkBatch = 1000;
inline constexpr size_t kMarkBatchMax = 32768;

// Every destination has failed: nothing is left to write to or read from.
inline const Error kErrNoHealthyDest = Error::New("fanout: ningún destino sano");

struct Dest {
  std::string ID;  // non-empty, unique within the sink; the destination id of the chunk index
  store::StorePtr Store;
  store::KeyLayout Layout;
  std::shared_ptr<chunkindex::Index> Index;  // may be absent
  // The index was just rebuilt from a listing, so a chunk missing from it is missing from the
  // destination and the store need not be asked.
  bool Authoritative = false;
  // Chunks known missing or damaged here (the index's dropped chunks): stored again without
  // asking the store, whose Exists would still find a damaged object. May be absent.
  std::shared_ptr<const std::set<std::string>> Damaged;
};

// The outcome of one destination in a run.
struct DestReport {
  std::string id;
  int64_t uploadedBytes = 0;
  int64_t chunksUploaded = 0;
  bool degraded = false;
  std::string error;  // the first error that failed it; omitted from JSON when empty

  friend bool operator==(const DestReport&, const DestReport&) = default;
};
void to_json(json::Value& out, const DestReport& r);
Error Decode(const json::Value& v, DestReport& out);

class Sink final : public store::ChunkSink,
                   public store::Flusher,
                   public filebackup::ChunkChecker,
                   public std::enable_shared_from_this<Sink> {
 public:
  // Fails on an empty list, a destination without ID or store, or a repeated ID.
  static Result<std::shared_ptr<Sink>> New(cryptobox::BoxPtr box, Policy policy, std::vector<Dest> dests);
  // Waits for the batches of marks still waiting on their destination's sync.
  ~Sink() override;

  // Stores the chunk on every healthy destination that lacks it, sealing it at most once;
  // returns the sealed bytes written, summed over destinations. A failing destination goes
  // through the policy: the abort error is returned at once, otherwise the destination is
  // degraded and skipped from then on. Fails with kErrNoHealthyDest when no healthy destination
  // is left to hold the chunk. Called by every upload worker at once.
  Result<int64_t> Put(const Context& ctx, const std::string& id, ByteView plaintext) override;
  store::Flusher* AsFlusher() override { return this; }
  // Writes every pending index mark (after making the destination's objects durable), also
  // when the run was cancelled, once the batches handed to a destination's own syncer are
  // written. The first error is returned at once.
  Error Flush() override;
  // Whether every healthy destination holds the chunk (the index first, then the store).
  Result<bool> HasChunk(const Context& ctx, const std::string& id) override;

  // One report per destination, in list order.
  std::vector<DestReport> Report() const;
  // A store over the healthy destinations: writes go to all of them, reads to the first one.
  // Its Sync (store::AsSyncer) makes what every healthy destination holds durable; a
  // destination whose sync fails goes through the policy like a failed write. It offers no
  // listing with sizes.
  store::StorePtr MultiStore();

 private:
  struct DestState {
    Dest dest;  // fixed after New; read without the lock
    // Guarded by mu_:
    bool failed = false;
    Error err;  // the first error that failed it
    int64_t uploaded = 0;
    int64_t chunks = 0;
    std::vector<chunkindex::Entry> marks;  // pending index entries
    size_t markBatch = kMarkBatch;         // marks that make the next batch
  };
  class multiStore;

  Sink(cryptobox::BoxPtr box, Policy policy, std::vector<DestState> dests)
      : box_(std::move(box)), policy_(policy), dests_(std::move(dests)) {}

  bool Failed(size_t p) const;
  // The destinations are fixed after New: read without the lock, unlike their counters.
  const Dest& DestAt(size_t p) const VEL_NO_THREAD_SAFETY_ANALYSIS { return dests_[p].dest; }
  size_t DestCount() const VEL_NO_THREAD_SAFETY_ANALYSIS { return dests_.size(); }
  Result<int64_t> PutOne(const Context& ctx, size_t p, const std::string& id, ByteView plaintext,
                         std::optional<cryptobox::SealedBuffer>& sealed);
  // Counts what was stored and queues its mark; writes the queue once it holds a batch.
  Result<int64_t> Record(const Context& ctx, size_t p, const std::string& id, int64_t stored);
  // Writes a batch of marks once its objects are durable: a destination that syncs in the
  // background writes it from its syncer, off the upload workers; a failure there goes
  // through the policy, and an abort is returned by the next Put or Flush.
  Error MarkWhenDurable(const Context& ctx, size_t p, std::vector<chunkindex::Entry> batch);
  void WaitMarks();
  // Records the failure; the error that aborts the run under the policy, or none.
  Error Fail(size_t p, const Error& e);
  // The first healthy destination, or null.
  const Dest* FirstHealthy() const;

  const cryptobox::BoxPtr box_;
  const Policy policy_;
  mutable Mutex mu_;
  std::vector<DestState> dests_ VEL_GUARDED_BY(mu_);
  Error bg_abort_ VEL_GUARDED_BY(mu_);  // guarded by mu_: the abort met by a batch written in the background

  Mutex bg_mu_;  // guards inflight_
  CondVar bg_cv_;
  int inflight_ VEL_GUARDED_BY(bg_mu_) = 0;  // batches waiting on their destination's sync
};

// The previous points of all destinations as one lookup: a file counts as unchanged only when
// every destination's previous point records it as the same file with the same chunks.
class PrevAll final : public filebackup::PrevLookup {
 public:
  PrevAll() = default;
  explicit PrevAll(std::vector<std::shared_ptr<filebackup::PrevLookup>> prevs) : Prevs(std::move(prevs)) {}

  // The first destination's entry when all agree; none otherwise.
  std::optional<layout::FileEntry> Lookup(std::string_view path) override;
  // The first destination's record when every destination records the same entry; none otherwise.
  std::optional<filebackup::PrevRecord> Recorded(std::string_view path) override;

  // One per destination in list order; null when that destination has no usable point.
  std::vector<std::shared_ptr<filebackup::PrevLookup>> Prevs;
};

// One destination's previous point without the files that name a chunk known missing or
// damaged there: those are read and stored again instead of reused.
class PrevWithout final : public filebackup::PrevLookup {
 public:
  PrevWithout(std::shared_ptr<filebackup::PrevLookup> prev, std::shared_ptr<const std::set<std::string>> damaged)
      : prev_(std::move(prev)), damaged_(std::move(damaged)) {}

  std::optional<layout::FileEntry> Lookup(std::string_view path) override;
  std::optional<filebackup::PrevRecord> Recorded(std::string_view path) override;

 private:
  bool NamesDamaged(const layout::FileEntry& e) const;

  std::shared_ptr<filebackup::PrevLookup> prev_;
  std::shared_ptr<const std::set<std::string>> damaged_;
};

}  // namespace vel::fanout

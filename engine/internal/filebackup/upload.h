// The upload phase of a backup run: a pool of workers reads every pending file of the spool,
// cuts it into chunks, names each chunk, hands each chunk met for the first time in the run to
// the sink, and the outcomes are saved to the spool in batches.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "engine/internal/cdc/cdc.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/filebackup/options.h"
#include "engine/internal/spool/spool.h"
#include "engine/internal/store/chunksink.h"

namespace vel::filebackup {

// Pending rows per page handed to the workers, and the cap of the in-run chunk table.
inline constexpr int64_t kPendingPage = 2000;
inline constexpr size_t kChunkCacheCap = 200000;
// Records waiting for a free worker: enough that the workers never wait while the feeder
// reads the next page of the spool.
inline constexpr size_t kHandoffDepth = 1024;
// Workers that may read a file into a buffer larger than the one each keeps for small files, at
// once: together with the helpers' buffers, this bounds the file data that a run holds in memory,
// whatever the number of workers. Three keep the helpers busy; the other workers go on with
// small files meanwhile.
inline constexpr int kLargeReaders = 3;
// Outcomes are saved every kSaveEvery, and as soon as kSaveBatch of them wait.
inline constexpr std::chrono::seconds kSaveEvery{5};
inline constexpr size_t kSaveBatch = 1000;

// The run's counters and everything their lock guards: the upload results waiting to be saved
// and the first fatal failure. OnProgress runs under the lock.
struct Counters {
  Mutex mu;
  RunStats stats VEL_GUARDED_BY(mu);
  std::vector<spool::PendingResult> results VEL_GUARDED_BY(mu);
  Error fatal VEL_GUARDED_BY(mu);
};

// A chunk sink failure: "sink: " and the sink's text, keeping the sink's error as its cause.
Error SinkError(const Error& err);

// De-duplication within one run: the first worker to meet an identifier uploads it, later ones
// wait for that upload and take its outcome without calling the sink. Stops growing at `cap`.
class ChunkCache {
 public:
  explicit ChunkCache(size_t cap = kChunkCacheCap) : cap_(cap) {}
  // The bytes stored by `upload` for the first caller of `id`; 0 (or the first upload's error)
  // for every later one.
  Result<int64_t> Do(const std::string& id, const std::function<Result<int64_t>()>& upload);

 private:
  using Key = std::array<uint8_t, 32>;
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Entry {
    bool done = false;
    int64_t uploaded = 0;
    Error err;
  };
  static Key KeyOf(const std::string& id);

  const size_t cap_;
  Mutex mu_;
  CondVar done_;  // raised whenever a first upload ends
  std::unordered_map<Key, Entry, KeyHash> m_ VEL_GUARDED_BY(mu_);
};

struct UploadInput {
  store::ChunkSink* sink = nullptr;
  const cryptobox::Box* box = nullptr;
  const cdc::Table* table = nullptr;
  int rootFd = -1;
  std::string root;  // the backup root's text, as the spool joins full paths
  const Options* opts = nullptr;
};

// Reads, chunks and uploads every pending file of `sp`. After success every row is final. A
// sink failure or a cancellation ends the phase (outcomes finished before are saved); files that
// cannot be opened or read become skips.
Error ProcessPending(const Context& ctx, const UploadInput& in, spool::Spool& sp, Counters& c);

// The upload phase fed by the walk itself, so that reading and uploading go on while the rest of
// the tree is walked. The workers start once kHandoffDepth files wait (a small tree is walked
// whole first, as when the phase is fed from the spool) or at Finish.
class Uploader;
class WalkFedUpload {
 public:
  WalkFedUpload(const Context& ctx, const UploadInput& in, spool::Spool& sp, Counters& c);
  ~WalkFedUpload();
  WalkFedUpload(const WalkFedUpload&) = delete;
  WalkFedUpload& operator=(const WalkFedUpload&) = delete;

  // Hands a pending file, whose row the walk has written, to the workers (with the previous
  // point's entry of its path, when the walk found one). False once the phase
  // has stopped (a sink failure or a cancellation): the walk should stop with kErrUploadStopped.
  bool Hand(spool::Pending p);
  // Ends the phase after the walk, which ended with `walk_err`: waits for every file handed over,
  // saves the outcomes and returns the phase's result, the walk's own error first.
  Error Finish(const Error& walk_err);

 private:
  const Context& caller_ctx_;
  std::unique_ptr<Context> run_ctx_;  // the phase's own, cancelled when it stops
  CancelFunc cancel_;
  std::unique_ptr<Uploader> up_;
  bool finished_ = false;
};

// A file that changed while it was read, each of the kReadAttempts times: no read of it gave one
// version. It becomes a skip with the reason "busy" and one of the two texts below.
inline const Error kErrChangedWhileRead =
    Error::New("filebackup: el fichero cambiaba mientras se leía", ErrKind::kBusy);
inline constexpr std::string_view kChangedKeptText =
    "cambiaba mientras se leía: se guarda la versión de la copia anterior";
inline constexpr std::string_view kChangedReadAgainText =
    "cambiaba mientras se leía: se leerá de nuevo en la próxima copia";

// What the walk ends with when the upload phase it feeds has stopped; the phase then tells why.
inline const Error kErrUploadStopped = Error::New("filebackup: la subida se detuvo");

}  // namespace vel::filebackup

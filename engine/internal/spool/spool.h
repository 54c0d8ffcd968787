// The run spool: a small SQLite journal of one backup run ("velatra-run-<16 hex>.db"). It holds
// every walked path with the entry that goes into the point and whether its content still has
// to be uploaded, every skipped path, and a few facts about the run, so an interrupted run can
// be resumed: the next run over the same identity (root, chunk prefix, shard width) trusts what
// was finished and uploads only what is pending. Deleted once the point's shards are written.
//
// Threads: the walk (add, touch, addSkip, lookup) belongs to one thread; once the upload phase
// starts only pendingPage, resolve and the final readers are called. Every call takes the
// spool's mutex and then, only for as long as it runs, the connection's: the walk's open
// transaction is state of the connection, not a lock held between calls, so the two locks are
// always taken in that one order and any thread may end the walk's transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sqlite.h"
#include "base/timefmt.h"
#include "engine/internal/exclude/skip.h"
#include "engine/internal/layout/manifest.h"
#include "platform/lockfile.h"

namespace vel::spool {

// Rows added per walk transaction, and rows per page of the final pass.
inline constexpr int64_t kAddBatch = 5000;
inline constexpr int64_t kEachPage = 10000;
inline constexpr std::string_view kSchema = "2";
// Pages of the write-ahead log (64 MiB of 4 KiB pages) that are moved into the database file
// at once.
inline constexpr int kLogPages = 16384;

// The spool file of an identity. An empty `work_dir` means the user's private temporary folder.
Result<std::string> SpoolPath(const std::string& work_dir, std::string_view root, std::string_view chunk_prefix,
                              int shard_width);

// An interrupted run found in its spool.
struct CheckpointInfo {
  std::string Path;
  Time Start;              // the first attempt's start
  std::string SnapshotID;  // empty when none
  int64_t Generation = 0;  // of the last attempt
  int64_t Entries = 0;     // rows: entries walked final, and files read whose outcome was saved
};

// Whether a resumable spool exists for the identity. Never fails: anything wrong (no file, not
// a database, missing or foreign meta rows) is "not found". Opens the file only to read it.
std::optional<CheckpointInfo> Checkpoint(const std::string& work_dir, std::string_view root,
                                         std::string_view chunk_prefix, int shard_width);

// A file whose content still has to be read and uploaded.
struct Pending {
  std::string key;   // DFS key
  std::string path;  // full path: the backup root joined with the entry's path
  layout::FileEntry entry;
  // The previous point's entry of the path, kept in the point when the file cannot be read as one
  // version. Only the walk knows it; pending rows read from the spool have none.
  std::optional<layout::FileEntry> previous = std::nullopt;
};

// What the upload phase made of a pending file: the final entry (with chunk identifiers, or as
// walked and with a skip when the file failed).
struct PendingResult {
  std::string key;
  layout::FileEntry entry;
  std::optional<exclude::SkipEntry> skip;
};

struct LookupResult {
  layout::FileEntry entry;
  bool pending = false;
};

struct PendingStats {
  int64_t files = 0;
  int64_t chunks = 0;  // each pending file's size over the average chunk size, rounded up
};

class Spool;

// Opens the spool of the identity, taking its lock: a second run over the same spool fails
// with ErrKind::kBusy instead of deleting the first one's database. Without `resume` any earlier
// file is deleted first; with it, a valid earlier spool is continued in the next generation
// (its start and snapshot identifier stay).
Result<std::unique_ptr<Spool>> OpenSpool(const std::string& work_dir, std::string_view root,
                                         std::string_view chunk_prefix, int shard_width, bool resume, Time start,
                                         std::string_view snapshot_id);

class Spool {
 public:
  ~Spool();  // closes with keep when close was not called
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  const std::string& path() const { return path_; }
  int64_t generation() const { return gen_; }
  bool resumed() const { return resumed_; }

  // A run_meta value; "" when missing or unreadable. A row handed over that could not be
  // written leaves the spool unreadable here and in lastKey and lookup; what fails with an
  // error says why.
  std::string Meta(std::string_view key);
  Error SetMeta(std::string_view key, std::string_view value);
  // The first attempt's start, or `fallback` when the spool does not say.
  Time Start(Time fallback);
  // The greatest DFS key walked so far ("" when none or unreadable).
  std::string LastKey();

  // The row of a DFS key; none when missing or undecodable.
  std::optional<LookupResult> Lookup(std::string_view dfs_key);
  // Writes (or replaces) the row of a walked entry in the current generation. Commits every
  // kAddBatch rows.
  Error Add(const Context& ctx, bool pending, layout::FileEntry e);
  // Confirms a finished row in the current generation.
  Error Touch(const Context& ctx, std::string_view dfs_key);
  Error AddSkip(const Context& ctx, std::string_view path, std::string_view reason, std::string_view err_text);
  // Commits the walk's open transaction, if any.
  Error Commit();

  // Removes rows and skips of earlier generations; returns how many rows went.
  Result<int64_t> SweepStale(const Context& ctx);
  Result<PendingStats> CountPending(const Context& ctx, int64_t avg_chunk_size);
  // Up to `limit` pending files after `after_key`, in DFS order.
  Result<std::vector<Pending>> PendingPage(const Context& ctx, std::string_view root, std::string_view after_key,
                                           int64_t limit);
  // Saves upload results in one transaction: all of them or, on error, none. A result whose
  // file has no row yet (handed by the walk straight to the upload) writes its row.
  Error Resolve(const Context& ctx, const std::vector<PendingResult>& results);
  // Every skip, ordered by path.
  Result<std::vector<exclude::SkipEntry>> Skips(const Context& ctx);
  // Calls `fn` for every row in DFS order, pending or not.
  Error Each(const Context& ctx, const std::function<Error(const layout::FileEntry&)>& fn);
  // The same, with each entry's JSON text as stored (the compact encoding of the entry) and only
  // what writing the point reads of it: the rest of the entry is not decoded.
  Error EachText(const Context& ctx, const std::function<Error(const layout::EntryBasics&, std::string_view)>& fn);

  // Rolls back an open transaction and closes; without `keep` the file and its "-wal" and
  // "-shm" are deleted. The lock is released either way.
  void Close(bool keep);

 private:
  friend Result<std::unique_ptr<Spool>> OpenSpool(const std::string&, std::string_view, std::string_view, int, bool,
                                                  Time, std::string_view);
  Spool(std::unique_ptr<sqlite::Db> db, std::string path, std::unique_ptr<platform::FileLock> lock)
      : db_(std::move(db)), path_(std::move(path)), lock_(std::move(lock)) {}
  // How a call meets the walk's open transaction and the rows handed over to the writer.
  enum class Access {
    kWriter,     // the writer thread itself: no waiting, inside the walk's transaction
    kInWalk,     // once the rows handed over are in, inside the walk's transaction
    kAfterWalk,  // the same once the walk's transaction is committed, for what must not wait for it
  };
  // The one way to the connection: runs `f(Conn&)`, which returns an Error or a Result, with
  // the spool's mutex and then the connection's held. Unless it is the writer's, the call
  // waits for the rows handed over and fails with the first that could not be written.
  template <class F>
  auto OnConn(Access access, F&& f);
  // Both with the spool's mutex and the connection held.
  Error BeginWalk(const Context& ctx, sqlite::Conn& c) VEL_REQUIRES(mu_);
  // Up to kEachPage rows after the DFS key `after`, each with its text and what `decode` reads
  // of it, and the last row's key.
  template <class T>
  struct Page {
    std::vector<std::pair<T, std::string>> rows;
    std::string last;
  };
  template <class T>
  using Decoder = Result<T> (*)(std::string_view);
  template <class T>
  Result<Page<T>> PageAfter(std::string after, Decoder<T> decode);
  // Every row in DFS order, decoded by `decode`, a page at a time.
  template <class T>
  Error EachDecoded(const Context& ctx, Decoder<T> decode, const std::function<Error(const T&, std::string_view)>& fn);
  Error CommitWalk(sqlite::Conn& c) VEL_REQUIRES(mu_);
  Error WriteResults(sqlite::Conn& c, const std::vector<PendingResult>& results);
  void RollbackWalk(sqlite::Conn& c) VEL_REQUIRES(mu_);

  // What add hands over, written by WriteQueued in order.
  struct Queued {
    Context ctx;
    bool pending;
    layout::FileEntry entry;
  };
  static constexpr size_t kQueuedRows = 4096;
  // Rows queued before the writer is woken, unless someone waits for every row to be in.
  static constexpr size_t kWakeRows = 256;
  void WriteQueued();
  Error InsertAll(const std::vector<Queued>& rows);
  // Waits until every row handed over is written; the first failure to write one, if any.
  Error Drain();
  void StopWriter();

  std::unique_ptr<sqlite::Db> db_;
  std::string path_;
  std::unique_ptr<platform::FileLock> lock_;
  // Taken before the connection's own mutex, never after it; guards ins_, n_ and closed_.
  Mutex mu_;
  sqlite::Stmt* ins_ VEL_GUARDED_BY(mu_) =
      nullptr;                         // the walk's insert statement; set exactly while its transaction is open
  int64_t n_ VEL_GUARDED_BY(mu_) = 0;  // rows written by add
  int64_t gen_ = 0;
  bool resumed_ = false;
  bool closed_ VEL_GUARDED_BY(mu_) = false;

  Mutex qmu_;  // guards what follows but the thread; never held with mu_
  CondVar qcv_;
  std::vector<Queued> queued_ VEL_GUARDED_BY(qmu_);
  int64_t handed_ VEL_GUARDED_BY(qmu_) = 0;    // rows handed over by add
  bool writing_ VEL_GUARDED_BY(qmu_) = false;  // the writer holds rows taken from queued_
  int draining_ VEL_GUARDED_BY(qmu_) = 0;      // callers of Drain waiting for every row handed over
  bool stopping_ VEL_GUARDED_BY(qmu_) = false;
  Error qerr_ VEL_GUARDED_BY(qmu_);  // the first row that failed to be written
  std::thread writer_;               // started by the first add
};

}  // namespace vel::spool

// A local cache of which chunks each destination already holds ("chunkindex.db"), so a run
// need not ask a remote store about every chunk. Losing it costs a relisting, never data: a
// false answer only means "not known to be there".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sqlite.h"
#include "engine/internal/store/store.h"

namespace vel::chunkindex {

inline constexpr int kSchemaVersion = 1;
// Entries per transaction when a destination's listing is recorded.
inline constexpr size_t kRebuildBatch = 10000;

struct Entry {
  std::string ID;      // the 64-character chunk identifier
  int64_t Sealed = 0;  // bytes of the sealed object as stored, 0 when unknown
  std::string PackID;  // container object of a packed chunk; unused, kept for the format
  int64_t Offset = 0;
};

// The Object Lock retention recorded for one chunk on one destination: a lower bound of the
// date until which the object's current version cannot be deleted, as the storage service dates
// it, and its mode. Nothing recorded is {0, ""}.
struct Retained {
  int64_t untilUnix = 0;  // whole seconds, rounded down
  std::string mode;       // "GOVERNANCE" or "COMPLIANCE"

  friend bool operator==(const Retained&, const Retained&) = default;
};

class Index {
 public:
  // Opens (creating when needed) the index at `path`; ":memory:" is a private in-memory one.
  static Result<std::unique_ptr<Index>> Open(const std::string& path);
  Error Close();

  // Whether the destination is known to hold the chunk. An identifier that is not 32 bytes of
  // hexadecimal is an error, never a plain "no".
  Result<bool> Has(const Context& ctx, std::string_view dest_id, std::string_view id);
  // Records all entries or, on any failure (an invalid identifier included), none. An entry
  // with Sealed above 0 was just stored: a new version of the object, which the retention
  // recorded for an earlier one does not cover, so that record is forgotten.
  Error Mark(const Context& ctx, std::string_view dest_id, const std::vector<Entry>& entries);
  Result<int64_t> Count(const Context& ctx, std::string_view dest_id);
  // Whether nothing is recorded for the destination; unlike Count, reads one row at most.
  Result<bool> Empty(const Context& ctx, std::string_view dest_id);
  // Forgets everything recorded for the destination.
  Error Invalidate(const Context& ctx, std::string_view dest_id);
  // Replaces the destination's entries by the chunks a listing of `st` under `prefix` shows
  // (with their sizes when the store lists them); returns how many were recorded. Recorded in
  // batches of kRebuildBatch: a failing batch ends the call, earlier batches stay.
  Result<int64_t> Rebuild(const Context& ctx, std::string_view dest_id, store::Store& st, const std::string& prefix);

  // The recorded retention of each chunk, in the order of `ids`.
  Result<std::vector<Retained>> Retention(const Context& ctx, std::string_view dest_id,
                                          const std::vector<std::string>& ids);
  // Records the retention of chunks: all or, on any failure, none.
  Error MarkRetention(const Context& ctx, std::string_view dest_id,
                      const std::vector<std::pair<std::string, Retained>>& records);
  // Chunks found missing or damaged on the destination (by a check, a restore or a listing):
  // forgotten as held and remembered as dropped until an upload of them is marked again, so
  // that runs meanwhile store them anew instead of trusting what is there. A rebuild from a
  // listing does not record a dropped chunk as held: a damaged object is still listed.
  // Returns how many distinct chunks were dropped.
  Result<int64_t> Drop(const Context& ctx, std::string_view dest_id, const std::vector<std::string>& ids);
  // The destination's dropped chunks not uploaded since, as identifiers.
  Result<std::vector<std::string>> Dropped(const Context& ctx, std::string_view dest_id);
  // Points (their manifest keys) whose locks a run began to keep on the destination: recorded
  // before the manifest is stored and cleared once every object of the point is locked as long
  // as the manifest, so that what a run cut off, refused or killed leaves is completed by a
  // later run, however many runs come between.
  Error AddPendingLock(const Context& ctx, std::string_view dest_id, std::string_view manifest_key);
  Error ClearPendingLock(const Context& ctx, std::string_view dest_id, std::string_view manifest_key);
  // The destination's pending points, in key order.
  Result<std::vector<std::string>> PendingLocks(const Context& ctx, std::string_view dest_id);

  // Drops every chunk recorded as held that one listing of `st` under `prefix` lacks (an S3
  // lifecycle rule, a clean-up by hand, a provider's loss) or shows with another size than the
  // one recorded when it was stored (a cut object); returns how many.
  Result<int64_t> DropUnlisted(const Context& ctx, std::string_view dest_id, store::Store& st,
                               const std::string& prefix);

 private:
  explicit Index(std::unique_ptr<sqlite::Db> db) : db_(std::move(db)) {}
  Error PrepareSchema();
  Error Mark(const Context& ctx, std::string_view dest_id, const std::vector<Entry>& entries, bool forget_retention);
  Error Undrop(sqlite::Tx& tx, std::string_view dest_id, const std::vector<std::pair<Bytes, const Entry*>>& rows);
  // A reading connection for the caller's sole use, returned by ReturnReader.
  Result<std::unique_ptr<sqlite::Db>> TakeReader();
  void ReturnReader(std::unique_ptr<sqlite::Db> reader);

  std::unique_ptr<sqlite::Db> db_;  // the writing connection: it serialises every write
  Mutex mu_;                        // one writer at a time
  // Connections to the same file for Has, so that look-ups never wait for a batch of marks
  // being written (the write-ahead log lets readers see the last commit meanwhile), nor for
  // each other: every upload worker asks about each chunk it cuts. One is opened whenever all
  // are in use, so there are as many as look-ups ever ran at once. None for a private
  // in-memory index, which one connection alone can reach.
  std::string path_;
  Mutex readers_mu_;
  std::vector<std::unique_ptr<sqlite::Db>> readers_ VEL_GUARDED_BY(readers_mu_);  // idle ones
  bool closed_ VEL_GUARDED_BY(readers_mu_) = false;
};

}  // namespace vel::chunkindex

#include "engine/internal/chunkindex/chunkindex.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/mutex.h"
#include "engine/internal/layout/keys.h"
#include "engine/internal/store/keylayout.h"

namespace vel::chunkindex {
namespace {

// The 32 raw bytes of a chunk identifier, as the table keys them.
Result<Bytes> IdBytes(std::string_view id) {
  std::optional<Bytes> raw = HexDecode(id);
  if (!raw || raw->size() != 32) return Errorf("chunkindex: id inválido {}", Quote(id));
  return *std::move(raw);
}

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS chunk_index ("
    " dest_id TEXT NOT NULL,"
    " id BLOB NOT NULL,"
    " sealed INTEGER NOT NULL,"
    " pack_id TEXT,"
    " offset INTEGER,"
    " PRIMARY KEY (dest_id, id)"
    ") WITHOUT ROWID";

// Beside the cache, and outliving its relistings: what the storage service said about each
// chunk's Object Lock, so a run asks it only about chunks whose recorded date falls short.
constexpr std::string_view kCreateRetentionTable =
    "CREATE TABLE IF NOT EXISTS chunk_retention ("
    " dest_id TEXT NOT NULL,"
    " id BLOB NOT NULL,"
    " retain_until INTEGER NOT NULL,"
    " mode TEXT NOT NULL,"
    " PRIMARY KEY (dest_id, id)"
    ") WITHOUT ROWID";

// Chunks known missing or damaged on a destination and not stored again since.
constexpr std::string_view kCreateDropped =
    "CREATE TABLE IF NOT EXISTS dropped_chunk ("
    " dest_id TEXT NOT NULL,"
    " id BLOB NOT NULL,"
    " PRIMARY KEY (dest_id, id)"
    ") WITHOUT ROWID";

// Points whose locks are still to be completed on a destination.
constexpr std::string_view kCreatePendingLocks =
    "CREATE TABLE IF NOT EXISTS pending_lock ("
    " dest_id TEXT NOT NULL,"
    " manifest TEXT NOT NULL,"
    " PRIMARY KEY (dest_id, manifest)"
    ") WITHOUT ROWID";

// The identifiers, as text, in the first column of every row that `sql` gives for one
// destination.
Result<std::vector<std::string>> QueryIds(sqlite::Conn& c, std::string_view sql, std::string_view dest_id) {
  VEL_ASSIGN_OR_RETURN(sqlite::Stmt * q, c.Prepare(sql));
  q->Bind(1, dest_id);
  std::vector<std::string> ids;
  for (;;) {
    Result<bool> row = q->Step();
    if (!row.ok() || !*row) {
      q->Reset();
      if (!row.ok()) return row.error();
      return ids;
    }
    ids.push_back(HexEncode(q->BlobView(0)));
  }
}

// The index's -shm file outlives the service, so that the next start needs no room for it (the
// disk may be full); its -wal file is emptied at close and cut back after large transactions.
const sqlite::OpenOptions kFileOptions{.keep_wal = true, .wal_size_limit = 64 << 20};

// A reader's own page cache, in KiB. A look-up takes a reader of its own, so a run keeps one per
// upload thread; with the library's default (2 MB each) they held copies of the same pages, the
// whole index several times over. A page a reader misses comes from the system's file cache.
constexpr int kReaderCacheKiB = 256;

Result<std::unique_ptr<sqlite::Db>> OpenReader(const std::string& path) {
  VEL_ASSIGN_OR_RETURN(std::unique_ptr<sqlite::Db> reader, sqlite::Db::Open(path, kFileOptions));
  VEL_TRY(reader->Exec(fmt::format("PRAGMA cache_size=-{}", kReaderCacheKiB)));
  return reader;
}

}  // namespace

Result<std::unique_ptr<Index>> Index::Open(const std::string& path) {
  if (path.empty()) return Error::New("chunkindex: ruta vacía", ErrKind::kInvalid);
  VEL_ASSIGN_OR_RETURN(std::unique_ptr<sqlite::Db> db, sqlite::Db::Open(path, kFileOptions));
  std::unique_ptr<Index> idx(new Index(std::move(db)));
  if (Error e = idx->PrepareSchema()) {
    (void)idx->Close();
    return e;
  }
  if (path != ":memory:") {
    // One reader now, so that a file the reader cannot open fails here.
    auto reader = OpenReader(path);
    if (!reader.ok()) {
      (void)idx->Close();
      return reader.error();
    }
    idx->path_ = path;
    MutexLock lock(idx->readers_mu_);
    idx->readers_.push_back(std::move(*reader));
  }
  return idx;
}

Result<std::unique_ptr<sqlite::Db>> Index::TakeReader() {
  {
    MutexLock lock(readers_mu_);
    if (closed_) return Error::New("chunkindex: índice cerrado");
    if (!readers_.empty()) {
      std::unique_ptr<sqlite::Db> r = std::move(readers_.back());
      readers_.pop_back();
      return r;
    }
  }
  return OpenReader(path_);
}

void Index::ReturnReader(std::unique_ptr<sqlite::Db> reader) {
  MutexLock lock(readers_mu_);
  if (closed_) {
    (void)reader->Close();
    return;
  }
  readers_.push_back(std::move(reader));
}

Error Index::PrepareSchema() {
  return db_->With([](sqlite::Conn& c) -> Error {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * q, c.Prepare("PRAGMA user_version"));
    VEL_ASSIGN_OR_RETURN(bool row, q->Step());
    int64_t version = row ? q->Int(0) : 0;
    q->Reset();
    // Another schema's table cannot be read as this one; the cache is rebuilt from the listing.
    if (version != 0 && version != kSchemaVersion) {
      VEL_TRY(c.Exec("DROP TABLE IF EXISTS chunk_index"));
      VEL_TRY(c.Exec("DROP TABLE IF EXISTS chunk_retention"));
    }
    VEL_TRY(c.Exec(kCreateTable));
    VEL_TRY(c.Exec(kCreateRetentionTable));
    VEL_TRY(c.Exec(kCreateDropped));
    VEL_TRY(c.Exec(kCreatePendingLocks));
    return c.Exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion));
  });
}

Error Index::Close() {
  Error e;
  {
    MutexLock lock(readers_mu_);
    closed_ = true;
    for (auto& r : readers_) {
      if (Error c = r->Close(); c && !e) e = c;
    }
    readers_.clear();
  }
  Error w = db_->Close();
  return w ? w : e;
}

Result<bool> Index::Has(const Context& ctx, std::string_view dest_id, std::string_view id) {
  VEL_ASSIGN_OR_RETURN(Bytes raw, IdBytes(id));
  VEL_TRY(ctx.Err());
  auto query = [&](sqlite::Conn& c) -> Result<bool> {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * q, c.Prepare("SELECT 1 FROM chunk_index WHERE dest_id = ? AND id = ?"));
    q->BindAll(dest_id, sqlite::AsBlob(raw));
    Result<bool> row = q->Step();
    q->Reset();  // ends the statement's read at once
    return row;
  };
  if (path_.empty()) return db_->With(query);
  VEL_ASSIGN_OR_RETURN(std::unique_ptr<sqlite::Db> reader, TakeReader());
  Result<bool> found = reader->With(query);
  ReturnReader(std::move(reader));
  return found;
}

Error Index::Mark(const Context& ctx, std::string_view dest_id, const std::vector<Entry>& entries) {
  return Mark(ctx, dest_id, entries, true);
}

namespace {

// Whether `sql`, with the destination bound to its one parameter, finds a row.
Result<bool> AnyRow(sqlite::Tx& tx, std::string_view sql, std::string_view dest_id) {
  VEL_ASSIGN_OR_RETURN(sqlite::Stmt * q, tx.Prepare(sql));
  q->Bind(1, dest_id);
  Result<bool> row = q->Step();
  q->Reset();
  return row;
}

// A batch's raw identifiers with their entries, in key order: identifiers are keyed hashes, so
// a batch in arrival order lands all over the table, and in key order each page of the table
// is reached once per batch, on the way to the next one. Entries of one identifier keep their
// order, so that the last one still wins.
Result<std::vector<std::pair<Bytes, const Entry*>>> InKeyOrder(const std::vector<Entry>& entries) {
  std::vector<std::pair<Bytes, const Entry*>> rows;
  rows.reserve(entries.size());
  for (const Entry& e : entries) {
    VEL_ASSIGN_OR_RETURN(Bytes raw, IdBytes(e.ID));
    rows.emplace_back(std::move(raw), &e);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return rows;
}

}  // namespace

Error Index::Mark(const Context& ctx, std::string_view dest_id, const std::vector<Entry>& entries,
                  bool forget_retention) {
  if (entries.empty()) return {};
  VEL_ASSIGN_OR_RETURN(auto rows, InKeyOrder(entries));
  MutexLock lock(mu_);
  VEL_ASSIGN_OR_RETURN(sqlite::Tx tx, db_->Begin(ctx));
  // Most destinations have no retention recorded: then no row has one to forget.
  bool retained = false;
  if (forget_retention) {
    VEL_ASSIGN_OR_RETURN(retained, AnyRow(tx, "SELECT 1 FROM chunk_retention WHERE dest_id = ? LIMIT 1", dest_id));
  }
  VEL_ASSIGN_OR_RETURN(sqlite::Stmt * ins,
                       tx.Prepare("INSERT OR REPLACE INTO chunk_index (dest_id, id, sealed, pack_id, offset) "
                                  "VALUES (?, ?, ?, ?, ?)"));
  auto insert = [&](ByteView raw, const Entry& e) -> Error {
    ins->Reset();
    ins->BindAll(dest_id, sqlite::AsBlob(raw), e.Sealed);
    if (e.PackID.empty()) {
      ins->Bind(4, nullptr).Bind(5, nullptr);
    } else {
      ins->Bind(4, e.PackID).Bind(5, e.Offset);
    }
    VEL_TRY(ins->Run());
    if (!retained || e.Sealed <= 0) return {};
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * forget, tx.Prepare("DELETE FROM chunk_retention WHERE dest_id = ? AND id = ?"));
    forget->Reset();
    forget->BindAll(dest_id, sqlite::AsBlob(raw));
    return forget->Run();
  };
  for (const auto& [raw, e] : rows) {
    if (Error err = insert(raw, *e)) {
      ins->Reset();
      return err;  // the transaction rolls back as it goes out of scope
    }
  }
  ins->Reset();
  VEL_TRY(Undrop(tx, dest_id, rows));
  return tx.Commit();
}

// A dropped chunk is held again once an upload of it is marked (a size above 0: the object
// was written, not found in place, which a damaged one still would be).
Error Index::Undrop(sqlite::Tx& tx, std::string_view dest_id, const std::vector<std::pair<Bytes, const Entry*>>& rows) {
  VEL_ASSIGN_OR_RETURN(bool some, AnyRow(tx, "SELECT 1 FROM dropped_chunk WHERE dest_id = ? LIMIT 1", dest_id));
  if (!some) return {};
  VEL_ASSIGN_OR_RETURN(sqlite::Stmt * del, tx.Prepare("DELETE FROM dropped_chunk WHERE dest_id = ? AND id = ?"));
  for (const auto& [raw, e] : rows) {
    if (e->Sealed <= 0) continue;
    del->Reset();
    del->BindAll(dest_id, sqlite::AsBlob(raw));
    VEL_TRY(del->Run());
  }
  del->Reset();
  return {};
}

Result<int64_t> Index::Count(const Context& ctx, std::string_view dest_id) {
  VEL_TRY(ctx.Err());
  return db_->With([&](sqlite::Conn& c) -> Result<int64_t> {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * q, c.Prepare("SELECT COUNT(*) FROM chunk_index WHERE dest_id = ?"));
    q->Bind(1, dest_id);
    VEL_ASSIGN_OR_RETURN(bool row, q->Step());
    int64_t n = row ? q->Int(0) : 0;
    q->Reset();
    return n;
  });
}

Result<bool> Index::Empty(const Context& ctx, std::string_view dest_id) {
  VEL_TRY(ctx.Err());
  return db_->With([&](sqlite::Conn& c) -> Result<bool> {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * q, c.Prepare("SELECT 1 FROM chunk_index WHERE dest_id = ? LIMIT 1"));
    q->Bind(1, dest_id);
    Result<bool> row = q->Step();
    q->Reset();
    if (!row.ok()) return row.error();
    return !*row;
  });
}

Error Index::Invalidate(const Context& ctx, std::string_view dest_id) {
  MutexLock lock(mu_);
  VEL_TRY(ctx.Err());
  return db_->With([&](sqlite::Conn& c) -> Error {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * del, c.Prepare("DELETE FROM chunk_index WHERE dest_id = ?"));
    del->Bind(1, dest_id);
    return del->Run();
  });
}

namespace {

// The chunks of a listing: the last part of each key when it has the form of an identifier.
// Sizes only when the store lists them. The listing is read batch by batch and only chunk
// identifiers are kept, so whatever else a destination (or a hostile server) lists under the
// prefix takes no memory.
Result<std::vector<Entry>> ListChunks(const Context& ctx, store::Store& st, const std::string& prefix) {
  std::vector<Entry> entries;
  VEL_TRY(st.ListEach(ctx, prefix, [&](std::vector<store::ObjectInfo>& batch) -> Error {
    for (store::ObjectInfo& info : batch) {
      std::string id = store::IDFromKey(info.Key);
      if (layout::LooksLikeId(id)) entries.push_back(Entry{std::move(id), info.Size, {}, 0});
    }
    return ctx.Err();
  }));
  return entries;
}

}  // namespace

Result<int64_t> Index::Rebuild(const Context& ctx, std::string_view dest_id, store::Store& st,
                               const std::string& prefix) {
  VEL_ASSIGN_OR_RETURN(std::vector<Entry> entries, ListChunks(ctx, st, prefix));
  VEL_ASSIGN_OR_RETURN(std::vector<std::string> dropped, Dropped(ctx, dest_id));
  if (!dropped.empty()) {
    std::set<std::string> skip(dropped.begin(), dropped.end());
    std::erase_if(entries, [&](const Entry& e) { return skip.contains(e.ID); });
  }
  VEL_TRY(Invalidate(ctx, dest_id));
  for (size_t start = 0; start < entries.size(); start += kRebuildBatch) {
    size_t end = std::min(entries.size(), start + kRebuildBatch);
    std::vector<Entry> batch(std::make_move_iterator(entries.begin() + static_cast<ptrdiff_t>(start)),
                             std::make_move_iterator(entries.begin() + static_cast<ptrdiff_t>(end)));
    // Listed objects are the versions already there: their recorded retention still holds.
    VEL_TRY(Mark(ctx, dest_id, batch, false));
  }
  return static_cast<int64_t>(entries.size());
}

Result<std::vector<Retained>> Index::Retention(const Context& ctx, std::string_view dest_id,
                                               const std::vector<std::string>& ids) {
  VEL_TRY(ctx.Err());
  return db_->With([&](sqlite::Conn& c) -> Result<std::vector<Retained>> {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * q, c.Prepare("SELECT retain_until, mode FROM chunk_retention "
                                                     "WHERE dest_id = ? AND id = ?"));
    std::vector<Retained> out;
    out.reserve(ids.size());
    for (const std::string& id : ids) {
      VEL_ASSIGN_OR_RETURN(Bytes raw, IdBytes(id));
      q->Reset();
      q->BindAll(dest_id, sqlite::AsBlob(raw));
      Result<bool> row = q->Step();
      if (!row.ok()) {
        q->Reset();
        return row.error();
      }
      out.push_back(*row ? Retained{q->Int(0), q->Text(1)} : Retained{});
    }
    q->Reset();
    return out;
  });
}

Error Index::MarkRetention(const Context& ctx, std::string_view dest_id,
                           const std::vector<std::pair<std::string, Retained>>& records) {
  if (records.empty()) return {};
  MutexLock lock(mu_);
  VEL_ASSIGN_OR_RETURN(sqlite::Tx tx, db_->Begin(ctx));
  VEL_ASSIGN_OR_RETURN(sqlite::Stmt * ins, tx.Prepare("INSERT OR REPLACE INTO chunk_retention "
                                                      "(dest_id, id, retain_until, mode) VALUES (?, ?, ?, ?)"));
  for (const auto& [id, r] : records) {
    Result<Bytes> raw = IdBytes(id);
    Error e = raw.ok() ? Error() : raw.error();
    if (!e) {
      ins->Reset();
      ins->BindAll(dest_id, sqlite::AsBlob(*raw), r.untilUnix, r.mode);
      e = ins->Run();
    }
    if (e) {
      ins->Reset();
      return e;  // the transaction rolls back as it goes out of scope
    }
  }
  return tx.Commit();
}

Result<int64_t> Index::Drop(const Context& ctx, std::string_view dest_id, const std::vector<std::string>& ids) {
  std::set<Bytes> raws;
  for (const std::string& id : ids) {
    VEL_ASSIGN_OR_RETURN(Bytes raw, IdBytes(id));
    raws.insert(std::move(raw));
  }
  if (raws.empty()) return int64_t{0};
  MutexLock lock(mu_);
  VEL_ASSIGN_OR_RETURN(sqlite::Tx tx, db_->Begin(ctx));
  // Out of the index, and remembered as dropped, in one transaction.
  for (std::string_view sql : {"DELETE FROM chunk_index WHERE dest_id = ? AND id = ?",
                               "INSERT OR IGNORE INTO dropped_chunk (dest_id, id) VALUES (?, ?)"}) {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * q, tx.Prepare(sql));
    for (const Bytes& raw : raws) {
      q->Reset();
      q->BindAll(dest_id, sqlite::AsBlob(raw));
      VEL_TRY(q->Run());
    }
    q->Reset();
  }
  VEL_TRY(tx.Commit());
  return static_cast<int64_t>(raws.size());
}

Result<std::vector<std::string>> Index::Dropped(const Context& ctx, std::string_view dest_id) {
  VEL_TRY(ctx.Err());
  return db_->With([&](sqlite::Conn& c) {
    return QueryIds(c, "SELECT id FROM dropped_chunk WHERE dest_id = ? ORDER BY id", dest_id);
  });
}

Error Index::AddPendingLock(const Context& ctx, std::string_view dest_id, std::string_view manifest_key) {
  MutexLock lock(mu_);
  VEL_ASSIGN_OR_RETURN(sqlite::Tx tx, db_->Begin(ctx));
  VEL_ASSIGN_OR_RETURN(sqlite::Stmt * q,
                       tx.Prepare("INSERT OR IGNORE INTO pending_lock (dest_id, manifest) VALUES (?, ?)"));
  q->BindAll(dest_id, manifest_key);
  Error e = q->Run();
  q->Reset();
  VEL_TRY(e);
  return tx.Commit();
}

Error Index::ClearPendingLock(const Context& ctx, std::string_view dest_id, std::string_view manifest_key) {
  MutexLock lock(mu_);
  VEL_ASSIGN_OR_RETURN(sqlite::Tx tx, db_->Begin(ctx));
  VEL_ASSIGN_OR_RETURN(sqlite::Stmt * q, tx.Prepare("DELETE FROM pending_lock WHERE dest_id = ? AND manifest = ?"));
  q->BindAll(dest_id, manifest_key);
  Error e = q->Run();
  q->Reset();
  VEL_TRY(e);
  return tx.Commit();
}

Result<std::vector<std::string>> Index::PendingLocks(const Context& ctx, std::string_view dest_id) {
  VEL_TRY(ctx.Err());
  return db_->With([&](sqlite::Conn& c) -> Result<std::vector<std::string>> {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * q,
                         c.Prepare("SELECT manifest FROM pending_lock WHERE dest_id = ? ORDER BY manifest"));
    q->Bind(1, dest_id);
    std::vector<std::string> keys;
    for (;;) {
      Result<bool> row = q->Step();
      if (!row.ok() || !*row) {
        q->Reset();
        if (!row.ok()) return row.error();
        return keys;
      }
      keys.push_back(q->Text(0));
    }
  });
}

Result<int64_t> Index::DropUnlisted(const Context& ctx, std::string_view dest_id, store::Store& st,
                                    const std::string& prefix) {
  VEL_ASSIGN_OR_RETURN(std::vector<Entry> listed, ListChunks(ctx, st, prefix));
  std::map<std::string, int64_t> present;
  for (Entry& e : listed) present.emplace(std::move(e.ID), e.Sealed);
  VEL_TRY(ctx.Err());
  std::vector<std::string> gone;
  VEL_TRY(db_->With([&](sqlite::Conn& c) -> Error {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * q, c.Prepare("SELECT id, sealed FROM chunk_index WHERE dest_id = ?"));
    q->Bind(1, dest_id);
    for (;;) {
      Result<bool> row = q->Step();
      if (!row.ok() || !*row) {
        q->Reset();
        return row.ok() ? Error() : row.error();
      }
      std::string id = HexEncode(q->BlobView(0));
      auto it = present.find(id);
      // A listed size other than the one recorded when it was stored is a cut or grown object:
      // as damaged as a missing one, and found without reading it.
      const int64_t recorded = q->Int(1);
      if (it == present.end() || (recorded > 0 && it->second > 0 && it->second != recorded))
        gone.push_back(std::move(id));
    }
  }));
  return Drop(ctx, dest_id, gone);
}

}  // namespace vel::chunkindex

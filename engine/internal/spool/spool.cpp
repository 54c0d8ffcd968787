#include "engine/internal/spool/spool.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <charconv>
#include <future>
#include <thread>

#include "base/mutex.h"
#include "engine/internal/layout/keys.h"
#include "platform/files.h"

namespace vel::spool {
namespace {

constexpr std::string_view kSchemaScript =
    "CREATE TABLE IF NOT EXISTS run_entry ("
    " dfskey BLOB PRIMARY KEY, path TEXT NOT NULL, pending INTEGER NOT NULL,"
    " size INTEGER NOT NULL, gen INTEGER NOT NULL, entry BLOB NOT NULL) WITHOUT ROWID;"
    // Only pending rows are looked up by pendingness, and on a run that finds most entries as
    // they were nearly none are pending: an index of those alone costs an unchanged row nothing.
    // A spool of an older build drops its index of every row.
    "DROP INDEX IF EXISTS run_pending;"
    "CREATE INDEX IF NOT EXISTS run_pending_rows ON run_entry(dfskey) WHERE pending = 1;"
    "CREATE TABLE IF NOT EXISTS run_skip ("
    " path TEXT PRIMARY KEY, gen INTEGER NOT NULL, entry BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS run_meta (k TEXT PRIMARY KEY, v TEXT NOT NULL) WITHOUT ROWID;";

constexpr std::string_view kInsertEntry =
    "INSERT OR REPLACE INTO run_entry (dfskey, path, pending, size, gen, entry) VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertSkip = "INSERT OR REPLACE INTO run_skip (path, gen, entry) VALUES (?, ?, ?)";

// A signed decimal 64-bit number, nothing else.
std::optional<int64_t> ParseInt64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The value of `r`, or `otherwise` when it holds an error.
template <class T>
T ValueOr(Result<T> r, T otherwise) {
  return r.ok() ? std::move(*r) : std::move(otherwise);
}

// A run_meta value; "" when missing.
Result<std::string> ReadMeta(sqlite::Conn& c, std::string_view key) {
  VEL_ASSIGN_OR_RETURN(sqlite::Stmt * q, c.Prepare("SELECT v FROM run_meta WHERE k = ?"));
  q->Bind(1, key);
  Result<bool> row = q->Step();
  std::string v = row.ok() && *row ? q->Text(0) : "";
  q->Reset();
  if (!row.ok()) return row.error();
  return v;
}

// Steps `q` through its rows, calling `row` on each until one fails, and resets it whatever
// happened: the first failure of a step or of `row`, or none.
Error EachRow(sqlite::Stmt& q, const std::function<Error()>& row) {
  Error err;
  for (;;) {
    Result<bool> more = q.Step();
    if (!more.ok()) {
      err = more.error();
      break;
    }
    if (!*more) break;
    err = row();
    if (err) break;
  }
  q.Reset();
  return err;
}

// The log first: a spool closed without moving its log keeps its rows there, and a log left
// beside a removed file would bring them back into the next spool made at that path.
void RemoveSpoolFiles(const std::string& path) {
  for (const char* suffix : {"-wal", "-shm", ""}) (void)platform::RemoveFile(path + suffix);
}

std::string LockPath(const std::string& path) { return path + ".lock"; }

}  // namespace

template <class F>
auto Spool::OnConn(Access access, F&& f) {
  using Out = decltype(f(std::declval<sqlite::Conn&>()));
  if (access != Access::kWriter) {
    if (Error e = Drain()) return Out(e);
  }
  MutexLock lock(mu_);
  return db_->With([&](sqlite::Conn& c) VEL_REQUIRES(mu_) -> Out {
    if (access == Access::kAfterWalk) {
      if (Error e = CommitWalk(c)) return e;
    }
    return f(c);
  });
}

Result<std::string> SpoolPath(const std::string& work_dir, std::string_view root, std::string_view chunk_prefix,
                              int shard_width) {
  std::string dir = work_dir;
  if (dir.empty()) {
    // Never a predictable name in a shared folder: the user's own private one.
    VEL_ASSIGN_OR_RETURN(dir, platform::PrivateTempDir());
  }
  std::string identity(root);
  identity += '\0';
  identity += chunk_prefix;
  identity += '\0';
  identity += std::to_string(shard_width);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(identity.data()), identity.size(), digest);
  return platform::JoinPath(dir, "velatra-run-" + HexEncode(ByteView(digest, 8)) + ".db");
}

std::optional<CheckpointInfo> Checkpoint(const std::string& work_dir, std::string_view root,
                                         std::string_view chunk_prefix, int shard_width) {
  Result<std::string> path = SpoolPath(work_dir, root, chunk_prefix, shard_width);
  if (!path.ok()) return std::nullopt;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return std::nullopt;
  sqlite::OpenOptions opts;
  opts.read_only = true;
  opts.wal = false;
  auto db = sqlite::Db::Open(*path, opts);
  if (!db.ok()) return std::nullopt;
  return (*db)->With([&](sqlite::Conn& c) -> std::optional<CheckpointInfo> {
    auto meta = [&](std::string_view key) { return ValueOr(ReadMeta(c, key), std::string()); };
    if (meta("schema") != kSchema) return std::nullopt;
    std::optional<int64_t> created = ParseInt64(meta("createdAtUnix"));
    if (!created) return std::nullopt;
    CheckpointInfo info;
    info.Path = *path;
    info.Start = FromUnix(*created);
    info.Generation = ParseInt64(meta("generation")).value_or(0);
    info.SnapshotID = meta("snapshotId");
    if (auto q = c.Prepare("SELECT COUNT(*) FROM run_entry"); q.ok()) {
      Result<bool> row = (*q)->Step();
      if (row.ok() && *row) info.Entries = (*q)->Int(0);
      (*q)->Reset();
    }
    return info;
  });
}

Result<std::unique_ptr<Spool>> OpenSpool(const std::string& work_dir, std::string_view root,
                                         std::string_view chunk_prefix, int shard_width, bool resume, Time start,
                                         std::string_view snapshot_id) {
  VEL_ASSIGN_OR_RETURN(std::string path, SpoolPath(work_dir, root, chunk_prefix, shard_width));
  // Two runs over one spool would delete each other's database: the second one stops here.
  auto lock = platform::FileLock::TryLock(LockPath(path));
  if (!lock.ok()) {
    if (lock.error().Is(ErrKind::kBusy)) {
      return Wrapf(lock.error(), "spool: otra copia de seguridad de la misma carpeta está en curso ({})", path);
    }
    return lock.error();
  }
  if (!resume) RemoveSpoolFiles(path);
  auto opened = sqlite::Db::Open(path);
  if (!opened.ok()) {
    (*lock)->RemoveAndUnlock();
    return opened.error();
  }
  std::unique_ptr<Spool> sp(new Spool(std::move(*opened), path, std::move(*lock)));
  auto fail = [&](Error e) -> Result<std::unique_ptr<Spool>> {
    sp->Close(true);
    return e;
  };
  // The log is moved into the database file only once it holds kLogPages, not at SQLite's
  // 1,000 pages: each move syncs the log and the file, and the walk waits for it at the end
  // of its batch. A run of up to about 150,000 entries then moves nothing, and the file is
  // deleted without its log ever being moved.
  if (Error e = sp->db_->Exec(fmt::format("PRAGMA wal_autocheckpoint={}", kLogPages))) return fail(e);
  if (Error e = sp->OnConn(Spool::Access::kInWalk, [](sqlite::Conn& c) { return c.Exec(kSchemaScript); }))
    return fail(e);
  if (resume && sp->Meta("schema") == kSchema && !sp->Meta("createdAtUnix").empty()) {
    sp->resumed_ = true;
    sp->gen_ = ParseInt64(sp->Meta("generation")).value_or(0);
  }
  sp->gen_ += 1;
  if (Error e = sp->SetMeta("schema", kSchema)) return fail(e);
  if (Error e = sp->SetMeta("generation", std::to_string(sp->gen_))) return fail(e);
  if (!sp->resumed_) {
    if (Error e = sp->SetMeta("createdAtUnix", std::to_string(UnixSeconds(start)))) return fail(e);
    if (!snapshot_id.empty()) {
      if (Error e = sp->SetMeta("snapshotId", snapshot_id)) return fail(e);
    }
  }
  return sp;
}

Spool::~Spool() { Close(true); }

// The walk's transaction is a plain BEGIN on the connection rather than a sqlite::Tx: a Tx keeps
// the connection's mutex locked from one add to the next, and the spool's mutex taken by the
// next call would then come after it.
Error Spool::BeginWalk(const Context& ctx, sqlite::Conn& c) {
  VEL_TRY(ctx.Err());
  VEL_TRY(c.Exec("BEGIN"));
  Result<sqlite::Stmt*> ins = c.Prepare(kInsertEntry);
  if (!ins.ok()) {
    (void)c.Exec("ROLLBACK");
    return ins.error();
  }
  ins_ = *ins;
  return {};
}

Error Spool::CommitWalk(sqlite::Conn& c) {
  if (ins_ == nullptr) return {};
  ins_->Reset();
  ins_ = nullptr;
  Error e = c.Exec("COMMIT");
  if (e) (void)c.Exec("ROLLBACK");
  return e;
}

void Spool::RollbackWalk(sqlite::Conn& c) {
  if (ins_ == nullptr) return;
  ins_->Reset();
  ins_ = nullptr;
  (void)c.Exec("ROLLBACK");
}

std::string Spool::Meta(std::string_view key) {
  return ValueOr(OnConn(Access::kInWalk, [&](sqlite::Conn& c) { return ReadMeta(c, key); }), std::string());
}

Error Spool::SetMeta(std::string_view key, std::string_view value) {
  // Outside any transaction: a fact about the run must not wait for the walk's next commit.
  return OnConn(Access::kAfterWalk, [&](sqlite::Conn& c) -> Error {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * q, c.Prepare("INSERT OR REPLACE INTO run_meta (k, v) VALUES (?, ?)"));
    return q->BindAll(key, value).Run();
  });
}

Time Spool::Start(Time fallback) {
  std::optional<int64_t> created = ParseInt64(Meta("createdAtUnix"));
  return created ? FromUnix(*created) : fallback;
}

std::string Spool::LastKey() {
  return ValueOr(OnConn(Access::kInWalk,
                        [](sqlite::Conn& c) -> Result<std::string> {
                          VEL_ASSIGN_OR_RETURN(sqlite::Stmt * q, c.Prepare("SELECT MAX(dfskey) FROM run_entry"));
                          Result<bool> row = q->Step();
                          std::string key = row.ok() && *row ? std::string(AsText(q->BlobView(0))) : "";
                          q->Reset();
                          return key;
                        }),
                 std::string());
}

std::optional<LookupResult> Spool::Lookup(std::string_view dfs_key) {
  return ValueOr(OnConn(Access::kInWalk,
                        [&](sqlite::Conn& c) -> Result<std::optional<LookupResult>> {
                          VEL_ASSIGN_OR_RETURN(sqlite::Stmt * q,
                                               c.Prepare("SELECT pending, entry FROM run_entry WHERE dfskey = ?"));
                          q->Bind(1, sqlite::AsBlob(dfs_key));
                          Result<bool> row = q->Step();
                          std::optional<LookupResult> out;
                          if (row.ok() && *row) {
                            Result<layout::FileEntry> e = layout::DecodeEntry(AsText(q->BlobView(1)));
                            if (e.ok()) out = LookupResult{std::move(*e), q->Int(0) == 1};
                          }
                          q->Reset();
                          return out;
                        }),
                 std::optional<LookupResult>());
}

// The walk hands its rows over and goes on: encoding and inserting them is the writer
// thread's, in the order given and with the same commits. Whatever reads or writes the spool
// otherwise waits until the rows handed over are in, so it sees them as if written at once;
// a failure to write one comes back from the next add, touch, addSkip or commit.
Error Spool::Add(const Context& ctx, bool pending, layout::FileEntry e) {
  VEL_TRY(ctx.Err());
  MutexLock lock(qmu_);
  qcv_.Wait(qmu_, [&]() VEL_REQUIRES(qmu_) { return queued_.size() < kQueuedRows || qerr_; });
  if (qerr_) return qerr_;
  if (!writer_.joinable()) writer_ = std::thread([this] { WriteQueued(); });
  // The writer is woken for a run of rows, not for each one: each wake-up is a round trip
  // through the kernel for both threads.
  queued_.push_back(Queued{ctx, pending, std::move(e)});
  const bool wake = queued_.size() == kWakeRows;
  const bool batch_ends = ++handed_ % kAddBatch == 0;
  lock.Unlock();
  if (wake) qcv_.NotifyAll();
  // The row that ends a batch returns once the batch is committed, as if written at once.
  return batch_ends ? Drain() : Error();
}

void Spool::WriteQueued() {
  // The rows written last go back to the queue emptied, so that it keeps its room.
  std::vector<Queued> batch;
  MutexLock lock(qmu_);
  for (;;) {
    qcv_.Wait(qmu_, [&]() VEL_REQUIRES(qmu_) {
      return stopping_ || queued_.size() >= kWakeRows || (draining_ > 0 && !queued_.empty());
    });
    if (queued_.empty()) return;
    batch.swap(queued_);
    writing_ = true;
    lock.Unlock();
    qcv_.NotifyAll();
    Error err = InsertAll(batch);
    batch.clear();
    lock.Lock();
    writing_ = false;
    if (err && !qerr_) qerr_ = err;
    qcv_.NotifyAll();
  }
}

Error Spool::Drain() {
  MutexLock lock(qmu_);
  ++draining_;
  lock.Unlock();
  qcv_.NotifyAll();
  lock.Lock();
  qcv_.Wait(qmu_, [&]() VEL_REQUIRES(qmu_) { return queued_.empty() && !writing_; });
  --draining_;
  return qerr_;
}

void Spool::StopWriter() {
  {
    MutexLock lock(qmu_);
    stopping_ = true;
  }
  qcv_.NotifyAll();
  if (writer_.joinable()) writer_.join();
}

// The rows taken from the queue at once go in under one hold of the connection. A row that
// fails stops the batch: the rest is not written.
Error Spool::InsertAll(const std::vector<Queued>& rows) {
  return OnConn(Access::kWriter, [&](sqlite::Conn& c) VEL_REQUIRES(mu_) -> Error {
    std::string json;
    std::string key;
    for (const Queued& q : rows) {
      json = layout::EncodeEntry(q.entry);
      key = layout::DFSKey(q.entry.path);
      if (ins_ == nullptr) VEL_TRY(BeginWalk(q.ctx, c));
      ins_->Reset();
      ins_->BindAll(sqlite::AsBlob(key), q.entry.path, q.pending ? 1 : 0, q.entry.size, gen_, sqlite::AsBlob(json));
      VEL_TRY(ins_->Run());
      ++n_;
      if (n_ % kAddBatch == 0) VEL_TRY(CommitWalk(c));
    }
    return Error();
  });
}

Error Spool::Touch(const Context& ctx, std::string_view dfs_key) {
  VEL_TRY(ctx.Err());
  return OnConn(Access::kInWalk, [&](sqlite::Conn& c) -> Error {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * q, c.Prepare("UPDATE run_entry SET gen = ? WHERE dfskey = ?"));
    return q->BindAll(gen_, sqlite::AsBlob(dfs_key)).Run();
  });
}

Error Spool::AddSkip(const Context& ctx, std::string_view path, std::string_view reason, std::string_view err_text) {
  VEL_TRY(ctx.Err());
  exclude::SkipEntry skip{std::string(path), std::string(reason), std::string(err_text)};
  std::string json = json::Encode(json::Value(skip));
  return OnConn(Access::kInWalk, [&](sqlite::Conn& c) -> Error {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * q, c.Prepare(kInsertSkip));
    return q->BindAll(path, gen_, sqlite::AsBlob(json)).Run();
  });
}

Error Spool::Commit() {
  return OnConn(Access::kAfterWalk, [](sqlite::Conn&) { return Error(); });
}

Result<int64_t> Spool::SweepStale(const Context& ctx) {
  return OnConn(Access::kAfterWalk, [&](sqlite::Conn& c) -> Result<int64_t> {
    VEL_TRY(ctx.Err());
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * rows, c.Prepare("DELETE FROM run_entry WHERE gen < ?"));
    VEL_TRY(rows->Bind(1, gen_).Run());
    int64_t removed = c.Changes();
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * skips, c.Prepare("DELETE FROM run_skip WHERE gen < ?"));
    VEL_TRY(skips->Bind(1, gen_).Run());
    return removed;
  });
}

Result<PendingStats> Spool::CountPending(const Context& ctx, int64_t avg_chunk_size) {
  return OnConn(Access::kAfterWalk, [&](sqlite::Conn& c) -> Result<PendingStats> {
    VEL_TRY(ctx.Err());
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * q, c.Prepare("SELECT COUNT(*), COALESCE(SUM((size + ? - 1) / ?), 0) "
                                                     "FROM run_entry WHERE pending = 1"));
    q->BindAll(avg_chunk_size, avg_chunk_size);
    VEL_ASSIGN_OR_RETURN(bool row, q->Step());
    PendingStats stats;
    if (row) stats = PendingStats{q->Int(0), q->Int(1)};
    q->Reset();
    return stats;
  });
}

Result<std::vector<Pending>> Spool::PendingPage(const Context& ctx, std::string_view root, std::string_view after_key,
                                                int64_t limit) {
  return OnConn(Access::kAfterWalk, [&](sqlite::Conn& c) -> Result<std::vector<Pending>> {
    VEL_TRY(ctx.Err());
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * q, c.Prepare("SELECT dfskey, path, entry FROM run_entry "
                                                     "WHERE pending = 1 AND dfskey > ? ORDER BY dfskey LIMIT ?"));
    q->BindAll(sqlite::AsBlob(after_key), limit);
    std::vector<Pending> page;
    VEL_TRY(EachRow(*q, [&]() -> Error {
      VEL_ASSIGN_OR_RETURN(layout::FileEntry e, layout::DecodeEntry(AsText(q->BlobView(2))));
      page.push_back(Pending{std::string(AsText(q->BlobView(0))), platform::JoinPath(root, q->Text(1)), std::move(e)});
      return {};
    }));
    return page;
  });
}

Error Spool::Resolve(const Context& ctx, const std::vector<PendingResult>& results) {
  if (results.empty()) return {};
  VEL_TRY(ctx.Err());
  // The walk's rows first: its transaction and this one cannot both be open on the connection.
  return OnConn(Access::kAfterWalk, [&](sqlite::Conn& c) -> Error {
    VEL_TRY(c.Exec("BEGIN"));
    Error e = WriteResults(c, results);
    if (!e) e = c.Exec("COMMIT");
    if (e) (void)c.Exec("ROLLBACK");  // all of them or none; the first error is the one that counts
    return e;
  });
}

Error Spool::WriteResults(sqlite::Conn& c, const std::vector<PendingResult>& results) {
  // A file the walk handed straight to the upload has no row yet: its outcome is its first and
  // only row. Either way the row is of this generation, which handled it (a row an earlier
  // attempt left pending must not be swept with that attempt's).
  VEL_ASSIGN_OR_RETURN(sqlite::Stmt * upd,
                       c.Prepare("INSERT INTO run_entry (dfskey, path, pending, size, gen, entry) "
                                 "VALUES (?, ?, 0, ?, ?, ?) ON CONFLICT (dfskey) DO UPDATE "
                                 "SET pending = 0, size = excluded.size, gen = excluded.gen, entry = excluded.entry"));
  VEL_ASSIGN_OR_RETURN(sqlite::Stmt * skip, c.Prepare(kInsertSkip));
  for (const PendingResult& r : results) {
    upd->Reset();
    std::string json = layout::EncodeEntry(r.entry);
    VEL_TRY(upd->BindAll(sqlite::AsBlob(r.key), r.entry.path, r.entry.size, gen_, sqlite::AsBlob(json)).Run());
    if (r.skip) {
      skip->Reset();
      std::string skip_json = json::Encode(json::Value(*r.skip));
      VEL_TRY(skip->BindAll(r.skip->Path, gen_, sqlite::AsBlob(skip_json)).Run());
    }
  }
  return {};
}

Result<std::vector<exclude::SkipEntry>> Spool::Skips(const Context& ctx) {
  return OnConn(Access::kAfterWalk, [&](sqlite::Conn& c) -> Result<std::vector<exclude::SkipEntry>> {
    VEL_TRY(ctx.Err());
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * q, c.Prepare("SELECT entry FROM run_skip ORDER BY path"));
    std::vector<exclude::SkipEntry> out;
    VEL_TRY(EachRow(*q, [&]() -> Error {
      exclude::SkipEntry s;
      if (Error dec = json::Unmarshal(AsText(q->BlobView(0)), s)) return Wrap(dec, "spool: skip corrupto");
      out.push_back(std::move(s));
      return {};
    }));
    return out;
  });
}

Error Spool::Each(const Context& ctx, const std::function<Error(const layout::FileEntry&)>& fn) {
  return EachDecoded<layout::FileEntry>(ctx, &layout::DecodeEntry,
                                        [&](const layout::FileEntry& e, std::string_view) { return fn(e); });
}

Error Spool::EachText(const Context& ctx,
                      const std::function<Error(const layout::EntryBasics&, std::string_view)>& fn) {
  return EachDecoded<layout::EntryBasics>(ctx, &layout::DecodeBasics, fn);
}

template <class T>
Result<Spool::Page<T>> Spool::PageAfter(std::string after, Decoder<T> decode) {
  Page<T> page;
  page.rows.reserve(kEachPage);
  Error err = OnConn(Access::kInWalk, [&](sqlite::Conn& c) -> Error {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * q,
                         c.Prepare("SELECT dfskey, entry FROM run_entry WHERE dfskey > ? ORDER BY dfskey LIMIT ?"));
    q->BindAll(sqlite::AsBlob(after), kEachPage);
    return EachRow(*q, [&]() -> Error {
      page.rows.emplace_back(T(), std::string(AsText(q->BlobView(1))));
      page.last.assign(AsText(q->BlobView(0)));
      return {};
    });
  });
  VEL_TRY(err);
  // Decoded once the connection is free again, a slice on each of a few threads: decoding is
  // most of what writing an unchanged point costs, and the point's writer waits for it.
  auto decode_slice = [&page, decode](size_t from, size_t to) -> Error {
    for (size_t i = from; i < to; ++i) {
      auto& [decoded, text] = page.rows[i];
      Result<T> got = decode(text);
      if (!got.ok()) return Wrap(got.error(), "spool: entrada corrupta");
      decoded = std::move(*got);
    }
    return {};
  };
  constexpr size_t kDecodeSlices = 4;
  const size_t rows = page.rows.size();
  const size_t per = (rows + kDecodeSlices - 1) / kDecodeSlices;
  std::vector<std::future<Error>> others;
  for (size_t from = per; from < rows; from += per) {
    others.push_back(std::async(std::launch::async, decode_slice, from, std::min(rows, from + per)));
  }
  Error failed = decode_slice(0, std::min(rows, per));
  for (auto& other : others) {
    Error e = other.get();
    if (!failed) failed = std::move(e);
  }
  VEL_TRY(failed);
  return page;
}

template <class T>
Error Spool::EachDecoded(const Context& ctx, Decoder<T> decode,
                         const std::function<Error(const T&, std::string_view)>& fn) {
  VEL_TRY(Commit());
  // Each page is read and decoded whole, on a thread of its own, while the callback works
  // through the one before: nothing holds the connection while a callback runs, so it may use
  // the spool, and the rows it sees were all written before this walk began. Leaving early
  // waits for the page being read (the future's end). The page the callback went through is
  // freed by the thread reading the next one: its memory came from another thread's heap, and
  // freeing thousands of entries there made the caller queue on that heap's lock.
  auto read = [this, decode](std::string after, Page<T> spent) {
    spent = Page<T>();
    return PageAfter<T>(std::move(after), decode);
  };
  std::future<Result<Page<T>>> next =
      std::async(std::launch::async, read, std::string(), Page<T>());  // before every real key
  Page<T> done;
  for (;;) {
    VEL_TRY(ctx.Err());
    VEL_ASSIGN_OR_RETURN(Page<T> page, next.get());
    const bool last = static_cast<int64_t>(page.rows.size()) < kEachPage;
    if (!last) next = std::async(std::launch::async, read, page.last, std::move(done));
    for (const auto& [decoded, text] : page.rows) VEL_TRY(fn(decoded, text));
    if (last) return {};
    done = std::move(page);
  }
}

void Spool::Close(bool keep) {
  StopWriter();  // after it wrote the rows handed over, into the open transaction that goes back
  MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  db_->With([&](sqlite::Conn& c) VEL_REQUIRES(mu_) { RollbackWalk(c); });
  // A spool deleted next need not have its log moved into the database file first.
  (void)(keep ? db_->Close() : db_->CloseForRemoval());
  if (!keep) RemoveSpoolFiles(path_);
  if (lock_) lock_->RemoveAndUnlock();
}

}  // namespace vel::spool

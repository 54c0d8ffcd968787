/*
 * Runs SQLite connections shared between threads, with one mutex per Db in place of SQLite's own
 * connection lock. Open prepares the library and the file, then gives the handle to a Db. Begin
 * locks that mutex and passes it to a Tx, which unlocks it on commit, rollback or destruction. SQL
 * goes through Exec, or through Prepare, which lends out cached statements to bind, step and read.
 * SQLite's result codes come back as Error values whose kind separates busy, missing, permission
 * and full-disk failures.
 */
#include "base/sqlite.h"

#include "base/sqlite_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "base/mutex.h"

namespace vel::sqlite {
namespace {

Error SqliteError(sqlite3* db, int rc, std::string_view what) {
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  ErrKind kind = ErrKind::kOther;
  // Extended codes keep the primary one in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY.
  int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) kind = ErrKind::kBusy;
  if (primary == SQLITE_CANTOPEN) kind = ErrKind::kNotFound;
  if (primary == SQLITE_PERM || primary == SQLITE_READONLY) kind = ErrKind::kPermission;
  if (primary == SQLITE_FULL) kind = ErrKind::kNoSpace;
  if (what.empty()) return Error::New(fmt::format("sqlite: {}", msg), kind);
  return Error::New(fmt::format("sqlite: {}: {}", what, msg), kind);
}

// SQLite creates files with the process umask; make sure a new database is private from its
// first byte by creating the file ourselves with the wanted mode.
Error CreatePrivate(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  ::close(fd);
  return {};
}

// SQLite counts every allocation under one process-wide lock unless told not to; with eight
// upload workers asking the chunk index at once, that lock was where they queued. Set once,
// before the library starts.
void TurnOffAllocationCounting() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// A non-null pointer for zero-length blobs: SQLite binds a null pointer as NULL.
const uint8_t kEmptyBlob[1] = {0};

}  // namespace

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

Error Stmt::Fail(int rc) const { return SqliteError(db_, rc, {}); }

// A failed bind is only remembered, the first one winning, so calls can be chained; Step then
// returns it instead of running the statement, until Reset clears it.
Stmt& Stmt::Bind(int i, int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, i, v);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = Fail(rc);
  return *this;
}

Stmt& Stmt::Bind(int i, double v) {
  int rc = sqlite3_bind_double(stmt_, i, v);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = Fail(rc);
  return *this;
}

Stmt& Stmt::Bind(int i, std::string_view text) {
  // A default-made string_view has a null pointer, which SQLite would bind as NULL; the literal
  // keeps it an empty text.
  int rc = sqlite3_bind_text64(stmt_, i, text.data() != nullptr ? text.data() : "", text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = Fail(rc);
  return *this;
}

Stmt& Stmt::Bind(int i, Blob blob) {
  const void* p = blob.data.empty() ? kEmptyBlob : blob.data.data();
  int rc = sqlite3_bind_blob64(stmt_, i, p, blob.data.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = Fail(rc);
  return *this;
}

Stmt& Stmt::Bind(int i, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, i);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = Fail(rc);
  return *this;
}

Result<bool> Stmt::Step() {
  if (bind_error_) return bind_error_;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(rc);
}

Error Stmt::Run() {
  for (;;) {
    VEL_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) return {};
  }
}

void Stmt::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_ = {};
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  // Asked for after the text, because sqlite3_column_text may convert the value and change its
  // length.
  int n = sqlite3_column_bytes(stmt_, col);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

ByteView Stmt::BlobView(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  // NULL and a zero-length blob both arrive as a null pointer; IsNull tells them apart.
  if (p == nullptr) return {};
  return {static_cast<const uint8_t*>(p), static_cast<size_t>(n)};
}

Bytes Stmt::BlobCopy(int col) const {
  ByteView v = BlobView(col);
  return Bytes(v.begin(), v.end());
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Result<Stmt*> Conn::Prepare(std::string_view sql) {
  if (db_ == nullptr) return Error::New("sqlite: base de datos cerrada");
  std::string key(sql);
  auto it = cache_.find(key);
  if (it != cache_.end()) {
    // Rewinds the shared statement, so a caller still stepping through the same SQL loses its row
    // and bindings.
    it->second->Reset();
    return it->second.get();
  }
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (rc != SQLITE_OK) return SqliteError(db_, rc, "prepare");
  auto stmt = std::unique_ptr<Stmt>(new Stmt(db_, raw));
  Stmt* out = stmt.get();
  cache_.emplace(std::move(key), std::move(stmt));
  return out;
}

Error Conn::Exec(std::string_view sql) {
  if (db_ == nullptr) return Error::New("sqlite: base de datos cerrada");
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    ErrKind kind = (rc & 0xff) == SQLITE_BUSY   ? ErrKind::kBusy
                   : (rc & 0xff) == SQLITE_FULL ? ErrKind::kNoSpace
                                                : ErrKind::kOther;
    return Error::New("sqlite: " + msg, kind);
  }
  return {};
}

int64_t Conn::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Conn::Changes() const { return sqlite3_changes64(db_); }

Result<std::unique_ptr<Db>> Db::Open(const std::string& path, const OpenOptions& opts) {
  bool memory = path == ":memory:" || path.empty();
  if (!opts.read_only && !memory && ::access(path.c_str(), F_OK) != 0) {
    VEL_TRY(CreatePrivate(path, opts.create_mode));
  }
  // Must come before the VFS is installed: looking up the default VFS initializes SQLite, and
  // sqlite3_config is refused from then on.
  TurnOffAllocationCounting();
  InstallShmAllocatingVfs();
  int flags =
      SQLITE_OPEN_NOMUTEX | (opts.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed, so
    // the error is built first.
    Error e = SqliteError(raw, rc, "open " + path);
    sqlite3_close_v2(raw);
    return e;
  }
  std::unique_ptr<Db> db(new Db(raw, path));
  sqlite3_busy_timeout(raw, opts.busy_timeout_ms);
  if (opts.wal && !opts.read_only && !memory) {
    // New -wal and -shm files take the main file's permissions.
    VEL_TRY(db->Exec("PRAGMA journal_mode=WAL"));
    VEL_TRY(db->Exec(opts.durable_commits ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL"));
    if (opts.keep_wal) {
      int keep = 1;
      sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
      if (opts.wal_size_limit >= 0) {
        VEL_TRY(db->Exec(fmt::format("PRAGMA journal_size_limit={}", opts.wal_size_limit)));
      }
    }
  }
  return db;
}

Db::~Db() { (void)Close(); }

Error Db::Close() {
  MutexLock lock(mu_);
  if (conn_.db_ == nullptr) return {};
  // Statements go first: sqlite3_close_v2 would otherwise keep the connection alive until the last
  // one is finalized. Pointers from Prepare are dead after this.
  conn_.cache_.clear();
  int rc = sqlite3_close_v2(conn_.db_);
  conn_.db_ = nullptr;
  if (rc != SQLITE_OK) return SqliteError(nullptr, rc, "close");
  return {};
}

Error Db::CloseForRemoval() {
  {
    // This lock ends with its block, because Close takes the same non-recursive mutex.
    MutexLock lock(mu_);
    if (conn_.db_ != nullptr) (void)sqlite3_db_config(conn_.db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  return Close();
}

Result<Tx> Db::Begin(const Context& ctx, bool immediate) {
  if (Error e = ctx.Err()) return e;
  mu_.Lock();
  // Checked again because waiting for the mutex, which ctx does not interrupt, may take as long as
  // another caller's whole transaction.
  Error e = ctx.Err();
  if (!e) e = conn_.Exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (e) {
    mu_.Unlock();
    return e;
  }
  return Tx(&mu_, &conn_);
}

// The source is marked done, so its destructor neither rolls back nor unlocks the mutex a second
// time.
Tx::Tx(Tx&& o) noexcept : mu_(o.mu_), conn_(o.conn_), done_(o.done_) { o.done_ = true; }

Tx::~Tx() {
  if (!done_) (void)Rollback();
}

// A std::mutex must be unlocked by the thread that locked it, so a Tx has to end on the thread
// that began it.
void Tx::Release() { mu_->Unlock(); }

Error Tx::Commit() {
  if (done_) return Error::New("sqlite: transacción ya terminada");
  done_ = true;
  Error e = conn_->Exec("COMMIT");
  // A failed COMMIT, for instance a busy one, can leave the transaction open, and the next BEGIN
  // on this connection would then fail. The caller gets the COMMIT error, not the rollback's.
  if (e) (void)conn_->Exec("ROLLBACK");
  Release();
  return e;
}

Error Tx::Rollback() {
  // A Rollback after the end succeeds without touching the mutex, which another caller may hold by
  // then.
  if (done_) return {};
  done_ = true;
  Error e = conn_->Exec("ROLLBACK");
  Release();
  return e;
}

}  // namespace vel::sqlite

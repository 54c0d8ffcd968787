// The one SQLite wrapper: one connection per database, opened with a plain file name (so "?",
// "#" and "%" in paths are just characters), then set up by PRAGMA: write-ahead log,
// synchronous NORMAL (FULL where asked), busy timeout 5000 ms. A full disk is an error of kind ErrKind::kNoSpace,
// never a crash (see sqlite_vfs.cpp). Statements are prepared once and cached. Every use
// of the connection holds its mutex; a transaction holds it from Begin to Commit or Rollback,
// so other callers wait for the whole transaction, as with a single-connection pool.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/strings.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vel::sqlite {

// Marks bytes to be bound as a BLOB (an empty one is a zero-length blob, never NULL).
struct Blob {
  ByteView data;
};
inline Blob AsBlob(ByteView b) { return Blob{b}; }
inline Blob AsBlob(std::string_view s) { return Blob{AsBytes(s)}; }

class Stmt {
 public:
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binding by 1-based position. Texts and blobs are copied by SQLite.
  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, int v) { return Bind(i, static_cast<int64_t>(v)); }
  Stmt& Bind(int i, double v);
  Stmt& Bind(int i, std::string_view text);
  Stmt& Bind(int i, const std::string& text) { return Bind(i, std::string_view(text)); }
  Stmt& Bind(int i, const char* text) { return Bind(i, std::string_view(text)); }
  Stmt& Bind(int i, Blob blob);
  Stmt& Bind(int i, std::nullptr_t);
  template <class... A>
  Stmt& BindAll(A&&... args) {
    int i = 0;
    (Bind(++i, std::forward<A>(args)), ...);
    return *this;
  }

  // Advances: true when a row is ready, false when done.
  Result<bool> Step();
  // Steps to the end (for statements without rows).
  Error Run();
  // Clears the bindings and rewinds, ready for the next use.
  void Reset();

  int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  // Valid until the next Step or Reset.
  ByteView BlobView(int col) const;
  Bytes BlobCopy(int col) const;
  bool IsNull(int col) const;

 private:
  friend class Conn;
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), stmt_(s) {}
  Error Fail(int rc) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  Error bind_error_;
};

// The connection, as seen while its mutex is held.
class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  // A cached statement for `sql`, reset and ready to bind. It stays valid as long as the
  // database; do not use one SQL text twice at the same time.
  Result<Stmt*> Prepare(std::string_view sql);
  // Runs one or more statements without parameters.
  Error Exec(std::string_view sql);
  int64_t LastInsertRowid() const;
  int64_t Changes() const;
  sqlite3* raw() const { return db_; }

 private:
  friend class Db;
  sqlite3* db_;
  std::unordered_map<std::string, std::unique_ptr<Stmt>> cache_;
};

class Tx;

struct OpenOptions {
  bool read_only = false;
  // Write-ahead log and synchronous NORMAL (off for a read-only look at another's file).
  bool wal = true;
  // Synchronous FULL: a commit is on the disk when it returns, not only in order with the ones
  // before it (a power cut with NORMAL may undo the last commits, never tear one).
  bool durable_commits = false;
  int busy_timeout_ms = 5000;
  // Mode of a newly created database file (and its -wal and -shm files).
  unsigned create_mode = 0600;
  // Keeps the -wal and -shm files when the last connection closes, with their disk space: a
  // later open then needs no new room for them, even on a full disk. The -wal file is cut to
  // `wal_size_limit` bytes whenever it is reset (at close: to nothing) unless that is negative.
  bool keep_wal = false;
  int64_t wal_size_limit = -1;
};

class Db {
 public:
  static Result<std::unique_ptr<Db>> Open(const std::string& path, const OpenOptions& opts = {});
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs f(Conn&) with the connection held and returns what f returns. `f` may itself need a
  // mutex of the caller's (VEL_REQUIRES on a lambda), which the analysis cannot follow here.
  template <class F>
  auto With(F&& f) VEL_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock lock(mu_);
    return f(conn_);
  }
  // Runs plain SQL with the connection held.
  Error Exec(std::string_view sql) {
    return With([&](Conn& c) { return c.Exec(sql); });
  }
  // Starts a transaction that holds the connection until it ends. `immediate` takes the
  // write lock at once. Refused when `ctx` has ended. The connection's mutex stays held in
  // the transaction, past the return, which the lock analysis cannot follow.
  Result<Tx> Begin(const Context& ctx = Context::Background(), bool immediate = false) VEL_NO_THREAD_SAFETY_ANALYSIS;

  // Closes the connection; later calls fail.
  Error Close();
  // The same, without first moving the write-ahead log into the database file (what closing
  // the last connection otherwise does, syncing both): for a database deleted right after.
  Error CloseForRemoval();
  const std::string& path() const { return path_; }

 private:
  Db(sqlite3* db, std::string path) : conn_(db), path_(std::move(path)) {}
  Mutex mu_;
  Conn conn_ VEL_GUARDED_BY(mu_);
  std::string path_;
};

class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx();  // rolls back when neither committed nor rolled back

  Conn& conn() { return *conn_; }
  Result<Stmt*> Prepare(std::string_view sql) { return conn_->Prepare(sql); }
  Error Exec(std::string_view sql) { return conn_->Exec(sql); }
  Error Commit();
  Error Rollback();

 private:
  friend class Db;
  // Takes over `mu`, held by Db::Begin, and lets go of it when the transaction ends.
  Tx(Mutex* mu, Conn* conn) : mu_(mu), conn_(conn) {}
  void Release() VEL_NO_THREAD_SAFETY_ANALYSIS;
  Mutex* mu_;
  Conn* conn_;
  bool done_ = false;
};

}  // namespace vel::sqlite

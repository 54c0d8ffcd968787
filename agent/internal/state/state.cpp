/*
 * Keeps jobs, runs, destination identities and point checks in SQLite and answers questions about
 * them. Operations that take a context ask it first, then prepare, bind and run their statement
 * inside `With`, or inside a transaction in KeepCheck. Configurations pass through ProtectedJson
 * on the way in and UnprotectedJson on the way out. A run begins in StartRun, may get a note from
 * NotePointSaved, and is closed by FinishRun or, when a process left it behind, by
 * MarkStaleRunning. The details of closed runs are then the source for PointKeys, CheckingRuns and
 * PointDestinations.
 */
#include "agent/internal/state/state.h"

#include "base/strings.h"

namespace vel::state {
namespace {

// Steps `st` to its end, calling `on_row` for each row; the statement is reset either way, so
// a cached statement is never left half-read.
template <class F>
Error EachRow(sqlite::Stmt& st, F&& on_row) {
  // A failed step and the end of the rows leave by the same door: both reset first, and only then
  // is the error or the empty Error returned.
  for (;;) {
    Result<bool> row = st.Step();
    if (!row.ok() || !*row) {
      st.Reset();
      return row.ok() ? Error{} : row.error();
    }
    on_row();
  }
}

// Run at every opening, so each statement must do nothing when its object exists; a column added
// here would not reach a table that is already there. AUTOINCREMENT keeps run ids from being
// reused even after the newest rows are deleted. `job_id` has no foreign key, which is why rows of
// other tables can outlive their job.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS job (
  id TEXT PRIMARY KEY,
  config BLOB NOT NULL,
  last_fired INTEGER NOT NULL DEFAULT 0,
  next_due INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS run (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT NOT NULL,
  started INTEGER NOT NULL,
  finished INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  detail BLOB
);
CREATE INDEX IF NOT EXISTS run_job ON run(job_id, started);
CREATE TABLE IF NOT EXISTS destination (
  job_id TEXT NOT NULL,
  dest_id TEXT NOT NULL,
  identity TEXT NOT NULL DEFAULT '',
  start_anew INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (job_id, dest_id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS point_check (
  job_id TEXT NOT NULL,
  dest_id TEXT NOT NULL,
  point TEXT NOT NULL,
  whole INTEGER NOT NULL,
  PRIMARY KEY (job_id, point, dest_id)
) WITHOUT ROWID;
)";

// kZeroTime is stored as 0, the default of the time columns, and FromColumn turns 0 back into
// kZeroTime. The two must stay a pair. The instant 1970-01-01T00:00:00Z therefore reads back as
// "no time".
int64_t ToColumn(Time t) { return t == kZeroTime ? 0 : UnixSeconds(t); }
Time FromColumn(int64_t secs) { return secs == 0 ? kZeroTime : FromUnix(secs); }

// Applies `f` to every credential of a job that is kept protected at rest: the destinations'
// keys, tokens and passwords, their bridge remote (it may carry inline secrets) and bridge
// configuration, and the mail accounts' passwords. Empty values are left alone.
template <class F>
Error ForEachSecret(jobs::Config& c, F&& f) {
  // Taken by reference so that `f` can rewrite the values in place. The first failure ends the
  // walk with the earlier values already changed, so callers pass a copy they can throw away. A
  // new credential field must be added here to be protected at all.
  for (auto& d : c.Destinations) {
    for (std::string* s :
         {&d.SecretAccessKey, &d.SessionToken, &d.Pass, &d.OAuthClientSecret, &d.Remote, &d.BridgeConfig}) {
      if (!s->empty()) VEL_TRY(f(*s));
    }
  }
  for (auto& a : c.Mail) {
    if (!a.Password.empty()) VEL_TRY(f(a.Password));
  }
  return {};
}

}  // namespace

json::Value ToJson(const RunRow& r) {
  json::Value v = json::Value::object();
  v["id"] = r.ID;
  v["jobId"] = r.JobID;
  v["started"] = FormatRFC3339(r.Started);
  // While the run is running this is the zero time, written as "0001-01-01T00:00:00Z" and not left
  // out.
  v["finished"] = FormatRFC3339(r.Finished);
  v["status"] = r.Status;
  if (!r.Detail.empty() && r.Status != "running") {
    auto detail = json::Parse(r.Detail);
    // The service only stores JSON here; anything else is still shown, as text.
    v["detail"] = detail.ok() ? std::move(*detail) : json::Value(r.Detail);
  }
  return v;
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, std::shared_ptr<platform::DataProtector> protector) {
  // The -wal and -shm files outlive the service with their room, so that a start on a full disk
  // can still open the database and record what happens. Every commit is on the disk before the
  // service answers or reports it: a job saved, edited or deleted, a run's end, a schedule.
  // They are few (a handful per run), so the sync each costs is small.
  VEL_ASSIGN_OR_RETURN(auto db, sqlite::Db::Open(path, {.durable_commits = true, .keep_wal = true}));
  // The caller gets the schema's error; whatever Close answers is dropped so that it cannot hide
  // it.
  if (Error e = db->Exec(kSchema)) {
    (void)db->Close();
    return e;
  }
  if (!protector) protector = std::make_shared<platform::DataProtector>();
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<DB>(new DB(std::move(db), std::move(protector)));
}

Error DB::Close() { return db_->Close(); }

// Works on a copy, so the caller's configuration keeps its plain credentials; only the encoded
// text carries the protected ones.
Result<std::string> DB::ProtectedJson(const jobs::Config& config) {
  jobs::Config sealed = config;
  VEL_TRY(ForEachSecret(sealed, [&](std::string& s) -> Error {
    VEL_ASSIGN_OR_RETURN(std::string p, protector_->Protect(s));
    // Wiped before the assignment, which would otherwise let go of the old buffer with the plain
    // text still in it.
    Wipe(s);
    s = std::move(p);
    return {};
  }));
  return json::Encode(jobs::ToJson(sealed));
}

// Returns the stored text byte for byte unless at least one credential had to be opened; only then
// is the configuration encoded again.
Result<std::string> DB::UnprotectedJson(const std::string& id, std::string stored) {
  // A configuration that does not decode is handed on as stored, so the caller can report it.
  auto parsed = json::Parse(stored);
  if (!parsed.ok()) return stored;
  jobs::Config config;
  // Decode answers an Error, so true means that it failed.
  if (json::Decode(*parsed, config)) return stored;
  bool any = false;
  Error err = ForEachSecret(config, [&](std::string& s) -> Error {
    // A credential stored in the clear is passed over and does not count as opened.
    if (!platform::DataProtector::IsProtected(s)) return {};
    any = true;
    VEL_ASSIGN_OR_RETURN(s, protector_->Unprotect(s));
    return {};
  });
  // A credential that does not open fails the read and names its job; its protected form is not
  // passed off as the password.
  if (err) return Wrap(err, "state: job {}", Quote(id));
  if (!any) return stored;
  return json::Encode(jobs::ToJson(config));
}

// The text is protected and encoded before the connection is taken, so other callers do not wait
// for that work.
Error DB::UpsertJob(const Context& ctx, const std::string& id, const jobs::Config& config) {
  VEL_TRY(ctx.Err());
  VEL_ASSIGN_OR_RETURN(std::string text, ProtectedJson(config));
  return db_->With([&](sqlite::Conn& c) -> Error {
    // The conflict branch sets `config` alone, so `last_fired` and `next_due` survive an edit.
    // INSERT OR REPLACE would delete the row first and put both back to 0.
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * st, c.Prepare("INSERT INTO job (id, config) VALUES (?, ?) "
                                                      "ON CONFLICT (id) DO UPDATE SET config = excluded.config"));
    st->BindAll(id, sqlite::AsBlob(text));
    return st->Run();
  });
}

// Removes the `job` row only; what the other tables hold under the same id stays.
Error DB::DeleteJob(const Context& ctx, const std::string& id) {
  VEL_TRY(ctx.Err());
  return db_->With([&](sqlite::Conn& c) -> Error {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * st, c.Prepare("DELETE FROM job WHERE id = ?"));
    VEL_TRY(st->BindAll(id).Run());
    // Deleting nothing is no error to SQL, so the missing job is recognised by the count of
    // changed rows.
    if (c.Changes() == 0) return Error::New(fmt::format("state: el job {} no existe", Quote(id)), ErrKind::kNotFound);
    return {};
  });
}

// Rows are read in one turn on the connection, and their credentials are opened after it has been
// given back. One job whose credentials do not open fails the whole listing.
Result<std::vector<JobRow>> DB::Jobs(const Context& ctx) {
  VEL_TRY(ctx.Err());
  auto rows = db_->With([&](sqlite::Conn& c) -> Result<std::vector<JobRow>> {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * st, c.Prepare("SELECT id, config, last_fired, next_due FROM job ORDER BY id"));
    std::vector<JobRow> out;
    VEL_TRY(EachRow(*st, [&] {
      // The blob is copied into a string because SQLite's column memory is only good until the
      // next step or reset.
      out.push_back(
          JobRow{st->Text(0), std::string(AsText(st->BlobView(1))), FromColumn(st->Int(2)), FromColumn(st->Int(3))});
    }));
    return out;
  });
  if (!rows.ok()) return rows.error();
  for (auto& row : *rows) {
    VEL_ASSIGN_OR_RETURN(row.Config, UnprotectedJson(row.ID, std::move(row.Config)));
  }
  return rows;
}

// Both columns are written together, so passing kZeroTime clears a time; it does not mean "leave
// as it is".
Error DB::SetSchedule(const Context& ctx, const std::string& id, Time last_fired, Time next_due) {
  VEL_TRY(ctx.Err());
  return db_->With([&](sqlite::Conn& c) -> Error {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * st, c.Prepare("UPDATE job SET last_fired = ?, next_due = ? WHERE id = ?"));
    VEL_TRY(st->BindAll(ToColumn(last_fired), ToColumn(next_due), id).Run());
    // SQLite counts a matched row as changed even when the new values equal the old, so 0 can only
    // mean that the id is unknown.
    if (c.Changes() == 0) return Error::New(fmt::format("state: job {} no existe", Quote(id)), ErrKind::kNotFound);
    return {};
  });
}

// `finished` and `detail` are left to their defaults, 0 and NULL, which read back as kZeroTime and
// empty text.
Result<int64_t> DB::StartRun(const Context& ctx, const std::string& job_id, Time started) {
  VEL_TRY(ctx.Err());
  return db_->With([&](sqlite::Conn& c) -> Result<int64_t> {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * st,
                         c.Prepare("INSERT INTO run (job_id, started, status) VALUES (?, ?, 'running')"));
    VEL_TRY(st->BindAll(job_id, ToColumn(started)).Run());
    // Belongs to the connection's latest insert, so it must be read in the same turn, before
    // another caller can insert.
    return c.LastInsertRowid();
  });
}

// Sets the detail outright, so a note left by NotePointSaved is replaced by the final result and
// not merged with it.
Error DB::FinishRun(const Context& ctx, int64_t run_id, Time finished, std::string_view status,
                    const json::Value& detail) {
  VEL_TRY(ctx.Err());
  std::string text = json::Encode(detail);
  return db_->With([&](sqlite::Conn& c) -> Error {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * st,
                         c.Prepare("UPDATE run SET finished = ?, status = ?, detail = ? WHERE id = ?"));
    return st->BindAll(ToColumn(finished), status, sqlite::AsBlob(text), run_id).Run();
  });
}

Result<std::vector<RunRow>> DB::Runs(const Context& ctx, int64_t n) {
  VEL_TRY(ctx.Err());
  // Needed because SQLite reads a negative LIMIT as "no limit" and 0 as "no rows": -5 and 0 both
  // become 50 here.
  const int64_t limit = n <= 0 ? kDefaultRuns : n;
  return db_->With([&](sqlite::Conn& c) -> Result<std::vector<RunRow>> {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * st, c.Prepare("SELECT id, job_id, started, finished, status, detail FROM run "
                                                      "ORDER BY id DESC LIMIT ?"));
    st->Bind(1, limit);
    std::vector<RunRow> out;
    VEL_TRY(EachRow(*st, [&] {
      // Columns are taken by position, so their order must follow the SELECT above.
      out.push_back(RunRow{st->Int(0), st->Text(1), FromColumn(st->Int(2)), FromColumn(st->Int(3)), st->Text(4),
                           std::string(AsText(st->BlobView(5)))});
    }));
    return out;
  });
}

// Selects by status alone; whether a detail really names a manifest is left to the callers that
// need it.
Result<std::vector<json::Value>> DB::SavedRunDetails(const Context& ctx, const std::string& job_id) {
  VEL_TRY(ctx.Err());
  return db_->With([&](sqlite::Conn& c) -> Result<std::vector<json::Value>> {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * st,
                         c.Prepare("SELECT detail FROM run WHERE job_id = ? AND status IN ('ok', 'partial') "
                                   "ORDER BY id DESC"));
    st->Bind(1, job_id);
    std::vector<json::Value> details;
    VEL_TRY(EachRow(*st, [&] {
      Result<json::Value> detail = json::Parse(AsText(st->BlobView(0)));
      // A detail that is not a JSON object is skipped, since the callers look up keys in it, and
      // one bad row must not fail the whole answer.
      if (detail.ok() && detail->is_object()) details.push_back(std::move(*detail));
    }));
    return details;
  });
}

Result<std::vector<std::string>> DB::PointKeys(const Context& ctx, const std::string& job_id) {
  VEL_ASSIGN_OR_RETURN(std::vector<json::Value> details, SavedRunDetails(ctx, job_id));
  std::vector<std::string> keys;
  for (const json::Value& detail : details) {
    std::string key;
    // Get answers an Error, so the negation means the read worked; the test for empty drops a run
    // without a usable key.
    if (!json::Get(detail, "manifest", key) && !key.empty()) keys.push_back(std::move(key));
  }
  return keys;
}

Result<uint64_t> DB::CheckingRuns(const Context& ctx, const std::string& job_id) {
  VEL_ASSIGN_OR_RETURN(std::vector<json::Value> details, SavedRunDetails(ctx, job_id));
  uint64_t checked = 0;
  for (const json::Value& detail : details) {
    // Presence is enough: an empty "scrubs" array counts, and a run that had both keys would count
    // once.
    if (json::Find(detail, "scrub") != nullptr || json::Find(detail, "scrubs") != nullptr) ++checked;
  }
  return checked;
}

// One good report is enough: a destination that received a point once stays in the answer even if
// later runs report it degraded.
Result<std::set<std::string>> DB::PointDestinations(const Context& ctx, const std::string& job_id) {
  VEL_ASSIGN_OR_RETURN(std::vector<json::Value> details, SavedRunDetails(ctx, job_id));
  std::set<std::string> ids;
  for (const json::Value& detail : details) {
    std::string key;
    // Without a manifest the run proves no point, whatever destinations it lists.
    if (json::Get(detail, "manifest", key) || key.empty()) continue;
    const json::Value* dests = json::Find(detail, "destinations");
    if (dests == nullptr || !dests->is_array()) continue;
    for (const json::Value& d : *dests) {
      std::string id;
      bool degraded = false;
      // An entry with an unreadable id or flag is skipped on its own; the others of the same run
      // still count.
      if (!d.is_object() || json::Get(d, "id", id) || json::Get(d, "degraded", degraded)) continue;
      if (!id.empty() && !degraded) ids.insert(std::move(id));
    }
  }
  return ids;
}

Error DB::NotePointSaved(const Context& ctx, int64_t run_id, const json::Value& detail) {
  VEL_TRY(ctx.Err());
  std::string text = json::Encode(detail);
  return db_->With([&](sqlite::Conn& c) -> Error {
    // The status is tested in the same statement that writes, so a late note cannot overwrite the
    // final detail of a run that has ended. Matching no row is not an error.
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * st, c.Prepare("UPDATE run SET detail = ? WHERE id = ? AND status = 'running'"));
    return st->BindAll(sqlite::AsBlob(text), run_id).Run();
  });
}

Result<std::map<std::string, std::string>> DB::LastOutcomes(const Context& ctx) {
  VEL_TRY(ctx.Err());
  return db_->With([&](sqlite::Conn& c) -> Result<std::map<std::string, std::string>> {
    // The running runs must be filtered inside the subquery. With run 5 "ok" and run 6 "running"
    // for one job, max(id) is then 5 and the answer "ok"; filtering outside would pick 6, discard
    // it and lose the job.
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * st,
                         c.Prepare("SELECT job_id, status FROM run WHERE id IN "
                                   "(SELECT max(id) FROM run WHERE status <> 'running' GROUP BY job_id)"));
    std::map<std::string, std::string> out;
    VEL_TRY(EachRow(*st, [&] { out[st->Text(0)] = st->Text(1); }));
    return out;
  });
}

namespace {

// The detail a stale run is closed with, and its status: its noted result when it had saved
// its point, else the plain error.
std::pair<std::string_view, std::string> StaleOutcome(std::string_view noted) {
  // A run without a note has an empty text here, which does not parse and so takes the error
  // branch below, as does a note with no manifest.
  Result<json::Value> detail = json::Parse(noted);
  std::string manifest;
  if (!detail.ok() || !detail->is_object() || json::Get(*detail, "manifest", manifest) || manifest.empty()) {
    return {"error", std::string(kStaleRunDetail)};
  }
  (*detail)["status"] = "partial";
  (*detail)["interrupted"] = kInterruptedAfterPoint;
  return {"partial", json::Encode(*detail)};
}

}  // namespace

// Takes every "running" row as abandoned, so it has to be called before this process starts runs
// of its own.
Result<int64_t> DB::MarkStaleRunning(const Context& ctx, Time now) {
  VEL_TRY(ctx.Err());
  return db_->With([&](sqlite::Conn& c) -> Result<int64_t> {
    std::vector<std::pair<int64_t, std::string>> stale;
    {
      // The rows are collected and the reading statement finished before anything is updated, so
      // the loop never changes the table it is reading.
      VEL_ASSIGN_OR_RETURN(sqlite::Stmt * st, c.Prepare("SELECT id, detail FROM run WHERE status = 'running'"));
      VEL_TRY(EachRow(*st, [&] { stale.emplace_back(st->Int(0), std::string(AsText(st->BlobView(1)))); }));
    }
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * st,
                         c.Prepare("UPDATE run SET finished = ?, status = ?, detail = ? WHERE id = ?"));
    for (const auto& [id, noted] : stale) {
      auto [status, detail] = StaleOutcome(noted);
      Error e = st->BindAll(ToColumn(now), status, sqlite::AsBlob(detail), id).Run();
      // Reset before the error is looked at, so the statement is ready for the next row and is not
      // left in use on failure.
      st->Reset();
      VEL_TRY(e);
    }
    return static_cast<int64_t>(stale.size());
  });
}

Result<std::vector<DestinationRow>> DB::Destinations(const Context& ctx, const std::string& job_id) {
  VEL_TRY(ctx.Err());
  return db_->With([&](sqlite::Conn& c) -> Result<std::vector<DestinationRow>> {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * st, c.Prepare("SELECT dest_id, identity, start_anew FROM destination "
                                                      "WHERE job_id = ? ORDER BY dest_id"));
    st->Bind(1, job_id);
    std::vector<DestinationRow> out;
    VEL_TRY(EachRow(*st, [&] { out.push_back(DestinationRow{st->Text(0), st->Text(1), st->Int(2) != 0}); }));
    return out;
  });
}

// Saving an identity and clearing the new-disk mark are one statement, so neither is seen without
// the other. An empty identity replaces a known one too.
Error DB::KeepIdentity(const Context& ctx, const std::string& job_id, const std::string& dest_id,
                       const std::string& identity) {
  VEL_TRY(ctx.Err());
  return db_->With([&](sqlite::Conn& c) -> Error {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * st, c.Prepare("INSERT INTO destination (job_id, dest_id, identity) "
                                                      "VALUES (?, ?, ?) ON CONFLICT (job_id, dest_id) DO UPDATE "
                                                      "SET identity = excluded.identity, start_anew = 0"));
    return st->BindAll(job_id, dest_id, identity).Run();
  });
}

// Touches only the mark: a known identity stays beside it, and a destination not seen before gets
// a row with an empty one.
Error DB::StartAnew(const Context& ctx, const std::string& job_id, const std::string& dest_id) {
  VEL_TRY(ctx.Err());
  return db_->With([&](sqlite::Conn& c) -> Error {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * st, c.Prepare("INSERT INTO destination (job_id, dest_id, start_anew) "
                                                      "VALUES (?, ?, 1) ON CONFLICT (job_id, dest_id) DO UPDATE "
                                                      "SET start_anew = 1"));
    return st->BindAll(job_id, dest_id).Run();
  });
}

Error DB::KeepCheck(const Context& ctx, const std::string& job_id, const std::string& dest_id,
                    const std::set<std::string>& whole, const std::set<std::string>& damaged) {
  VEL_TRY(ctx.Err());
  // All findings of one check go into a single transaction, which makes them appear together and
  // costs one commit, not one per point.
  VEL_ASSIGN_OR_RETURN(sqlite::Tx tx, db_->Begin(ctx, true));
  VEL_ASSIGN_OR_RETURN(sqlite::Stmt * st,
                       tx.Prepare("INSERT INTO point_check (job_id, dest_id, point, whole) VALUES (?, ?, ?, ?) "
                                  "ON CONFLICT (job_id, point, dest_id) DO UPDATE SET whole = excluded.whole"));
  // The damaged points are written last, so a point present in both sets ends with `whole` = 0.
  for (const auto& [points, is_whole] : {std::pair{&whole, 1}, std::pair{&damaged, 0}}) {
    for (const std::string& point : *points) {
      Error e = st->BindAll(job_id, dest_id, point, is_whole).Run();
      st->Reset();
      VEL_TRY(e);
    }
  }
  return tx.Commit();
}

Result<std::map<std::string, std::map<std::string, bool>>> DB::PointChecks(const Context& ctx,
                                                                           const std::string& job_id) {
  VEL_TRY(ctx.Err());
  return db_->With([&](sqlite::Conn& c) -> Result<std::map<std::string, std::map<std::string, bool>>> {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * st,
                         c.Prepare("SELECT point, dest_id, whole FROM point_check WHERE job_id = ?"));
    st->Bind(1, job_id);
    std::map<std::string, std::map<std::string, bool>> out;
    // The indexing creates the point's inner map at its first destination; the table's primary key
    // guarantees one row per pair.
    VEL_TRY(EachRow(*st, [&] { out[st->Text(0)][st->Text(1)] = st->Int(2) != 0; }));
    return out;
  });
}

}  // namespace vel::state

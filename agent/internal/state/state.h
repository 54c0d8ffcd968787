// The service's own database "state.db": every job's configuration with its two schedule times,
// and the history of every run (never pruned; deleting a job keeps its runs). One connection
// serves the whole service; callers wait for it in turn.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/jobs/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "base/timefmt.h"
#include "platform/dataprotect.h"

namespace vel::state {

inline constexpr std::string_view kFileName = "state.db";

// One job: its configuration as stored JSON (credentials already unprotected) and its times.
struct JobRow {
  std::string ID;
  std::string Config;
  Time LastFired{};  // kZeroTime: never
  Time NextDue{};    // kZeroTime: none
};

// One run. Detail is the stored JSON text, empty while running.
struct RunRow {
  int64_t ID = 0;
  std::string JobID;
  Time Started{};
  Time Finished{};     // kZeroTime while running
  std::string Status;  // "running", "ok", "partial", "error", "cancelled"
  std::string Detail;
};
// {id, jobId, started, finished, status, detail}; detail left out when empty and while the run is
// running (what NotePointSaved keeps there is for the next start only).
json::Value ToJson(const RunRow& r);

// The detail of a run that a previous process left "running" before its point was saved.
inline constexpr std::string_view kStaleRunDetail =
    R"x({"error":"el servicio se detuvo con esta copia a medias; la próxima copia la continúa y vuelve a copiar lo que aún no había quedado guardado en el destino"})x";
// What a run that a previous process left "running" after its point was saved says, under the
// detail's key "interrupted": the point is whole, the run's last steps did not happen.
inline constexpr std::string_view kInterruptedAfterPoint =
    "la copia quedó guardada entera y se puede restaurar, pero el servicio se detuvo antes de que terminara sus "
    "últimas comprobaciones";
// Runs listed when the caller asks for 0 or fewer.
inline constexpr int kDefaultRuns = 50;

// What the service keeps of one of a job's folder destinations, by the id reports show.
struct DestinationRow {
  std::string Dest;
  // The identity of the copy found there when a point was last saved (or the computer was
  // recovered from it); "" when it holds points but its identity was never read.
  std::string Identity;
  bool StartAnew = false;  // the user declared it a new disk; cleared once a point is saved there
};

class DB {
 public:
  // Opens or creates the database (mode 0600, write-ahead log) and its tables; ":memory:" opens
  // a private in-memory database. Credentials are protected with `protector`, or with the
  // current user's own when none is given.
  static Result<std::unique_ptr<DB>> Open(const std::string& path,
                                          std::shared_ptr<platform::DataProtector> protector = nullptr);
  Error Close();

  // Every operation fails with the context's error, touching nothing, once `ctx` has ended.

  // Stores the configuration (encoded from the record, credentials protected). A new job starts
  // without schedule times; an existing one keeps its times.
  Error UpsertJob(const Context& ctx, const std::string& id, const jobs::Config& config);
  // Deletes the job, keeping its runs; "state: el job %q no existe" when there is none.
  Error DeleteJob(const Context& ctx, const std::string& id);
  // Every job in byte order of its id.
  Result<std::vector<JobRow>> Jobs(const Context& ctx);
  // Writes both schedule times; "state: job %q no existe" when there is no such job.
  Error SetSchedule(const Context& ctx, const std::string& id, Time last_fired, Time next_due);

  // Records a new "running" run and answers its id (increasing, never reused).
  Result<int64_t> StartRun(const Context& ctx, const std::string& job_id, Time started);
  // Closes a run; an unknown run id changes nothing and is no error.
  Error FinishRun(const Context& ctx, int64_t run_id, Time finished, std::string_view status,
                  const json::Value& detail);
  // Keeps in a running run what it has saved so far (`detail`: the job's result as it stands once
  // the point is on the destinations), so that a start after the process ended mid-run knows
  // the point is whole. A run that is no longer running is left alone.
  Error NotePointSaved(const Context& ctx, int64_t run_id, const json::Value& detail);
  // The status of each job's newest run that has ended, by job id; jobs without one are absent.
  Result<std::map<std::string, std::string>> LastOutcomes(const Context& ctx);
  // The newest runs of all jobs, newest first: `n` of them (no upper bound), 50 when n <= 0.
  Result<std::vector<RunRow>> Runs(const Context& ctx, int64_t n);
  // The manifest keys of the backup points that the job's finished runs saved, newest run
  // first; a run whose detail names no manifest is passed over.
  Result<std::vector<std::string>> PointKeys(const Context& ctx, const std::string& job_id);
  // The destinations that hold a point of the job: those that a finished run which saved its
  // point reported without failure, by the id the reports show.
  Result<std::set<std::string>> PointDestinations(const Context& ctx, const std::string& job_id);
  // How many of the job's finished runs that saved a point also checked it.
  Result<uint64_t> CheckingRuns(const Context& ctx, const std::string& job_id);
  // What is kept of the job's folder destinations, in byte order of their ids.
  Result<std::vector<DestinationRow>> Destinations(const Context& ctx, const std::string& job_id);
  // Keeps `identity` as that of the copy on the job's destination `dest_id`, which is no longer
  // a new disk.
  Error KeepIdentity(const Context& ctx, const std::string& job_id, const std::string& dest_id,
                     const std::string& identity);
  // Marks the job's destination `dest_id` as a new disk: its next run starts a copy there
  // whatever it finds.
  Error StartAnew(const Context& ctx, const std::string& job_id, const std::string& dest_id);
  // Keeps what a checking run found of the job's points on its destination `dest_id`: the points whose manifest and
  // shards it read whole there, and those it found missing or damaged. Points it did not read there keep what an
  // earlier check found.
  Error KeepCheck(const Context& ctx, const std::string& job_id, const std::string& dest_id,
                  const std::set<std::string>& whole, const std::set<std::string>& damaged);
  // What the last check of each of the job's points found on each destination it read there:
  // point manifest key -> destination id -> whole. A point no check has read is absent.
  Result<std::map<std::string, std::map<std::string, bool>>> PointChecks(const Context& ctx, const std::string& job_id);
  // Closes every "running" run at `now`; answers how many. One whose point was saved
  // (NotePointSaved) becomes "partial", its noted result with "interrupted" added
  // (kInterruptedAfterPoint); any other becomes "error" (kStaleRunDetail).
  Result<int64_t> MarkStaleRunning(const Context& ctx, Time now);

 private:
  DB(std::unique_ptr<sqlite::Db> db, std::shared_ptr<platform::DataProtector> protector)
      : db_(std::move(db)), protector_(std::move(protector)) {}
  // The details of the job's finished runs that saved a point, newest run first.
  Result<std::vector<json::Value>> SavedRunDetails(const Context& ctx, const std::string& job_id);
  Result<std::string> ProtectedJson(const jobs::Config& config);
  Result<std::string> UnprotectedJson(const std::string& id, std::string stored);

  std::unique_ptr<sqlite::Db> db_;
  std::shared_ptr<platform::DataProtector> protector_;
};

}  // namespace vel::state

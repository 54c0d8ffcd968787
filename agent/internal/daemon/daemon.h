// The service core: everything the service owns while it runs. The configuration, the state
// database, the chunk index, the machine's keys (locked and configured states, setup, unlock,
// passphrase change, start-over), the scheduling loop and the runs it starts, the status, the
// restore side (points, browsing, restores) and the helpers of job set-up (destination checks,
// bucket administration, account linking, mail detection). The engine is reached only through
// engine/api.
//
// Threads and locks: one mutex guards the locked flag, the master key, the machine identity,
// the sealing box, the two database handles, the running set, the cancel operations of runs and
// restores, and the progress and restore tables. Setup, unlock, passphrase change and start-over
// hold it for their whole work; everything else holds it only for bookkeeping, never across a
// run, a store access or a database call. A backup run's counters mutex may be held while the
// core mutex is taken (progress reports), never the other way round.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/daemon/jobstores.h"
#include "agent/internal/daemon/reserve.h"
#include "agent/internal/jobs/config.h"
#include "agent/internal/state/state.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "engine/api/api.h"
#include "platform/dataprotect.h"

namespace vel::daemon {

// The refusal of every operation that needs the machine's keys while they are not in memory.
inline constexpr std::string_view kLockedText =
    "el equipo está bloqueado: hace falta la passphrase (o el setup inicial)";
// What a start-over must be confirmed with, exactly.
inline constexpr std::string_view kStartOverConfirmation = "EMPEZAR DE CERO";
// A job whose next-due time lies further back than this (and which is not running) is late.
inline constexpr std::chrono::seconds kLateAfter{1800};

// The version text the status reports: "0.0.0-dev" until the entry point sets the program's.
void SetVersion(std::string version);
std::string Version();

// The time limits of the core's own work; tests shorten them.
struct Limits {
  std::chrono::nanoseconds LoopPeriod = std::chrono::seconds(30);  // between scheduling passes
  std::chrono::nanoseconds RunLimit = std::chrono::hours(24);      // a run started over the API
  std::chrono::nanoseconds RestoreLimit = std::chrono::hours(24);  // a restore
  std::chrono::nanoseconds ProbeLimit = std::chrono::seconds(45);  // a destination check
  std::chrono::nanoseconds OAuthLimit = std::chrono::minutes(5);   // an account-linking child
};

// What the service never changes but tests replace.
struct Options {
  const Clock* clock = nullptr;  // none: the system clock
  Limits limits;
  api::KeyFileOptions keyring;  // the Argon2id cost of the key file (always the default outside tests)
  std::shared_ptr<platform::DataProtector> protector;  // job credentials at rest; none: the user's own
  std::string authorizeProgram;  // the account-linking bridge; empty: velatra-remote beside the executable
};

// One job in the status.
struct JobStatus {
  std::string ID;
  Time LastFired{};
  Time NextDue{};
  bool Late = false;
  std::string ConfigError;
  // How the job's newest run that has ended ended ("ok", "partial", "error", "cancelled");
  // empty when none has.
  std::string LastRun;
  // The job has no folder to back up (the one a new computer makes from a destination to
  // restore from): it is never run.
  bool RestoreOnly = false;
};
json::Value ToJson(const JobStatus& j);

// The last or current restore of a job.
struct RestoreState {
  std::string Job;
  std::string Out;
  std::string Point;
  std::string Folder;  // empty: the whole point
  std::string Status;  // "running", "ok", "cancelled", "error"
  std::string Error;
  Time Started{};
  Time Finished{};  // kZeroTime while running
  api::RestoreProgress Progress;
  // Once ended: the entries not made and the attributes not given, each with why.
  api::RestoreResult Result;
  // What was read from under delete markers, and what to do about them.
  std::string Notice;
};
json::Value ToJson(const RestoreState& r);

// The answer of GET /v1/status.
struct Status {
  std::string MachineID;
  std::string Version;
  bool Locked = false;
  bool Configured = false;
  Time BootAt{};
  std::vector<std::string> Running;
  std::map<std::string, RestoreState> Restores;
  std::map<std::string, api::Progress> Progress;
  std::vector<JobStatus> Jobs;
  std::string Problem;  // what keeps the service from working (its work folder's disk is full)
};
json::Value ToJson(const Status& s);

// The identity and recovery key made by the first setup; the recovery key is wiped with the
// value.
struct SetupResult {
  std::string MachineID;
  std::string RecoveryKey;
  SetupResult() = default;
  SetupResult(SetupResult&&) noexcept = default;
  SetupResult& operator=(SetupResult&&) noexcept = default;
  ~SetupResult();
};
json::Value ToJson(const SetupResult& r);

// A machine whose backups a destination holds, as a new computer may take it over: a folder at
// the destination's top with the key-file copy that every finished run leaves there.
struct RecoverableMachine {
  std::string MachineID;
  int64_t Points = 0;
  Time Newest{};  // the newest point's second; kZeroTime when there is none
};
json::Value ToJson(const RecoverableMachine& m);

// What taking over a machine made: its identity, now this computer's, and the job that holds
// the destination it came from.
struct RecoverResult {
  std::string MachineID;
  std::string Job;
};
json::Value ToJson(const RecoverResult& r);

// One backup point of a job.
struct Point {
  std::string Key;
  Time CreatedAt{};
  int64_t Files = 0;
  int64_t Bytes = 0;
  bool MixedInstants = false;
  int64_t Skipped = 0;
  // The job's destinations that hold it: the last checking run read its manifest and shards
  // whole there, and its manifest still opens there with its parts listed; in the job's order.
  std::vector<std::string> Destinations;
  // Those where it is found so but that no checking run has read yet.
  std::vector<std::string> Unverified;
  // For a point out of sight, damaged or unread somewhere: where, what it means and what to do.
  std::string Notice;
  // Nothing of it could be read (damaged everywhere, or not answered): its counts are unknown.
  bool Unreadable = false;
};
json::Value ToJson(const Point& p);

// What a restore into an output folder would replace there, asked before it starts.
struct RestoreCheck {
  int64_t Existing = 0;            // entries whose path already holds a file the restore replaces
  int64_t Newer = 0;               // of those, the ones changed after the point's copy
  std::vector<std::string> Names;  // a few of their paths in the point, the newer ones first
  // When something would be replaced: a folder beside the output folder, named after the point's
  // date, that does not exist yet, to restore into instead.
  std::string Fresh;
};
json::Value ToJson(const RestoreCheck& c);

// The answer of a destination check.
struct ProbeResult {
  bool OK = false;
  bool Immutable = false;
  std::string Detail;
};
json::Value ToJson(const ProbeResult& r);

// The answer of a bucket's lock status.
struct LockStatus {
  bool Supported = false;
  std::string Mode;
  int32_t Days = 0;
  std::string Detail;
};
json::Value ToJson(const LockStatus& s);

// The S3 credentials of a bucket request (the request carries these keys at its top level).
struct S3Creds {
  std::string Endpoint;
  std::string Region;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  bool UsePathStyle = false;
};
json::Value ToJson(const S3Creds& c);
Error FromJson(const json::Value& v, S3Creds& c);

// "GOVERNANCE" for "" and "governance", "COMPLIANCE" for a confirmed "compliance".
Result<std::string> ParseMode(std::string_view word, bool compliance_confirmed);

// Refuses a text that names a place (a job id, a folder, an exclusion pattern) when it holds a
// NUL: the file system would see only the part before it, another place. `what` names the text
// in the error, which wraps kErrNulInText: the request itself is malformed.
inline const Error kErrNulInText = Error::New("contiene un carácter NUL", ErrKind::kInvalid);
Error RefuseNul(std::string_view what, std::string_view text);

// A new random version-4 UUID in lower-case text.
std::string NewUuid();

class Daemon : public std::enable_shared_from_this<Daemon> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // Builds the core: configuration keys or key file, state database, chunk index, stale runs
  // closed, the configuration's jobs written.
  static Result<std::shared_ptr<Daemon>> New(Logger log, std::string machine_id, std::string data_key_hex,
                                             std::string id_key_hex, std::string work_dir, std::string socket,
                                             bool no_os_keychain, const std::map<std::string, jobs::Config>& jobs,
                                             Options opts = {});
  Daemon(Passkey, Logger log, std::string work_dir, std::string socket, bool no_os_keychain, bool config_keys,
         Options opts);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Closes the chunk index, then the state database; errors are ignored. Runs and restores that
  // still hold them get the closed-handle error from then on.
  void Close();

  // --- keys and lock states ---
  bool Locked();
  bool Configured();
  // The configured socket path, else the default one for this user.
  Result<std::string> SocketPath() const;
  const std::string& WorkDir() const { return work_dir_; }
  Result<SetupResult> Setup(std::string passphrase);
  // Unlocks with the passphrase or the recovery key.
  Error Unlock(std::string secret);
  Error ChangePassphrase(std::string new_passphrase);
  // Archives the local state after lost access; only while locked, confirmed with
  // kStartOverConfirmation.
  Error StartOver(std::string_view confirmation);

  // --- a new computer: the machines a destination holds, and taking one over ---
  // Works while locked, like a destination check; reads only.
  Result<std::vector<RecoverableMachine>> RecoverableMachines(const Context& ctx, const jobs::DestConfig& dest);
  // On a computer not yet set up: opens the key-file copy that `dest` holds for `machineId` with
  // the recovery key, takes that machine's identity and keys, writes a key file under the new
  // passphrase and makes the destination a job (manual, without a root) whose points can be
  // restored.
  Result<RecoverResult> Recover(const Context& ctx, const jobs::DestConfig& dest, const std::string& machine_id,
                                std::string recovery_key, std::string passphrase);

  // --- scheduling loop, runs and status ---
  // A pass at once, then one per period until `stop` ends; returns the stop's reason.
  Error Loop(const Context& stop);
  // One scheduling pass with the pass time `now`. `failed`, when given, counts the runs of the
  // pass that ended in error (not those cancelled).
  Error TickOnce(const Context& ctx, Time now, int* failed = nullptr);
  // Runs one job to its end; the run row records the outcome.
  Error RunJob(const Context& ctx, const std::string& id, Time start);
  // A run requested over the API: on a thread of its own with its own time limit (neither the
  // request nor the service's stop ends it), started now; its error only reaches the run row.
  void StartRunJob(const std::string& id);
  Error CancelJob(const std::string& id);
  // The user declares the job's folder destination `dest` (by the id reports show) a new disk:
  // its next run starts a copy there, whatever it finds at its path.
  Error TakeAsNewDisk(const Context& ctx, const std::string& job, const std::string& dest);
  Result<daemon::Status> Status(const Context& ctx);
  Error UpsertJob(const Context& ctx, const std::string& id, const jobs::Config& config);
  Error DeleteJob(const Context& ctx, const std::string& id);
  Result<jobs::Config> JobConfig(const Context& ctx, const std::string& id);
  // The newest runs of all jobs (the run listing of the state database).
  Result<std::vector<state::RunRow>> Runs(const Context& ctx, int64_t n);

  // --- points, browsing and restores ---
  Result<std::vector<Point>> Points(const Context& ctx, const std::string& job);
  Result<std::vector<api::BrowseEntry>> Browse(const Context& ctx, const std::string& job, const std::string& point,
                                               const std::string& folder);
  // What restoring `folder` of `point` into `out` would replace there; nothing is written.
  Result<RestoreCheck> CheckRestore(const Context& ctx, const std::string& job, const std::string& point,
                                    const std::string& folder, const std::string& out);
  // Checks the request and starts the restore on a thread of its own; returns at once.
  Error Restore(const Context& ctx, const std::string& job, const std::string& point, const std::string& folder,
                const std::string& out);
  Error CancelRestore(const std::string& job);

  // --- destination checks, buckets, account linking, mail detection (also while locked) ---
  ProbeResult ProbeDestination(const Context& ctx, const jobs::DestConfig& dest);
  Result<std::vector<std::string>> ListBuckets(const Context& ctx, const S3Creds& creds);
  Result<api::ProbeReport> CreateLockedBucket(const Context& ctx, const std::string& bucket, int32_t days,
                                              std::string_view mode, bool compliance_confirmed, const S3Creds& creds);
  LockStatus BucketLockStatus(const Context& ctx, const std::string& bucket, const S3Creds& creds);
  Result<api::ProbeReport> SetBucketRetention(const Context& ctx, const std::string& bucket, int32_t days,
                                              std::string_view mode, bool compliance_confirmed, const S3Creds& creds);
  // Links an OAuth account through the bridge program; the answer's keys in byte order.
  Result<std::map<std::string, std::string>> OAuthConnect(const Context& ctx, const std::string& provider);
  std::vector<api::Source> DetectMail();

  // Waits until every run and restore thread started by this core has ended (tests, and a
  // shutdown that wants them gone).
  void WaitBackground();

 private:
  // What a run, a restore or a point listing needs, copied under one hold of the mutex.
  struct Keys {
    std::string machineId;
    api::BoxPtr box;
  };
  struct Handles {
    std::shared_ptr<state::DB> st;
    std::shared_ptr<api::ChunkIndex> ix;
  };
  class Admission;
  // An opened destination store; going away ends its bridge child, if it has one.
  class OpenedStore {
   public:
    explicit OpenedStore(api::StorePtr st) : st_(std::move(st)) {}
    OpenedStore(OpenedStore&& o) noexcept = default;
    OpenedStore& operator=(OpenedStore&&) = delete;
    OpenedStore(const OpenedStore&) = delete;
    ~OpenedStore();
    const api::StorePtr& get() const { return st_; }
    api::Store& operator*() const { return *st_; }

   private:
    api::StorePtr st_;
  };

  std::string StatePath() const;
  std::string IndexPath() const;
  std::string KeyFilePath() const;
  // Opens both databases' files; nothing of the core changes.
  Result<Handles> OpenDatabaseFiles();
  // Opens the databases and does with them what a start does (the runs an earlier process left
  // "running" are closed, the configuration's jobs written) before the core uses them. A full
  // disk first gets the room of the reserve; while it still has none, the databases stay closed,
  // the status says why and ErrKind::kNoSpace is returned.
  Error StartDatabases();
  // The databases, opened now when a full disk has kept them closed so far; the error says why
  // they cannot be used.
  Result<Handles> Databases();
  void LoadKeyFileAtStart();
  Error ApplyMaster(ByteView master, const std::string& machine_id) VEL_REQUIRES(mu_);
  Error RequireUnlocked();
  // A key-file copy opened with the recovery key, and the master key it gave.
  struct OpenedCopy {
    api::KeyFile file;
    Bytes master;
  };
  // The machine's key-file copy on the store opened with the recovery key: its current version
  // or, on a bucket that keeps versions, an earlier one where the current one is hidden, damaged
  // or written over. When none opens, the answer tells a damaged copy from a key that is not the
  // machine's.
  Result<OpenedCopy> OpenKeyFileCopy(const Context& ctx, api::Store& st, const std::string& machine_id,
                                     const std::string& recovery_key);
  // The keys of the machine's points that delete markers hide on an S3 destination; none for
  // other destinations, or when the bucket cannot be asked.
  std::vector<std::string> HiddenPointKeys(const Context& ctx, const jobs::DestConfig& dest,
                                           const std::string& machine_id);
  // Whether the master key opens the machine's newest points on the store.
  Error CheckPointsOpen(const Context& ctx, api::Store& st, ByteView master, const std::string& machine_id);
  Result<std::string> AddRecoveredJob(const Context& ctx, const jobs::DestConfig& dest);
  // Keeps what the recovered job's destination holds: the identity of its copy (when it can be
  // read), so that the job's runs recognise that disk.
  void KeepRecoveredIdentity(const Context& ctx, const std::string& job, const jobs::DestConfig& dest, api::Store& st);
  void TryAddKeychainWrap(const api::KeyFile& file, ByteView master);
  // While locked after a keychain failure that may pass (the session's keyring still locked at
  // start, its service not up yet): tries the keychain again, at each scheduling pass.
  void RetryKeychain();
  Error ArchiveWorkFolder(const std::string& archive);
  void PutBack(const std::string& archive, const std::vector<std::string>& moved);
  Result<std::string> MakeArchiveFolder();
  Error ReopenDatabases() VEL_REQUIRES(mu_);
  Keys CurrentKeys();
  // The handles as they are (null while the databases are closed); databases() for a use.
  Handles CurrentHandles();
  Time now() const { return clock_.Now(); }
  void RunPass(const Context& stop, Time pass_time);
  void LogScheduleWrite(const std::string& id, const Error& err);
  // The destinations of the job, none opened yet.
  Result<JobStores> StoresOfJob(const Context& ctx, const std::string& job);
  // A point as the first destination from position `from` on that holds it gives it.
  struct HeldPoint {
    size_t at = 0;  // the destination's position in the job
    api::StorePtr store;
    api::Manifest m;
  };
  Result<HeldPoint> FindPoint(const Context& ctx, JobStores& stores, const std::string& point, size_t from);
  // What a destination lists in a machine's manifest folder: its manifests, oldest first, and
  // the other objects there (the points' parts).
  struct PointObjects {
    std::vector<std::string> manifests;
    std::set<std::string> others;
  };
  static Result<PointObjects> ListPointObjects(const Context& ctx, api::Store& st, const std::string& machine_id);
  // The point `key` as the destinations `at` (those that list it) give it: its counts from the
  // first where it is whole, the destinations where it is whole, and a notice of where it is
  // damaged, hidden, read from an earlier version or not answered. `parts` is what each
  // destination lists beside the manifests.
  Point ListedPoint(const Context& ctx, const std::string& job, JobStores& stores,
                    const std::vector<std::set<std::string>>& parts, const std::string& key,
                    const std::vector<size_t>& at);
  // Keeps among the point's destinations those the last checking run read whole (`checked`: by
  // destination, whether it did), moves those no check read to its unverified ones, and tells in
  // its notice those where the check found it damaged.
  static void HeldAsChecked(Point& p, const std::map<std::string, bool>& checked);
  // The notice of a point read from under a delete marker at `dest`.
  static std::string HiddenPointText(const std::string& dest);
  // The points of the job's run history that no destination lists (`listed`), each with its
  // notice: read from under a delete marker where a bucket keeps it, or gone. Gone ones are
  // told only when every destination could be listed (`all_listed`).
  std::vector<Point> UnlistedPoints(const Context& ctx, const std::string& job, JobStores& stores,
                                    const std::set<std::string>& listed, bool all_listed);
  Error CheckRestoreOut(const std::string& out) const;
  void RestoreTask(const Context& ctx, const std::string& job, const std::string& point, const std::string& folder,
                   const std::string& out);
  // One restore of the point as `held` gives it, the job's other destinations asked for its bad
  // chunks; each bad chunk leaves the index of the destination where it was bad.
  Error RestoreFrom(const Context& ctx, const std::string& job, JobStores& stores, const HeldPoint& held,
                    const std::string& folder, const std::string& out, api::RestoreResult& result);
  // Tells in the job's restore state and the log the objects a restore read at `dest` from under
  // delete markers or from below a version that did not open.
  void NoteRecovered(const std::string& job, const std::string& dest, const std::vector<api::RecoveredObject>& objects);
  void FinishRestore(const std::string& job, const std::string& out, const Error& err, api::RestoreResult result);
  void DropDamaged(const Context& ctx, const std::string& job, JobStores& stores, size_t dest,
                   const std::vector<std::string>& ids);
  Result<api::AdminPtr> Admin(const Context& ctx, const std::string& bucket, const S3Creds& creds);
  std::string AuthorizeProgram() const;
  // For an S3 destination that shows no backup point while its bucket keeps points hidden behind
  // delete markers: what happened and what the user can do. Empty otherwise, also when the
  // bucket cannot be asked. `machineId` empty looks at every machine's points.
  std::string HiddenPointsNotice(const Context& ctx, const jobs::DestConfig& dest, const std::string& machine_id);
  Result<std::string> RunAuthorize(const Context& ctx, const std::string& provider);
  // Keeps the reserve of room in the work folder; while the disk has none for it, the work folder
  // is full: that becomes the status's problem and is returned.
  Error MakeRoom();
  // A write of the state database failed for lack of room: the reserve gives its room back so
  // that what happened can be written, and the status says so.
  void OutOfRoom(const Error& cause);
  // The status's problem becomes the lack of room in the work folder (`cause`); logged when new.
  // Returns the problem as an error of kind ErrKind::kNoSpace.
  Error NoRoom(const Error& cause);
  // Runs a write of the state database; one that fails for lack of room is tried once more after
  // OutOfRoom.
  template <class F>
  auto WriteState(F write) -> decltype(write());
  // Starts `fn` on a detached thread that keeps the core alive and is counted for WaitBackground.
  void StartBackground(std::function<void()> fn);

  const Logger log_;
  const Options opts_;
  const Clock& clock_;
  const std::string work_dir_;
  const std::string socket_;
  const bool no_os_keychain_;
  const bool config_keys_;  // the machine keys came from the configuration file
  Time boot_at_{};

  Mutex mu_;  // the core mutex (see the top of this file)
  bool locked_ VEL_GUARDED_BY(mu_) = true;
  // The start's keychain failure may pass: RetryKeychain tries again.
  bool keychain_retry_ VEL_GUARDED_BY(mu_) = false;
  std::string machine_id_ VEL_GUARDED_BY(mu_);
  api::BoxPtr box_ VEL_GUARDED_BY(mu_);
  Bytes master_ VEL_GUARDED_BY(mu_);  // empty while locked, always empty with configuration keys
  // Both null while a full disk keeps the databases closed (StartDatabases opens them).
  std::shared_ptr<state::DB> st_ VEL_GUARDED_BY(mu_);
  std::shared_ptr<api::ChunkIndex> ix_ VEL_GUARDED_BY(mu_);
  bool closed_ VEL_GUARDED_BY(mu_) = false;  // Close was called: the databases are never opened again
  std::set<std::string> running_ VEL_GUARDED_BY(mu_);
  std::map<std::string, CancelFunc> cancels_ VEL_GUARDED_BY(mu_);
  std::map<std::string, api::Progress> prog_ VEL_GUARDED_BY(mu_);
  std::map<std::string, RestoreState> restores_ VEL_GUARDED_BY(mu_);
  std::map<std::string, CancelFunc> restore_cancel_ VEL_GUARDED_BY(mu_);
  // The status's problem while the work folder's disk is full.
  std::string room_problem_ VEL_GUARDED_BY(mu_);
  // Taken before the core mutex by whatever opens the databases, so that they open once.
  Mutex open_mu_ VEL_ACQUIRED_BEFORE(mu_);
  // The configuration file's jobs, until the state database has them.
  std::map<std::string, jobs::Config> config_jobs_ VEL_GUARDED_BY(open_mu_);
  DiskReserve reserve_{work_dir_ + "/" + std::string(kReserveFileName)};

  // The count of background threads, kept apart from the core so that a thread lets go of the
  // core before it says it has ended.
  struct Background {
    Mutex mu;
    CondVar done;
    int count VEL_GUARDED_BY(mu) = 0;
  };
  const std::shared_ptr<Background> bg_ = std::make_shared<Background>();
};

namespace detail {
inline const Error& ErrorOf(const Error& e) { return e; }
template <class T>
const Error& ErrorOf(const Result<T>& r) {
  return r.error();
}
}  // namespace detail

template <class F>
auto Daemon::WriteState(F write) -> decltype(write()) {
  auto out = write();
  if (!detail::ErrorOf(out).Is(ErrKind::kNoSpace)) return out;
  OutOfRoom(detail::ErrorOf(out));
  return write();
}

}  // namespace vel::daemon

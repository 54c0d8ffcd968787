// One backup run of one job: a store per destination, the chunk index made ready, the stores
// behind the fan-out sink, the job's mail downloaded into the tree, the engine's backup run over
// the root, the new point's manifest saved on every destination and, when asked, a sample of it
// verified. Everything goes through the engine's public face.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/jobs/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "engine/api/api.h"

namespace vel::jobs {

// Where a job's mail lands inside its backup root.
inline constexpr std::string_view kMailFolder = "_correo";
// The objects a run keeps on every destination beside the machine's backups.
std::string KeyFileCopyKey(std::string_view machine_id);          // "<machineId>/keyring/wrapped.json"
std::string DestinationIdentityKey(std::string_view machine_id);  // "<machineId>/destination.json"

// What a checking run read of the points one destination keeps, by manifest key.
struct CheckedPoints {
  std::set<std::string> whole;    // manifest and shards open there (once mended)
  std::set<std::string> damaged;  // missing or damaged there, and not mended
};

// What a run learnt of the job's destinations, for the service to keep.
struct DestinationFindings {
  // The identity of the copy on each destination that took the run's point, by shown id.
  std::map<std::string, std::string> identities;
  // The destinations refused because what is at their path could not be recognised as this
  // job's copy (missing, empty, unmarked or with its mark damaged), by shown id: the user may
  // declare each a new disk.
  std::vector<std::string> unrecognized;
  // What a checking run verified on each destination it read, by shown id.
  std::map<std::string, CheckedPoints> checked;
};

struct Result;

// What a run needs from the service core.
struct Env {
  std::string MachineID;
  api::BoxPtr Box;
  std::string WorkDir;
  std::shared_ptr<api::ChunkIndex> Index;  // none: every chunk is looked up on the stores
  Logger Log;                              // none: log lines are dropped
  // The key file in the key-file mode, copied to every healthy destination after a run so that
  // the recovery key and any destination restore everything; empty in the configuration-key
  // mode, which has no key file.
  std::string KeyFile;
  // The manifest keys of the points this job's runs saved, newest first (the run history). A
  // destination's run starts from the newest of them that it holds; only a job without any
  // starts from the destination's newest point, which may be another job's.
  std::vector<std::string> OwnPoints;
  // The destinations, by the id reports show, that hold a point of this job (the run history).
  // A folder destination among them that is found without its root or without its identity is
  // not there (an unplugged disk, the empty mount folder it leaves behind) rather than new: the
  // run fails it and writes nothing there.
  std::set<std::string> PointDestinations;
  // What the service keeps of the job's folder destinations, by the id reports show: the
  // identity of the copy found there when a point was last saved (or when the computer was
  // recovered from it), "" for one known to hold points whose identity was never read. Each is
  // checked like those of PointDestinations, and one whose identity differs is another disk.
  std::map<std::string, std::string> Identities;
  // Folder destinations the user declared a new disk: whatever is found there starts a copy.
  std::set<std::string> StartAnew;
  // Filled, when given, with what the run learnt of the job's folder destinations.
  DestinationFindings* Findings = nullptr;
  // The run's start, and when it begins to look at the tree; the system clock when none.
  const Clock* RunClock = nullptr;
  // Told once the new point is on the destinations, with the result as it then stands (its
  // manifest key, counts and reports), before the run's last steps (the key file's copy, the
  // locks, the check): a run cut off after this has left a whole point behind.
  std::function<void(const Result&)> OnPointSaved;
  // How many checking runs of the job came before this one: which slice of the stored chunks
  // this run's check reads (they take turns, so that every chunk is read in a bounded number of
  // checking runs).
  uint64_t CheckTurn = 0;
};

// The download of one mail account. JSON: account, report (left out when absent), error (left
// out when empty).
struct MailResult {
  std::string account;
  std::optional<api::SyncReport> report;
  std::string error;
};
json::Value ToJson(const MailResult& m);

// The check of a run's new point on one destination. JSON: id, report (left out when the check
// could not finish), error (left out when empty).
struct DestScrub {
  std::string id;
  std::optional<api::ScrubReport> report;
  std::string error;
};
json::Value ToJson(const DestScrub& s);

// At most this many skipped paths are named in a run's result; the summary counts them all.
inline constexpr size_t kSkippedNamed = 20;

// The outcome of a run that finished. JSON keys in member order; mail, skippedPaths,
// destinations, scrub, scrubError and scrubs are left out when empty, resumed when false.
struct Result {
  std::string status;  // "ok" or "partial"
  std::vector<MailResult> mail;
  std::string manifest;  // destination key of the saved manifest
  bool resumed = false;
  int64_t files = 0;
  int64_t filesReused = 0;
  int64_t bytesRead = 0;
  int64_t bytesUploaded = 0;
  api::SkipSummary skipped;
  // The first kSkippedNamed skipped paths of the point, in path order, each with its reason.
  std::vector<api::SkipEntry> skippedPaths;
  std::vector<api::DestReport> destinations;  // one per destination, in order
  // The check of the first destination checked; with several, scrubError names each that failed.
  std::optional<api::ScrubReport> scrub;
  std::string scrubError;
  std::vector<DestScrub> scrubs;  // one per destination checked, when more than one was
};
json::Value ToJson(const Result& r);

// Runs the job once. `scrub` asks for a verification of the new point on every destination that
// took part, each with a sample of its own, and of every point they keep (manifests, shards and
// this turn's slice of the chunks); `progress` is called from the engine's threads.
vel::Result<Result> Run(const Context& ctx, const Env& env, const Config& cfg, bool scrub,
                        const api::ProgressFn& progress);

// The store of one destination, wrapped for pacing when throttleMbps is above 0. The caller
// ends a bridge destination's child with CloseStore, also when it is wrapped.
vel::Result<api::StorePtr> OpenStore(const Context& ctx, const DestConfig& d);
// Ends the bridge child behind a store from OpenStore; nothing for other stores.
void CloseStore(const api::StorePtr& st);
// The keys a store from OpenStore read from under delete markers (see api::S3::ReadUnderMarkers),
// in byte order; none for a store other than S3.
std::vector<std::string> ReadFromUnderMarkers(const api::StorePtr& st);
// The objects a store from OpenStore read from a version a plain read does not give (under a
// delete marker, or below a version that does not open); none for a store other than S3.
std::vector<api::RecoveredObject> RecoveredFrom(const api::StorePtr& st);

// The bridge program beside the service's own executable, or the bare name (looked up in the
// search path) when the service cannot learn where it runs from.
std::string DefaultSidecar();
// The same for an executable folder as the platform gives it ("." or "" when unknown).
std::string DefaultSidecar(std::string_view exe_dir);

// The identity of the copy of this machine's backups that `st` holds: a random id written there
// by the first run, which tells one disk from another at the same path. kErrNotFound when none is
// there; ErrKind::kCorrupt when it is there but damaged.
vel::Result<std::string> ReadIdentity(const Context& ctx, api::Store& st, const api::Box& box,
                                      const std::string& machine_id);

// The name under which the chunk index keeps the rows of the destination `d`, reached through
// `st`: its destination id and the identity stored there. kErrNotFound when no run has written
// there yet, so the index holds nothing of it.
vel::Result<std::string> IndexID(const Context& ctx, api::Store& st, const api::Box& box, const std::string& machine_id,
                                 const DestConfig& d);
// The one log line of chunks found missing or damaged and dropped from the chunk index.
void LogDropped(const Logger& log, std::string_view shown_id, int64_t n);

// The settings of an S3 destination, as its store and its bucket's administration are opened with.
api::S3Settings S3SettingsOf(const DestConfig& d);
// The options of a bridge destination's store: the bridge program beside the service when the
// destination names none.
api::RemoteOptions RemoteOptionsOf(const DestConfig& d);

// Where an S3 destination's objects lie in its bucket: its prefix as a folder ("" or ending in
// "/"), as the store puts it in front of every key.
std::string ObjectPrefix(const DestConfig& d);

// The destination's name in the fan-out sink, the chunk index, reports and log lines.
std::string DestId(const DestConfig& d);
// The destination id as log lines, error texts and reports show it: a bridge connection
// string's option values and path hidden behind "…" (api::RedactaRemote), as is a user and
// password written into an S3 endpoint (api::RedactURLUser).
std::string ShownID(const DestConfig& d);

}  // namespace vel::jobs

// The core's answer records as JSON, and the small value helpers of the core.
#include <openssl/rand.h>

#include "agent/internal/daemon/daemon.h"
#include "base/mutex.h"
#include "base/strings.h"

namespace vel::daemon {
namespace {

// Guards the string inside VersionText(), which SetVersion writes and Version reads, possibly from
// different threads.
Mutex versionMu;
// Hands out a reference to the one shared string, so the caller must hold versionMu for as long as
// it uses that reference, not just during the call. The text stays "0.0.0-dev" until SetVersion is
// called.
std::string& VersionText() VEL_REQUIRES(versionMu) {
  static std::string v = "0.0.0-dev";
  return v;
}

using json::Field;
using json::IfEmpty;

constexpr auto kProbeResultFields = json::Fields(
    Field("ok", &ProbeResult::OK), Field("immutable", &ProbeResult::Immutable), Field("detail", &ProbeResult::Detail));

constexpr auto kLockStatusFields =
    json::Fields(Field("supported", &LockStatus::Supported), Field("mode", &LockStatus::Mode, IfEmpty::kOmit),
                 Field("days", &LockStatus::Days, IfEmpty::kOmit), Field("detail", &LockStatus::Detail));

// One table serves both directions: ToJson writes credentials with it and FromJson reads them
// back, so renaming a key here changes both at once. The secret key is among the written fields,
// so the resulting JSON must be handled as a secret.
constexpr auto kS3CredsFields =
    json::Fields(Field("endpoint", &S3Creds::Endpoint), Field("region", &S3Creds::Region, IfEmpty::kOmit),
                 Field("accessKeyId", &S3Creds::AccessKeyID), Field("secretAccessKey", &S3Creds::SecretAccessKey),
                 Field("usePathStyle", &S3Creds::UsePathStyle, IfEmpty::kOmit));

}  // namespace

void SetVersion(std::string version) {
  MutexLock lock(versionMu);
  VersionText() = std::move(version);
}

std::string Version() {
  MutexLock lock(versionMu);
  // The return value is copied out before the lock is released, so the caller's string is
  // unaffected by a later SetVersion.
  return VersionText();
}

// The id and both times are written every time; the other keys appear only when set, so a reader
// must take a missing "late" or "restoreOnly" as false.
json::Value ToJson(const JobStatus& j) {
  json::Value v = json::Value::object();
  v["id"] = j.ID;
  v["lastFired"] = FormatRFC3339(j.LastFired);
  v["nextDue"] = FormatRFC3339(j.NextDue);
  if (j.Late) v["late"] = true;
  if (!j.ConfigError.empty()) v["configError"] = j.ConfigError;
  if (!j.LastRun.empty()) v["lastRun"] = j.LastRun;
  if (j.RestoreOnly) v["restoreOnly"] = true;
  return v;
}

json::Value ToJson(const RestoreState& r) {
  json::Value v = json::Value::object();
  v["job"] = r.Job;
  v["out"] = r.Out;
  v["point"] = r.Point;
  if (!r.Folder.empty()) v["folder"] = r.Folder;
  v["status"] = r.Status;
  if (!r.Error.empty()) v["error"] = r.Error;
  v["started"] = FormatRFC3339(r.Started, true);
  v["finished"] = FormatRFC3339(r.Finished, true);
  v["progress"] = r.Progress;
  // The entries of Result go beside the fixed keys, not under a key of their own. One named like a
  // key already set, such as "status", would replace it, while a non-empty Notice is written
  // afterwards and wins. The copy is needed because r is const and the loop moves the values out.
  json::Value shortfalls = r.Result;
  for (auto& [key, value] : shortfalls.items()) v[key] = std::move(value);
  if (!r.Notice.empty()) v["notice"] = r.Notice;
  return v;
}

json::Value ToJson(const Status& s) {
  json::Value v = json::Value::object();
  v["machineId"] = s.MachineID;
  if (!s.Version.empty()) v["version"] = s.Version;
  v["locked"] = s.Locked;
  v["configured"] = s.Configured;
  v["bootAt"] = FormatRFC3339(s.BootAt, true);
  // Set to an array up front so that it reads [] when nothing runs, unlike "restores" and
  // "progress", which are left out when empty.
  v["running"] = json::Value::array();
  for (const auto& id : s.Running) v["running"].push_back(id);
  if (!s.Restores.empty()) {
    json::Value m = json::Value::object();
    for (const auto& [id, r] : s.Restores) m[id] = ToJson(r);  // std::map: keys in byte order
    v["restores"] = std::move(m);
  }
  if (!s.Progress.empty()) {
    json::Value m = json::Value::object();
    for (const auto& [id, p] : s.Progress) m[id] = p;
    v["progress"] = std::move(m);
  }
  json::Value jobs;  // null when there are none
  for (const auto& j : s.Jobs) jobs.push_back(ToJson(j));
  v["jobs"] = std::move(jobs);
  if (!s.Problem.empty()) v["problem"] = s.Problem;
  return v;
}

// The key is wiped when the result goes away, so whoever needs it must take it before then.
SetupResult::~SetupResult() { Wipe(RecoveryKey); }

json::Value ToJson(const SetupResult& r) {
  json::Value v = json::Value::object();
  v["machineId"] = r.MachineID;
  v["recoveryKey"] = r.RecoveryKey;
  return v;
}

json::Value ToJson(const RecoverableMachine& m) {
  json::Value v = json::Value::object();
  v["machineId"] = m.MachineID;
  v["points"] = m.Points;
  // Written even for a machine without points, where RecoverableMachines leaves Newest at its
  // default value.
  v["newest"] = FormatRFC3339(m.Newest);
  return v;
}

json::Value ToJson(const RecoverResult& r) {
  json::Value v = json::Value::object();
  v["machineId"] = r.MachineID;
  v["job"] = r.Job;
  return v;
}

json::Value ToJson(const Point& p) {
  json::Value v = json::Value::object();
  v["key"] = p.Key;
  v["createdAt"] = FormatRFC3339(p.CreatedAt);
  v["files"] = p.Files;
  v["bytes"] = p.Bytes;
  if (p.MixedInstants) v["mixedInstants"] = true;
  v["skipped"] = p.Skipped;
  if (!p.Destinations.empty()) v["destinations"] = json::ListOrNull(p.Destinations);
  if (!p.Unverified.empty()) v["unverified"] = json::ListOrNull(p.Unverified);
  if (!p.Notice.empty()) v["notice"] = p.Notice;
  if (p.Unreadable) v["unreadable"] = true;
  return v;
}

json::Value ToJson(const RestoreCheck& c) {
  json::Value v = json::Value::object();
  v["existing"] = c.Existing;
  v["newer"] = c.Newer;
  v["names"] = json::ListOrNull(c.Names);
  if (!c.Fresh.empty()) v["fresh"] = c.Fresh;
  return v;
}

json::Value ToJson(const ProbeResult& r) { return kProbeResultFields.Write(r); }

json::Value ToJson(const LockStatus& s) { return kLockStatusFields.Write(s); }

json::Value ToJson(const S3Creds& c) { return kS3CredsFields.Write(c); }

Error FromJson(const json::Value& v, S3Creds& c) { return kS3CredsFields.Get(v, c); }

// Turns the lower-case word of a request into the upper-case mode name. An empty word means
// governance, and matching is exact, so "GOVERNANCE" itself is refused as unknown. The
// confirmation flag matters only for "compliance".
Result<std::string> ParseMode(std::string_view word, bool compliance_confirmed) {
  if (word.empty() || word == "governance") return std::string("GOVERNANCE");
  if (word == "compliance") {
    if (!compliance_confirmed) return Error::New("COMPLIANCE es irreversible: exige la confirmación explícita");
    return std::string("COMPLIANCE");
  }
  return Errorf("modo desconocido {}", Quote(word));
}

std::string NewUuid() {
  uint8_t b[16];
  // RAND_bytes returns 1 only on success; after anything else the contents of b must not be used.
  if (RAND_bytes(b, sizeof b) != 1) {
    // The secure source failing leaves nothing safe to name a machine with.
    std::abort();
  }
  // The high half of byte 6 becomes 4, the mark of a random (version 4) UUID: 0xAB turns into
  // 0x4B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become 10, the standard variant: 0xFF turns into 0xBF. That leaves
  // 122 random bits.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex = HexEncode(ByteView(b, sizeof b));
  // The 32 hex digits are cut into groups of 8, 4, 4, 4 and 12, which makes 36 characters with the
  // hyphens.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace vel::daemon

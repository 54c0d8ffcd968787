// Object Lock administration of one S3 bucket: listing an account's buckets, checking a new
// bucket's name, creating a bucket with Object Lock and a default retention, setting and reading
// that retention, and probing whether a freshly written object can be deleted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/internal/s3client/client.h"

namespace vel::s3lock {

// A retention mode as S3 writes it: "GOVERNANCE" or "COMPLIANCE".
using Mode = std::string;
inline constexpr std::string_view kGovernance = "GOVERNANCE";
inline constexpr std::string_view kCompliance = "COMPLIANCE";

inline const Error kErrSettings = Error::New("s3lock: bucket y credenciales son obligatorios", ErrKind::kInvalid);
inline const Error kErrDays = Error::New("s3lock: days debe ser > 0", ErrKind::kInvalid);
inline const Error kErrComplianceUnconfirmed =
    Error::New("s3lock: COMPLIANCE es irreversible; exige la confirmación explícita (doble opt-in)", ErrKind::kInvalid);

// Versions of one machine's manifest folder that Points reads at most.
inline constexpr int64_t kMaxPointVersions = 20000;

// The body of the probe object, stored unsealed.
inline constexpr std::string_view kProbeBody = "velatra object-lock probe";

// The outcome of a probe.
struct ProbeReport {
  bool VersioningOn = false;  // the versioning status is exactly "Enabled"
  std::string DefaultMode;    // empty when the bucket has no default retention
  int32_t DefaultDays = 0;    // 0 when the retention is not given in days
  bool DeleteDenied = false;  // the service refused to delete the probe object's version
  std::string ProbeKey;
  std::string DeleteError;  // the deletion's error text; empty when it succeeded
  // The deletion was refused, but one that asked to bypass the GOVERNANCE retention succeeded:
  // these credentials can delete locked versions. Only tried when the probe is asked to.
  bool BypassAllowed = false;
};

// {versioningOn, defaultMode, defaultDays, deleteDenied, probeKey, deleteError and
// bypassAllowed (each left out when empty or false)}.
json::Value ToJson(const ProbeReport& r);

struct Retention {
  Mode mode;         // empty when the bucket has no default retention
  int32_t days = 0;  // 0 when not given in days (also when given in years)
};

// The Object Lock of an object's current version, as the service reports it.
struct ObjectLock {
  Mode mode;                     // empty when the version has no retention
  Time retainUntil = kZeroTime;  // as the service dates it
  Time lastModified = kZeroTime;
};

// The backup points of a destination as its version listing shows them: manifests whose current
// version is stored, and manifests whose every stored version a delete marker hides (a deletion
// without a version id, which Object Lock accepts: the versions stay, out of sight).
struct PointVersions {
  int64_t shown = 0;
  int64_t hidden = 0;
  std::vector<std::string> hiddenKeys;  // the hidden manifests' keys under the prefix, in key order
  // The other hidden keys of the manifest folders (the points' shards), under the prefix, in key
  // order.
  std::vector<std::string> hiddenOthers;
  // The keys of the manifest folders (manifests and shards) in sight whose newest version has
  // older ones below it, one of which may be the one that opens; under the prefix, in key order.
  std::vector<std::string> layeredKeys;
};

// A key of a version listing: whether a delete marker lies on top, and how many versions of it
// are stored below or without one.
struct StoredKey {
  std::string key;
  bool underMarker = false;
  int64_t storedVersions = 0;
};

class Admin {
 public:
  Admin(s3client::ClientPtr client, std::string bucket) : client_(std::move(client)), bucket_(std::move(bucket)) {}

  const std::string& bucket() const { return bucket_; }

  // The names of the account's buckets, in the order of the answer.
  Result<std::vector<std::string>> Buckets(const Context& ctx) const;
  // Creates the bucket with Object Lock, a GOVERNANCE default retention of `days` (14 when 0 or
  // less) and probes it under the empty prefix; the report is filled as far as the probe got.
  Error CreateLockedBucket(const Context& ctx, int32_t days, ProbeReport& report) const;
  // Sets the bucket's default retention; COMPLIANCE only with `compliance_confirmed`.
  Error SetDefaultRetention(const Context& ctx, const Mode& mode, int32_t days, bool compliance_confirmed) const;
  // The bucket's default retention. A bucket without Object Lock configuration is an error.
  Result<Retention> Config(const Context& ctx) const;
  // Reads versioning and retention, writes a probe object under `prefix` and tries to delete
  // its version. Fails (with no report) when versioning or retention cannot be read; fails with
  // the report so far when the probe object cannot be written. A refused deletion is the finding
  // DeleteDenied, not an error. With `try_bypass`, a refused deletion under a GOVERNANCE default
  // is tried once more asking to bypass the retention (BypassAllowed when it works, and the
  // probe object is then gone).
  Error Probe(const Context& ctx, const std::string& prefix, ProbeReport& report, bool try_bypass = false) const;

  // The Object Lock of the version `version_id` of `key` (its current version when empty; a
  // HEAD request). A missing object, or one whose current version is a delete marker, is the
  // client's not-found error.
  Result<ObjectLock> Lock(const Context& ctx, const std::string& key, const std::string& version_id = {}) const;
  // Sets the retention of the version `version_id` of `key` (its current version when empty) to
  // `mode` until `until`. The service refuses to shorten a retention or to turn COMPLIANCE into
  // GOVERNANCE: such a refusal is a permission error (DeletionRefused reads it the same way).
  Error Extend(const Context& ctx, const std::string& key, const Mode& mode, Time until,
               const std::string& version_id = {}) const;
  // Counts the points under a destination's key prefix ("" or ending in "/"): those of
  // `machine_id`, or of every machine found there when it is empty. Each machine's listing is
  // read up to kMaxPointVersions entries.
  Result<PointVersions> Points(const Context& ctx, const std::string& prefix, const std::string& machine_id) const;
  // Whether the bucket keeps versions (its versioning was ever enabled), so that a deletion
  // without a version id only hides what it deletes.
  Result<bool> KeepsVersions(const Context& ctx) const;
  // The keys under `folder` (a bucket key prefix) whose stored versions a delete marker hides,
  // in key order: what a deletion without a version id left on a versioned bucket.
  Result<std::vector<std::string>> Hidden(const Context& ctx, const std::string& folder) const;
  // The keys under `folder` whose current version is not their only stored one: a delete marker
  // lies on top, or newer versions were written over older ones. In key order.
  Result<std::vector<StoredKey>> Layered(const Context& ctx, const std::string& folder) const;

 private:
  // Calls `each` once for every key under `folder` that has a stored version, in key order;
  // reads up to `max_versions` listing entries (0: all).
  Error WalkStored(const Context& ctx, const std::string& folder, int64_t max_versions,
                   const std::function<void(const StoredKey& key)>& each) const;

  s3client::ClientPtr client_;
  std::string bucket_;
};

using AdminPtr = std::shared_ptr<Admin>;

// Builds an Admin for the settings' bucket (the service passes "-" when it only lists buckets);
// their prefix is not used. The bucket and the access key id are required; an empty region is
// "us-east-1"; an empty endpoint is the region's AWS endpoint. Nothing is sent.
Result<AdminPtr> New(const Context& ctx, const s3client::Settings& settings);

// Whether `name` can name a new bucket: 3 to 63 bytes of lower-case letters, digits, "-" and
// ".", beginning and ending with a letter or digit, without "..", ".-" or "-.".
Error ValidBucketName(std::string_view name);

// The probe object's key under `prefix`: the prefix as a folder (a "/" added unless it ends in
// one; nothing for an empty prefix), "probe/", then 12 hexadecimal digits of `random6` (6 bytes).
std::string ProbeKey(std::string_view prefix, ByteView random6);

// Where the checks of a destination write their objects in its bucket: its key prefix as a
// folder, then ".velatra-probe".
std::string CheckPrefix(std::string_view destination_prefix);

// Whether a failed deletion was the service refusing it (a 403 answer, as a version under
// Object Lock gets), rather than a failure to reach it.
bool DeletionRefused(const Error& err);

}  // namespace vel::s3lock

// Object Lock administration of one S3 bucket: listing an account's buckets, checking a new
// bucket's name, creating a bucket with Object Lock and a default retention, setting and reading
// that retention, and probing whether a freshly written object can be deleted.
#pragma once

#include <cstdint>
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

inline const Error ErrSettings = Error::New("s3lock: bucket y credenciales son obligatorios", ErrKind::Invalid);
inline const Error ErrDays = Error::New("s3lock: days debe ser > 0", ErrKind::Invalid);
inline const Error ErrComplianceUnconfirmed = Error::New(
    "s3lock: COMPLIANCE es irreversible; exige la confirmación explícita (doble opt-in)", ErrKind::Invalid);

// The body of the probe object, stored unsealed.
inline constexpr std::string_view kProbeBody = "velatra object-lock probe";

// The outcome of a probe.
struct ProbeReport {
  bool VersioningOn = false;  // the versioning status is exactly "Enabled"
  std::string DefaultMode;    // empty when the bucket has no default retention
  int32_t DefaultDays = 0;    // 0 when the retention is not given in days
  bool DeleteDenied = false;  // the service refused to delete the probe object's version
  std::string ProbeKey;
  std::string DeleteError;    // the deletion's error text; empty when it succeeded
};

// {versioningOn, defaultMode, defaultDays, deleteDenied, probeKey, deleteError (left out when
// empty)}.
json::Value ToJson(const ProbeReport& r);

struct Retention {
  Mode mode;         // empty when the bucket has no default retention
  int32_t days = 0;  // 0 when not given in days (also when given in years)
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
  // Sets the bucket's default retention; COMPLIANCE only with `complianceConfirmed`.
  Error SetDefaultRetention(const Context& ctx, const Mode& mode, int32_t days, bool complianceConfirmed) const;
  // The bucket's default retention. A bucket without Object Lock configuration is an error.
  Result<Retention> Config(const Context& ctx) const;
  // Reads versioning and retention, writes a probe object under `prefix` and tries to delete
  // its version. Fails (with no report) when versioning or retention cannot be read; fails with
  // the report so far when the probe object cannot be written. A refused deletion is the finding
  // DeleteDenied, not an error.
  Error Probe(const Context& ctx, const std::string& prefix, ProbeReport& report) const;

 private:
  s3client::ClientPtr client_;
  std::string bucket_;
};

using AdminPtr = std::shared_ptr<Admin>;

// Builds an Admin for `bucket` (the service passes "-" when it only lists buckets). The bucket
// and the access key id are required; an empty region is "us-east-1"; an empty endpoint is the
// region's AWS endpoint. Nothing is sent.
Result<AdminPtr> New(const Context& ctx, const std::string& endpoint, const std::string& region,
                     const std::string& bucket, const std::string& accessKeyId, const std::string& secretAccessKey,
                     const std::string& sessionToken, bool usePathStyle);

// Whether `name` can name a new bucket: 3 to 63 bytes of lower-case letters, digits, "-" and
// ".", beginning and ending with a letter or digit, without "..", ".-" or "-.".
Error ValidBucketName(std::string_view name);

// The probe object's key under `prefix`: the prefix less one trailing "/", "/probe/", then 12
// hexadecimal digits of `random6` (6 bytes).
std::string ProbeKey(std::string_view prefix, ByteView random6);

// Whether a failed deletion was the service refusing it (a 403 answer, as a version under
// Object Lock gets), rather than a failure to reach it.
bool DeletionRefused(const Error& err);

}  // namespace vel::s3lock

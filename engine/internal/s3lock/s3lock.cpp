/*
 * Administers Object Lock on one bucket through the S3 client: it creates and configures the
 * bucket, tests whether a fresh version can be deleted, and reads version listings.
 * CreateLockedBucket runs the setup in order, checking the name, creating the bucket, setting the
 * retention and ending in Probe. The listing side rests on WalkStored, which folds a paged listing
 * into one StoredKey per key; Hidden, Layered and Points differ in the callback they hand it. An
 * Admin holds just the client and the bucket name, so its methods pass results through return
 * values and the caller's report.
 */
#include "engine/internal/s3lock/s3lock.h"

#include <openssl/rand.h>

#include "engine/internal/layout/keys.h"

namespace vel::s3lock {
namespace {

constexpr int32_t kDefaultDays = 14;

bool LowerOrDigit(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Amazon's endpoints place a bucket in the region named in the request body; elsewhere (and in
// us-east-1, where a constraint is refused) the endpoint alone decides.
std::string LocationConstraint(const s3client::Client& c) {
  return c.IsAWS() && c.region() != s3client::kDefaultRegion ? c.region() : std::string();
}

using json::Field;

// Keys are written in this order, which the JSON test compares as text; a field inserted before
// the end moves those after it.
constexpr auto kProbeReportFields = json::Fields(
    Field("versioningOn", &ProbeReport::VersioningOn), Field("defaultMode", &ProbeReport::DefaultMode),
    Field("defaultDays", &ProbeReport::DefaultDays), Field("deleteDenied", &ProbeReport::DeleteDenied),
    Field("probeKey", &ProbeReport::ProbeKey), Field("deleteError", &ProbeReport::DeleteError, json::IfEmpty::kOmit),
    Field("bypassAllowed", &ProbeReport::BypassAllowed, json::IfEmpty::kOmit));

// A key prefix as a folder: "" stays empty, anything else ends in "/".
std::string AsFolder(std::string_view prefix) {
  std::string folder(prefix);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

json::Value ToJson(const ProbeReport& r) { return kProbeReportFields.Write(r); }

Result<AdminPtr> New(const Context&, const s3client::Settings& settings) {
  if (settings.bucket.empty() || settings.credentials.accessKeyId.empty()) return kErrSettings;
  VEL_ASSIGN_OR_RETURN(s3client::ClientPtr client, s3client::NewClient(s3client::ClientConfig(settings)));
  return std::make_shared<Admin>(std::move(client), settings.bucket);
}

Error ValidBucketName(std::string_view name) {
  // Length goes first, which also keeps front() and back() further down from being called on an
  // empty name.
  if (name.size() < 3 || name.size() > 63) {
    return Error::New("el nombre del bucket debe tener entre 3 y 63 caracteres", ErrKind::kInvalid);
  }
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (LowerOrDigit(c) || c == '-' || c == '.') continue;
    if (c >= 'A' && c <= 'Z') {
      return Error::New("el nombre del bucket no admite MAYÚSCULAS: solo minúsculas, números, guiones y puntos",
                        ErrKind::kInvalid);
    }
    // Takes the whole character at i, not its first byte, so that the message for "añb" shows "ñ";
    // a byte that is not valid UTF-8 is quoted as an escape such as \xff.
    Rune r = DecodeRune(name.substr(i));
    return Error::New(fmt::format("el nombre del bucket no admite el carácter {}: solo minúsculas, números, "
                                  "guiones y puntos",
                                  Quote(name.substr(i, r.len))),
                      ErrKind::kInvalid);
  }
  if (!LowerOrDigit(name.front()) || !LowerOrDigit(name.back())) {
    return Error::New("el nombre del bucket debe empezar y acabar en letra minúscula o número", ErrKind::kInvalid);
  }
  // Two hyphens together are allowed, so "a--b" passes while "a..b", "a.-b" and "a-.b" do not.
  for (std::string_view bad : {"..", ".-", "-."}) {
    if (name.find(bad) != std::string_view::npos) {
      return Error::New("el nombre del bucket no admite puntos y guiones seguidos", ErrKind::kInvalid);
    }
  }
  return {};
}

std::string ProbeKey(std::string_view prefix, ByteView random6) {
  return AsFolder(prefix) + "probe/" + HexEncode(random6);
}

std::string CheckPrefix(std::string_view destination_prefix) { return AsFolder(destination_prefix) + ".velatra-probe"; }

bool DeletionRefused(const Error& err) { return err.Is(s3client::kErrForbidden); }

Result<std::vector<std::string>> Admin::Buckets(const Context& ctx) const { return client_->ListBuckets(ctx); }

Error Admin::SetDefaultRetention(const Context& ctx, const Mode& mode, int32_t days, bool compliance_confirmed) const {
  // The order decides which error wins: days, then confirmation, then the mode's spelling. The
  // comparison is exact, so "compliance" skips the confirmation test and ends as an unknown mode,
  // confirmed or not.
  if (days <= 0) return kErrDays;
  if (mode == kCompliance && !compliance_confirmed) return kErrComplianceUnconfirmed;
  if (mode != kGovernance && mode != kCompliance) {
    return Error::New(fmt::format("s3lock: modo desconocido {}", Quote(mode)), ErrKind::kInvalid);
  }
  // The last number is the retention in years, left at 0 because this one is given in days.
  return client_->PutObjectLockConfiguration(ctx, bucket_, {true, true, mode, days, 0});
}

Result<Retention> Admin::Config(const Context& ctx) const {
  VEL_ASSIGN_OR_RETURN(s3client::ObjectLockConfig cfg, client_->GetObjectLockConfiguration(ctx, bucket_));
  // Object Lock without a default rule is a valid state and gives an empty mode and 0 days, not an
  // error.
  if (!cfg.hasRetention) return Retention{};
  return Retention{cfg.mode, cfg.days};
}

Error Admin::Probe(const Context& ctx, const std::string& prefix, ProbeReport& report, bool try_bypass) const {
  // Both readings come before the report is reset and before anything is written, so a failure in
  // either leaves the caller's report as it was and the bucket without a probe object.
  VEL_ASSIGN_OR_RETURN(std::string versioning, client_->GetBucketVersioning(ctx, bucket_));
  VEL_ASSIGN_OR_RETURN(Retention retention, Config(ctx));
  report = ProbeReport{};
  report.VersioningOn = versioning == "Enabled";
  report.DefaultMode = retention.mode;
  report.DefaultDays = retention.days;

  Bytes random(6);
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return Error::New("probe: sin fuente aleatoria");
  }
  // Set before the write, so that a report from a failed write still names the key that was tried.
  report.ProbeKey = ProbeKey(prefix, random);
  // The answer's version id is what the deletion below names. Without it a versioned bucket would
  // accept the deletion by laying a delete marker on top, and the result would say nothing about
  // the lock.
  auto put = client_->PutObject(ctx, bucket_, report.ProbeKey, AsBytes(kProbeBody));
  if (!put.ok()) return Wrap(put.error(), "probe: escribiendo la sonda");

  // No request to bypass a governance retention: the point is whether a plain deletion works.
  if (Error del = client_->DeleteObject(ctx, bucket_, report.ProbeKey, put->versionId)) {
    // Only the service's refusal proves protection; a deletion that never reached it (time-out,
    // lost connection) proves nothing, so it is reported but not as denied.
    report.DeleteDenied = DeletionRefused(del);
    report.DeleteError = del.text();
  }
  // GOVERNANCE gives way to anyone allowed to bypass it: credentials that may would let a
  // run's keys (or whoever holds them) shorten or delete every locked copy.
  if (try_bypass && report.DeleteDenied && report.DefaultMode == kGovernance) {
    // The last argument asks for the bypass, and an Error is true on failure, so success sets the
    // flag. DeleteDenied and DeleteError keep the outcome of the plain deletion.
    report.BypassAllowed = !client_->DeleteObject(ctx, bucket_, report.ProbeKey, put->versionId, true);
  }
  return {};
}

Error Admin::CreateLockedBucket(const Context& ctx, int32_t days, ProbeReport& report) const {
  VEL_TRY(ValidBucketName(bucket_));
  if (Error e = client_->CreateBucket(ctx, bucket_, true, LocationConstraint(*client_))) {
    return Wrap(e, "s3lock: creando el bucket");
  }
  // Must come before the probe: the probe object gets its lock from the bucket's default
  // retention, so without one its deletion would go through. A failure from here on leaves the new
  // bucket in place.
  VEL_TRY(SetDefaultRetention(ctx, Mode(kGovernance), days > 0 ? days : kDefaultDays, false));
  return Probe(ctx, CheckPrefix(""), report);
}

Result<ObjectLock> Admin::Lock(const Context& ctx, const std::string& key, const std::string& version_id) const {
  VEL_ASSIGN_OR_RETURN(s3client::ObjectHead head, client_->HeadObject(ctx, bucket_, key, version_id));
  return ObjectLock{head.retention.mode, head.retention.retainUntil, head.lastModified};
}

Error Admin::Extend(const Context& ctx, const std::string& key, const Mode& mode, Time until,
                    const std::string& version_id) const {
  return client_->PutObjectRetention(ctx, bucket_, key, {mode, until}, version_id);
}

namespace {

// Where a version listing's next page starts (key and version), as one marker; empty on the
// last page.
std::string NextPage(const s3client::VersionPage& page) {
  return page.nextKeyMarker.empty() ? std::string() : page.nextKeyMarker + " " + page.nextVersionIdMarker;
}

}  // namespace

Result<bool> Admin::KeepsVersions(const Context& ctx) const {
  VEL_ASSIGN_OR_RETURN(std::string status, client_->GetBucketVersioning(ctx, bucket_));
  // An empty status means versioning was never turned on. "Suspended" counts as keeping versions
  // here, although Probe reports it as not on, because versions stored earlier remain.
  return !status.empty();
}

Error Admin::WalkStored(const Context& ctx, const std::string& folder, int64_t max_versions,
                        const std::function<void(const StoredKey& key)>& each) const {
  // A key's versions come newest first, and one key's versions stand together: its first entry
  // says whether a delete marker is on top; the key is told once its last version is seen.
  StoredKey current;
  bool first_entry = true;
  auto flush = [&] {
    // A key with nothing but delete markers has no stored version and is not told.
    if (current.storedVersions > 0) each(current);
  };
  std::string key_marker, version_marker;
  int64_t seen = 0;
  s3client::ListingGuard guard("ListObjectVersions");
  do {
    VEL_ASSIGN_OR_RETURN(s3client::VersionPage page,
                         client_->ListObjectVersions(ctx, bucket_, folder, key_marker, version_marker));
    VEL_TRY(guard.Page(NextPage(page), page.versions.size()));
    for (const s3client::ObjectVersion& v : page.versions) {
      // The current key outlives the page loop, so one whose versions are split between two pages
      // is still told once. Entries marker, v2, v1 of a key k fold into {k, true, 2}: the first
      // entry sets underMarker and the two versions are counted.
      if (first_entry || v.key != current.key) {
        if (!first_entry) flush();
        first_entry = false;
        current = StoredKey{v.key, v.deleteMarker, 0};
      }
      if (!v.deleteMarker) current.storedVersions++;
    }
    // The limit is compared between pages, so the page that reaches it is walked whole; the last
    // key is then told with the versions seen so far.
    seen += static_cast<int64_t>(page.versions.size());
    key_marker = std::move(page.nextKeyMarker);
    version_marker = std::move(page.nextVersionIdMarker);
  } while (!key_marker.empty() && (max_versions <= 0 || seen < max_versions));
  // No further key arrives to push out the last one, so it is told here.
  if (!first_entry) flush();
  return {};
}

Result<std::vector<std::string>> Admin::Hidden(const Context& ctx, const std::string& folder) const {
  std::vector<std::string> hidden;
  VEL_TRY(WalkStored(ctx, folder, 0, [&](const StoredKey& k) {
    if (k.underMarker) hidden.push_back(k.key);
  }));
  return hidden;
}

Result<std::vector<StoredKey>> Admin::Layered(const Context& ctx, const std::string& folder) const {
  std::vector<StoredKey> layered;
  VEL_TRY(WalkStored(ctx, folder, 0, [&](const StoredKey& k) {
    if (k.underMarker || k.storedVersions > 1) layered.push_back(k);
  }));
  return layered;
}

Result<PointVersions> Admin::Points(const Context& ctx, const std::string& prefix,
                                    const std::string& machine_id) const {
  std::vector<std::string> machines;
  if (!machine_id.empty()) {
    machines.push_back(machine_id);
  } else {
    std::string key_marker, version_marker;
    s3client::ListingGuard guard("ListObjectVersions");
    do {
      // With "/" as delimiter the service answers with one group per folder under the prefix,
      // which gives the machines without reading their versions.
      VEL_ASSIGN_OR_RETURN(s3client::VersionPage page,
                           client_->ListObjectVersions(ctx, bucket_, prefix, key_marker, version_marker, "/"));
      VEL_TRY(guard.Page(NextPage(page), page.commonPrefixes.size()));
      for (const std::string& group : page.commonPrefixes) {
        // Strips the prefix and the closing "/": for prefix "copias/" and group "copias/equipo/"
        // it takes 14 - 7 - 1 = 6 characters from position 7, "equipo".
        std::string m = group.substr(prefix.size(), group.size() - prefix.size() - 1);
        if (!m.empty() && m.front() != '.') machines.push_back(std::move(m));  // not the checks' objects
      }
      key_marker = std::move(page.nextKeyMarker);
      version_marker = std::move(page.nextVersionIdMarker);
    } while (!key_marker.empty());
  }
  PointVersions found;
  for (const std::string& m : machines) {
    VEL_TRY(WalkStored(ctx, prefix + layout::ManifestPrefix(m), kMaxPointVersions, [&](const StoredKey& k) {
      std::string dest_key = k.key.substr(prefix.size());
      // Runs before manifests are told from shards, so both can be layered, and copies dest_key
      // because the branches below may move it away.
      if (!k.underMarker && k.storedVersions > 1) found.layeredKeys.push_back(dest_key);
      if (layout::ManifestTime(m, dest_key) < 0) {  // a shard, a stray name
        if (k.underMarker) found.hiddenOthers.push_back(std::move(dest_key));
        return;
      }
      if (!k.underMarker) {
        found.shown++;
        return;
      }
      found.hidden++;
      found.hiddenKeys.push_back(std::move(dest_key));
    }));
  }
  return found;
}

}  // namespace vel::s3lock

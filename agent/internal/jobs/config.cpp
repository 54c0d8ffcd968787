/*
 * Turns job configurations into JSON and back. One table per record pairs each JSON key with a
 * member, and the same table serves ToJson and FromJson, so the two directions cannot drift apart
 * in their key names. A member missing from its table is neither written nor read.
 */
#include "agent/internal/jobs/config.h"

namespace vel::jobs {
namespace {

using json::Field;
using json::IfEmpty;

// The order of the entries is the order of the keys in the output. Only type is written when
// empty; the rest vanish at "", 0 or false, so a Port of 0 looks the same as no port at all, and
// an empty DestConfig becomes {"type":""}.
constexpr auto kDestConfigFields = json::Fields(
    Field("id", &DestConfig::ID, IfEmpty::kOmit), Field("type", &DestConfig::Type),
    Field("path", &DestConfig::Path, IfEmpty::kOmit), Field("endpoint", &DestConfig::Endpoint, IfEmpty::kOmit),
    Field("region", &DestConfig::Region, IfEmpty::kOmit), Field("bucket", &DestConfig::Bucket, IfEmpty::kOmit),
    Field("prefix", &DestConfig::Prefix, IfEmpty::kOmit),
    Field("accessKeyId", &DestConfig::AccessKeyID, IfEmpty::kOmit),
    Field("secretAccessKey", &DestConfig::SecretAccessKey, IfEmpty::kOmit),
    Field("sessionToken", &DestConfig::SessionToken, IfEmpty::kOmit),
    Field("usePathStyle", &DestConfig::UsePathStyle, IfEmpty::kOmit),
    Field("remote", &DestConfig::Remote, IfEmpty::kOmit), Field("sidecar", &DestConfig::Sidecar, IfEmpty::kOmit),
    Field("bridgeConfig", &DestConfig::BridgeConfig, IfEmpty::kOmit),
    Field("protocol", &DestConfig::Protocol, IfEmpty::kOmit), Field("driveId", &DestConfig::DriveID, IfEmpty::kOmit),
    Field("driveType", &DestConfig::DriveType, IfEmpty::kOmit),
    Field("oauthClientId", &DestConfig::OAuthClientID, IfEmpty::kOmit),
    Field("oauthClientSecret", &DestConfig::OAuthClientSecret, IfEmpty::kOmit),
    Field("host", &DestConfig::Host, IfEmpty::kOmit), Field("port", &DestConfig::Port, IfEmpty::kOmit),
    Field("user", &DestConfig::User, IfEmpty::kOmit), Field("pass", &DestConfig::Pass, IfEmpty::kOmit),
    Field("remotePath", &DestConfig::RemotePath, IfEmpty::kOmit),
    Field("throttleMbps", &DestConfig::ThrottleMbps, IfEmpty::kOmit));

// root, destinations and schedule appear even when empty. An empty destination list is written as
// null, not as [] and not left out, unlike excludes and mail.
constexpr auto kConfigFields = json::Fields(
    Field("root", &Config::Root), Field("excludes", &Config::Excludes, IfEmpty::kOmit),
    Field("destinations", &Config::Destinations, IfEmpty::kNull), Field("policy", &Config::Policy, IfEmpty::kOmit),
    Field("workers", &Config::Workers, IfEmpty::kOmit), Field("schedule", &Config::Schedule),
    Field("scrubEvery", &Config::ScrubEvery, IfEmpty::kOmit), Field("mail", &Config::Mail, IfEmpty::kOmit));

}  // namespace

json::Value ToJson(const DestConfig& d) { return kDestConfigFields.Write(d); }

json::Value ToJson(const Config& c) { return kConfigFields.Write(c); }

Error FromJson(const json::Value& v, DestConfig& d) { return kDestConfigFields.Get(v, d); }

Error FromJson(const json::Value& v, Config& c) { return kConfigFields.Get(v, c); }

}  // namespace vel::jobs

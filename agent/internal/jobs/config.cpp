#include "agent/internal/jobs/config.h"

namespace vel::jobs {
namespace {

void PutText(json::Value& obj, const char* key, const std::string& v) {
  if (!v.empty()) obj[key] = v;
}

template <class T>
json::Value RecordsOrNull(const std::vector<T>& items) {
  if (items.empty()) return json::Value();
  json::Value arr = json::Value::array();
  for (const auto& it : items) arr.push_back(ToJson(it));
  return arr;
}

}  // namespace

json::Value ToJson(const DestConfig& d) {
  json::Value v = json::Value::object();
  PutText(v, "id", d.ID);
  v["type"] = d.Type;
  PutText(v, "path", d.Path);
  PutText(v, "endpoint", d.Endpoint);
  PutText(v, "region", d.Region);
  PutText(v, "bucket", d.Bucket);
  PutText(v, "prefix", d.Prefix);
  PutText(v, "accessKeyId", d.AccessKeyID);
  PutText(v, "secretAccessKey", d.SecretAccessKey);
  PutText(v, "sessionToken", d.SessionToken);
  if (d.UsePathStyle) v["usePathStyle"] = true;
  PutText(v, "remote", d.Remote);
  PutText(v, "sidecar", d.Sidecar);
  PutText(v, "bridgeConfig", d.BridgeConfig);
  PutText(v, "protocol", d.Protocol);
  PutText(v, "driveId", d.DriveID);
  PutText(v, "driveType", d.DriveType);
  PutText(v, "oauthClientId", d.OAuthClientID);
  PutText(v, "oauthClientSecret", d.OAuthClientSecret);
  PutText(v, "host", d.Host);
  if (d.Port != 0) v["port"] = d.Port;
  PutText(v, "user", d.User);
  PutText(v, "pass", d.Pass);
  PutText(v, "remotePath", d.RemotePath);
  if (d.ThrottleMbps != 0) v["throttleMbps"] = d.ThrottleMbps;
  return v;
}

json::Value ToJson(const Config& c) {
  json::Value v = json::Value::object();
  v["root"] = c.Root;
  if (!c.Excludes.empty()) v["excludes"] = json::ListOrNull(c.Excludes);
  v["destinations"] = RecordsOrNull(c.Destinations);
  PutText(v, "policy", c.Policy);
  if (c.Workers != 0) v["workers"] = c.Workers;
  v["schedule"] = scheduler::ToJson(c.Schedule);
  if (c.ScrubEvery != 0) v["scrubEvery"] = c.ScrubEvery;
  if (!c.Mail.empty()) v["mail"] = RecordsOrNull(c.Mail);
  return v;
}

Error FromJson(const json::Value& v, DestConfig& d) {
  VEL_TRY(json::Get(v, "id", d.ID));
  VEL_TRY(json::Get(v, "type", d.Type));
  VEL_TRY(json::Get(v, "path", d.Path));
  VEL_TRY(json::Get(v, "endpoint", d.Endpoint));
  VEL_TRY(json::Get(v, "region", d.Region));
  VEL_TRY(json::Get(v, "bucket", d.Bucket));
  VEL_TRY(json::Get(v, "prefix", d.Prefix));
  VEL_TRY(json::Get(v, "accessKeyId", d.AccessKeyID));
  VEL_TRY(json::Get(v, "secretAccessKey", d.SecretAccessKey));
  VEL_TRY(json::Get(v, "sessionToken", d.SessionToken));
  VEL_TRY(json::Get(v, "usePathStyle", d.UsePathStyle));
  VEL_TRY(json::Get(v, "remote", d.Remote));
  VEL_TRY(json::Get(v, "sidecar", d.Sidecar));
  VEL_TRY(json::Get(v, "bridgeConfig", d.BridgeConfig));
  VEL_TRY(json::Get(v, "protocol", d.Protocol));
  VEL_TRY(json::Get(v, "driveId", d.DriveID));
  VEL_TRY(json::Get(v, "driveType", d.DriveType));
  VEL_TRY(json::Get(v, "oauthClientId", d.OAuthClientID));
  VEL_TRY(json::Get(v, "oauthClientSecret", d.OAuthClientSecret));
  VEL_TRY(json::Get(v, "host", d.Host));
  VEL_TRY(json::Get(v, "port", d.Port));
  VEL_TRY(json::Get(v, "user", d.User));
  VEL_TRY(json::Get(v, "pass", d.Pass));
  VEL_TRY(json::Get(v, "remotePath", d.RemotePath));
  return json::Get(v, "throttleMbps", d.ThrottleMbps);
}

Error FromJson(const json::Value& v, Config& c) {
  VEL_TRY(json::Get(v, "root", c.Root));
  VEL_TRY(json::Get(v, "excludes", c.Excludes));
  VEL_TRY(json::Get(v, "destinations", c.Destinations));
  VEL_TRY(json::Get(v, "policy", c.Policy));
  VEL_TRY(json::Get(v, "workers", c.Workers));
  VEL_TRY(json::Get(v, "schedule", c.Schedule));
  VEL_TRY(json::Get(v, "scrubEvery", c.ScrubEvery));
  return json::Get(v, "mail", c.Mail);
}

}  // namespace vel::jobs

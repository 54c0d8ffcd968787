// A job's configuration as the service stores it and the local API exchanges it: the folder
// tree to back up, its destinations, its schedule and its mail accounts.
#pragma once

#include <string>
#include <vector>

#include "agent/internal/scheduler/scheduler.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/api/api.h"

namespace vel::jobs {

// An IMAP account whose mail is downloaded into the backup tree at the start of each run; the
// engine's own record, with its JSON form.
using Account = api::Account;

// One destination of a job. Type "fs" uses Path; "s3" the S3 settings; "bridge" either Remote
// or the simple form (Protocol, Host, Port, User, Pass, RemotePath).
struct DestConfig {
  std::string ID;
  std::string Type;  // "fs", "s3" or "bridge", case-sensitive
  std::string Path;
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  std::string Prefix;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  bool UsePathStyle = false;
  std::string Remote;
  std::string Sidecar;
  std::string BridgeConfig;
  std::string Protocol;
  std::string DriveID;
  std::string DriveType;
  std::string OAuthClientID;
  std::string OAuthClientSecret;
  std::string Host;
  int Port = 0;
  std::string User;
  std::string Pass;
  std::string RemotePath;
  double ThrottleMbps = 0;  // decimal megabytes per second; above 0 paces uploads
};

struct Config {
  std::string Root;
  std::vector<std::string> Excludes;
  std::vector<DestConfig> Destinations;  // the first is the primary one
  std::string Policy;                    // "all", "any", anything else: primary
  int Workers = 0;                       // below 1: 8
  scheduler::Schedule Schedule;
  int ScrubEvery = 0;  // 0 or below: 7
  std::vector<Account> Mail;
};

json::Value ToJson(const DestConfig& d);
json::Value ToJson(const Config& c);
Error FromJson(const json::Value& v, DestConfig& d);
Error FromJson(const json::Value& v, Config& c);

}  // namespace vel::jobs

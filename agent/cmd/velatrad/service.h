// The pieces of the service's entry point that do not need a running service: its command line,
// its configuration file, the default work folder, the version text and the log file.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/jobs/config.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/version.h"

namespace vel::velatrad {

using vel::kVersion;
inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kLogFileName = "velatrad.log";
// A log file larger than this at start becomes "velatrad.log.old".
inline constexpr int64_t kLogRotateBytes = 10485760;

// The service configuration file (read only; keys matched without regard to case).
struct Config {
  std::string MachineID;
  std::string DataKeyHex;
  std::string IDKeyHex;
  std::string WorkDir;
  std::string Socket;
  bool NoOSKeychain = false;
  std::map<std::string, jobs::Config> Jobs;

  bool HoldsKeys() const { return !DataKeyHex.empty() || !IDKeyHex.empty(); }
};
Error FromJson(const json::Value& v, Config& c);

struct Flags {
  std::string config;
  bool once = false;
  bool version = false;
};

enum class FlagOutcome { kRun, kHelp, kBad };
struct ParsedFlags {
  FlagOutcome outcome = FlagOutcome::kRun;
  Flags flags;
  std::string message;  // for kBad: what was wrong
};

// Parses the arguments after the program name: "-name" or "--name", a text value as the next
// argument or after "=", a boolean alone (true) or with "=true"/"=false". Parsing stops at the
// first argument that is not a flag (or after "--"); the rest is ignored.
ParsedFlags ParseFlags(const std::vector<std::string>& args);
// The usage text of the three flags.
std::string Usage();

// The work folder when none is configured: "Velatra" under $LOCALAPPDATA when that is set, else
// under the user's data folder (~/.local/share); a relative "Velatra" when no home is known.
std::string DefaultWorkDir();

// "0.1.2", or "0.1.2 (abcdef1 · 2025-01-31)" when the build recorded a revision (and its commit
// time).
std::string VersionInfo(std::string_view version, std::string_view revision, std::string_view commit_time);

// The configuration in force and the work folder it gives.
struct Loaded {
  Config config;
  std::string workDir;
  std::string path;  // the file that was read, or "" when none was
};
// With `config_flag`: that file, which must be readable and valid, and its workDir. Without: the
// default work folder's "config.json" when it can be read (else nothing), and its workDir when
// set. A file holding the machine keys must not be readable by group or others.
Result<Loaded> LoadConfig(const std::string& config_flag, const std::string& default_work_dir);

// Attaches "velatrad.log" of the work folder to `log`, first renaming a file over
// kLogRotateBytes to "velatrad.log.old". Failures are silent: logging stays where it was.
void AttachLogFile(LogWriter& log, const std::string& work_dir);

}  // namespace vel::velatrad

/*
 * Prepares what the daemon needs before its core exists: the parsed arguments, the configuration
 * in force with its work folder, the version text and the log file. A configuration goes from disk
 * through ParseConfig, which decodes it with FromJson and JobsFromJson and then checks the file's
 * permissions. Errors go back to the caller, which decides whether to end the process; only the
 * log file's setup swallows them.
 */
#include "agent/cmd/velatrad/service.h"

#include <fmt/format.h>

#include "base/flags.h"
#include "platform/env.h"
#include "platform/files.h"

namespace vel::velatrad {
namespace {

// The entries point into `f`, so `f` must outlive the table: parsing writes its results straight
// through these pointers.
std::vector<flags::Flag> FlagTable(Flags& f) {
  return {
      {"config", "config JSON del daemon", &f.config},
      {"once",
       "un solo tick (ejecutar lo vencido) y salir — para cron o pruebas; sale con estado 1 si alguna copia termina en "
       "error",
       &f.once},
      {"version", "imprime la versión y sale", &f.version},
  };
}

// A missing or null "jobs" counts as no jobs. The first bad job ends the decoding with its key in
// the error, such as "jobs.fotos"; jobs decoded before it stay in `out`, which ParseConfig then
// drops with the whole configuration.
Error JobsFromJson(const json::Value& obj, std::map<std::string, jobs::Config>& out) {
  const json::Value* m = json::Find(obj, "jobs");
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_object()) return json::FieldError("jobs", json::TypeError(*m, "object"));
  for (auto it = m->begin(); it != m->end(); ++it) {
    jobs::Config job;
    if (Error e = json::Decode(it.value(), job)) return json::FieldError("jobs." + it.key(), e);
    out[it.key()] = std::move(job);
  }
  return {};
}

// The configuration in the text of the file at `path`.
Result<Config> ParseConfig(const std::string& path, const std::string& text, std::string_view invalid_prefix) {
  Config cfg;
  if (Error e = json::Unmarshal(text, cfg)) return Wrapf(e, "{}{}", invalid_prefix, e.text());
  if (cfg.HoldsKeys()) {
    // The machine keys open every backup of this computer: a file that shows them to other
    // users is refused, as ssh refuses such a private key.
    auto info = platform::StatFile(path);
    // 044 covers the read bits of group and others: 0640 & 044 gives 040 and is refused, 0600
    // gives 0 and passes.
    if (info.ok() && (info->perm & 044) != 0) {
      return Errorf(
          "config {}: tiene las claves del equipo y otros usuarios pueden leerla (permisos {:04o}); "
          "protégela con chmod 600",
          path, info->perm);
    }
  }
  return cfg;
}

}  // namespace

Error FromJson(const json::Value& v, Config& c) {
  VEL_TRY(json::Get(v, "machineId", c.MachineID));
  VEL_TRY(json::Get(v, "dataKeyHex", c.DataKeyHex));
  VEL_TRY(json::Get(v, "idKeyHex", c.IDKeyHex));
  VEL_TRY(json::Get(v, "workDir", c.WorkDir));
  VEL_TRY(json::Get(v, "socket", c.Socket));
  VEL_TRY(json::Get(v, "noOsKeychain", c.NoOSKeychain));
  return JobsFromJson(v, c.Jobs);
}

ParsedFlags ParseFlags(const std::vector<std::string>& args) {
  ParsedFlags out;
  flags::Parsed parsed = flags::Parse(FlagTable(out.flags), args);
  switch (parsed.outcome) {
    case flags::Outcome::kOk: out.outcome = FlagOutcome::kRun; break;
    case flags::Outcome::kHelp: out.outcome = FlagOutcome::kHelp; break;
    case flags::Outcome::kBad: out.outcome = FlagOutcome::kBad; break;
  }
  out.message = std::move(parsed.message);
  return out;
}

std::string Usage() {
  Flags unused;
  return flags::Usage("velatrad", FlagTable(unused));
}

std::string DefaultWorkDir() {
  // The home is tested first, so without one LOCALAPPDATA is not even consulted.
  if (platform::HomeDir().empty()) return "Velatra";
  std::string local = platform::Getenv("LOCALAPPDATA");
  if (!local.empty()) return platform::JoinPath(local, "Velatra");
  return platform::JoinPath(platform::DataDir(), "Velatra");
}

std::string VersionInfo(std::string_view version, std::string_view revision, std::string_view commit_time) {
  // A revision under 7 characters drops the commit time too, leaving the bare version.
  if (revision.size() < 7) return std::string(version);
  std::string out = fmt::format("{} ({}", version, revision.substr(0, 7));
  if (commit_time.size() >= 10) out += fmt::format(" \u00b7 {}", commit_time.substr(0, 10));
  return out + ")";
}

Result<Loaded> LoadConfig(const std::string& config_flag, const std::string& default_work_dir) {
  Loaded out;
  if (!config_flag.empty()) {
    VEL_ASSIGN_OR_RETURN(std::string text, platform::ReadFile(config_flag));
    VEL_ASSIGN_OR_RETURN(out.config, ParseConfig(config_flag, text, "config inválida: "));
    out.workDir = out.config.WorkDir;
    out.path = config_flag;
    return out;
  }
  std::string path = platform::JoinPath(default_work_dir, kConfigFileName);
  out.workDir = default_work_dir;
  auto text = platform::ReadFile(path);
  if (!text.ok()) return out;  // missing or unreadable: the empty configuration
  VEL_ASSIGN_OR_RETURN(out.config, ParseConfig(path, *text, fmt::format("config inválida en {}: ", default_work_dir)));
  // An empty workDir keeps the default folder here, whereas a file named by flag hands its empty
  // value on.
  if (!out.config.WorkDir.empty()) out.workDir = out.config.WorkDir;
  out.path = path;
  return out;
}

void AttachLogFile(LogWriter& log, const std::string& work_dir) {
  if (platform::MkdirAll(work_dir, platform::kPrivateDirMode)) return;
  std::string path = platform::JoinPath(work_dir, kLogFileName);
  auto info = platform::StatFile(path);
  // The rename must come before the open: a descriptor opened first would follow the renamed file,
  // and new lines would land in the ".old" one.
  if (info.ok() && info->size > kLogRotateBytes) (void)platform::Rename(path, path + ".old");
  auto file = platform::OpenAppend(path, platform::kPrivateFileMode);
  // release() gives up the descriptor, so `file` does not close it on leaving this function while
  // the log still writes to it.
  if (file.ok()) log.AttachFile(file->release());
}

}  // namespace vel::velatrad

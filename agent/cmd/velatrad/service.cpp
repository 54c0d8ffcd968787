#include "agent/cmd/velatrad/service.h"

#include <fmt/format.h>

#include <optional>

#include "platform/env.h"
#include "platform/files.h"

namespace vel::velatrad {
namespace {

struct FlagDef {
  std::string_view name;
  bool boolean;
  std::string_view usage;
};
constexpr FlagDef kFlags[] = {
    {"config", false, "config JSON del daemon"},
    {"once", true,
     "un solo tick (ejecutar lo vencido) y salir — para cron o pruebas; sale con estado 1 si alguna copia termina en "
     "error"},
    {"version", true, "imprime la versión y sale"},
};

const FlagDef* FindFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<bool> ParseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (auto f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

ParsedFlags Bad(std::string message) { return ParsedFlags{FlagOutcome::kBad, {}, std::move(message)}; }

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
Result<Config> ParseConfig(const std::string& path, const std::string& text, std::string_view invalidPrefix) {
  Config cfg;
  if (Error e = json::Unmarshal(text, cfg)) return Wrapf(e, "{}{}", invalidPrefix, e.text());
  if (cfg.HoldsKeys()) {
    // The machine keys open every backup of this computer: a file that shows them to other
    // users is refused, as ssh refuses such a private key.
    auto info = platform::StatFile(path);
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
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first argument that is not a flag
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return Bad(fmt::format("bad flag syntax: {}", arg));
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = body.substr(eq + 1);

    const FlagDef* def = FindFlag(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") return ParsedFlags{FlagOutcome::kHelp, {}, ""};
      return Bad(fmt::format("flag provided but not defined: -{}", name));
    }
    if (def->boolean) {
      std::optional<bool> b = value ? ParseBool(*value) : std::optional<bool>(true);
      if (!b) return Bad(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      (name == "once" ? out.flags.once : out.flags.version) = *b;
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return Bad(fmt::format("flag needs an argument: -{}", name));
        value = args[++i];
      }
      out.flags.config = std::string(*value);
    }
  }
  return out;
}

std::string Usage() {
  std::string out = "Usage of velatrad:\n";
  for (const auto& f : kFlags) {
    out += fmt::format("  -{}{}\n    \t{}\n", f.name, f.boolean ? "" : " string", f.usage);
  }
  return out;
}

std::string DefaultWorkDir() {
  if (platform::HomeDir().empty()) return "Velatra";
  std::string local = platform::Getenv("LOCALAPPDATA");
  if (!local.empty()) return platform::JoinPath(local, "Velatra");
  return platform::JoinPath(platform::DataDir(), "Velatra");
}

std::string VersionInfo(std::string_view version, std::string_view revision, std::string_view commitTime) {
  if (revision.size() < 7) return std::string(version);
  std::string out = fmt::format("{} ({}", version, revision.substr(0, 7));
  if (commitTime.size() >= 10) out += fmt::format(" \u00b7 {}", commitTime.substr(0, 10));
  return out + ")";
}

Result<Loaded> LoadConfig(const std::string& configFlag, const std::string& defaultWorkDir) {
  Loaded out;
  if (!configFlag.empty()) {
    VEL_ASSIGN_OR_RETURN(std::string text, platform::ReadFile(configFlag));
    VEL_ASSIGN_OR_RETURN(out.config, ParseConfig(configFlag, text, "config inválida: "));
    out.workDir = out.config.WorkDir;
    out.path = configFlag;
    return out;
  }
  std::string path = platform::JoinPath(defaultWorkDir, kConfigFileName);
  out.workDir = defaultWorkDir;
  auto text = platform::ReadFile(path);
  if (!text.ok()) return out;  // missing or unreadable: the empty configuration
  VEL_ASSIGN_OR_RETURN(out.config, ParseConfig(path, *text, fmt::format("config inválida en {}: ", defaultWorkDir)));
  if (!out.config.WorkDir.empty()) out.workDir = out.config.WorkDir;
  out.path = path;
  return out;
}

void AttachLogFile(LogWriter& log, const std::string& workDir) {
  if (platform::MkdirAll(workDir, platform::kPrivateDirMode)) return;
  std::string path = platform::JoinPath(workDir, kLogFileName);
  auto info = platform::StatFile(path);
  if (info.ok() && info->size > kLogRotateBytes) (void)platform::Rename(path, path + ".old");
  auto file = platform::OpenAppend(path, platform::kPrivateFileMode);
  if (file.ok()) log.AttachFile(file->release());
}

}  // namespace vel::velatrad

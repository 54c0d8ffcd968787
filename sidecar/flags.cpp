#include "sidecar/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>

namespace vel::sidecar {
namespace {

enum class Type { kText, kInt, kBool };

struct Def {
  std::string_view name;
  Type type;
  std::string_view help;
};

// In the order of the help texts.
constexpr Def kDefs[] = {
    {"remote", Type::kText,
     "destino en la sintaxis de rclone: un remote con nombre y carpeta (midestino:copias) o uno en línea "
     "(:local:/ruta/a/copias)"},
    {"protocol", Type::kText, "forma simple: sftp | ftp | webdav"},
    {"host", Type::kText, "host del protocolo simple"},
    {"port", Type::kInt, "puerto (0 = el del protocolo)"},
    {"user", Type::kText, "usuario"},
    {"path", Type::kText, "ruta/carpeta dentro del destino"},
    {"bridge-config", Type::kText, "ruta del fichero de configuración de rclone, para remotes con nombre"},
    {"authorize", Type::kText,
     "flujo OAuth del backend (onedrive|drive|dropbox): abre el navegador e imprime el token en JSON"},
    {"drive-id", Type::kText, "onedrive: id del drive (lo da --authorize)"},
    {"drive-type", Type::kText, "onedrive: tipo del drive (lo da --authorize)"},
    {"oauth-client-id", Type::kText,
     "cliente OAuth con el que se emitió el token (lo da --authorize); vacío = el cliente público de rclone"},
    {"version", Type::kBool, "imprime la versión y sale"},
};

const Def* Find(std::string_view name) {
  for (const Def& d : kDefs) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// Whole decimal (or 0x / 0 prefixed) integers that fit an int.
std::optional<int> ParseInt(const std::string& v) {
  if (v.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 0);
  if (errno != 0 || end != v.c_str() + v.size() || n < INT_MIN || n > INT_MAX) return std::nullopt;
  return static_cast<int>(n);
}

void Assign(Flags& f, std::string_view name, const std::string& value, int num, bool b) {
  if (name == "remote") f.remote = value;
  if (name == "protocol") f.protocol = value;
  if (name == "host") f.host = value;
  if (name == "port") f.port = num;
  if (name == "user") f.user = value;
  if (name == "path") f.path = value;
  if (name == "bridge-config") f.bridge_config = value;
  if (name == "authorize") f.authorize = value;
  if (name == "drive-id") f.drive_id = value;
  if (name == "drive-type") f.drive_type = value;
  if (name == "oauth-client-id") f.oauth_client_id = value;
  if (name == "version") f.version = b;
}

}  // namespace

std::string Usage() {
  std::vector<const Def*> sorted;
  for (const Def& d : kDefs) sorted.push_back(&d);
  std::sort(sorted.begin(), sorted.end(), [](const Def* a, const Def* b) { return a->name < b->name; });
  std::string out = "Usage of velatra-remote:\n";
  for (const Def* d : sorted) {
    std::string_view kind = d->type == Type::kInt ? " int" : d->type == Type::kText ? " string" : "";
    out += fmt::format("  -{}{}\n    \t{}\n", d->name, kind, d->help);
  }
  return out;
}

ParseOutcome ParseFlags(const std::vector<std::string>& args) {
  ParseOutcome out;
  auto bad = [&](std::string msg) {
    out.kind = ParseOutcome::kBad;
    out.message = std::move(msg);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad(fmt::format("bad flag syntax: {}", arg));
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const Def* def = Find(name);
    if (def == nullptr) {
      if (name == "help" || name == "h") {
        out.kind = ParseOutcome::kHelp;
        return out;
      }
      return bad(fmt::format("flag provided but not defined: -{}", name));
    }
    if (def->type == Type::kBool) {
      auto b = value ? ParseBool(*value) : std::optional<bool>(true);
      if (!b) return bad(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      Assign(out.flags, name, "", 0, *b);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return bad(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    int num = 0;
    if (def->type == Type::kInt) {
      auto n = ParseInt(*value);
      if (!n) return bad(fmt::format("invalid value \"{}\" for flag -{}: parse error", *value, name));
      num = *n;
    }
    Assign(out.flags, name, *value, num, false);
  }
  return out;
}

}  // namespace vel::sidecar

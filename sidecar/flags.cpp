/*
 * Binds each command-line name to a field of a Flags and leaves the reading to the shared parser
 * in base/flags. The same table serves both entry points: parsing writes through its pointers, and
 * the usage text is built from its names and help texts, so a flag added there reaches both.
 */
#include "sidecar/flags.h"

#include "base/flags.h"

namespace vel::sidecar {
namespace {

// In the order of the help texts.
std::vector<flags::Flag> Table(Flags& f) {
  // The entries point into `f`, so the table must not outlive it; both callers use it up within
  // one call.
  return {
      {"remote",
       "destino en la sintaxis de rclone: un remote con nombre y carpeta (midestino:copias) o uno en línea "
       "(:local:/ruta/a/copias)",
       &f.remote},
      {"protocol", "forma simple: sftp | ftp | webdav", &f.protocol},
      {"host", "host del protocolo simple", &f.host},
      {"port", "puerto (0 = el del protocolo)", &f.port},
      {"user", "usuario", &f.user},
      {"path", "ruta/carpeta dentro del destino", &f.path},
      {"bridge-config", "ruta del fichero de configuración de rclone, para remotes con nombre", &f.bridge_config},
      {"authorize", "flujo OAuth del backend (onedrive|drive|dropbox): abre el navegador e imprime el token en JSON",
       &f.authorize},
      {"drive-id", "onedrive: id del drive (lo da --authorize)", &f.drive_id},
      {"drive-type", "onedrive: tipo del drive (lo da --authorize)", &f.drive_type},
      {"oauth-client-id",
       "cliente OAuth con el que se emitió el token (lo da --authorize); vacío = el cliente público de rclone",
       &f.oauth_client_id},
      {"version", "imprime la versión y sale", &f.version},
  };
}

}  // namespace

std::string Usage() {
  // Nothing is parsed into this one: it only gives the table's pointers something to refer to.
  Flags unused;
  return flags::Usage("velatra-remote", Table(unused));
}

ParseOutcome ParseFlags(const std::vector<std::string>& args) {
  ParseOutcome out;
  // The table points at out.flags, so parsed values land directly in the result being returned.
  flags::Parsed parsed = flags::Parse(Table(out.flags), args);
  switch (parsed.outcome) {
    case flags::Outcome::kOk: out.kind = ParseOutcome::kOk; break;
    case flags::Outcome::kHelp: out.kind = ParseOutcome::kHelp; break;
    case flags::Outcome::kBad: out.kind = ParseOutcome::kBad; break;
  }
  out.message = std::move(parsed.message);
  return out;
}

}  // namespace vel::sidecar

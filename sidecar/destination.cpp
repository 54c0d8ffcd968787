/*
 * Builds rclone connection strings of the shape ":backend,option='value':path" from a simple
 * destination. BuildRemote picks a branch by protocol, checks the fields that branch requires, and
 * joins the options in a fixed order before adding the path. Text values go through Opt and
 * QuoteValue, while passwords for the pass option first go through the caller's obscurer, whose
 * error ends the build. Nothing is kept between calls.
 */
#include "sidecar/destination.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace vel::sidecar {
namespace {

// The leading comma lets options be appended straight after the backend name or each other: host
// and h give ",host='h'".
std::string Opt(std::string_view name, std::string_view value) {
  return fmt::format(",{}={}", name, QuoteValue(value));
}

// One leading "/" goes, so the path is relative to the destination's root.
std::string RelativePath(const std::string& p) { return p.starts_with("/") ? p.substr(1) : p; }

// The host, port, user and obscured pass of the server protocols.
Result<std::string> ServerOptions(const SimpleDest& d, const Obscurer& obscure) {
  std::string out = Opt("host", d.host);
  // A port of zero or less is left out, so rclone uses its own default. A number needs no quotes.
  if (d.port > 0) out += fmt::format(",port={}", d.port);
  if (!d.user.empty()) out += Opt("user", d.user);
  if (!d.pass.empty()) {
    VEL_ASSIGN_OR_RETURN(std::string o, obscure(d.pass));
    out += Opt("pass", o);
  }
  return out;
}

}  // namespace

// Doubling keeps a quote inside the value: it's becomes 'it''s', and an empty value becomes ''.
std::string QuoteValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += "'";
  return out;
}

std::string ClientInline(const std::string& id, const std::string& secret) {
  if (id.empty()) return "";
  std::string out = Opt("client_id", id);
  if (!secret.empty()) out += Opt("client_secret", secret);
  return out;
}

Result<std::string> BuildRemote(const SimpleDest& d, const Obscurer& obscure) {
  const std::string& p = d.protocol;
  if (p == "sftp" || p == "ftp" || p == "smb") {
    if (d.host.empty()) return Error::New("falta el host", ErrKind::kInvalid);
    VEL_ASSIGN_OR_RETURN(std::string opts, ServerOptions(d, obscure));
    // Added after ServerOptions, so it follows any pass option; ftp and smb ignore the field.
    if (p == "sftp" && !d.known_hosts_file.empty()) opts += Opt("known_hosts_file", d.known_hosts_file);
    // An SFTP path stays as given, so an absolute path on the server stays absolute.
    return ":" + p + opts + ":" + (p == "sftp" ? d.path : RelativePath(d.path));
  }
  if (p == "webdav") {
    if (d.host.empty()) return Error::New("falta el host", ErrKind::kInvalid);
    // For webdav the host field holds the whole URL, so a port must be part of it; d.port is not
    // read.
    std::string opts = Opt("url", d.host);
    if (!d.user.empty()) opts += Opt("user", d.user);
    if (!d.pass.empty()) {
      VEL_ASSIGN_OR_RETURN(std::string o, obscure(d.pass));
      opts += Opt("pass", o);
    }
    return ":webdav" + opts + ",vendor=other:" + RelativePath(d.path);
  }
  if (p == "mega") {
    if (d.user.empty() || d.pass.empty()) return Error::New("mega necesita email y contraseña", ErrKind::kInvalid);
    VEL_ASSIGN_OR_RETURN(std::string o, obscure(d.pass));
    return ":mega" + Opt("user", d.user) + Opt("pass", o) + ":" + RelativePath(d.path);
  }
  if (p == "b2" || p == "azureblob") {
    if (d.user.empty() || d.pass.empty()) {
      return Error::New(
          p == "b2" ? "b2 necesita keyID y applicationKey" : "azureblob necesita cuenta y clave de acceso",
          ErrKind::kInvalid);
    }
    // The key is written as given, not obscured: rclone expects the obscured form only for its
    // password options.
    return ":" + p + Opt("account", d.user) + Opt("key", d.pass) + ":" + RelativePath(d.path);
  }
  // Shared by the three OAuth backends below; empty when no client id is set, so it adds nothing
  // to their strings.
  std::string client = ClientInline(d.client_id, d.client_secret);
  if (p == "drive" || p == "dropbox") {
    if (d.pass.empty()) return Error::New(p + " necesita el token (lo da --authorize)", ErrKind::kInvalid);
    std::string scope = p == "drive" ? ",scope='drive'" : "";
    return ":" + p + Opt("token", d.pass) + client + scope + ":" + RelativePath(d.path);
  }
  if (p == "onedrive") {
    if (d.pass.empty() || d.drive_id.empty()) {
      return Error::New("onedrive necesita token y drive-id (los da --authorize)", ErrKind::kInvalid);
    }
    // drive_type is not checked and is written even when empty, as drive_type=''.
    return ":onedrive" + Opt("token", d.pass) + client + Opt("drive_id", d.drive_id) + Opt("drive_type", d.drive_type) +
           ":" + RelativePath(d.path);
  }
  // Names are compared exactly, so "SFTP" in capitals also ends here.
  return Error::New(
      fmt::format("protocolo desconocido {} (sftp|ftp|webdav|smb|mega|azureblob|b2|onedrive|drive|dropbox)", Quote(p)),
      ErrKind::kInvalid);
}

}  // namespace vel::sidecar

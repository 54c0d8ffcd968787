// Destination strings: the simple form (a storage service and its settings) turned into rclone's
// inline connection string, the OAuth client options, and the form of a connection string that
// messages may show.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/internal/redact/redact.h"

namespace vel::sidecar {

struct SimpleDest {
  std::string protocol;
  std::string host;
  int port = 0;
  std::string user;
  std::string pass;
  std::string path;
  std::string drive_id;
  std::string drive_type;
  std::string client_id;
  std::string client_secret;
  // SFTP only: the known-hosts file against which rclone checks the server's key.
  std::string known_hosts_file;
};

// Turns a password into rclone's reversible obscured form.
using Obscurer = std::function<Result<std::string>(const std::string& clear)>;

// rclone's inline connection string for the simple form. Every option value is written in
// single quotes with its own single quotes doubled, so no value can end early and smuggle in
// another option.
Result<std::string> BuildRemote(const SimpleDest& d, const Obscurer& obscure);

// ",client_id='…'" and ",client_secret='…'" for a given OAuth client, or "" without an id.
std::string ClientInline(const std::string& id, const std::string& secret);

// The connection string as messages show it: the service shows it the same way.
using redact::RedactaRemote;

// 'v' with every single quote of v doubled.
std::string QuoteValue(std::string_view v);

}  // namespace vel::sidecar

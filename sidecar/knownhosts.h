// SFTP host keys, trusted on first use: the first connection to a server records the keys it
// offers in a known-hosts file, and rclone then refuses any server whose key differs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/durablefs.h"

namespace vel::sidecar {

// The variable through which the service names its known-hosts file.
inline constexpr const char* kKnownHostsEnv = "VELATRA_KNOWN_HOSTS";

// $VELATRA_KNOWN_HOSTS, else "velatra/known_hosts" in the user's data folder.
std::string KnownHostsPath();

// The name of a server in a known-hosts file: "host" on port 22 (or 0), else "[host]:port".
std::string KnownHostsName(const std::string& host, int port);

// Makes sure `path` holds the keys of host:port, asking the server for them (ssh-keyscan) on
// the first use and appending them to the file.
Error TrustOnFirstUse(const std::string& path, const std::string& host, int port);

// Adds the known-hosts `keys` (whole lines) to the file at `path`, which is replaced whole on
// `fs` so that a crash leaves either the old lines or all of them.
Error RecordHostKeys(platform::FileSystem& fs, const std::string& path, std::string_view keys);

// rclone's refusal of a changed or unknown host key, said plainly; other errors unchanged.
Error ExplainHostKeyError(const Error& err, const std::string& host, int port, const std::string& path);

}  // namespace vel::sidecar

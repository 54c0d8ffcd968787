// The bridge program's entry point: flags, the destination, rclone, then the request server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/version.h"
#include "engine/api/remoteproto/remoteproto.h"
#include "sidecar/server.h"

namespace vel::sidecar {

using remoteproto::kOAuthSecretEnv;
using remoteproto::kPassEnv;
using remoteproto::kRemoteEnv;
using vel::kVersion;

// Runs the program and returns its exit status: 0 after --version, help or the end of the
// input; 1 after a fatal line on standard error; 2 for flags that do not parse.
int Main(int argc, char** argv);

// Hides `conn` (shown as RedactaRemote gives it), the values of its secret options and every
// text of `secrets` in messages.
Redactor MakeRedactor(const std::string& conn, std::vector<std::string> secrets);

// The back-end an inline connection string names (":sftp,host=…:" gives "sftp"), or "".
std::string InlineBackend(std::string_view conn);

}  // namespace vel::sidecar

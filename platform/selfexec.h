// Starting this very program afresh in place of the running process (the desktop program's
// restart after an update).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vel::platform {

// The file of the running program, read once at the first call. Ask early: once an update has
// renamed a new file over it, the running image no longer has a name that leads to the new one.
const std::string& SelfExecutablePath();

// Replaces this process with `path` run with `argv` and the current environment. Descriptors
// that are not close-on-exec stay open in the new image. Returns only on failure.
Error ExecProgram(const std::string& path, const std::vector<std::string>& argv);

}  // namespace vel::platform

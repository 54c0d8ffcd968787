// Temporary files in the system's temporary folder, for data another program reads by path.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fdio.h"

namespace vel::platform {

// The system's folder for temporary files: $TMPDIR, else /tmp.
std::string SystemTempDir();

struct TempFile {
  std::string path;
  UniqueFd fd;  // open for writing, closed on exec
};

// Creates a new file in `dir` named `prefix` + a random part + `suffix`, exclusively and with
// mode 0600, so no other user can read it or slip a file of their own in its place.
Result<TempFile> CreateTempFile(const std::string& dir, std::string_view prefix, std::string_view suffix);

}  // namespace vel::platform

/*
 * Picks the temporary folder and creates uniquely named files that are open from the start.
 */
#include "platform/tempfile.h"

#include <fcntl.h>
#include <stdlib.h>

#include <vector>

#include "platform/env.h"
#include "platform/files.h"

namespace vel::platform {

std::string SystemTempDir() {
  std::string dir = Getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

Result<TempFile> CreateTempFile(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  std::string templ = JoinPath(dir, std::string(prefix) + "XXXXXX" + std::string(suffix));
  // mkostemps writes the random letters into this buffer, so it must be writable and
  // null-terminated. For "p-XXXXXX.s" the suffix length 2 tells it where the letters end.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  int fd = ::mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "mkstemps", templ);
  return TempFile{.path = std::string(buf.data()), .fd = UniqueFd(fd)};
}

}  // namespace vel::platform

/*
 * Finds the running program's file through /proc and replaces the process image with another
 * program.
 */
#include "platform/selfexec.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace vel::platform {

const std::string& SelfExecutablePath() {
  // A failed lookup is kept too: later calls then return the same empty string.
  static const std::string kPath = [] {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }();
  return kPath;
}

Error ExecProgram(const std::string& path, const std::vector<std::string>& argv) {
  VEL_TRY(CheckPathText(path));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execv finds the end of the arguments by this null pointer.
  args.push_back(nullptr);
  ::execv(path.c_str(), args.data());
  return Error::FromErrno(errno, "exec", path);
}

}  // namespace vel::platform

/*
 * Works out who the user is and where their files live, from environment variables first, with the
 * password database as fallback for the home folder and the login name. The three XDG folders
 * build on HomeDir, so a changed HOME moves each of them unless its own variable is set. Nothing
 * is cached: a later call reads the environment again.
 */
#include "platform/env.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "platform/files.h"

namespace vel::platform {
namespace {

// The strings of the returned entry point into `buf`, so the caller must keep `buf` alive until it
// has copied them. Null means a failed lookup or no entry for this user.
const passwd* OwnEntry(std::vector<char>& buf, passwd& pw) {
  buf.resize(16384);
  passwd* out = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &out) != 0) return nullptr;
  return out;
}

}  // namespace

std::string Getenv(const char* name) {
  const char* v = ::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::optional<std::string> GetenvIfSet(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void SetProcessEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

std::string HomeDir() {
  std::string home = Getenv("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf;
  passwd pw{};
  const passwd* e = OwnEntry(buf, pw);
  return e != nullptr && e->pw_dir != nullptr ? std::string(e->pw_dir) : std::string();
}

std::string UserName() {
  for (const char* var : {"USERNAME", "USER"}) {
    std::string v = Getenv(var);
    if (!v.empty()) return v;
  }
  std::vector<char> buf;
  passwd pw{};
  const passwd* e = OwnEntry(buf, pw);
  return e != nullptr && e->pw_name != nullptr ? std::string(e->pw_name) : std::string();
}

std::string ConfigDir() {
  std::string v = Getenv("XDG_CONFIG_HOME");
  if (!v.empty()) return v;
  std::string home = HomeDir();
  // Without the test for an empty home, JoinPath would return ".config" alone, a path relative to
  // the working folder.
  return home.empty() ? std::string() : JoinPath(home, ".config");
}

std::string DataDir() {
  std::string v = Getenv("XDG_DATA_HOME");
  if (!v.empty()) return v;
  std::string home = HomeDir();
  return home.empty() ? std::string() : JoinPath(home, ".local/share");
}

std::string CacheDir() {
  std::string v = Getenv("XDG_CACHE_HOME");
  if (!v.empty()) return v;
  std::string home = HomeDir();
  return home.empty() ? std::string() : JoinPath(home, ".cache");
}

std::string ExecutableDir() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the text ends where `n` says.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return DirName(std::string_view(buf, static_cast<size_t>(n)));
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace vel::platform

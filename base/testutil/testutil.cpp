/*
 * Helpers that give tests temporary folders, scoped environment variables, files to damage, child
 * processes and memory figures. Most report trouble as googletest failures instead of returning
 * errors; a fatal one only leaves the helper itself, so callers that depend on the result must
 * check for it. The child helpers run this same test binary again with a filter for one test, and
 * use a marker file to learn how far it has got.
 */
#include "base/testutil/testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/unixsock.h"

namespace vel::testutil {

TempDir::TempDir() {
  std::string base = platform::Getenv("TMPDIR");
  if (base.empty()) base = "/tmp";
  auto made = platform::MakeTempDir(base, "veltest-");
  if (!made.ok()) {
    ADD_FAILURE() << made.error().text();
    // The path stays empty, which tells the destructor that there is nothing to remove.
    return;
  }
  path_ = *made;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  RemoveAll(path_);
}

std::string TempDir::Sub(const std::string& rel) const { return platform::JoinPath(path_, rel); }

ScopedEnv::ScopedEnv(const char* name, const std::string& value, bool unset) : name_(name) {
  const char* old = ::getenv(name);
  // Kept apart from the value, so that a variable that was set but empty is restored as empty and
  // not removed.
  had_old_ = old != nullptr;
  // Copied before the change below, since setenv or unsetenv may invalidate the pointer getenv
  // returned.
  if (had_old_) old_ = old;
  if (unset) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value.c_str(), 1);
  }
}

// Puts back what the constructor saw, so scopes for the same variable must end in reverse order of
// their creation.
ScopedEnv::~ScopedEnv() {
  if (had_old_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void WriteFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << "writing " << path;
}

// Despite the name, a failed read does not stop the test: it records a failure and returns an
// empty string.
std::string ReadFileOrDie(const std::string& path) {
  auto r = platform::ReadFile(path);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : std::string();
}

void FlipBit(const std::string& path, int64_t offset) {
  std::string content = ReadFileOrDie(path);
  ASSERT_FALSE(content.empty()) << path;
  // A negative offset counts from the end: with 10 bytes, -1 means index 9.
  int64_t at = offset < 0 ? static_cast<int64_t>(content.size()) + offset : offset;
  ASSERT_TRUE(at >= 0 && at < static_cast<int64_t>(content.size())) << path << " @" << offset;
  // Inverts the lowest bit, so the byte always changes and a second call with the same offset
  // restores it.
  content[static_cast<size_t>(at)] ^= 0x01;
  WriteFile(path, content);
}

namespace {

// Empties the open folder `dir` one name at a time through descriptors, so trees deeper than the
// system's path limit go too; read-only folders (tests leave them behind) are opened up first.
void RemoveContents(int dir) {
  ::fchmod(dir, 0700);
  // closedir closes the descriptor it was given, so the stream gets a duplicate and `dir` stays
  // open for the unlinkat and openat calls below.
  DIR* d = ::fdopendir(::dup(dir));
  if (d == nullptr) return;
  // The names are collected first, because deleting entries while readdir walks the folder could
  // affect what it returns.
  std::vector<std::string> names;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n(de->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    // With no flags this removes files and symbolic links but fails on a folder, which is then
    // opened, emptied and removed by name.
    if (::unlinkat(dir, n.c_str(), 0) == 0) continue;
    int sub = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    RemoveContents(sub);
    ::close(sub);
    ::unlinkat(dir, n.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

void RemoveAll(const std::string& path) {
  // Handles a plain file or a symbolic link, removing the link and not its target. A path that
  // does not exist fails here and at the open, and the function returns quietly.
  if (::unlink(path.c_str()) == 0) return;
  int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  RemoveContents(dir);
  ::close(dir);
  ::rmdir(path.c_str());
}

// The same seed always gives the same bytes, and a shorter result is a prefix of a longer one.
// Words are split lowest byte first by shifting, so the byte order of the machine does not matter;
// for 10 bytes, one word fills 8 and the next gives the last 2.
Bytes PseudoRandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  Bytes out(n);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    for (int j = 0; j < 8; ++j) out[i + j] = static_cast<uint8_t>(v >> (8 * j));
  }
  uint64_t v = gen();
  for (; i < n; ++i, v >>= 8) out[i] = static_cast<uint8_t>(v);
  return out;
}

std::string SourceDir() {
  // The environment wins over the path built into the binary.
  std::string v = platform::Getenv("VEL_SOURCE_DIR");
  return v.empty() ? VEL_SOURCE_DIR_DEFAULT : v;
}

std::string BinaryDir() {
  std::string v = platform::Getenv("VEL_BINARY_DIR");
  return v.empty() ? VEL_BINARY_DIR_DEFAULT : v;
}

// Captures standard output only. A non-zero exit status is a non-fatal failure, so the output is
// still returned.
std::string CommandOutput(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen " << cmd;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd << "\n" << out;
  return out;
}

void MakeSocketFile(const std::string& path) {
  // The listener closes at once; the bound name stays behind as a socket file.
  auto listener = platform::ListenUnix(path, 1);
  ASSERT_TRUE(listener.ok()) << listener.error().text();
}

namespace {

Result<std::unique_ptr<platform::Process>> SpawnTestChild(const std::string& test,
                                                          const std::vector<std::string>& env) {
  platform::SpawnOptions so;
  // The link names the running executable, so the child is the same binary whatever the working
  // directory.
  so.argv = {"/proc/self/exe", "--gtest_filter=" + test};
  so.env = env;
  so.out = platform::Stdio::kNull;
  so.err = platform::Stdio::kInherit;
  so.in = platform::Stdio::kNull;
  return platform::Process::Spawn(so);
}

}  // namespace

// The status comes back through a parameter because googletest's ASSERT macros need a function
// returning void; it is left untouched on failure.
void RunTestChild(const std::string& test, const std::vector<std::string>& env, platform::ExitStatus& status) {
  auto child = SpawnTestChild(test, env);
  ASSERT_TRUE(child.ok()) << child.error().text();
  auto ended = (*child)->Wait();
  ASSERT_TRUE(ended.ok()) << ended.error().text();
  status = *ended;
}

void StartTestChildUntil(const std::string& test, const std::vector<std::string>& env, const std::string& marker,
                         std::unique_ptr<platform::Process>& child) {
  auto started = SpawnTestChild(test, env);
  ASSERT_TRUE(started.ok()) << started.error().text();
  // Handed over before the wait, so the caller owns the child even if an assertion below fails.
  child = std::move(*started);
  // The marker must not exist beforehand, or the wait ends at once.
  while (!platform::Exists(marker)) {
    // Serves both as the pause between polls and as the check that the child still runs, so an
    // early exit fails the test instead of waiting for a marker that will not come.
    auto done = child->WaitFor(std::chrono::milliseconds(5));
    ASSERT_TRUE(done.ok());
    ASSERT_FALSE(done->has_value()) << "the child ended by itself: " << (*done)->Text();
  }
}

void KillTestChildAt(const std::string& test, const std::vector<std::string>& env, const std::string& marker) {
  std::unique_ptr<platform::Process> child;
  // Without this check a failed start would go on to use a null or already ended child.
  ASSERT_NO_FATAL_FAILURE(StartTestChildUntil(test, env, marker, child));
  ASSERT_TRUE(child->Kill().ok());
  auto status = child->Wait();
  ASSERT_TRUE(status.ok());
  // Confirms that the child died from the kill and had not finished by itself just before it.
  EXPECT_EQ(status->signal, SIGKILL);
}

int64_t PeakRss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel gives this peak in kB. The label is 6 characters long, and stoll skips the blanks
    // and stops at the unit: 2048 kB gives 2097152. Without such a line the result is -1.
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// Under a sanitizer the resident size holds its shadow memory too (ThreadSanitizer's is several
// times what the program touches): no figure of the program's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kShadowMemory = true;
#else
constexpr bool kShadowMemory = false;
#endif

bool ResetPeakRss() {
  // Writing 5 to clear_refs makes Linux reset the peak to the current resident size. The flush
  // forces the write out before the stream is tested, so a refusal by the kernel yields false.
  return !kShadowMemory && static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush);
}

}  // namespace vel::testutil

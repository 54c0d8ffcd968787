// Helpers shared by tests: temporary folders, environment overrides and test-server settings.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/process.h"

namespace vel::testutil {

// A fresh folder removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path()/rel
  std::string Sub(const std::string& rel) const;

 private:
  std::string path_;
};

// Sets (or, with `unset`, removes) an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value, bool unset = false);
  ~ScopedEnv();

 private:
  std::string name_;
  std::string old_;
  bool had_old_;
};

// Writes `content` to a file, creating parent folders.
void WriteFile(const std::string& path, std::string_view content);
std::string ReadFileOrDie(const std::string& path);
// Damages a file in place by flipping the lowest bit of its byte at `offset` (counted from the
// end when negative), as silent corruption on a disk or at a provider would.
void FlipBit(const std::string& path, int64_t offset);
// Removes a tree (like rm -rf).
void RemoveAll(const std::string& path);
// Random bytes from a seeded generator, reproducible across runs.
Bytes PseudoRandomBytes(size_t n, uint64_t seed);

// The folders of the source and build trees, for tests that run programs or read test data.
std::string SourceDir();
std::string BinaryDir();

// Runs `cmd` through /bin/sh and returns its standard output; a non-zero exit fails the test.
std::string CommandOutput(const std::string& cmd);

// Leaves a Unix socket file at `path` that nothing listens on, for tests of entry kinds.
void MakeSocketFile(const std::string& path);

// Tests whose other process starts threads, or does more than a few system calls, run it as a
// fresh process of the test program: a forked copy of a program with threads may not do either.
// The child is the test `test` ("Suite.Name"), run alone with the environment `env` (the child
// test skips itself when its variable is missing). A failure ends the calling test when the call
// is within ASSERT_NO_FATAL_FAILURE.

// Runs the child test to its end and gives how it ended.
void RunTestChild(const std::string& test, const std::vector<std::string>& env, platform::ExitStatus& status);
// Starts the child test and waits until it makes the file `marker`; the child is left running in
// `child`. A child that ends before making the file fails the calling test.
void StartTestChildUntil(const std::string& test, const std::vector<std::string>& env, const std::string& marker,
                         std::unique_ptr<platform::Process>& child);
// Starts the child test, waits until it makes the file `marker` and kills it there with SIGKILL,
// as a crash would.
void KillTestChildAt(const std::string& test, const std::vector<std::string>& env, const std::string& marker);

// The largest memory this process has held (its peak resident size, from the kernel) since it
// started or since the last ResetPeakRss; -1 where the system does not tell.
int64_t PeakRss();
// Starts the peak anew from the present size; false where the system does not let a process do
// that (the peak then runs from its start), or under a sanitizer (its shadow memory counts).
bool ResetPeakRss();

}  // namespace vel::testutil

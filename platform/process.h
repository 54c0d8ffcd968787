// Child processes: start a program with its arguments and a whole environment, talk to it over
// pipes, kill it (alone or with its process group) and wait for it.
//
// Spawning ignores SIGPIPE in this process once and for all, so a write to a child that has
// gone fails with EPIPE instead of ending us. The child starts with default signal handling for
// SIGPIPE, an empty signal mask, and only descriptors 0, 1 and 2: everything else this process
// has open is closed in the child whether or not it was opened close-on-exec.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/fdio.h"

namespace vel::platform {

// What a standard stream of the child is connected to.
enum class Stdio {
  kPipe,     // a pipe whose other end the parent takes with TakeStdin/TakeStdout/TakeStderr
  kInherit,  // the parent's own stream
  kNull,     // /dev/null
};

struct SpawnOptions {
  // argv[0] is the program; without a "/" it is looked up in the PATH of this process.
  std::vector<std::string> argv;
  // The child's whole environment, "NAME=value" each (see CurrentEnvironment and SetEnv).
  std::vector<std::string> env;
  Stdio in = Stdio::kPipe;
  Stdio out = Stdio::kPipe;
  Stdio err = Stdio::kPipe;
  // The child leads a new process group, and Kill reaches the whole group (a child that starts
  // helpers of its own, such as a browser, takes them along).
  bool new_process_group = false;
  // The child is killed (SIGKILL) when this process ends, however it ends, so a child never
  // outlives a crashed parent. The fork then happens on one long-lived thread, because Linux
  // ties the parent-death signal to the forking thread rather than to the process.
  bool die_with_parent = true;
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // the exit status, or -1 when a signal ended it
  int signal = 0;  // the signal that ended it, or 0
  bool Success() const { return code == 0; }
  // "exit status 3" or "signal: killed", for messages.
  std::string Text() const;
};

class Process {
 public:
  // Starts the program. A program that cannot be run (missing, not executable) fails here with
  // the operating system's error.
  static Result<std::unique_ptr<Process>> Spawn(const SpawnOptions& opts);

  // Kills and reaps a child that is still running, so none is left behind as a zombie.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // The parent's ends of the piped streams (invalid when the stream was not a pipe or was taken).
  UniqueFd TakeStdin() { return std::move(stdin_); }
  UniqueFd TakeStdout() { return std::move(stdout_); }
  UniqueFd TakeStderr() { return std::move(stderr_); }

  // Sends SIGKILL to the child (to its whole group with new_process_group). Does nothing once
  // the child has been reaped. Safe to call from another thread while Wait blocks.
  Error Kill();
  // Waits for the child to end and reaps it; later calls return the same status.
  Result<ExitStatus> Wait();
  // Like Wait, but gives up after `timeout` and then answers nullopt.
  Result<std::optional<ExitStatus>> WaitFor(std::chrono::milliseconds timeout);

 private:
  Process() = default;
  Result<std::optional<ExitStatus>> WaitUntilExit(std::optional<std::chrono::milliseconds> timeout);

  int pid_ = -1;
  UniqueFd pidfd_;  // refers to this very child even after its pid is reused
  bool group_ = false;
  UniqueFd stdin_, stdout_, stderr_;
  Mutex mu_;  // guards the reaping, so Kill never signals a reaped pid
  std::optional<ExitStatus> status_ VEL_GUARDED_BY(mu_);
};

// The environment of this process, "NAME=value" each.
std::vector<std::string> CurrentEnvironment();
// Sets NAME in `env`, replacing every copy it already holds.
void SetEnv(std::vector<std::string>& env, std::string_view name, std::string_view value);
// Removes every copy of NAME from `env`.
void UnsetEnv(std::vector<std::string>& env, std::string_view name);
// The value of NAME in `env`, or nullopt.
std::optional<std::string> LookupEnv(const std::vector<std::string>& env, std::string_view name);

// The path of `program` as Spawn would run it: itself when it holds a "/", else the first
// executable file of that name in $PATH; ErrKind::kNotFound when there is none.
Result<std::string> LookPath(const std::string& program);

// The id of this process.
int CurrentPid();

}  // namespace vel::platform

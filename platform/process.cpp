#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <future>
#include <thread>

#include "base/mutex.h"
#include "platform/env.h"
#include "platform/files.h"

extern char** environ;

namespace vel::platform {
namespace {

void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// The standard-stream plan of one spawn: the descriptor the child gets on 0, 1 and 2, and the
// parent's ends of the pipes.
struct StreamPlan {
  UniqueFd child[3];
  UniqueFd parent[3];
  bool inherit[3] = {false, false, false};
};

Result<UniqueFd> OpenDevNull() {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open", "/dev/null");
  // Keep it off 0-2 for the same reason as the pipes.
  if (fd <= 2) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    if (moved < 0) return Error::FromErrnoOp(errno, "fcntl");
    fd = moved;
  }
  return UniqueFd(fd);
}

Result<StreamPlan> PlanStreams(const SpawnOptions& opts) {
  StreamPlan plan;
  const Stdio modes[3] = {opts.in, opts.out, opts.err};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::kInherit: plan.inherit[i] = true; break;
      case Stdio::kNull: {
        VEL_ASSIGN_OR_RETURN(plan.child[i], OpenDevNull());
        break;
      }
      case Stdio::kPipe: {
        VEL_ASSIGN_OR_RETURN(Pipe p, MakePipe());
        if (i == 0) {
          plan.child[i] = std::move(p.read);
          plan.parent[i] = std::move(p.write);
        } else {
          plan.child[i] = std::move(p.write);
          plan.parent[i] = std::move(p.read);
        }
        break;
      }
    }
  }
  return plan;
}

// Keeps the strings alive and offers the char* arrays execve wants, built before fork because
// the child may only make async-signal-safe calls.
struct CStrings {
  explicit CStrings(const std::vector<std::string>& items) {
    for (const auto& s : items) ptrs.push_back(const_cast<char*>(s.c_str()));
    ptrs.push_back(nullptr);
  }
  std::vector<char*> ptrs;
};

// The child gets its arguments and environment as C strings, which end at their first NUL: one
// holding a NUL would reach it cut short (a destination's folder, another folder). The texts
// themselves stay out of the error: an argument or variable may carry a secret.
Error CheckCStrings(const SpawnOptions& opts) {
  for (size_t i = 0; i < opts.argv.size(); ++i) {
    if (opts.argv[i].find('\0') != std::string::npos) {
      return Error::New(
          fmt::format("process: el argumento {} de {} contiene un carácter NUL", i, Quote(BaseName(opts.argv[0]))),
          ErrKind::kInvalid);
    }
  }
  for (const std::string& entry : opts.env) {
    if (entry.find('\0') != std::string::npos) {
      std::string name = entry.substr(0, std::min(entry.find('='), entry.find('\0')));
      return Error::New(fmt::format("process: la variable de entorno {} contiene un carácter NUL", name),
                        ErrKind::kInvalid);
    }
  }
  return {};
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Closes every descriptor from 3 up, except `keep`. Runs in the forked child.
void CloseOtherFds(int keep) {
  unsigned k = static_cast<unsigned>(keep);
  if ((k == 3 || ::close_range(3, k - 1, 0) == 0) && ::close_range(k + 1, UINT_MAX, 0) == 0) return;
  rlimit lim{};
  long max =
      ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? static_cast<long>(lim.rlim_cur) : 65536;
  for (long fd = 3; fd < max; ++fd) {
    if (fd != keep) ::close(static_cast<int>(fd));
  }
}

[[noreturn]] void ReportAndExit(int report, int err) {
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The forked child: sets itself up and runs the program, or reports errno on `report` and ends.
[[noreturn]] void RunChild(const SpawnOptions& opts, StreamPlan& plan, pid_t parent, int report, const char* path,
                           char** argv, char** envp) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  auto fail = [report](int err) { ReportAndExit(report, err); };
  if (opts.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);  // the parent is gone already
  }
  if (opts.new_process_group && ::setpgid(0, 0) != 0) fail(errno);
  for (int i = 0; i < 3; ++i) {
    if (plan.inherit[i]) continue;
    if (::dup2(plan.child[i].get(), i) < 0) fail(errno);  // dup2 clears close-on-exec
  }
  CloseOtherFds(report);
  ::execve(path, argv, envp);
  ReportAndExit(report, errno);
}

ExitStatus FromWaitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// Runs forks whose child must die with this process. Linux sends the parent-death signal when
// the forking thread ends, so those forks happen on one thread that lives as long as the process.
class ForkThread {
 public:
  static ForkThread& Get() {
    static ForkThread* t = new ForkThread();  // never destroyed: it must outlive every caller
    return *t;
  }
  template <class F>
  auto Run(F fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    {
      MutexLock lock(mu_);
      jobs_.emplace_back(std::move(task));
    }
    cv_.NotifyOne();
    return result.get();
  }

 private:
  ForkThread() {
    std::thread([this] {
      for (;;) {
        MutexLock lock(mu_);
        cv_.Wait(mu_, [&]() VEL_REQUIRES(mu_) { return !jobs_.empty(); });
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.Unlock();
        job();
      }
    }).detach();
  }
  Mutex mu_;
  CondVar cv_;
  std::deque<std::packaged_task<pid_t()>> jobs_ VEL_GUARDED_BY(mu_);
};

}  // namespace

std::string ExitStatus::Text() const {
  if (signal != 0) {
    const char* name = ::sigdescr_np(signal);
    std::string text = name != nullptr ? name : fmt::format("{}", signal);
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + text;
  }
  return fmt::format("exit status {}", code);
}

Result<std::unique_ptr<Process>> Process::Spawn(const SpawnOptions& opts) {
  if (opts.argv.empty()) return Error::New("process: sin programa", ErrKind::kInvalid);
  VEL_TRY(CheckCStrings(opts));
  IgnoreSigpipeOnce();
  VEL_ASSIGN_OR_RETURN(std::string path, LookPath(opts.argv[0]));
  VEL_ASSIGN_OR_RETURN(StreamPlan plan, PlanStreams(opts));
  VEL_ASSIGN_OR_RETURN(Pipe report, MakePipe());
  CStrings argv(opts.argv);
  CStrings envp(opts.env);
  pid_t parent = ::getpid();

  auto fork_child = [&]() -> pid_t {
    pid_t pid = ::fork();
    if (pid == 0) {
      RunChild(opts, plan, parent, report.write.get(), path.c_str(), argv.ptrs.data(), envp.ptrs.data());
    }
    return pid < 0 ? -errno : pid;
  };
  pid_t pid = opts.die_with_parent ? ForkThread::Get().Run(fork_child) : fork_child();
  if (pid < 0) return Error::FromErrnoOp(-pid, "fork");

  auto proc = std::unique_ptr<Process>(new Process());
  proc->pid_ = pid;
  proc->group_ = opts.new_process_group;
  report.write.reset();
  for (auto& fd : plan.child) fd.reset();
  int child_errno = 0;
  auto got = ReadSome(report.read.get(), &child_errno, sizeof child_errno);
  if (got.ok() && *got == sizeof child_errno) {
    // exec failed: the child has ended already.
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    MutexLock lock(proc->mu_);
    proc->status_ = FromWaitStatus(st);
    return Error::FromErrno(child_errno, "exec", path);
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return Error::FromErrnoOp(errno, "pidfd_open");  // the destructor reaps
  proc->pidfd_.reset(pidfd);
  proc->stdin_ = std::move(plan.parent[0]);
  proc->stdout_ = std::move(plan.parent[1]);
  proc->stderr_ = std::move(plan.parent[2]);
  return proc;
}

Process::~Process() {
  if (pid_ <= 0) return;
  MutexLock lock(mu_);
  if (status_) return;
  if (group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // not reaped yet, so the pid is still ours
  int st;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
}

Error Process::Kill() {
  MutexLock lock(mu_);
  if (status_) return {};
  // The child is not reaped while we hold the lock, so its pid (and group id) are still its own.
  int rc = group_ ? ::kill(-pid_, SIGKILL) : ::kill(pid_, SIGKILL);
  if (rc != 0 && errno != ESRCH) return Error::FromErrnoOp(errno, "kill");
  return {};
}

Result<ExitStatus> Process::Wait() {
  VEL_ASSIGN_OR_RETURN(auto st, WaitUntilExit(std::nullopt));
  return *st;
}

Result<std::optional<ExitStatus>> Process::WaitFor(std::chrono::milliseconds timeout) { return WaitUntilExit(timeout); }

Result<std::optional<ExitStatus>> Process::WaitUntilExit(std::optional<std::chrono::milliseconds> timeout) {
  {
    MutexLock lock(mu_);
    if (status_) return status_;
  }
  // The pidfd turns readable when the child ends; reaping happens under the lock afterwards.
  VEL_ASSIGN_OR_RETURN(WaitOutcome w, WaitFd(pidfd_.get(), WaitFor::kRead, nullptr, timeout));
  if (w == WaitOutcome::kTimeout) return std::optional<ExitStatus>();
  MutexLock lock(mu_);
  if (status_) return status_;
  int st;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) return Error::FromErrnoOp(errno, "waitpid");
  status_ = FromWaitStatus(st);
  return status_;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

namespace {
bool IsVar(const std::string& entry, std::string_view name) {
  return entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0;
}
}  // namespace

void SetEnv(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  UnsetEnv(env, name);
  env.push_back(std::string(name) + "=" + std::string(value));
}

void UnsetEnv(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& e) { return IsVar(e, name); });
}

std::optional<std::string> LookupEnv(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (IsVar(e, name)) return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

int CurrentPid() { return static_cast<int>(::getpid()); }

Result<std::string> LookPath(const std::string& program) {
  VEL_TRY(CheckPathText(program));
  if (program.find('/') != std::string::npos) return program;
  std::string path = Getenv("PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& dir : Split(path, ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return Error::New(fmt::format("exec: {}: no se encuentra en PATH", Quote(program)), ErrKind::kNotFound);
}

}  // namespace vel::platform

// velatrad: the background service of the logged-on user. Reads its command line and
// configuration, takes its work folder, builds the service core, serves the local API on a
// thread of its own and runs the scheduling loop on the main thread until a stop signal.
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/cmd/velatrad/service.h"
#include "agent/internal/daemon/daemon.h"
#include "agent/internal/ipc/server.h"
#include "agent/internal/singleton/singleton.h"
#include "base/context.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/signals.h"

namespace vel::velatrad {
namespace {

// How long shutdown gives the API thread to remove its socket and cut its connections.
constexpr auto kApiShutdownWait = std::chrono::seconds(5);

// Ends the process at once with status 1 after one log line: no shutdown step runs, and the
// operating system releases the lock with the process.
[[noreturn]] void Fatal(LogWriter& log, std::string_view text) {
  log.Write(text);
  std::fflush(nullptr);
  std::_Exit(1);
}

// Bridge children record SFTP host keys in the work folder unless told otherwise.
void SetKnownHostsDefault(const std::string& work_dir) {
  if (!platform::GetenvIfSet("VELATRA_KNOWN_HOSTS")) {
    platform::SetProcessEnv("VELATRA_KNOWN_HOSTS", platform::JoinPath(work_dir, "known_hosts"));
  }
}

// Serves the local API on its own thread on the socket already bound; the returned future is
// ready when serving has ended.
std::future<void> StartApi(const std::shared_ptr<daemon::Daemon>& core, platform::UniqueFd listener,
                           const std::string& path, const Context& stop, const Logger& log) {
  std::promise<void> ended;
  std::future<void> out = ended.get_future();
  std::thread([core, listener = std::move(listener), path, stop, log, ended = std::move(ended)]() mutable {
    if (Error err = ipc::Server(core).Serve(stop, std::move(listener), path)) Logf(log, "ipc: {}", err.text());
    ended.set_value();
  }).detach();  // the main thread never joins it: the process ends without waiting for requests
  return out;
}

// The socket, bound before anything runs: a service that cannot serve it does not start, since
// whatever answers there instead (another user's program) would be taken for it.
platform::UniqueFd BindSocket(const daemon::Daemon& core, LogWriter& log) {
  auto path = core.SocketPath();
  if (!path.ok()) Fatal(log, fmt::format("ipc: {}", path.error().text()));
  auto listener = ipc::Listen(*path);
  if (!listener.ok()) {
    const Error& err = listener.error();
    std::string_view why = err.sys_errno() == EADDRINUSE ? " (otro programa atiende ya en él)" : "";
    Fatal(log, fmt::format("{}{}; velatrad no arranca sin su socket", err.text(), why));
  }
  return std::move(listener).value();
}

int Run(const std::vector<std::string>& args, LogWriter& log) {
  Logger logger = log.AsLogger();
  SetDefaultLogger(logger);

  ParsedFlags parsed = ParseFlags(args);
  if (parsed.outcome == FlagOutcome::kHelp) {
    fmt::print(stderr, "{}", Usage());
    return 0;
  }
  if (parsed.outcome == FlagOutcome::kBad) {
    fmt::print(stderr, "{}\n{}", parsed.message, Usage());
    return 2;
  }
  const Flags& flags = parsed.flags;
  daemon::SetVersion(std::string(kVersion));
  if (flags.version) {
    fmt::print("{}\n", VersionInfo(kVersion, VEL_BUILD_REVISION, VEL_BUILD_TIME));
    return 0;
  }

  auto loaded = LoadConfig(flags.config, DefaultWorkDir());
  if (!loaded.ok()) Fatal(log, loaded.error().text());
  const Config& cfg = loaded->config;
  const std::string& work_dir = loaded->workDir;
  if (flags.config.empty()) Logf(logger, "sin --config: usando {}", work_dir);

  std::unique_ptr<platform::FileLock> instance;
  if (!work_dir.empty()) {
    if (Error e = platform::MkdirAll(work_dir, platform::kPrivateDirMode)) {
      Fatal(log, fmt::format("la carpeta de trabajo {} no se pudo crear: {}", work_dir, e.text()));
    }
    auto lock = singleton::Acquire(work_dir);
    if (!lock.ok()) Fatal(log, lock.error().text());
    instance = std::move(lock).value();
    SetKnownHostsDefault(work_dir);
  }

  auto built = daemon::Daemon::New(logger, cfg.MachineID, cfg.DataKeyHex, cfg.IDKeyHex, work_dir, cfg.Socket,
                                   cfg.NoOSKeychain, cfg.Jobs);
  if (!built.ok()) Fatal(log, built.error().text());
  std::shared_ptr<daemon::Daemon> core = std::move(built).value();

  AttachLogFile(log, work_dir);

  auto [stop, cancel_stop] = WithCancel(Context::Background());
  auto signals = platform::StopSignalWatch::Start(cancel_stop);
  if (!signals.ok()) Fatal(log, signals.error().text());

  int status = 0;
  if (flags.once) {
    int failed = 0;
    if (Error e = core->TickOnce(stop, SystemClock().Now(), &failed)) Fatal(log, e.text());
    // Cron and scripts see a failed run only in the exit status.
    if (failed > 0) {
      Logf(logger, "{}",
           failed == 1 ? "-once: 1 copia terminó en error"
                       : fmt::format("-once: {} copias terminaron en error", failed));
      status = 1;
    }
  } else {
    platform::UniqueFd listener = BindSocket(*core, log);
    const std::string socket = *core->SocketPath();
    std::future<void> api = StartApi(core, std::move(listener), socket, stop, logger);
    Logf(logger, "en marcha (socket {})", socket);
    (void)core->Loop(stop);
    cancel_stop();  // the loop may also end on its own; the API must stop with it
    api.wait_for(kApiShutdownWait);
  }

  signals->reset();
  core->Close();
  instance.reset();
  return status;
}

}  // namespace
}  // namespace vel::velatrad

int main(int argc, char** argv) {
  // Before any thread starts, so that a stop signal never ends a thread (and with it the
  // process) but waits for the watch that turns it into an orderly stop.
  (void)vel::platform::BlockStopSignals();
  // Chunk-sized buffers would otherwise be mapped and unmapped at every use, which makes sealing
  // many times slower on many threads.
  (void)vel::platform::TuneAllocatorForLargeBuffers();

  vel::LogWriter log("velatrad: ");
  log.AttachStream(stderr);
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = vel::velatrad::Run(args, log);
  // Runs, restores and requests still under way are not waited for: they end with the process.
  std::fflush(nullptr);
  std::_Exit(status);
}

// Test helpers (header only, for the tests beside it): run the built bridge program and look at
// processes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/fdio.h"
#include "platform/process.h"

namespace vel::sidecar::testing {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string ReadAll(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = platform::ReadSome(fd, buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

// The built bridge with `args` and this process's environment changed by `env` ("NAME=value";
// "NAME=" removes NAME).
inline platform::SpawnOptions BridgeSpawnOptions(const std::vector<std::string>& args,
                                                 const std::vector<std::string>& env) {
  platform::SpawnOptions so;
  so.argv = {VELATRA_REMOTE_BIN};
  so.argv.insert(so.argv.end(), args.begin(), args.end());
  so.env = platform::CurrentEnvironment();
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq + 1 == e.size()) {
      platform::UnsetEnv(so.env, e.substr(0, eq));
    } else {
      platform::SetEnv(so.env, e.substr(0, eq), e.substr(eq + 1));
    }
  }
  return so;
}

// Runs the bridge as BridgeSpawnOptions says with `input` on its standard input, and waits for it.
inline RunResult RunBridge(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                           const std::string& input = "") {
  RunResult r;
  auto proc = platform::Process::Spawn(BridgeSpawnOptions(args, env));
  if (!proc.ok()) {
    r.err = proc.error().text();
    return r;
  }
  platform::UniqueFd in = (*proc)->TakeStdin(), out = (*proc)->TakeStdout(), err = (*proc)->TakeStderr();
  std::thread feeder([&] {
    (void)platform::WriteAll(in.get(), AsBytes(input));
    in.reset();
  });
  std::thread err_reader([&] { r.err = ReadAll(err.get()); });
  r.out = ReadAll(out.get());
  feeder.join();
  err_reader.join();
  auto st = (*proc)->Wait();
  r.status = st.ok() ? st->code : -1;
  return r;
}

// Empty or cut short when the process ends meanwhile: a read then fails with ESRCH, which a
// std::ifstream would throw for.
inline std::string ProcText(int pid, const char* name) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() ? ReadAll(fd.get()) : std::string();
}

inline std::vector<int> AllPids() {
  std::vector<int> pids;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] >= '1' && e->d_name[0] <= '9') pids.push_back(std::atoi(e->d_name));
  }
  ::closedir(d);
  return pids;
}

// The fields of /proc/PID/stat after the command name.
inline std::vector<std::string> StatFields(int pid) {
  std::string stat = ProcText(pid, "stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> fields;
  for (const auto& f : Split(stat.substr(close + 2), ' ')) fields.push_back(f);
  return fields;
}

inline std::vector<int> ChildrenOf(int parent) {
  std::vector<int> kids;
  for (int pid : AllPids()) {
    auto f = StatFields(pid);
    if (f.size() > 1 && std::atoi(f[1].c_str()) == parent) kids.push_back(pid);
  }
  return kids;
}

// Whether the process exists and is not a zombie.
inline bool Running(int pid) {
  auto f = StatFields(pid);
  return !f.empty() && f[0] != "Z" && f[0] != "X";
}

// The process and everything it started, children of children included.
inline std::vector<int> TreeOf(int root) {
  std::vector<int> tree{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (int kid : ChildrenOf(tree[i])) tree.push_back(kid);
  }
  return tree;
}

// The command lines of this test process's tree: other tests running beside it may show
// anything on theirs.
inline std::vector<std::string> OwnCommandLines() {
  std::vector<std::string> lines;
  for (int pid : TreeOf(::getpid())) {
    std::string c = ProcText(pid, "cmdline");
    for (auto& ch : c) {
      if (ch == '\0') ch = ' ';
    }
    if (!c.empty()) lines.push_back(c);
  }
  return lines;
}

}  // namespace vel::sidecar::testing

#include "engine/internal/remote/remote.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/mutex.h"
#include "base/testutil/testutil.h"
#include "engine/internal/store/store_conformance.h"
#include "platform/fdio.h"

namespace vel::remote {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

// What the test bridge logged: its starts (pid and arguments) and the requests it received.
struct BridgeLog {
  std::vector<std::pair<int, std::vector<std::string>>> starts;
  std::vector<remoteproto::Request> requests;
};

BridgeLog ReadLog(const std::string& path) {
  BridgeLog log;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("start ", 0) == 0) {
      size_t sp = line.find(' ', 6);
      auto args = json::Parse(line.substr(sp + 1));
      std::vector<std::string> list;
      EXPECT_FALSE(json::Decode(*args, list));
      log.starts.emplace_back(std::stoi(line.substr(6, sp - 6)), list);
    } else if (line.rfind("req ", 0) == 0) {
      remoteproto::Request r;
      EXPECT_FALSE(json::Unmarshal(line.substr(4), r));
      log.requests.push_back(r);
    }
  }
  return log;
}

// Collects the store's notices.
struct Notices {
  Mutex mu;
  std::vector<std::string> lines VEL_GUARDED_BY(mu);
  Logger logger() {
    return [this](std::string_view l) {
      MutexLock lock(mu);
      lines.emplace_back(l);
    };
  }
  bool Has(std::string_view text) {
    MutexLock lock(mu);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

class RemoteStore : public ::testing::Test {
 protected:
  Options Opts() {
    Options o;
    o.Sidecar = REMOTE_TESTBRIDGE;
    o.Remote = dir_.Sub("objects");
    o.Log = notices_.logger();
    return o;
  }
  std::unique_ptr<Store> MustOpen(Options o) {
    auto s = New(std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? std::move(s).value() : nullptr;
  }
  BridgeLog Log() { return ReadLog(log_path_); }

  TempDir dir_;
  std::string log_path_ = dir_.Sub("bridge.log");
  ScopedEnv log_env_{"TB_LOG", log_path_};
  Context ctx_ = Context::Background();
  Notices notices_;
};

TEST_F(RemoteStore, ArgumentTable) {
  struct Case {
    std::string name;
    Options opts;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"remote wins over the simple form, and goes in the environment",
       {.Remote = "dest:folder", .Protocol = "sftp", .Host = "h", .Port = 22, .User = "u", .BridgeConfig = "/c.conf"},
       {"--bridge-config", "/c.conf"}},
      {"minimal simple form", {.Protocol = "sftp", .Host = "h"}, {"--protocol", "sftp", "--host", "h", "--path", ""}},
      {"every simple field",
       {.Protocol = "onedrive",
        .Host = "h",
        .Port = 2222,
        .User = "u",
        .Pass = "secret",
        .Path = "/p",
        .DriveID = "d1",
        .DriveType = "business",
        .OAuthClientID = "cid",
        .OAuthClientSecret = "cs",
        .BridgeConfig = "/c.conf"},
       {"--protocol", "onedrive", "--host", "h", "--path", "/p", "--port", "2222", "--user", "u", "--drive-id", "d1",
        "--drive-type", "business", "--oauth-client-id", "cid", "--bridge-config", "/c.conf"}},
      {"drive id without type, port 0",
       {.Protocol = "onedrive", .Port = 0, .DriveID = "d1"},
       {"--protocol", "onedrive", "--host", "", "--path", "", "--drive-id", "d1", "--drive-type", ""}},
  };
  ScopedEnv dir_env("TB_DIR", dir_.Sub("objects"));
  for (auto& c : cases) {
    EXPECT_EQ(BridgeArgs(c.opts), c.want) << c.name;
    std::filesystem::remove(log_path_);
    c.opts.Sidecar = REMOTE_TESTBRIDGE;
    auto s = MustOpen(c.opts);
    ASSERT_TRUE(s) << c.name;
    BridgeLog log = Log();
    ASSERT_EQ(log.starts.size(), 1u) << c.name;
    EXPECT_EQ(log.starts[0].second, c.want) << c.name << ": the child's real arguments";
  }
}

std::string ProcFile(int pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The child's bridge variables, as "NAME=value".
std::vector<std::string> BridgeVariables(int pid) {
  std::vector<std::string> env;
  for (const auto& e : Split(ProcFile(pid, "environ"), '\0')) {
    for (std::string_view name : {kRemoteEnv, kPassEnv, kOAuthSecretEnv}) {
      if (e.rfind(std::string(name) + "=", 0) == 0) env.push_back(e);
    }
  }
  std::sort(env.begin(), env.end());
  return env;
}

TEST_F(RemoteStore, SecretsOnlyInTheChildEnvironmentReplacingInheritedCopies) {
  ScopedEnv remote("VELATRA_REMOTE", "inherited-remote");
  ScopedEnv pass("VELATRA_REMOTE_PASS", "inherited-pass");
  ScopedEnv secret("VELATRA_OAUTH_SECRET", "inherited-secret");
  ScopedEnv objects("TB_DIR", dir_.Sub("objects"));

  // The destination's own connection string, which may hold credentials.
  Options o = Opts();
  o.Pass = "the-pass";
  auto s = MustOpen(o);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Put(ctx_, "k", AsBytes("v")));
  int pid = s->ChildPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(BridgeVariables(pid),
            (std::vector<std::string>{"VELATRA_REMOTE=" + o.Remote, "VELATRA_REMOTE_PASS=the-pass"}))
      << "given values replace the inherited ones; an empty secret removes the inherited copy";
  std::string cmdline = ProcFile(pid, "cmdline");
  for (const std::string& hidden : {o.Remote, std::string("the-pass"), std::string("inherited")}) {
    EXPECT_EQ(cmdline.find(hidden), std::string::npos) << hidden;
  }

  // The simple form: no connection string reaches the child, not even an inherited one.
  Options simple = Opts();
  simple.Remote.clear();
  simple.Protocol = "sftp";
  simple.Host = "h";
  auto s2 = MustOpen(simple);
  ASSERT_TRUE(s2);
  EXPECT_EQ(BridgeVariables(s2->ChildPid()), std::vector<std::string>{});
}

TEST_F(RemoteStore, OperationsAndRequestIds) {
  auto s = MustOpen(Opts());
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Put(ctx_, "a/b", AsBytes("hello")));
  ASSERT_FALSE(s->Put(ctx_, "a/empty", {}));
  EXPECT_EQ(AsText(*s->Get(ctx_, "a/b")), "hello");
  auto empty = s->Get(ctx_, "a/empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto missing = s->Get(ctx_, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(store::kErrNotFound));
  EXPECT_TRUE(*s->Exists(ctx_, "a/b"));
  EXPECT_FALSE(*s->Exists(ctx_, "nope"));
  EXPECT_EQ(*s->List(ctx_, "a/"), (std::vector<std::string>{"a/b", "a/empty"}));
  auto infos = s->ListInfo(ctx_, "");
  ASSERT_TRUE(infos.ok());
  ASSERT_EQ(infos->size(), 2u);
  EXPECT_EQ((*infos)[0].Size, 5);
  EXPECT_EQ((*infos)[0].LastModified, FromUnix(1700000000));

  BridgeLog log = Log();
  ASSERT_EQ(log.requests.size(), 10u);
  for (size_t i = 0; i < log.requests.size(); ++i) EXPECT_EQ(log.requests[i].ID, static_cast<int64_t>(i + 1));
  EXPECT_EQ(log.requests[0].Op, "ping");
  EXPECT_EQ(log.requests[2].Op, "put");
  EXPECT_EQ(log.requests[2].Size, 0) << "an empty object crosses without size";
  EXPECT_EQ(log.requests[8].Op, "list");
  EXPECT_EQ(log.requests[8].Limit, 10000);
}

TEST_F(RemoteStore, ListingOf25000KeysTakesThreePagesChainedByAfter) {
  std::string objects = dir_.Sub("objects/k");
  std::filesystem::create_directories(objects);
  for (int i = 0; i < 25000; ++i) std::ofstream(fmt::format("{}/{:05}", objects, i));
  auto s = MustOpen(Opts());
  ASSERT_TRUE(s);
  auto keys = s->List(ctx_, "");
  ASSERT_TRUE(keys.ok()) << keys.error().text();
  ASSERT_EQ(keys->size(), 25000u);
  EXPECT_EQ(keys->back(), "k/24999");
  std::vector<remoteproto::Request> lists;
  for (const auto& r : Log().requests) {
    if (r.Op == "list") lists.push_back(r);
  }
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].After, "");
  EXPECT_EQ(lists[1].After, "k/09999");
  EXPECT_EQ(lists[2].After, "k/19999");
}

TEST_F(RemoteStore, StartFailures) {
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string want;
  };
  std::string long_line(400, 'x');
  std::vector<Case> cases = {
      {"fatal line before the ping",
       {{"TB_STDERR_LINE", "velatra-remote: destino: falta el host"}, {"TB_DIE_BEFORE_PING", "1"}},
       "remote: el sidecar murió al arrancar: velatra-remote: destino: falta el host"},
      {"long last line is cut",
       {{"TB_STDERR_LINE", "first\n  " + long_line + "  \n\n"}, {"TB_DIE_BEFORE_PING", "1"}},
       "remote: el sidecar murió al arrancar: " + long_line.substr(0, 300) + "…"},
      // The ping's write or its read meets the dead child first.
      {"silent death", {{"TB_DIE_BEFORE_PING", "1"}}, "remote: el sidecar no responde al ping: "},
      {"wrong version", {{"TB_VERSION", "2"}}, "remote: versión de protocolo 2, esperaba 1 (¿sidecar viejo?)"},
      {"wrong id",
       {{"TB_WRONG_ID", "1"}},
       "remote: el sidecar no responde al ping: remote: respuesta 1001 a la petición 1 (conversación desincronizada)"},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    auto s = New(Opts());
    ASSERT_FALSE(s.ok()) << c.name;
    if (c.want.back() == ' ') {
      EXPECT_EQ(s.error().text().rfind(c.want, 0), 0u) << c.name << ": " << s.error().text();
    } else {
      EXPECT_EQ(s.error().text(), c.want) << c.name;
    }
  }

  Options missing = Opts();
  missing.Sidecar = dir_.Sub("no-such-bridge");
  auto s = New(missing);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text().rfind("remote: lanzando el sidecar " + missing.Sidecar + ": ", 0), 0u) << s.error().text();

  for (Options bad : {Options{.Remote = "x"}, Options{.Sidecar = "b"}}) {
    auto r = New(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "remote: Sidecar y (Remote o Protocol+Host) son obligatorios");
  }
}

TEST_F(RemoteStore, FloodedErrorStreamNeverBlocksTheChild) {
  ScopedEnv flood("TB_FLOOD_STDERR", std::to_string(2 << 20));
  auto s = MustOpen(Opts());
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Put(ctx_, "after/flood", AsBytes("x")));
  EXPECT_TRUE(notices_.Has("sidecar: nnnn"));
}

TEST_F(RemoteStore, ChildDyingMidPutIsRestartedAndThePutRepeated) {
  ScopedEnv die("TB_DIE_MID_PAYLOAD", "1");
  ScopedEnv once("TB_ONCE", dir_.Sub("fired"));
  auto s = MustOpen(Opts());
  ASSERT_TRUE(s);
  int first_pid = s->ChildPid();
  Bytes big = testutil::PseudoRandomBytes(8 * 1024 * 1024 + 33, 5);
  ASSERT_FALSE(s->Put(ctx_, "chunks/big", big));
  EXPECT_NE(s->ChildPid(), first_pid);
  auto got = s->Get(ctx_, "chunks/big");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got == big);
  EXPECT_TRUE(notices_.Has("remote: conversación rota ("));
  EXPECT_TRUE(notices_.Has("remote: relanzando el sidecar (intento 1/3)"));
  // Ids go on across the restart: ping 1, broken put 2, new ping 3, put 4, get 5.
  BridgeLog log = Log();
  ASSERT_EQ(log.starts.size(), 2u);
  std::vector<std::string> seen;
  for (const auto& r : log.requests) seen.push_back(fmt::format("{}:{}", r.ID, r.Op));
  EXPECT_EQ(seen, (std::vector<std::string>{"1:ping", "2:put", "3:ping", "4:put", "5:get"}));
}

TEST_F(RemoteStore, GivesUpAfterThreeRestartsWithGrowingWaits) {
  ScopedEnv die("TB_DIE_ON", "2");  // every child dies on its first request after the ping
  auto s = MustOpen(Opts());
  ASSERT_TRUE(s);
  auto t0 = std::chrono::steady_clock::now();
  Error first = s->Put(ctx_, "k", AsBytes("v"));
  EXPECT_EQ(first.text().rfind("remote: la operación put falló dos veces seguidas: ", 0), 0u) << first.text();
  Error second = s->Put(ctx_, "k", AsBytes("v"));
  EXPECT_EQ(second.text().rfind("remote: la operación put falló dos veces seguidas: ", 0), 0u) << second.text();
  Error third = s->Put(ctx_, "k", AsBytes("v"));
  EXPECT_EQ(third.text(), "remote: el sidecar ha muerto 3 veces; me rindo");
  // Three restarts waited 200, 400 and 600 ms: sleeps never end early.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));
  size_t starts = Log().starts.size();
  EXPECT_EQ(starts, 4u);
  EXPECT_EQ(s->Get(ctx_, "k").error().text(), "remote: el sidecar ha muerto 3 veces; me rindo");
  EXPECT_EQ(Log().starts.size(), starts) << "a spent store starts no child";
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(notices_.Has(fmt::format("(intento {}/3)", i)));
}

TEST_F(RemoteStore, DesynchronisedAnswerBreaksTheConversation) {
  ScopedEnv wrong("TB_WRONG_ID", "2");
  auto s = MustOpen(Opts());
  ASSERT_TRUE(s);
  auto got = s->Get(ctx_, "x");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "remote: la operación get falló dos veces seguidas: remote: respuesta 1004 a la petición 4 "
            "(conversación desincronizada)");
}

TEST_F(RemoteStore, HungChildIsKilledAfterTheIdleLimit) {
  ScopedEnv hang("TB_HANG_ON", "2");
  ScopedEnv once("TB_ONCE", dir_.Sub("fired"));
  Options o = Opts();
  // The limit covers the start-up ping too, which a loaded machine (a full test run) can keep
  // waiting for several hundred milliseconds.
  o.IdleLimit = std::chrono::milliseconds(1500);
  auto s = MustOpen(o);
  ASSERT_TRUE(s);
  int hung = s->ChildPid();
  ASSERT_FALSE(s->Put(ctx_, "k", AsBytes("v")));
  EXPECT_TRUE(notices_.Has("sin dar señales"));
  EXPECT_NE(::kill(hung, 0), 0) << "the hung child is gone";
}

TEST_F(RemoteStore, CancellationWakesAWaitOnAHungChild) {
  ScopedEnv hang("TB_HANG_ON", "2");
  auto s = MustOpen(Opts());
  ASSERT_TRUE(s);
  int hung = s->ChildPid();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  auto got = s->Get(ctx, "k");
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(kErrCanceled)) << got.error().text();
  EXPECT_NE(::kill(hung, 0), 0) << "the hung child is gone";
  EXPECT_EQ(s->ChildPid(), -1);
}

TEST_F(RemoteStore, CallAfterCloseFailsWithoutStartingAChild) {
  auto s = MustOpen(Opts());
  ASSERT_TRUE(s);
  int pid = s->ChildPid();
  EXPECT_FALSE(s->Close());
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(s->Put(ctx_, "k", AsBytes("v")).text(), "remote: el almacén está cerrado");
  EXPECT_EQ(Log().starts.size(), 1u);
  EXPECT_FALSE(s->Close());
}

// A server that refuses the login gets the same user and password once per store: at the start,
// at a restart, or in an answer, the refusal ends every later call at once.
TEST_F(RemoteStore, RefusedLoginIsNeverSentAgain) {
  const std::string refusing = dir_.Sub("refusing");
  ScopedEnv refuse("TB_REFUSE_LOGIN_IF", refusing);
  const std::string want = "remote: el servidor rechazó el usuario o la contraseña\nssh: unable to authenticate";
  auto expect_refused = [&](const Error& e, const std::string& when) {
    EXPECT_TRUE(e.Is(remoteproto::kErrAuthRefused)) << when << ": " << e.text();
    EXPECT_EQ(e.text(), want) << when;
  };

  testutil::WriteFile(refusing, "");
  auto at_start = New(Opts());
  ASSERT_FALSE(at_start.ok());
  expect_refused(at_start.error(), "at the start");
  EXPECT_EQ(Log().starts.size(), 1u);
  std::filesystem::remove(refusing);

  {  // a restart after a broken conversation meets the refusal
    ScopedEnv die("TB_DIE_ON", "2");
    ScopedEnv once("TB_ONCE", dir_.Sub("fired"));
    auto s = MustOpen(Opts());
    ASSERT_TRUE(s);
    testutil::WriteFile(refusing, "");
    expect_refused(s->Put(ctx_, "k", AsBytes("v")), "at the restart");
    size_t starts = Log().starts.size();
    EXPECT_EQ(starts, 3u);
    expect_refused(s->Get(ctx_, "k").error(), "after the restart");
    EXPECT_EQ(Log().starts.size(), starts) << "no child is started again";
    std::filesystem::remove(refusing);
  }

  auto s = MustOpen(Opts());  // the running bridge answers a refusal
  ASSERT_TRUE(s);
  testutil::WriteFile(refusing, "");
  expect_refused(s->Put(ctx_, "k", AsBytes("v")), "in an answer");
  size_t requests = Log().requests.size();
  expect_refused(s->Exists(ctx_, "k").error(), "after the answer");
  EXPECT_EQ(Log().requests.size(), requests) << "nothing more is sent";
}

TEST_F(RemoteStore, NoZombiesOrLeakedDescriptorsAfter500Cycles) {
  auto before = platform::CountOpenFds();
  ASSERT_TRUE(before.ok());
  ScopedEnv no_log("TB_LOG", "", true);
  // Four stores at a time, as parallel runs would have them.
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 125; ++i) {
        auto s = New(Opts());
        if (!s.ok() || (*s)->Close()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(*platform::CountOpenFds(), *before);
  int st;
  EXPECT_EQ(::waitpid(-1, &st, WNOHANG), -1) << "no child left, reaped or not";
  EXPECT_EQ(errno, ECHILD);
}

// The shared store suite, over the test bridge.
std::vector<std::unique_ptr<TempDir>>& SuiteDirs() {
  static auto* dirs = new std::vector<std::unique_ptr<TempDir>>();
  return *dirs;
}

store::StoreUnderTest MakeBridgeStore() {
  SuiteDirs().push_back(std::make_unique<TempDir>());
  auto s = New(Options{.Sidecar = REMOTE_TESTBRIDGE, .Remote = SuiteDirs().back()->path()});
  if (!s.ok()) return {nullptr, s.error().text()};
  return {store::StorePtr(std::move(s).value()), ""};
}

}  // namespace
}  // namespace vel::remote

namespace vel::store {
INSTANTIATE_TEST_SUITE_P(Bridge, StoreConformance,
                         ::testing::Values(StoreFactory{"testbridge", [] { return remote::MakeBridgeStore(); }}),
                         StoreFactoryName);
}  // namespace vel::store

// The built velatra-remote program: exit statuses, its error stream, and its rclone child.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/testutil/testutil.h"
#include "base/version.h"
#include "sidecar/rclone.h"
#include "sidecar/testing.h"

namespace vel::sidecar {
namespace {

using testing::RunBridge;

// Looks for the same program that the bridge code would pick, so the tests skip just where there
// is no rclone to run.
bool HaveRclone() { return platform::LookPath(RcloneProgram()).ok(); }

TEST(Program, ExitStatusAndErrorStreamTable) {
  if (!HaveRclone()) GTEST_SKIP() << "rclone is not installed";
  testutil::TempDir dir;
  // An inline destination needs no configuration file, so most cases can open the temporary folder
  // directly.
  std::string local = ":local:" + dir.path();
  const std::string conf = dir.Sub("rclone.conf");
  // The only configured remote is "named". The configuration cases use it to tell a section that
  // is found from one that is missing, and from a file that does not exist.
  testutil::WriteFile(conf, "[named]\ntype = local\n");
  // One run of the program: arguments, extra environment and standard input, then the exact status
  // and output expected.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string input;
    int status;
    std::string out;
    std::string err;  // exact, or a prefix when it ends with "*"
  };
  // The statuses follow a pattern: 0 for a normal end, 1 for a destination, provider or protocol
  // that fails, 2 for flags that do not parse. Where the input stops matters: inside a header line
  // the run still ends with 0, but after 3 of the 10 payload bytes a put announced it ends with 1.
  // Cases that need proof of an open destination send a ping and compare the answer.
  std::vector<Case> cases = {
      {"version", {"--version"}, {}, "", 0, std::string(vel::kVersion) + "\n", ""},
      {"version before authorize",
       {"--authorize", "drive", "-version"},
       {},
       "",
       0,
       std::string(vel::kVersion) + "\n",
       ""},
      {"help", {"-h"}, {}, "", 0, "", "Usage of velatra-remote:*"},
      {"no flags", {}, {}, "", 1, "", "velatra-remote: --remote (o --protocol y --host) es obligatorio\n"},
      {"b2 without pass",
       {"--protocol", "b2", "--user", "kid"},
       {"VELATRA_REMOTE_PASS="},
       "",
       1,
       "",
       "velatra-remote: destino: b2 necesita keyID y applicationKey\n"},
      {"unknown protocol",
       {"--protocol", "SFTP", "--host", "h"},
       {},
       "",
       1,
       "",
       "velatra-remote: destino: protocolo desconocido \"SFTP\" "
       "(sftp|ftp|webdav|smb|mega|azureblob|b2|onedrive|drive|dropbox)\n"},
      {"port not a number", {"--port", "x"}, {}, "", 2, "", "invalid value \"x\" for flag -port: parse error\n*"},
      {"undefined flag", {"--bogus"}, {}, "", 2, "", "flag provided but not defined: -bogus\n*"},
      {"input closed at once", {"--remote", local}, {}, "", 0, "", ""},
      {"remote wins over the simple form",
       {"--remote", local, "--protocol", "b2"},
       {"VELATRA_REMOTE_PASS="},
       "",
       0,
       "",
       ""},
      // The service hands a destination's own connection string over in the environment.
      {"destination in the environment",
       {},
       {"VELATRA_REMOTE=" + local},
       "{\"id\":1,\"op\":\"ping\"}\n",
       0,
       "{\"id\":1,\"ok\":true,\"version\":1}\n",
       ""},
      {"--remote wins over the environment",
       {"--remote", local},
       {"VELATRA_REMOTE=other:folder"},
       "{\"id\":1,\"op\":\"ping\"}\n",
       0,
       "{\"id\":1,\"ok\":true,\"version\":1}\n",
       ""},
      {"environment destination that cannot open shows no value",
       {},
       {"VELATRA_REMOTE=:sftp,host='127.0.0.1',port=1,user='someone',pass='bm90b2JzY3VyZWQ':/secret/path"},
       "",
       1,
       "",
       "velatra-remote: abriendo el remote :sftp,host=…,port=…,user=…,pass=…:…: *"},
      {"input ends mid-header", {"--remote", local}, {}, "{\"id\":1,\"op\":\"pi", 0, "", ""},
      {"input ends mid-payload",
       {"--remote", local},
       {},
       "{\"id\":1,\"op\":\"put\",\"key\":\"k\",\"size\":10}\nabc",
       1,
       "",
       "velatra-remote: protocolo: unexpected EOF\n"},
      {"undecodable request",
       {"--remote", local},
       {},
       "not json\n",
       1,
       "",
       "velatra-remote: protocolo: remoteproto: mensaje inválido \"not json\\n\": *"},
      {"mega has no back-end here",
       {"--protocol", "mega", "--user", "a@b.c"},
       {"VELATRA_REMOTE_PASS=pw-mega"},
       "",
       1,
       "",
       "velatra-remote: abriendo el remote :mega,user=…,pass=…:…: el rclone instalado no incluye el backend \"mega\" "
       "(falta en esta compilación de rclone)\n"},
      {"unopenable inline destination shows no value",
       {"--remote", ":sftp,host='127.0.0.1',port=1,user='someone',pass='bm90b2JzY3VyZWQ':/secret/path"},
       {},
       "",
       1,
       "",
       "velatra-remote: abriendo el remote :sftp,host=…,port=…,user=…,pass=…:…: *"},
      // A missing configuration file holds no named remotes: inline destinations still open.
      {"missing configuration, inline remote",
       {"--remote", local, "--bridge-config", dir.Sub("none.conf")},
       {},
       "{\"id\":1,\"op\":\"ping\"}\n",
       0,
       "{\"id\":1,\"ok\":true,\"version\":1}\n",
       ""},
      {"missing configuration, named remote",
       {"--remote", "named:folder", "--bridge-config", dir.Sub("none.conf")},
       {},
       "",
       1,
       "",
       "velatra-remote: abriendo el remote named:folder: didn't find section in config file\n"},
      {"named remote from the configuration",
       {"--remote", "named:" + dir.path(), "--bridge-config", conf},
       {},
       "{\"id\":1,\"op\":\"ping\"}\n",
       0,
       "{\"id\":1,\"ok\":true,\"version\":1}\n",
       ""},
      {"remote missing from the configuration",
       {"--remote", "other:folder", "--bridge-config", conf},
       {},
       "",
       1,
       "",
       "velatra-remote: abriendo el remote other:folder: didn't find section in config file\n"},
      {"authorize an unknown provider",
       {"--authorize", "box"},
       {},
       "",
       1,
       "",
       "velatra-remote: authorize: backend \"box\" sin flujo OAuth (onedrive|drive|dropbox)\n"},
  };
  for (const auto& c : cases) {
    auto r = RunBridge(c.args, c.env, c.input);
    // The error stream is printed with a wrong status, since it usually says why the run ended
    // differently.
    EXPECT_EQ(r.status, c.status) << c.name << "\nstderr: " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    // "Usage of velatra-remote:*" compares just the 24 characters before the star. Without a star
    // the whole stream must match, so an empty err demands silence; the emptiness test also keeps
    // back() off an empty string.
    if (!c.err.empty() && c.err.back() == '*') {
      std::string prefix = c.err.substr(0, c.err.size() - 1);
      EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << c.name;
    } else {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
    // Run for every case, not only those that pass credentials. It matters most for the prefix
    // cases, whose text after the star is checked nowhere else. A new case with a secret of its
    // own needs that secret added here.
    for (std::string secret : {"someone", "secret/path", "bm90b2JzY3VyZWQ", "pw-mega"}) {
      EXPECT_EQ(r.err.find(secret), std::string::npos) << c.name << " shows " << secret << ": " << r.err;
    }
  }
}

// SIGKILL gives the bridge no chance to run a destructor, so this covers the path where rclone has
// to end without the bridge's own clean-up.
TEST(Program, KilledBridgeLeavesNoRcloneBehind) {
  if (!HaveRclone()) GTEST_SKIP() << "rclone is not installed";
  testutil::TempDir dir;
  platform::SpawnOptions so{.argv = {VELATRA_REMOTE_BIN, "--remote", ":local:" + dir.path()},
                            .env = platform::CurrentEnvironment()};
  auto proc = platform::Process::Spawn(so);
  ASSERT_TRUE(proc.ok());
  // `in` has to stay open until the kill: a bridge whose input closes ends by itself with status
  // 0, and the test would then prove nothing.
  platform::UniqueFd in = (*proc)->TakeStdin(), out = (*proc)->TakeStdout();
  // Error converts to true when it holds a failure, hence ASSERT_FALSE for calls that should
  // succeed.
  ASSERT_FALSE(platform::WriteAll(in.get(), AsBytes("{\"id\":1,\"op\":\"ping\"}\n")));
  char buf[256];
  auto n = platform::ReadSome(out.get(), buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  // The answer shows that the bridge is up and serving, so its rclone child exists by the time the
  // children are listed.
  ASSERT_EQ(std::string(buf, *n), "{\"id\":1,\"ok\":true,\"version\":1}\n");

  // Taken while the bridge lives: once it is dead, an orphan gets another parent and could no
  // longer be found this way.
  std::vector<int> kids = testing::ChildrenOf((*proc)->pid());
  ASSERT_EQ(kids.size(), 1u) << "one rclone child";
  // "rcd" in the command line tells the long-running server from a short-lived rclone call such as
  // "obscure".
  EXPECT_NE(testing::ProcText(kids[0], "cmdline").find("rcd"), std::string::npos);
  ASSERT_FALSE((*proc)->Kill());
  auto st = (*proc)->Wait();
  ASSERT_TRUE(st.ok());
  // Confirms that the kill ended the bridge and that it had not already exited by itself.
  EXPECT_EQ(st->signal, SIGKILL);
  // The child may need a moment to go, so it is polled for up to 500 * 10 ms = 5 seconds; the loop
  // stops early once it is gone.
  for (int i = 0; i < 500 && testing::Running(kids[0]); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(testing::Running(kids[0])) << "rclone outlived the bridge";
}

}  // namespace
}  // namespace vel::sidecar

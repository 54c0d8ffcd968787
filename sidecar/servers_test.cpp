// The simple form against real servers on the loopback interface: rclone's own SFTP and WebDAV
// servers, an FTP server, and the test environment's OpenSSH sshd, apache2 with mod_dav and
// vsftpd, each reached through the engine's bridge-backed store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "base/mutex.h"
#include "base/testutil/testutil.h"
#include "engine/api/remoteproto/remoteproto.h"
#include "engine/internal/remote/remote.h"
#include "platform/env.h"
#include "sidecar/rclone.h"
#include "sidecar/testing.h"

namespace vel::sidecar {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

// A test server: started with its secrets in its environment, found ready when a line of its
// error stream or output matches `ready`, whose first group is the port.
class TestServer {
 public:
  // Spawns the program, gives each of its two output streams a Watch thread, then blocks until one
  // of them has found the port. Returns null when the spawn fails or no port turns up, after
  // recording a test failure, so callers check the pointer before using it.
  static std::unique_ptr<TestServer> Start(std::vector<std::string> argv, std::vector<std::string> env,
                                           const std::string& ready) {
    auto s = std::unique_ptr<TestServer>(new TestServer());
    // The child starts from a copy of this process's environment with `env` laid over it. Secrets
    // travel that way because the server is in this process's tree, whose command lines
    // ExpectNoSecretOnCommandLines searches.
    platform::SpawnOptions so{
        .argv = std::move(argv), .env = platform::CurrentEnvironment(), .in = platform::Stdio::kNull};
    for (const auto& e : env) {
      // Splits at the first '=', so a value may hold further ones: "RCLONE_USER=davuser" gives
      // RCLONE_USER and davuser.
      size_t eq = e.find('=');
      platform::SetEnv(so.env, e.substr(0, eq), e.substr(eq + 1));
    }
    auto proc = platform::Process::Spawn(so);
    EXPECT_TRUE(proc.ok()) << proc.error().text();
    if (!proc.ok()) return nullptr;
    s->proc_ = std::move(proc).value();
    // The ready line may come on either stream: the Python FTP script, for one, prints it on
    // standard output. Both are also read to their end, so that a full pipe can't stall the
    // server.
    s->Watch(s->proc_->TakeStderr(), ready);
    s->Watch(s->proc_->TakeStdout(), ready);
    // Declared after `s`, so it is released before `s` is destroyed on the null return. The
    // destructor joins the reader threads, and those need mu_ to finish.
    MutexLock lock(s->mu_);
    // The 2 is one count for each Watch call above. A server that dies at once ends both streams
    // and stops the wait early instead of using up the 30 seconds; a third watched stream would
    // have to raise the number.
    s->cv_.WaitFor(s->mu_, std::chrono::seconds(30),
                   [&]() VEL_REQUIRES(s->mu_) { return s->port_ != 0 || s->ended_ == 2; });
    EXPECT_NE(s->port_, 0) << "the test server did not start: " << s->log_;
    return s->port_ != 0 ? std::move(s) : nullptr;
  }
  ~TestServer() {
    proc_.reset();  // kills and reaps
    // The join must follow the kill: a reader leaves its loop only when its stream ends or fails,
    // which a living server would put off indefinitely. It must also come before the members go,
    // since the threads use log_, mu_ and cv_ through `this`.
    for (auto& t : readers_) t.join();
  }
  int port() const {
    MutexLock lock(mu_);
    return port_;
  }

 private:
  TestServer() = default;
  // Starts a thread that owns `fd` and appends what it reads to log_, which both streams share.
  // Until a port is known, every read searches the whole log again.
  void Watch(platform::UniqueFd fd, const std::string& ready) {
    readers_.emplace_back([this, fd = std::move(fd), re = std::regex(ready)]() mutable {
      std::string pending;
      char buf[4096];
      for (;;) {
        auto n = platform::ReadSome(fd.get(), buf, sizeof buf);
        // Taken only after the read returns, so a thread waiting on a silent stream holds up
        // neither the other reader nor Start.
        MutexLock lock(mu_);
        // A read error counts as the end of the stream; otherwise ended_ might never reach 2 and
        // Start would wait out its limit.
        if (!n.ok() || *n == 0) {
          ++ended_;
          cv_.NotifyAll();
          return;
        }
        log_.append(buf, *n);
        std::smatch m;
        // The first match wins: later output is still logged but can't change the port. `m` points
        // into log_, so it is used only while the lock is held.
        if (port_ == 0 && std::regex_search(log_, m, re)) {
          port_ = std::stoi(m[1]);
          cv_.NotifyAll();
        }
      }
    });
  }
  std::unique_ptr<platform::Process> proc_;
  std::vector<std::thread> readers_;
  mutable Mutex mu_;
  CondVar cv_;
  // Start prints this when no port was found, which makes it the place to see why a server failed.
  std::string log_ VEL_GUARDED_BY(mu_);
  // 0 means not known yet. A server asked for port 0 reports the real one it was given, so the two
  // can't be confused.
  int port_ VEL_GUARDED_BY(mu_) = 0;
  int ended_ VEL_GUARDED_BY(mu_) = 0;  // streams that reached their end
};

// Lets tests skip, rather than fail, on machines that lack a program.
bool Have(const char* program) { return platform::LookPath(program).ok(); }

// No process this test started (rclone among them) shows the pass or a connection string on its
// command line.
void ExpectNoSecretOnCommandLines(const std::string& pass) {
  std::vector<std::string> lines = testing::OwnCommandLines();
  // Guards the loop below against passing for nothing: with no rclone process in the list there
  // would be no command line worth searching.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("rclone") != std::string::npos;
  })) << "rclone is not among the processes looked at";
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(pass), std::string::npos) << line;
    // The comma matters: a connection string starts like ":sftp,host=", while the test server's
    // own "serve sftp" arguments have no such sequence and don't trip the check.
    for (std::string_view shape : {":sftp,", ":ftp,", ":webdav,", "pass="}) {
      EXPECT_EQ(line.find(shape), std::string::npos) << line;
    }
  }
}

// Puts an object through the store and lists it back.
void PutThenList(remote::Store& s, const std::string& root_on_server) {
  // The ASSERT macros here leave only this helper, not the test that called it, so a caller
  // carries on after a failure.
  Context ctx = Context::Background();
  Bytes data = testutil::PseudoRandomBytes(100000, 3);
  Error e = s.Put(ctx, "m/chunks-files/ab/abcd", data);
  ASSERT_FALSE(e) << e.text();
  e = s.Put(ctx, "m/manifests-files/1700000000", AsBytes("manifest"));
  ASSERT_FALSE(e) << e.text();
  auto keys = s.List(ctx, "m/chunks-files/");
  ASSERT_TRUE(keys.ok()) << keys.error().text();
  // The manifest stored above must not appear, which shows that the prefix filters, and the key
  // must come back whole rather than relative to the prefix.
  EXPECT_EQ(*keys, std::vector<std::string>{"m/chunks-files/ab/abcd"});
  auto got = s.Get(ctx, "m/chunks-files/ab/abcd");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(*got == data);
  // Reads the server's disk directly, past the store, to prove that the destination's path was
  // applied and that a key maps to a plain file path below it.
  EXPECT_EQ(testutil::ReadFileOrDie(root_on_server + "/m/manifests-files/1700000000"), "manifest");
}

class RealServers : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the tests themselves needn't check
  // for rclone.
  void SetUp() override {
    if (!Have("rclone")) GTEST_SKIP() << "rclone is not installed";
  }
  // Must stay the first member: the two below build their values from it, and members are
  // initialised in the order of declaration.
  TempDir dir_;
  ScopedEnv cache_{"RCLONE_CACHE_DIR", dir_.Sub("cache")};
  // Points host key records at a file under the test's own folder, so the test can read back what
  // was recorded there.
  ScopedEnv known_{"VELATRA_KNOWN_HOSTS", dir_.Sub("work/known_hosts")};
};

// With port 0 the system picks a free port, which the ready pattern reads back. A fixed port lets
// a second server take over the address of an earlier one.
std::unique_ptr<TestServer> StartSftp(const TempDir& dir, const std::string& key, int port = 0) {
  testutil::WriteFile(dir.Sub("no_authorized_keys"), "");
  return TestServer::Start({"rclone", "serve", "sftp", dir.Sub("sftp"), "--addr", fmt::format("127.0.0.1:{}", port),
                            "--key", key, "--authorized-keys", dir.Sub("no_authorized_keys")},
                           {"RCLONE_USER=sftpuser", "RCLONE_PASS=sftp-pass-123"},
                           "listening on 127\\.0\\.0\\.1:(\\d+)");
}

// Waits for ssh-keygen to end, so that the key file is written before a server is pointed at it.
// Each call needs a new `name`, since ssh-keygen asks before it overwrites a file and here has no
// input to answer with.
std::string MakeHostKey(const TempDir& dir, const std::string& name) {
  std::string path = dir.Sub(name);
  platform::SpawnOptions so{.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path},
                            .env = platform::CurrentEnvironment(),
                            .in = platform::Stdio::kNull,
                            .out = platform::Stdio::kNull,
                            .err = platform::Stdio::kNull};
  auto p = platform::Process::Spawn(so);
  EXPECT_TRUE(p.ok() && (*p)->Wait().ok());
  return path;
}

TEST_F(RealServers, SftpSimpleFormWithHostKeyTrustedOnFirstUse) {
  if (!Have("ssh-keygen") || !Have("ssh-keyscan")) GTEST_SKIP() << "openssh-client is not installed";
  std::filesystem::create_directories(dir_.Sub("sftp"));
  auto server = StartSftp(dir_, MakeHostKey(dir_, "key1"));
  ASSERT_TRUE(server);
  remote::Options o{.Sidecar = VELATRA_REMOTE_BIN,
                    .Protocol = "sftp",
                    .Host = "127.0.0.1",
                    .Port = server->port(),
                    .User = "sftpuser",
                    .Pass = "sftp-pass-123",
                    .Path = "copias"};
  {
    auto s = remote::New(o);
    ASSERT_TRUE(s.ok()) << s.error().text();
    PutThenList(**s, dir_.Sub("sftp/copias"));
    ExpectNoSecretOnCommandLines("sftp-pass-123");
  }
  std::string known = testutil::ReadFileOrDie(dir_.Sub("work/known_hosts"));
  EXPECT_EQ(known.rfind(fmt::format("[127.0.0.1]:{} ssh-ed25519 ", server->port()), 0), 0u) << known;

  // The same address with another key is refused.
  int port = server->port();
  // The port is saved first because `server` is null after this. The reset must come before the
  // next start, as the address is free only once the old process is gone.
  server.reset();
  auto impostor = StartSftp(dir_, MakeHostKey(dir_, "key2"), port);
  ASSERT_TRUE(impostor);
  auto refused = remote::New(o);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find(fmt::format("la clave del servidor SFTP [127.0.0.1]:{} no coincide con la "
                                                    "registrada en {}",
                                                    port, dir_.Sub("work/known_hosts"))),
            std::string::npos)
      << refused.error().text();
  // The expected text has "…" in place of each connection value, so a startup error tells which
  // remote failed without showing the user or pass.
  EXPECT_EQ(refused.error().text().rfind("remote: el sidecar murió al arrancar: velatra-remote: abriendo el remote "
                                         ":sftp,host=…,port=…,user=…,pass=…,known_hosts_file=…:…: ",
                                         0),
            0u)
      << refused.error().text();
}

TEST_F(RealServers, WebdavSimpleForm) {
  std::filesystem::create_directories(dir_.Sub("dav"));
  auto server = TestServer::Start({"rclone", "serve", "webdav", dir_.Sub("dav"), "--addr", "127.0.0.1:0"},
                                  {"RCLONE_USER=davuser", "RCLONE_PASS=dav-pass-456"},
                                  "started on http://127\\.0\\.0\\.1:(\\d+)/");
  ASSERT_TRUE(server);
  // For WebDAV the host is a whole URL with the port inside it, so .Port is not set.
  remote::Options o{.Sidecar = VELATRA_REMOTE_BIN,
                    .Protocol = "webdav",
                    .Host = fmt::format("http://127.0.0.1:{}/", server->port()),
                    .User = "davuser",
                    .Pass = "dav-pass-456",
                    .Path = "/backups"};
  auto s = remote::New(o);
  ASSERT_TRUE(s.ok()) << s.error().text();
  PutThenList(**s, dir_.Sub("dav/backups"));
  ExpectNoSecretOnCommandLines("dav-pass-456");

  // The refusal may come from New or from the first request, and the test accepts either. The pass
  // must not be repeated in the error of that request.
  o.Pass = "wrong-pass";
  auto refused = remote::New(o);
  if (refused.ok()) {  // WebDAV opens lazily: the first request meets the refusal
    Error e = (*refused)->Put(Context::Background(), "x", AsBytes("x"));
    EXPECT_TRUE(e) << "a wrong pass must fail";
    EXPECT_EQ(e.text().find("wrong-pass"), std::string::npos) << e.text();
  }
}

// The test environment's FTP server, else one of our own when pyftpdlib is there.
struct Ftp {
  // Ready for remote::New, whichever server was chosen.
  remote::Options o;
  std::string root;  // the server's root folder
  // Null when the test environment supplies the server. Otherwise it keeps the process alive, so
  // this struct has to outlive any store opened with `o`.
  std::unique_ptr<TestServer> own;
};

// A non-empty VELATRA_TEST_FTP_PORT selects the environment's server, and the user, pass and root
// are then read from its sibling variables. Without it a Python server is started on a folder
// under `dir`. An empty result tells the caller to skip.
std::optional<Ftp> FtpServer(const TempDir& dir, const std::string& path) {
  std::string port_env = platform::Getenv("VELATRA_TEST_FTP_PORT");
  std::unique_ptr<TestServer> own;
  remote::Options o{.Sidecar = VELATRA_REMOTE_BIN, .Protocol = "ftp", .Host = "127.0.0.1", .Path = path};
  std::string root;
  if (!port_env.empty()) {
    o.Port = std::stoi(port_env);
    o.User = platform::Getenv("VELATRA_TEST_FTP_USER");
    o.Pass = platform::Getenv("VELATRA_TEST_FTP_PASS");
    root = platform::Getenv("VELATRA_TEST_FTP_ROOT");
  } else {
    if (!Have("/usr/bin/python3")) return std::nullopt;
    root = dir.Sub("ftp");
    std::filesystem::create_directories(root);
    // The script is itself a command line argument, so it takes the user, pass and root from the
    // environment. It binds port 0 and prints the port it got; the flush is needed because Python
    // buffers output to a pipe and serve_forever does not return to empty the buffer.
    const char* script =
        "import os\n"
        "from pyftpdlib.authorizers import DummyAuthorizer\n"
        "from pyftpdlib.handlers import FTPHandler\n"
        "from pyftpdlib.servers import FTPServer\n"
        "a = DummyAuthorizer()\n"
        "a.add_user(os.environ['FTP_USER'], os.environ['FTP_PASS'], os.environ['FTP_ROOT'], perm='elradfmwMT')\n"
        "FTPHandler.authorizer = a\n"
        "s = FTPServer(('127.0.0.1', 0), FTPHandler)\n"
        "print('ftp port %d' % s.socket.getsockname()[1], flush=True)\n"
        "s.serve_forever()\n";
    own = TestServer::Start({"/usr/bin/python3", "-c", script},
                            {"FTP_USER=ftpuser", "FTP_PASS=ftp-pass-789", "FTP_ROOT=" + root}, "ftp port (\\d+)");
    if (!own) return std::nullopt;
    o.Port = own->port();
    o.User = "ftpuser";
    o.Pass = "ftp-pass-789";
  }
  return Ftp{o, root, std::move(own)};
}

TEST_F(RealServers, FtpSimpleForm) {
  std::optional<Ftp> ftp = FtpServer(dir_, "/ftpcopias");
  if (!ftp) GTEST_SKIP() << "no FTP server, and no python3 with pyftpdlib to start one";
  auto s = remote::New(ftp->o);
  ASSERT_TRUE(s.ok()) << s.error().text();
  PutThenList(**s, ftp->root + "/ftpcopias");
  ExpectNoSecretOnCommandLines(ftp->o.Pass);
}

// Keys come back exactly as written, or every operation refuses them: a control character would
// be stored in another form (or lost), and ".." reaches outside the destination's folder.
TEST_F(RealServers, FtpKeysRoundTripExactlyOrAreRefused) {
  // The process id keeps runs against a shared server apart. The listing below must equal the keys
  // of this run exactly, so leftovers in the folder would break it.
  std::string path = fmt::format("/ftpkeys-{}", ::getpid());
  std::optional<Ftp> ftp = FtpServer(dir_, path);
  if (!ftp) GTEST_SKIP() << "no FTP server, and no python3 with pyftpdlib to start one";
  std::filesystem::create_directories(ftp->root + path);
  // Lies beside the destination's folder, not in it: for "/ftpkeys-123" it is
  // "/ftpkeys-123-outside.txt". It is the target of the ".." key further down.
  testutil::WriteFile(ftp->root + path + "-outside.txt", "outside");
  auto s = remote::New(ftp->o);
  ASSERT_TRUE(s.ok()) << s.error().text();
  Context ctx = Context::Background();

  // Characters that quoting, percent decoding or path clean-up could alter. U+2409 is the
  // printable symbol for a tab and must not turn into a real one; "..dots../x" contains dots but
  // no ".." segment, so it is valid.
  std::vector<std::string> good = {"sp ace/x",   "q\"uote",        "back\\slash", "ñandú/pájaro",
                                   "pct%20+&=;", "\u2409-literal", "..dots../x",  "trailing."};
  // The listing is compared element by element, so the expected keys have to be in the same sorted
  // order.
  std::sort(good.begin(), good.end());
  for (const std::string& key : good) {
    ASSERT_FALSE((*s)->Put(ctx, key, AsBytes("v:" + key))) << key;
  }
  auto listed = (*s)->List(ctx, "");
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_EQ(*listed, good);
  for (const std::string& key : good) {
    auto got = (*s)->Get(ctx, key);
    ASSERT_TRUE(got.ok()) << key << ": " << got.error().text();
    // Each value contains its own key, so two keys that ended up on one object would show here.
    EXPECT_EQ(AsText(*got), "v:" + key);
    auto exists = (*s)->Exists(ctx, key);
    EXPECT_TRUE(exists.ok() && *exists) << key;
  }

  // `path` begins with a slash, so this gives "../ftpkeys-123-outside.txt", which from the
  // destination's folder leads to the file written above.
  const std::string outside = ".." + path + "-outside.txt";
  for (const std::string& key : {outside, std::string("tab\there"), std::string("bell\x07"), std::string("a/./b")}) {
    std::string want = "clave de objeto inválida " + Quote(key);
    auto exists = (*s)->Exists(ctx, key);
    // The message dereferences `exists` only when the assertion fails, which is exactly when it
    // holds a value.
    ASSERT_FALSE(exists.ok()) << key << " answered " << *exists;
    EXPECT_NE(exists.error().text().find(want), std::string::npos) << exists.error().text();
    Error put = (*s)->Put(ctx, key, AsBytes("x"));
    EXPECT_NE(put.text().find(want), std::string::npos) << put.text();
    auto got = (*s)->Get(ctx, key);
    ASSERT_FALSE(got.ok()) << key;
    // A not-found answer would make an invalid key look like an object that is merely absent.
    EXPECT_FALSE(got.error().Is(ErrKind::kNotFound)) << got.error().text();
  }
  EXPECT_EQ(testutil::ReadFileOrDie(ftp->root + path + "-outside.txt"), "outside");
  EXPECT_EQ(*(*s)->List(ctx, ""), good) << "a refused put writes nothing";
}

}  // namespace
}  // namespace vel::sidecar

namespace vel::sidecar {
namespace {

// Lines of `path` that match `re`.
int CountLines(const std::string& path, const std::regex& re) {
  // Reads the file from the start on every call, so callers compare two counts. A file that can't
  // be opened counts as 0 lines.
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += std::regex_search(line, re) ? 1 : 0;
  return n;
}

// A server of the test environment (tools/testenv) that checks passwords itself, with its log of
// login attempts.
struct LoginServer {
  // LoginServers fills this struct by position, so reordering the members means reordering its
  // initialisers too.
  std::string name;
  remote::Options good;  // the right user and password
  std::string root;      // the folder the destination's path is in, on this machine
  // The path of the log file, read by CountLines.
  std::string log;
  std::regex refused;  // a log line of one refused login
};

// A server is listed only when its port or URL variable is set; its other variables are then read
// without a check. The destination's path takes a different form for each: absolute on this
// machine for sshd, from the URL's root for WebDAV, relative for vsftpd. `root` names the matching
// folder on disk in all three.
std::vector<LoginServer> LoginServers(const std::string& folder) {
  auto env = [](const char* name) { return platform::Getenv(name); };
  std::vector<LoginServer> out;
  if (!env("VELATRA_TEST_SSHD_PORT").empty()) {
    std::string user = env("VELATRA_TEST_SSHD_USER");
    out.push_back({"OpenSSH sshd",
                   {.Sidecar = VELATRA_REMOTE_BIN,
                    .Protocol = "sftp",
                    .Host = "127.0.0.1",
                    .Port = std::stoi(env("VELATRA_TEST_SSHD_PORT")),
                    .User = user,
                    .Pass = env("VELATRA_TEST_SSHD_PASS"),
                    .Path = env("VELATRA_TEST_SSHD_ROOT") + "/" + folder},
                   env("VELATRA_TEST_SSHD_ROOT") + "/" + folder,
                   env("VELATRA_TEST_SSHD_LOG"),
                   std::regex("Failed password for " + user + " from 127\\.0\\.0\\.1")});
  }
  if (!env("VELATRA_TEST_DAV_URL").empty()) {
    std::string user = env("VELATRA_TEST_DAV_USER");
    out.push_back({"apache2 mod_dav",
                   {.Sidecar = VELATRA_REMOTE_BIN,
                    .Protocol = "webdav",
                    .Host = env("VELATRA_TEST_DAV_URL"),
                    .User = user,
                    .Pass = env("VELATRA_TEST_DAV_PASS"),
                    .Path = "/" + folder},
                   env("VELATRA_TEST_DAV_ROOT") + "/" + folder,
                   env("VELATRA_TEST_DAV_LOG"),
                   std::regex("^127\\.0\\.0\\.1 " + user + " \".*\" 401$")});
  }
  if (!env("VELATRA_TEST_VSFTPD_PORT").empty()) {
    std::string user = env("VELATRA_TEST_VSFTPD_USER");
    out.push_back({"vsftpd",
                   {.Sidecar = VELATRA_REMOTE_BIN,
                    .Protocol = "ftp",
                    .Host = "127.0.0.1",
                    .Port = std::stoi(env("VELATRA_TEST_VSFTPD_PORT")),
                    .User = user,
                    .Pass = env("VELATRA_TEST_VSFTPD_PASS"),
                    .Path = folder},
                   env("VELATRA_TEST_VSFTPD_ROOT") + "/" + folder,
                   env("VELATRA_TEST_VSFTPD_LOG"),
                   std::regex("\\[" + user + "\\] FAIL LOGIN")});
  }
  return out;
}

// A wrong password is sent once, and the user reads that the server refused it; the right one
// works.
TEST_F(RealServers, WrongPasswordIsTriedOnceAndSaidPlainly) {
  std::vector<LoginServer> servers = LoginServers(fmt::format("refused-{}", ::getpid()));
  if (servers.empty()) GTEST_SKIP() << "the test environment runs no sshd, apache2 or vsftpd (tools/testenv)";
  for (const LoginServer& srv : servers) {
    SCOPED_TRACE(srv.name);
    remote::Options wrong = srv.good;
    // Distinctive enough that finding it in the error text below can only mean a leak.
    wrong.Pass = "not-the-password-" + std::to_string(::getpid());
    // The log may already hold refusals from earlier runs, so only the difference counts: 3 before
    // must become 4.
    int before = CountLines(srv.log, srv.refused);
    auto refused = remote::New(wrong);
    ASSERT_FALSE(refused.ok());
    const std::string& text = refused.error().text();
    EXPECT_TRUE(refused.error().Is(remoteproto::kErrAuthRefused)) << text;
    EXPECT_EQ(text.rfind("remote: el servidor rechazó el usuario o la contraseña\n", 0), 0u) << text;
    // Text has to follow the first line: with its newline at index 50, the size must be at least
    // 52.
    EXPECT_GT(text.size(), text.find('\n') + 1) << "the server's own text follows";
    EXPECT_EQ(text.find(wrong.Pass), std::string::npos) << text;
    // Loggers may write a moment after the answer.
    for (int i = 0; i < 50 && CountLines(srv.log, srv.refused) == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The loop above stops at the first new line, after about a second at most. This extra wait
    // gives a second attempt time to be logged too, without which the count of 1 would prove
    // little.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(CountLines(srv.log, srv.refused) - before, 1) << "login attempts in " << srv.log;

    // Differs from `wrong` only in the pass, so success here shows that the refusal was due to the
    // pass and not to the address or path.
    auto s = remote::New(srv.good);
    ASSERT_TRUE(s.ok()) << s.error().text();
    PutThenList(**s, srv.root);
  }
}

// A server that goes away in the middle of a run is said to be unreachable, in Spanish.
TEST_F(RealServers, OutageMidRunIsSaidPlainly) {
  // rclone would otherwise retry for minutes before it gives up.
  ScopedEnv quick("RCLONE_LOW_LEVEL_RETRIES", "1");
  std::filesystem::create_directories(dir_.Sub("dav"));
  auto server = TestServer::Start({"rclone", "serve", "webdav", dir_.Sub("dav"), "--addr", "127.0.0.1:0"},
                                  {"RCLONE_USER=davuser", "RCLONE_PASS=dav-pass-456"},
                                  "started on http://127\\.0\\.0\\.1:(\\d+)/");
  ASSERT_TRUE(server);
  auto s = remote::New({.Sidecar = VELATRA_REMOTE_BIN,
                        .Protocol = "webdav",
                        .Host = fmt::format("http://127.0.0.1:{}/", server->port()),
                        .User = "davuser",
                        .Pass = "dav-pass-456",
                        .Path = "/backups"});
  ASSERT_TRUE(s.ok()) << s.error().text();
  // Proves that the store works before the outage, so the failure below can only come from the
  // server's loss.
  ASSERT_FALSE((*s)->Put(Context::Background(), "m/a", AsBytes("a")));
  // Returns after the server has been killed and reaped, so its port is closed by the time of the
  // next Put.
  server.reset();
  Error e = (*s)->Put(Context::Background(), "m/b", AsBytes("b"));
  EXPECT_EQ(e.text().rfind("remote: no se pudo conectar con el servidor\n", 0), 0u) << e.text();
  // The plain first line must not replace the underlying cause, which still has to be in the text.
  EXPECT_NE(e.text().find("connection refused"), std::string::npos) << e.text();
}

}  // namespace
}  // namespace vel::sidecar

/*
 * Runs PipeRequest against real Unix sockets and compares the exact request bytes, answers and
 * error texts, after first checking the JSON form and the choice of socket path. PipeRequest takes
 * no socket path, so a test steers it through VELATRA_PIPE, which the fixture points into a
 * temporary folder. FakeService plays a working service and runs the test's script on its own
 * threads, while StalledService keeps its queue full so that connects fail as busy. The fake
 * records a request before it writes the answer, so requests() can be read as soon as PipeRequest
 * returns. CountingDialer replaces the pauses between busy attempts, counting them instead of
 * waiting.
 */
#include "desktop/src/lib/pipe_client.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/testutil/testutil.h"
#include "desktop/src/lib/testing/fake_service.h"
#include "platform/env.h"
#include "platform/process.h"

namespace vel::desktop {
namespace {

using namespace testing;  // the fake service

TEST(IpcResponse, JsonKeysInOrder) {
  EXPECT_EQ(json::Encode(ToJson({500, "{\"error\":\"<x>\"}"})),
            "{\"status\":500,\"body\":\"{\\\"error\\\":\\\"\\u003cx\\u003e\\\"}\"}");
}

TEST(PipePath, WholePathFromTheEnvironmentOrTheUserName) {
  {
    // With the variable set, the user name plays no part: the path comes back whole, with no
    // suffix made from it.
    testutil::ScopedEnv pipe("VELATRA_PIPE", "/run/elsewhere/sock");
    testutil::ScopedEnv user("USERNAME", "José Pérez");
    EXPECT_EQ(PipePath().value(), "/run/elsewhere/sock");
  }
  {
    // Set but empty still counts as set, so the result is the empty path and not the default.
    testutil::ScopedEnv pipe("VELATRA_PIPE", "");
    EXPECT_EQ(PipePath().value(), "");
  }
  testutil::TempDir runtime;
  testutil::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path());
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  // The variable has to be removed, not emptied: an empty one would be returned as the path, as
  // the block above shows, and the default would not be reached.
  testutil::ScopedEnv pipe("VELATRA_PIPE", "", /*unset=*/true);
  struct Case {
    std::string user, suffix;
  };
  // The suffix is the user name in lower case without its spaces, accented letters, underscores
  // and dots, while digits and hyphens stay: "José Pérez" loses é, the space and é and gives
  // "josprez". "ÁÉÍ ÓÚ" has nothing left, so "local" takes its place.
  const Case cases[] = {{"José Pérez", "josprez"}, {"ADMIN-01", "admin-01"}, {"ÁÉÍ ÓÚ", "local"}, {"a_b.c", "abc"}};
  for (const Case& c : cases) {
    testutil::ScopedEnv user("USERNAME", c.user);
    EXPECT_EQ(PipePath().value(), runtime.path() + "/velatra-" + c.suffix) << c.user;
  }
}

TEST(PipePath, InvalidUtf8InTheVariableFallsBackToTheDefault) {
  testutil::TempDir runtime;
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  testutil::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path());
  testutil::ScopedEnv user("USERNAME", "ana");
  // The byte 0xff occurs nowhere in valid UTF-8, so PipePath passes over the variable without an
  // error and builds the default for "ana".
  testutil::ScopedEnv pipe("VELATRA_PIPE", "/tmp/\xff");
  EXPECT_EQ(PipePath().value(), runtime.path() + "/velatra-ana");
}

// A fake service on a fresh socket that VELATRA_PIPE points at.
class PipeRequestTest : public ::testing::Test {
 protected:
  std::string SocketPath() const { return dir_.Sub("velatrad.sock"); }
  // Must stay declared before env_, whose initialiser calls dir_.Sub(): members are initialised in
  // order of declaration. The file name there has to match the one in SocketPath(), or the fake
  // would listen where PipeRequest does not look.
  testutil::TempDir dir_;
  testutil::ScopedEnv env_{"VELATRA_PIPE", dir_.Sub("velatrad.sock")};
};

// Answers as they arrive, each served on its own request: status and body, or the error text.
TEST_F(PipeRequestTest, AnswerTable) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string text = "año ñu";  // "ñ" is two bytes; a chunk of 4 ends inside it
  struct Case {
    std::string name, answer;
    bool ok;
    uint16_t status;
    std::string body;
  };
  // A row's index is also its request path, so rows can be added or moved freely. In the rows with
  // ok false, the status and body are only fillers and are not compared.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", true, 200, "{}"},
      {"to the end of the stream", "HTTP/1.1 404 Not Found\r\n\r\n404 page not found\n", true, 404,
       "404 page not found\n"},
      {"one chunk", chunked + "5\r\nhello\r\n0\r\n\r\n", true, 200, "hello"},
      {"header in capitals", "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true, 200,
       "hello"},
      {"space before the colon is another header",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true, 200,
       "5\r\nhello\r\n0\r\n\r\n"},
      {"several chunks, hex sizes", chunked + "3\r\nabc\r\nA\r\n0123456789\r\nb\r\nhello world\r\n0\r\n\r\n", true, 200,
       "abc0123456789hello world"},
      {"trailers after the last chunk", chunked + "2\r\nok\r\n0\r\nX-Trailer: 1\r\n\r\n", true, 200, "ok"},
      {"chunks splitting a letter",
       chunked + "4\r\n" + text.substr(0, 4) + "\r\n4\r\n" + text.substr(4) + "\r\n0\r\n\r\n", true, 200, text},
      {"a broken chunk keeps what came before", chunked + "2\r\nok\r\nzz\r\nabc\r\n", true, 200, "ok"},
      {"a cut-off chunk keeps what arrived", chunked + "2\r\nok\r\n9\r\nabc", true, 200, "okabc"},
      {"no terminating zero chunk", chunked + "2\r\nok\r\n", true, 200, "ok"},
      {"invalid UTF-8 is replaced",
       "HTTP/1.1 200 OK\r\n\r\nab\xff"
       "cd",
       true, 200,
       "ab\xef\xbf\xbd"
       "cd"},
      {"no blank line: all head", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n", true, 200, ""},
      {"bare LF", "HTTP/1.1 204 No Content\nX: y\n\n", true, 204, ""},
      {"runs of spaces, no reason", "HTTP/1.1   500\r\n\r\nx", true, 500, "x"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\nold", true, 200, "old"},
      {"empty", "", false, 0, ""},
      {"one word", "HTTP/1.1\r\n\r\n{}", false, 0, ""},
      {"second word not a number", "HTTP/1.1 OK 200\r\n\r\n", false, 0, ""},
      {"not HTTP", "garbage 204\r\n\r\nz", false, 0, ""},
      {"the first line is empty", "\r\nHTTP/1.1 200 OK\r\n\r\n", false, 0, ""},
      {"status of one digit", "HTTP/1.1 0 Zero\r\n\r\n", false, 0, ""},
      {"status of five digits", "HTTP/1.1 65535 Max\r\n\r\n", false, 0, ""},
      {"status with a sign", "HTTP/1.1 +201 Created\r\n\r\n", false, 0, ""},
      {"status with a letter", "HTTP/1.1 2OO X\r\n\r\n", false, 0, ""},
      {"status line cut before its end", "HTTP/1.1 200 OK", false, 0, ""},
  };
  // The path picks the row: "/7" loses its slash and selects cases[7]. The script reads the table
  // by reference from the fake's threads, which works because the table is constant and is
  // declared before the fake, so it outlives it.
  FakeService svc(SocketPath(),
                  [&](const FakeRequest& req) { return FakeAnswer{cases[std::stoul(req.path.substr(1))].answer}; });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto r = PipeRequest(Context::Background(), "GET", fmt::format("/{}", i), std::nullopt);
    ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? std::to_string(r->status) : r.error().text());
    // One text covers every failing row, whether nothing arrived or the status line could not be
    // read, since PipeRequest maps those libcurl results to the same error.
    if (!c.ok) {
      EXPECT_EQ(r.error().text(), "respuesta HTTP ilegible del daemon") << c.name;
      continue;
    }
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
}

TEST_F(PipeRequestTest, GetSendsTheFixedRequestAndKeepsSendingSideOpen) {
  FakeService svc(SocketPath(), [](const FakeRequest&) { return FakeAnswer{HttpAnswer(200, "{\"locked\":false}")}; });
  auto r = PipeRequest(Context::Background(), "GET", "/v1/setup", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"locked\":false}");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Comparing the raw request whole also proves what is absent: a header that libcurl added by
  // itself, such as Accept, would fail here. Host comes from the fixed URL, not from the socket
  // path.
  EXPECT_EQ(reqs[0].raw,
            "GET /v1/setup HTTP/1.1\r\nHost: velatrad\r\nContent-Type: application/json\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  // After reading the request the fake waits up to 20 ms for an end of stream. A client that shut
  // down its sending side would be seen here, and the service would take it for one that has gone.
  EXPECT_FALSE(reqs[0].client_half_closed);
}

TEST_F(PipeRequestTest, PostBodyLengthCountsBytes) {
  FakeService svc(SocketPath(), [](const FakeRequest&) { return FakeAnswer{HttpAnswer(200, "{}")}; });
  // The text has 20 characters but 21 bytes, since "ñ" takes two in UTF-8; Content-Length must say
  // 21, or the service would miss the closing brace.
  std::string body = R"({"passphrase":"año"})";
  auto r = PipeRequest(Context::Background(), "POST", "/v1/setup", body);
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].raw,
            "POST /v1/setup HTTP/1.1\r\nHost: velatrad\r\nContent-Type: application/json\r\n"
            "Content-Length: 21\r\nConnection: close\r\n\r\n" +
                body);
  EXPECT_EQ(reqs[0].body, body);
}

// The path goes out as the caller wrote it: no encoding, no removal of dot segments, no
// fragment cut off; a POST without a body sends none.
TEST_F(PipeRequestTest, PathIsSentAsItIsAndAnEmptyPostHasNoBody) {
  FakeService svc(SocketPath(), [](const FakeRequest&) { return FakeAnswer{HttpAnswer(200, "{}")}; });
  // Each part is something a URL parser would touch: the escaped slash, the "..", the bare "ñ" and
  // the fragment. It holds no space, because the fake takes the path to end at the request line's
  // second space.
  const std::string path = "/v1/jobs/a%2Fb/../ñ/run?x=1#frag";
  auto r = PipeRequest(Context::Background(), "POST", path, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].raw, "POST " + path +
                             " HTTP/1.1\r\nHost: velatrad\r\nContent-Type: application/json\r\n"
                             "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(PipeRequestTest, ErrorStatusesAndChunkedAnswersResolve) {
  FakeService svc(SocketPath(), [](const FakeRequest& req) {
    // This answer has neither a length nor chunks, so its body ends where the connection does.
    if (req.path == "/v1/nothing")
      return FakeAnswer{"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n\r\n404 page not found\n"};
    if (req.path == "/v1/chunked") {
      // The chunk sizes are hexadecimal byte counts: "e" is 14, the length of {"error":"ñ"} with
      // two bytes for "ñ", and the second chunk is the single newline. The body below is both
      // joined.
      return FakeAnswer{
          "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n"
          "e\r\n{\"error\":\"ñ\"}\r\n1\r\n\n\r\n0\r\n\r\n"};
    }
    return FakeAnswer{HttpAnswer(405, "Method Not Allowed\n")};
  });
  auto missing = PipeRequest(Context::Background(), "GET", "/v1/nothing", std::nullopt);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
  auto chunked = PipeRequest(Context::Background(), "POST", "/v1/chunked", std::nullopt);
  ASSERT_TRUE(chunked.ok());
  EXPECT_EQ(chunked->status, 500);
  EXPECT_EQ(chunked->body, "{\"error\":\"ñ\"}\n");
}

TEST_F(PipeRequestTest, UnreadableAnswers) {
  FakeService svc(SocketPath(), [](const FakeRequest& req) {
    // The fake has read the whole request by now, so closing with nothing written is a plain end
    // of stream and not a reset; that is why "/empty" gives the unreadable text and not a system
    // error.
    return FakeAnswer{req.path == "/empty" ? "" : "HTTP/1.1 OK\r\n\r\n{}"};
  });
  for (const char* path : {"/empty", "/bad"}) {
    auto r = PipeRequest(Context::Background(), "GET", path, std::nullopt);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().text(), "respuesta HTTP ilegible del daemon");
  }
}

// Two ways of having no service: no file at the path gives ENOENT (2), and a file left behind by a
// closed listener gives ECONNREFUSED (111). The numbers and messages are those of Linux.
TEST_F(PipeRequestTest, ServiceNotRunningFailsAtOnce) {
  auto r = PipeRequest(Context::Background(), "GET", "/v1/status", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().text(),
      fmt::format("no se pudo conectar con velatrad en {}: No such file or directory (os error 2)", SocketPath()));
  { ASSERT_TRUE(platform::ListenUnix(SocketPath(), 1).ok()); }  // a stale socket file, nobody listening
  auto stale = PipeRequest(Context::Background(), "GET", "/v1/status", std::nullopt);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().text(),
            fmt::format("no se pudo conectar con velatrad en {}: Connection refused (os error 111)", SocketPath()));
}

TEST(PipeRequestEnv, EmptyPipeVariableFailsToConnect) {
  testutil::ScopedEnv pipe("VELATRA_PIPE", "");
  auto r = PipeRequest(Context::Background(), "GET", "/v1/status", std::nullopt);
  ASSERT_FALSE(r.ok());
  // Only the start is compared: the path's place in the message is empty, and the system's reason
  // after it is left open.
  EXPECT_TRUE(r.error().text().starts_with("no se pudo conectar con velatrad en : ")) << r.error().text();
}

TEST_F(PipeRequestTest, ResetAfterSomeBytesKeepsThem) {
  // The fake reads only part of the request and closes: the close resets the connection.
  FakeService svc(
      SocketPath(), [](const FakeRequest&) { return FakeAnswer{"HTTP/1.1 200 OK\r\n\r\npartial"}; }, 4);
  // With a limit of 4 the fake reads just "POST" and leaves the rest, so its close resets the
  // connection. The status line has arrived by then, so PipeRequest returns the answer in spite of
  // libcurl's failure.
  auto r = PipeRequest(Context::Background(), "POST", "/v1/x", std::string(1000, 'a'));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "partial");
}

TEST_F(PipeRequestTest, ResetBeforeAnyByteIsTheSystemText) {
  FakeService svc(
      SocketPath(), [](const FakeRequest&) { return FakeAnswer{""}; }, 4);
  // The same reset as above but with no status line, so there is no answer to keep. The error is
  // the system's text for errno 104 alone, without the socket path that connect failures carry.
  auto r = PipeRequest(Context::Background(), "POST", "/v1/x", std::string(1000, 'a'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Connection reset by peer (os error 104)");
}

TEST_F(PipeRequestTest, CancellingTheContextEndsAWaitForAnAnswer) {
  FakeService svc(SocketPath(), [](const FakeRequest&) { return FakeAnswer{.hang = true}; });
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels only once the fake has recorded the request, so the cancellation meets PipeRequest
  // waiting for the answer and not still connecting.
  std::thread canceller([&, cancel = cancel] {
    while (svc.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  auto r = PipeRequest(ctx, "GET", "/v1/status", std::nullopt);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(r.ok());
  // PipeRequest looks at the context before it looks at libcurl's result, so the caller gets the
  // cancellation itself and not a transfer error.
  EXPECT_TRUE(r.error().Is(kErrCanceled));
}

// A listener of another user at the service's path (someone who took a shared socket path
// first) gets nothing, not even the request line: the passphrase would be in a body.
TEST_F(PipeRequestTest, AnotherUsersListenerIsRefusedBeforeAnythingIsSent) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  if (!platform::LookPath("setpriv").ok()) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  // The other user must reach the socket's folder.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  const std::string shared = dir_.Sub("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
  // The umask is applied to the mode given to mkdir: with 022, 01777 becomes 01755 and the other
  // user could not create its socket here. chmod is not subject to it.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string path = shared + "/velatrad.sock";
  testutil::ScopedEnv pipe("VELATRA_PIPE", path);
  // Listens as nobody, takes one connection and prints how many bytes came in 2 seconds.
  const char* squatter =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.bind(sys.argv[1]); s.listen(1); print('ready', flush=True)\n"
      "c, _ = s.accept(); c.settimeout(2); got = b''\n"
      "try:\n"
      "    while True:\n"
      "        b = c.recv(4096)\n"
      "        if not b: break\n"
      "        got += b\n"
      "except socket.timeout: pass\n"
      "print(len(got), flush=True)\n";
  // With -c, Python puts the first argument after the script in sys.argv[1], so the listener binds
  // the same path that VELATRA_PIPE names.
  platform::SpawnOptions so{
      .argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", squatter, path},
      .env = platform::CurrentEnvironment(),
      .in = platform::Stdio::kNull,
      .out = platform::Stdio::kPipe};
  auto proc = platform::Process::Spawn(so);
  ASSERT_TRUE(proc.ok()) << proc.error().text();
  platform::UniqueFd out = (*proc)->TakeStdout();
  std::string said;
  char buf[64];
  // The script prints "ready" after listen(), so once the line is here a connect reaches the
  // listener and cannot fail for want of a socket.
  while (said.find('\n') == std::string::npos) {
    auto n = platform::ReadSome(out.get(), buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n > 0) << "the listener did not start: " << said;
    said.append(buf, *n);
  }
  ASSERT_EQ(said, "ready\n");

  // The test runs as root, so the listener's uid 65534 is neither this user's nor 0. The check
  // runs after the connect and before the request is written, and its verdict is returned in place
  // of libcurl's abort error.
  auto r = PipeRequest(Context::Background(), "POST", "/v1/unlock", std::string("{\"secret\":\"mi passphrase\"}"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().text(),
      fmt::format("en {} no atiende velatrad sino un programa de otro usuario (uid 65534): no se le envía nada", path));
  said.clear();
  // Reads until the script exits and its output ends. It prints its count once the connection is
  // closed or 2 seconds pass without data.
  for (;;) {
    auto n = platform::ReadSome(out.get(), buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    said.append(buf, *n);
  }
  EXPECT_EQ(said, "0\n") << "bytes the other user's listener received";
}

// A listener at the service's path that accepts nothing until told to, its queue of pending
// connections full meanwhile: every connect finds the service busy.
class StalledService {
 public:
  explicit StalledService(const std::string& path) : listener_(platform::ListenUnix(path, 0).value()) {
    // Dials until a connect fails, which is taken to mean a full queue, so nothing here depends on
    // how many connections the kernel admits for a backlog of 0.
    for (;;) {
      auto c = platform::DialUnix(path);
      if (!c.ok()) break;
      queued_.push_back(std::move(c).value());
    }
  }
  ~StalledService() {
    // The thread exists only after Resume. It must end before the members go, since it still uses
    // listener_.
    if (server_.joinable()) server_.join();
  }
  // Takes the queued connections, then answers the next one with `answer`.
  void Resume(std::string answer) {
    // Empties the queue first, so that the next accept gets PipeRequest's connection and not one
    // of the fillers. Call Resume once at most, and between attempts, as on_sleep does: assigning
    // over a running thread ends the program.
    for (size_t i = 0; i < queued_.size(); ++i) (void)platform::AcceptUnix(listener_.get());
    server_ = std::thread([this, answer = std::move(answer)] {
      auto conn = platform::AcceptUnix(listener_.get());
      if (!conn.ok()) return;
      std::string request;
      char buf[4096];
      // Stops at the blank line, which is enough for the GET used here; unread body bytes would
      // turn the close into a reset.
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto n = platform::ReadSome(conn->get(), buf, sizeof buf);
        if (!n.ok() || *n == 0) return;
        request.append(buf, *n);
      }
      (void)platform::WriteAll(conn->get(), AsBytes(answer));
    });
  }

 private:
  platform::UniqueFd listener_;
  std::vector<platform::UniqueFd> queued_;
  std::thread server_;
};

// Counts the pauses between busy attempts, each of which must be 50 ms; `on_sleep` runs at each.
struct CountingDialer {
  int sleeps = 0;
  std::function<void(int)> on_sleep = [](int) {};
  PipeDialer Make() {
    // The function keeps a pointer to this object, so the CountingDialer must outlive the
    // PipeDialer made from it. It returns without sleeping, and on_sleep receives 1 at the first
    // pause.
    return PipeDialer{.sleep = [this](const Context&, std::chrono::milliseconds d) {
      EXPECT_EQ(d.count(), 50);
      on_sleep(++sleeps);
    }};
  }
};

TEST_F(PipeRequestTest, BusyIsRetriedAfterFiftyMilliseconds) {
  StalledService svc(SocketPath());
  CountingDialer dialer{.on_sleep = [&](int n) {
    // Attempts 1 to 19 find the queue full and each is followed by a pause. The service recovers
    // during the 19th, so attempt 20, the last one allowed, succeeds and no further pause follows.
    if (n == 19) svc.Resume(HttpAnswer(200, "{}"));
  }};
  auto r = PipeRequest(Context::Background(), "GET", "/v1/status", std::nullopt, dialer.Make());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(dialer.sleeps, 19);
}

TEST_F(PipeRequestTest, TwentyBusyAttemptsGiveUp) {
  StalledService svc(SocketPath());
  CountingDialer dialer;
  auto r = PipeRequest(Context::Background(), "GET", "/v1/status", std::nullopt, dialer.Make());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), fmt::format("velatrad en {} está saturado de conexiones", SocketPath()));
  EXPECT_EQ(dialer.sleeps, 20);  // the twentieth busy attempt sleeps too
}

// Only a missing errno or EAGAIN counts as busy. Errno 2 and errno 111 end the request on the
// first attempt, hence no pauses at the end.
TEST_F(PipeRequestTest, OtherConnectFailuresAreNotRetried) {
  CountingDialer dialer;
  auto missing = PipeRequest(Context::Background(), "GET", "/v1/status", std::nullopt, dialer.Make());
  ASSERT_FALSE(missing.ok());
  { ASSERT_TRUE(platform::ListenUnix(SocketPath(), 1).ok()); }  // a stale socket file, nobody listening
  auto refused = PipeRequest(Context::Background(), "GET", "/v1/status", std::nullopt, dialer.Make());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            fmt::format("no se pudo conectar con velatrad en {}: Connection refused (os error 111)", SocketPath()));
  EXPECT_EQ(dialer.sleeps, 0);
}

TEST_F(PipeRequestTest, ARealFullQueueEndsSaturated) {
  auto listener = platform::ListenUnix(SocketPath(), 0);  // never accepts
  ASSERT_TRUE(listener.ok());
  std::vector<platform::UniqueFd> queued;
  for (;;) {
    auto c = platform::DialUnix(SocketPath());
    if (!c.ok()) break;
    queued.push_back(std::move(c).value());
  }
  // No dialer is passed, so the real pauses run: 20 of 50 ms, about one second in all.
  auto r = PipeRequest(Context::Background(), "GET", "/v1/status", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), fmt::format("velatrad en {} está saturado de conexiones", SocketPath()));
}

}  // namespace
}  // namespace vel::desktop

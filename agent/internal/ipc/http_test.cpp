#include "agent/internal/ipc/http.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

#include <cstring>
#include <future>
#include <thread>

#include "base/testutil/testutil.h"
#include "platform/fdio.h"
#include "platform/files.h"
#include "platform/unixsock.h"

namespace vel::ipc {
namespace {

using namespace std::chrono_literals;

// A blocking client connection to the server under test.
class Client {
 public:
  explicit Client(const std::string& path) {
    auto fd = platform::DialUnix(path);
    EXPECT_TRUE(fd.ok()) << fd.error().text();
    if (!fd.ok()) return;
    fd_ = std::move(fd).value();
    EXPECT_FALSE(platform::SetNonBlocking(fd_.get(), false));
  }
  void Send(std::string_view bytes) { EXPECT_FALSE(platform::WriteAll(fd_.get(), AsBytes(bytes))); }
  // Sends as much of `bytes` as the server takes before it closes; returns how much that was.
  size_t SendUntilClosed(std::string_view bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      auto n = platform::SendSome(fd_.get(), AsBytes(bytes.substr(sent)));
      if (!n.ok()) break;
      sent += *n;
    }
    return sent;
  }
  // Reads one answer: its headers and, unless `head`, a body of its Content-Length. "" at the end
  // of the stream before any byte.
  std::string ReadAnswer(bool head = false) {
    std::string out;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::exchange(buf_, "");
    }
    size_t want = end + 4;
    if (!head) {
      auto cl = buf_.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) want += std::stoul(buf_.substr(cl + 16));
    }
    while (buf_.size() < want) {
      if (!Fill()) break;
    }
    out = buf_.substr(0, want);
    buf_.erase(0, want);
    return out;
  }
  // Everything until the server closes.
  std::string ReadToEnd() {
    while (Fill()) {
    }
    return std::exchange(buf_, "");
  }
  // Whether the last read ended with a reset instead of the end of the stream.
  bool WasReset() const { return reset_; }
  void Close() { fd_.reset(); }

 private:
  bool Fill() {
    char tmp[4096];
    auto n = platform::ReadSome(fd_.get(), tmp, sizeof tmp);
    reset_ = !n.ok() && n.error().sys_errno() == ECONNRESET;
    if (!n.ok() || *n == 0) return false;
    buf_.append(tmp, *n);
    return true;
  }
  platform::UniqueFd fd_;
  std::string buf_;
  bool reset_ = false;
};

std::string Get(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: velatrad\r\n{}\r\n", path, extra);
}

// The server on a fresh socket with a few routes, stopped and joined at the end of the test.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer({}); }
  void TearDown() override { (void)StopServer(); }

  void StartServer(HttpLimits limits) {
    router_.Handle("GET", "/v1/hola", [](const Call&) { return Reply(json::Value("hola")); });
    router_.Handle("POST", "/v1/eco", [](const Call& c) { return Response{200, "text/plain", {}, c.req.body}; });
    router_.Handle("GET", "/v1/lento", [this](const Call& c) {
      slow_started_.set_value();
      Error end = c.ctx.Sleep(60s);
      slow_ended_.set_value(end);
      return Reply(json::Value("tarde"));
    });
    path_ = dir_.Sub("s");
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop_ = cancel;
    auto listener = platform::ListenUnixPrivate(path_, kListenBacklog);
    ASSERT_TRUE(listener.ok()) << listener.error().text();
    server_ = std::async(std::launch::async, [this, ctx = ctx, limits, fd = std::move(listener).value()]() mutable {
      return Serve(
          ctx, std::move(fd), path_, [this](const Context& c, const Request& r) { return router_.Serve(c, r); },
          limits);
    });
  }
  Error StopServer() {
    if (!server_.valid()) return {};
    stop_();
    return server_.get();
  }

  testutil::TempDir dir_;
  std::string path_;
  Router router_;
  CancelFunc stop_;
  std::future<Error> server_;
  std::promise<void> slow_started_;
  std::promise<Error> slow_ended_;
};

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST_F(HttpTest, SeveralRequestsOnOneConnectionAndHeadWithoutBody) {
  Client c(path_);
  c.Send(Get("/v1/hola"));
  std::string first = c.ReadAnswer();
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_TRUE(Has(first, "Content-Type: application/json\r\n")) << first;
  EXPECT_TRUE(first.ends_with("\r\n\r\n\"hola\"\n")) << first;

  c.Send("HEAD /v1/hola HTTP/1.1\r\nHost: velatrad\r\n\r\n");
  std::string head = c.ReadAnswer(true);
  EXPECT_TRUE(Has(head, "Content-Length: 7\r\n")) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "no body after HEAD: " << head;

  std::string body = "{\"passphrase\":\"<&>\"}";
  c.Send(fmt::format("POST /v1/eco HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     body.size(), body));
  std::string echoed = c.ReadToEnd();
  EXPECT_TRUE(echoed.ends_with("\r\n\r\n" + body)) << echoed;
}

TEST_F(HttpTest, RouterAnswersReachTheClient) {
  Client c(path_);
  c.Send("GET /v1/hola HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(c.ReadAnswer().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  c.Send(Get("/v1/nada"));
  std::string missing = c.ReadAnswer();
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404 Not Found\r\n")) << missing;
  EXPECT_TRUE(missing.ends_with("404 page not found\n")) << missing;
  c.Send(Get("/v1/eco"));
  std::string wrong = c.ReadAnswer();
  EXPECT_TRUE(wrong.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << wrong;
  EXPECT_TRUE(Has(wrong, "Allow: POST\r\n")) << wrong;
  c.Send(Get("//v1/hola"));
  std::string moved = c.ReadAnswer();
  EXPECT_TRUE(moved.starts_with("HTTP/1.1 301 Moved Permanently\r\n")) << moved;
  EXPECT_TRUE(Has(moved, "Location: /v1/hola\r\n")) << moved;
}

TEST_F(HttpTest, ExpectContinueIsAnswered) {
  Client c(path_);
  c.Send("POST /v1/eco HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadAnswer(true), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("dato");
  EXPECT_TRUE(c.ReadAnswer().ends_with("\r\n\r\ndato"));
}

TEST_F(HttpTest, MalformedRequestsAreRefusedAndClosed) {
  Client c(path_);
  c.Send("GARBAGE\r\n\r\n");
  std::string answer = c.ReadToEnd();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
}

TEST_F(HttpTest, ARequestEndsWhenItsClientGoesAway) {
  Client c(path_);
  c.Send(Get("/v1/lento"));
  slow_started_.get_future().wait();
  c.Close();
  auto ended = slow_ended_.get_future();
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << "the handler's context never ended";
  EXPECT_TRUE(ended.get().Is(kErrCanceled));
}

TEST_F(HttpTest, StopCutsEveryConnectionAndRemovesTheSocket) {
  Client idle(path_);
  idle.Send(Get("/v1/hola"));
  ASSERT_FALSE(idle.ReadAnswer().empty());
  Client busy(path_);
  busy.Send(Get("/v1/lento"));
  slow_started_.get_future().wait();

  EXPECT_FALSE(StopServer());
  EXPECT_EQ(idle.ReadToEnd(), "") << "an idle connection is closed";
  EXPECT_EQ(busy.ReadToEnd(), "") << "a request in progress gets no answer";
  EXPECT_TRUE(slow_ended_.get_future().get().Is(kErrCanceled));
  EXPECT_FALSE(platform::Exists(path_));
}

// A body nested deeper than the JSON reader accepts is refused after its first bytes with a 400
// and the reader's error, instead of being held whole: the handler is never called, and the rest
// of the body is read and dropped so that the client gets the answer and a clean end rather than
// a reset. A deep body within the bound still reaches the handler.
TEST_F(HttpTest, TooDeepBodyIsRefusedAsItArrives) {
  std::string fits = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  Client ok(path_);
  ok.Send(fmt::format("POST /v1/eco HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", fits.size(), fits));
  EXPECT_TRUE(ok.ReadAnswer().ends_with("\r\n\r\n" + fits));

  for (size_t size : {size_t{5000}, size_t{1000} << 10}) {  // in one piece, and still arriving
    const std::string deep(size, '[');
    Client c(path_);
    c.Send(fmt::format("POST /v1/eco HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", deep.size()));
    auto sent = std::async(std::launch::async, [&] { return c.SendUntilClosed(deep); });
    std::string answer = c.ReadToEnd();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << size << ": " << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"error\":\"json: más de 512 niveles de anidamiento\"}\n")) << answer;
    EXPECT_FALSE(Has(answer, "[[[")) << "the handler echoed the body";
    EXPECT_FALSE(c.WasReset()) << size << ": the connection was reset";
    sent.wait();
  }
}

TEST(Http, SizeLimits) {
  testutil::TempDir dir;
  std::string path = dir.Sub("s");
  Router router;
  router.Handle("POST", "/v1/eco", [](const Call& c) { return Response{200, "text/plain", {}, c.req.body}; });
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto listener = platform::ListenUnixPrivate(path, kListenBacklog);
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  auto server = std::async(std::launch::async, [&, ctx = ctx, fd = std::move(listener).value()]() mutable {
    return Serve(
        ctx, std::move(fd), path, [&](const Context& c, const Request& r) { return router.Serve(c, r); },
        HttpLimits{.header_bytes = 512, .body_bytes = 16});
  });

  Client big_header(path);
  big_header.Send("POST /v1/eco HTTP/1.1\r\nHost: x\r\nX-Relleno: " + std::string(1000, 'a') + "\r\n\r\n");
  EXPECT_TRUE(big_header.ReadToEnd().starts_with("HTTP/1.1 431 ")) << "headers over the limit";

  Client big_body(path);
  big_body.Send("POST /v1/eco HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'));
  EXPECT_TRUE(big_body.ReadToEnd().starts_with("HTTP/1.1 413 ")) << "a body over the limit";

  Client fits(path);
  fits.Send("POST /v1/eco HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'c'));
  EXPECT_TRUE(fits.ReadAnswer().ends_with(std::string(16, 'c')));
  cancel();
  EXPECT_FALSE(server.get());
}

// The threads of this process, from the kernel.
int ThreadCount() {
  return std::stoi(testutil::CommandOutput(fmt::format("awk '/^Threads:/ {{print $2}}' /proc/{}/status", ::getpid())));
}

// Connections are served at most `connections` at once: the others wait in the listen queue
// (no thread of their own) until one ends, and are then served. Before, every connection got a
// thread at once (2,000 idle connections, 2,004 threads).
TEST_F(HttpTest, ConnectionsBeyondTheCapWaitForOneToEnd) {
  (void)StopServer();
  router_ = Router();
  slow_started_ = {};
  slow_ended_ = {};
  constexpr size_t kCap = 4;
  StartServer(HttpLimits{.connections = kCap});
  const int before = ThreadCount();
  std::vector<std::unique_ptr<Client>> served;
  for (size_t i = 0; i < kCap; ++i) {
    served.push_back(std::make_unique<Client>(path_));
    served.back()->Send(Get("/v1/hola"));
    ASSERT_TRUE(served.back()->ReadAnswer().starts_with("HTTP/1.1 200 OK")) << i;
  }
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 40; ++i) {
    waiting.push_back(std::make_unique<Client>(path_));
    waiting.back()->Send(Get("/v1/hola", "Connection: close\r\n"));
  }
  EXPECT_LE(ThreadCount() - before, static_cast<int>(kCap));
  served.front()->Close();  // room for one: each waiting one is served in turn
  for (auto& c : waiting) EXPECT_TRUE(c->ReadToEnd().starts_with("HTTP/1.1 200 OK"));
}

// A connection has a while to send its request, not for ever: one that stays idle, or sends
// half a request and stops, is closed without an answer, and others are still served.
TEST_F(HttpTest, AConnectionThatSendsNoWholeRequestInTimeIsClosed) {
  (void)StopServer();
  router_ = Router();
  slow_started_ = {};
  slow_ended_ = {};
  StartServer(HttpLimits{.request_time = 300ms});
  Client idle(path_);
  Client half(path_);
  half.Send("GET /v1/hola HTTP/1.1\r\nHost: vel");
  Client after_one(path_);
  after_one.Send(Get("/v1/hola"));
  ASSERT_TRUE(after_one.ReadAnswer().starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(idle.ReadToEnd(), "");
  EXPECT_EQ(half.ReadToEnd(), "");
  EXPECT_EQ(after_one.ReadToEnd(), "") << "an idle keep-alive connection too";
  Client fresh(path_);
  fresh.Send(Get("/v1/hola"));
  EXPECT_TRUE(fresh.ReadAnswer().starts_with("HTTP/1.1 200 OK"));
}

// Bodies are bounded at 4 MiB by default: twenty clients that each announce 16 MB are refused
// at their headers, and the service's memory does not grow with what they send (before, each
// body was held whole: 20 × 16 MB took 498 MB).
TEST_F(HttpTest, LargeBodiesAreRefusedWithoutBeingHeld) {
  const std::string body(16 << 20, 'b');
  const bool measured = testutil::ResetPeakRss();
  const int64_t before = testutil::PeakRss();
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 20; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      Client c(path_);
      c.Send(fmt::format("POST /v1/eco HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", body.size()));
      auto sent = std::async(std::launch::async, [&] { return c.SendUntilClosed(body); });
      std::string answer = c.ReadToEnd();
      sent.wait();
      return answer;
    }));
  }
  for (auto& a : answers) EXPECT_TRUE(a.get().starts_with("HTTP/1.1 413 "));
  if (measured) {
    EXPECT_LT(testutil::PeakRss() - before, int64_t{64} << 20);
  }
}

// A peer running as another user is closed before anything is read or written. The socket file
// is opened up by the test so that the peer can reach the check at all.
TEST_F(HttpTest, PeerOfAnotherUserIsClosedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  std::string request = Get("/v1/hola", "Connection: close\r\n");

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {  // only async-signal-safe calls from here on
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::_exit(n == 0 || n < 0 ? 0 : 12);  // closed, with no answer
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no user change, 11: no connection, 12: an answer came";

  Client own(path_);  // the service's own user is still served
  own.Send(Get("/v1/hola"));
  EXPECT_TRUE(own.ReadAnswer().starts_with("HTTP/1.1 200 OK"));
}

}  // namespace
}  // namespace vel::ipc

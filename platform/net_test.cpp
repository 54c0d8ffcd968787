/*
 * Exercises the TCP helpers over real loopback sockets within one process. The address tests are
 * pure parsing; the rest listen on port 0, so the system picks a free port, and read it back to
 * dial it. Where both ends must act at once, one runs on a second thread, joined before the test
 * ends because it uses the test's locals by reference. An `Error` converts to true when it holds a
 * failure, so `EXPECT_FALSE` around a call means that it succeeded.
 */
#include "platform/net.h"

#include <gtest/gtest.h>

#include <thread>

namespace vel::platform {
namespace {

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string in, host, port;
    bool ok;
  };
  const Case cases[] = {
      {"imap.example.com:993", "imap.example.com", "993", true},
      {"127.0.0.1:143", "127.0.0.1", "143", true},
      {"[::1]:993", "::1", "993", true},
      {"imap.example.com", "", "", false},  // no port is ever added
      {"imap.example.com:", "", "", false},
      {"::1:993", "", "", false},  // an IPv6 literal needs brackets
      {"[::1]", "", "", false},
      {"[::1:993", "", "", false},
  };
  for (const Case& c : cases) {
    Result<HostPort> hp = SplitHostPort(c.in);
    ASSERT_EQ(hp.ok(), c.ok) << c.in;
    if (!c.ok) {
      EXPECT_TRUE(hp.error().Is(ErrKind::kInvalid)) << c.in;
      // A failed result has no host or port to compare.
      continue;
    }
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
  }
}

TEST(IsIPLiteral, OnlyStandardForms) {
  EXPECT_TRUE(IsIPLiteral("127.0.0.1"));
  EXPECT_TRUE(IsIPLiteral("::1"));
  EXPECT_FALSE(IsIPLiteral("127.1"));  // resolves, but is a name for certificate checks
  EXPECT_FALSE(IsIPLiteral("localhost"));
}

TEST(Dial, TalksToListenerBothWays) {
  Result<TcpListener> l = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok()) << l.error().text();
  std::thread peer([&] {
    Result<TcpConn> c = l->Accept();
    ASSERT_TRUE(c.ok());
    char buf[5];
    size_t got = 0;
    // TCP keeps no message borders: "hello" may arrive as 2 bytes and then 3, so the loop asks
    // only for what is still missing.
    while (got < sizeof buf) {
      Result<size_t> n = c->Read(buf + got, sizeof buf - got);
      ASSERT_TRUE(n.ok() && *n > 0);
      got += *n;
    }
    // `c` closes when this lambda returns, and that close gives the client's loop below its 0.
    EXPECT_FALSE(c->Write(AsBytes(std::string_view(buf, got))));
  });
  Result<TcpConn> conn = Dial(Context::Background(), fmt::format("127.0.0.1:{}", l->port()), std::chrono::seconds(5));
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  ASSERT_FALSE(conn->Write(AsBytes("hello")));
  std::string echoed;
  char buf[16];
  for (;;) {
    Result<size_t> n = conn->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    echoed.append(buf, *n);
  }
  peer.join();
  EXPECT_EQ(echoed, "hello");
}

TEST(Dial, ShutdownWakesBlockedRead) {
  Result<TcpListener> l = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok());
  Result<TcpConn> conn = Dial(Context::Background(), fmt::format("127.0.0.1:{}", l->port()), std::chrono::seconds(5));
  ASSERT_TRUE(conn.ok());
  // Held in a variable so that the connection stays open; closing it would end the read without
  // any help from Shutdown.
  Result<TcpConn> silent = l->Accept();  // a peer that never answers
  ASSERT_TRUE(silent.ok());
  std::thread reader([&] {
    char buf[4];
    Result<size_t> n = conn->Read(buf, sizeof buf);
    // Either an error or an end of stream counts as woken.
    EXPECT_TRUE(!n.ok() || *n == 0);
  });
  conn->Shutdown();
  reader.join();
}

// The idle timeout is a stall limit: a silent peer fails the read once it has passed, a peer
// that keeps sending, however slowly, is read for as long as it takes.
TEST(Dial, IdleTimeoutEndsOnlyASilence) {
  using namespace std::chrono_literals;
  Result<TcpListener> l = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok());
  Result<TcpConn> conn = Dial(Context::Background(), fmt::format("127.0.0.1:{}", l->port()), 5s);
  ASSERT_TRUE(conn.ok());
  Result<TcpConn> peer = l->Accept();
  ASSERT_TRUE(peer.ok());
  ASSERT_FALSE(conn->SetIdleTimeout(300ms));

  std::thread trickle([&] {
    // Eight bytes 100 ms apart take about 800 ms, yet each gap stays well under the 300 ms limit.
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(peer->Write(AsBytes("x")));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  size_t got = 0;
  char buf[8];
  while (got < 8) {
    Result<size_t> n = conn->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
    got += *n;
  }
  trickle.join();
  EXPECT_GT(std::chrono::steady_clock::now() - start, 600ms);  // twice the idle time, in all

  // `peer` is still open but sends nothing more, so this read meets silence, not an end of stream.
  Result<size_t> silent = conn->Read(buf, sizeof buf);
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(silent.error().Is(kErrIdleTimeout));
  EXPECT_EQ(silent.error().text(), "leer del socket: nada en 300 ms");
}

TEST(Dial, Failures) {
  Result<TcpListener> l = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok());
  std::string closed = fmt::format("127.0.0.1:{}", l->port());
  // Move assignment drops the old listener, which frees its port; the address had to be saved
  // before that.
  l = TcpListener();  // nobody listens there any more

  Result<TcpConn> refused = Dial(Context::Background(), closed, std::chrono::seconds(5));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find(closed), std::string::npos) << refused.error().text();

  EXPECT_TRUE(Dial(Context::Background(), "127.0.0.1", std::chrono::seconds(5)).error().Is(ErrKind::kInvalid));

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // Nobody listens on `closed`, so this error also shows that the cancellation is reported instead
  // of a refusal.
  EXPECT_TRUE(Dial(ctx, closed, std::chrono::seconds(5)).error().Is(kErrCanceled));
}

TEST(TcpListener, ShutdownWakesAccept) {
  Result<TcpListener> l = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok());
  // No client ever connects, so only Shutdown can end this Accept, whichever of the two runs
  // first.
  std::thread acceptor([&] { EXPECT_FALSE(l->Accept().ok()); });
  l->Shutdown();
  acceptor.join();
}

}  // namespace
}  // namespace vel::platform

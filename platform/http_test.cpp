#include "platform/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/testutil/loopback.h"
#include "platform/net.h"

namespace vel::platform {
namespace {

// A peer on 127.0.0.1 that answers every request with "ok" on a kept-alive connection, or, when
// `silent`, reads requests and never answers. It keeps the requests it read.
class Peer {
 public:
  explicit Peer(bool silent) : silent_(silent) {}
  std::string Url() const { return server_.Endpoint() + "/x"; }
  int Connections() const { return accepted_; }
  std::vector<std::string> Requests() {
    MutexLock lock(mu_);
    return requests_;
  }

 private:
  void Serve(TcpConn& conn) {
    ++accepted_;
    std::string pending;
    char buf[4096];
    for (;;) {
      auto n = conn.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
      pending.append(buf, *n);
      for (size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
        {
          MutexLock lock(mu_);
          requests_.push_back(pending.substr(0, end));
        }
        pending.erase(0, end + 4);
        if (!silent_) (void)conn.Write(AsBytes(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")));
      }
    }
  }

  const bool silent_;
  std::atomic<int> accepted_{0};
  Mutex mu_;
  std::vector<std::string> requests_ VEL_GUARDED_BY(mu_);
  // Last: it stops, and its handlers end, before the members they use go away.
  testutil::LoopbackServer server_{[this](TcpConn& conn) { Serve(conn); }};
};

size_t Keep(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

TEST(HttpHandle, ReusedHandleSendsItsHeadersAndKeepsTheConnection) {
  Peer peer(/*silent=*/false);
  auto h = HttpHandle::New();
  ASSERT_TRUE(h.ok()) << h.error().text();
  for (const std::string want : {"X-First: 1", "X-Second: 2"}) {
    (*h)->Reset();
    HttpHeaders headers;
    ASSERT_TRUE(headers.Add(want).ok());
    ASSERT_TRUE(headers.Add("Accept:").ok());  // removes libcurl's own header
    std::string body;
    curl_easy_setopt((*h)->get(), CURLOPT_URL, peer.Url().c_str());
    curl_easy_setopt((*h)->get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt((*h)->get(), CURLOPT_WRITEFUNCTION, Keep);
    curl_easy_setopt((*h)->get(), CURLOPT_WRITEDATA, &body);
    ASSERT_EQ((*h)->Perform(Context::Background()), CURLE_OK) << (*h)->ErrorText(CURLE_OK);
    EXPECT_EQ((*h)->Status(), 200);
    EXPECT_EQ(body, "ok");
  }
  std::vector<std::string> got = peer.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("X-First: 1"), std::string::npos) << got[0];
  EXPECT_EQ(got[1].find("X-First"), std::string::npos) << "Reset forgets the last transfer's headers: " << got[1];
  EXPECT_NE(got[1].find("X-Second: 2"), std::string::npos) << got[1];
  EXPECT_EQ(got[1].find("Accept:"), std::string::npos) << got[1];
  EXPECT_EQ(peer.Connections(), 1);
}

// A server that never answers: ending the context ends the transfer, on a context ended
// before the start as on one ended while the transfer waits.
TEST(HttpHandle, EndedContextStopsATransferThatWaits) {
  Peer peer(/*silent=*/true);
  for (bool ended_before : {true, false}) {
    auto h = HttpHandle::New();
    ASSERT_TRUE(h.ok());
    curl_easy_setopt((*h)->get(), CURLOPT_URL, peer.Url().c_str());
    curl_easy_setopt((*h)->get(), CURLOPT_TIMEOUT, 60L);
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (ended_before) cancel();
    std::thread canceller([&, cancel = cancel] {
      while (peer.Requests().empty() && !ended_before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ((*h)->Perform(ctx), CURLE_ABORTED_BY_CALLBACK) << ended_before;
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << ended_before;
    EXPECT_EQ((*h)->Status(), 0);
  }
}

TEST(HttpHandle, FailureNamesItsCause) {
  auto l = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok());
  std::string port = std::to_string(l->port());
  *l = TcpListener();  // nobody listens there any more
  auto h = HttpHandle::New();
  ASSERT_TRUE(h.ok());
  curl_easy_setopt((*h)->get(), CURLOPT_URL, ("http://127.0.0.1:" + port + "/").c_str());
  CURLcode rc = (*h)->Perform(Context::Background());
  EXPECT_EQ(rc, CURLE_COULDNT_CONNECT);
  EXPECT_NE((*h)->ErrorText(rc).find(port), std::string::npos) << (*h)->ErrorText(rc);
  EXPECT_EQ((*h)->Status(), 0);

  // With no detail from libcurl the code's own text stands.
  (*h)->Reset();
  EXPECT_EQ((*h)->ErrorText(CURLE_COULDNT_CONNECT), curl_easy_strerror(CURLE_COULDNT_CONNECT));
}

}  // namespace
}  // namespace vel::platform

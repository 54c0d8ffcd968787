// A loopback proxy in front of the test S3 server that passes every request through untouched,
// except those a test picks: these never reach the server. Held, they never get an answer, so
// that a process can be killed while it waits for them; cut, their connection is closed at once,
// as a server that went away does; refused, they are answered 403 AccessDenied. Tests only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/testutil/loopback.h"
#include "platform/net.h"

namespace vel::jobs {

class HoldingProxy {
 public:
  // Whether a request (its method and its target: path and query as sent) is picked.
  using Pick = std::function<bool(std::string_view method, std::string_view target)>;
  // What becomes of a picked request.
  enum class Picked { kHeld, kCut, kRefused };

  // `upstream` is the server's "host:port"; `on_hold` is called once per picked request.
  HoldingProxy(std::string upstream, Pick hold, std::function<void()> on_hold, Picked what = Picked::kHeld)
      : upstream_(std::move(upstream)), hold_(std::move(hold)), on_hold_(std::move(on_hold)), what_(what) {}

  std::string Endpoint() const { return loopback_.Endpoint(); }

 private:
  // Copies everything the server sends back to the client until either side closes.
  static void Pump(platform::TcpConn& from, platform::TcpConn& to) {
    char buf[65536];
    for (;;) {
      auto n = from.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0 || to.Write(ByteView(reinterpret_cast<const uint8_t*>(buf), *n))) break;
    }
    from.Shutdown();
    to.Shutdown();
  }

  // Reads more of the client's bytes into `buf`; false once the client is gone.
  static bool More(platform::TcpConn& c, std::string& buf) {
    char tmp[65536];
    auto n = c.Read(tmp, sizeof tmp);
    if (!n.ok() || *n == 0) return false;
    buf.append(tmp, *n);
    return true;
  }

  // One client connection: its requests go to the server over one connection of their own,
  // each head looked at (for its target and the length of its body) before it passes.
  void Serve(platform::TcpConn& client) {
    auto dialed = platform::Dial(Context::Background(), upstream_, std::chrono::seconds(5));
    if (!dialed.ok()) {
      client.Shutdown();
      return;
    }
    platform::TcpConn* server = loopback_.Keep(std::move(*dialed));
    std::thread back([&client, server] { Pump(*server, client); });
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!More(client, buf)) return Stop(back, client, *server);
      }
      const std::string head = buf.substr(0, end + 4);
      const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
      const std::string method = head.substr(0, sp1), target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      if (hold_(method, target)) {
        on_hold_();
        if (what_ == Picked::kRefused) (void)client.Write(AsBytes(kRefusal));
        if (what_ == Picked::kHeld) loopback_.WaitForStop();
        return Stop(back, client, *server);
      }
      size_t length = 0;
      std::string lower = head;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::stoul(head.substr(at + 17));
      }
      buf.erase(0, head.size());
      if (server->Write(AsBytes(head))) return Stop(back, client, *server);
      // The body, as it comes (after a 100 Continue the server sends through the pump).
      while (length > 0) {
        if (buf.empty() && !More(client, buf)) return Stop(back, client, *server);
        const size_t n = std::min(length, buf.size());
        if (server->Write(AsBytes(std::string_view(buf).substr(0, n)))) return Stop(back, client, *server);
        buf.erase(0, n);
        length -= n;
      }
    }
  }

  static void Stop(std::thread& back, platform::TcpConn& client, platform::TcpConn& server) {
    client.Shutdown();
    server.Shutdown();
    back.join();
  }

  static constexpr std::string_view kRefusal =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: application/xml\r\nContent-Length: 88\r\nConnection: close\r\n\r\n"
      "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>Denegado</Message></Error>";

  const std::string upstream_;
  const Pick hold_;
  const std::function<void()> on_hold_;
  const Picked what_;
  testutil::LoopbackServer loopback_{[this](platform::TcpConn& client) { Serve(client); }};  // last: stops first
};

}  // namespace vel::jobs

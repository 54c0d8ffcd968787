// A scripted HTTP server on 127.0.0.1 for the behaviours a real S3 server will not show on
// demand (errors on cue, a stalled, endless or trickling answer) and for looking at the exact
// requests sent. Tests only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/testutil/loopback.h"
#include "engine/internal/s3client/sigv4.h"
#include "platform/net.h"

namespace vel::s3client {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query exactly as sent
  Params headers;      // names in lower case
  std::string body;
  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return {};
  }
};

struct Reply {
  int status = 200;
  std::string body;
  Params headers;
  bool stall = false;  // never answer (until the server stops)
  // A hostile answer's body: `endless` sends `body` over and over without a length (chunked)
  // until the client goes away; `drip` sends it one byte at a time with this pause between
  // bytes (the announced length is still the whole body's); `stallAfter` sends that many
  // bytes of it and then nothing more.
  bool endless = false;
  std::chrono::milliseconds drip{0};
  std::optional<size_t> stallAfter;
  // A Content-Length to announce instead of the body's own.
  std::optional<uint64_t> announce;
};

class FakeS3 {
 public:
  using Script = std::function<Reply(const SeenRequest&, int index)>;

  explicit FakeS3(Script script) : script_(std::move(script)) {}

  std::string Endpoint() const { return server_.Endpoint(); }

  std::vector<SeenRequest> Requests() {
    MutexLock lock(mu_);
    return seen_;
  }
  int Count() {
    MutexLock lock(mu_);
    return static_cast<int>(seen_.size());
  }
  // Bytes of endless bodies handed to the kernel so far.
  uint64_t EndlessBytesSent() const { return sent_; }

  // An S3 error document.
  static Reply Error(int status, const std::string& code, const std::string& message) {
    return {status,
            fmt::format("<?xml version=\"1.0\"?><Error><Code>{}</Code><Message>{}</Message>"
                        "<RequestId>fake-1</RequestId></Error>",
                        code, message),
            {},
            false};
  }

 private:
  // Reads until `buf` holds `n` bytes past `from`, or the peer closes.
  static bool Fill(platform::TcpConn& c, std::string& buf, size_t want) {
    char tmp[65536];
    while (buf.size() < want) {
      auto n = c.Read(tmp, sizeof tmp);
      if (!n.ok() || *n == 0) return false;
      buf.append(tmp, *n);
    }
    return true;
  }

  void Serve(platform::TcpConn& c) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(c, buf, buf.size() + 1)) return;
      }
      SeenRequest req;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t eol = head.find("\r\n");
      std::string first = head.substr(0, eol);
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t length = 0;
      bool expect = false;
      for (size_t pos = eol; pos != std::string::npos && pos < head.size();) {
        size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        pos = next;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        std::string value = line.substr(line.find_first_not_of(' ', colon + 1) == std::string::npos
                                            ? line.size()
                                            : line.find_first_not_of(' ', colon + 1));
        if (name == "content-length") length = std::stoul(value);
        if (name == "expect") expect = true;
        req.headers.emplace_back(name, value);
      }
      if (expect && buf.size() < length && c.Write(AsBytes("HTTP/1.1 100 Continue\r\n\r\n"))) return;
      if (!Fill(c, buf, length)) return;
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      int index;
      {
        MutexLock lock(mu_);
        index = static_cast<int>(seen_.size());
        seen_.push_back(req);
      }
      Reply r = script_(req, index);
      if (r.stall) {
        server_.WaitForStop();
        return;
      }
      if (r.endless || r.drip.count() > 0 || r.stallAfter) {
        SendHostile(c, r);
        return;
      }
      uint64_t announced = r.announce.value_or(req.method == "HEAD" ? 0 : r.body.size());
      std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n", r.status, announced);
      for (const auto& [n, v] : r.headers) out += n + ": " + v + "\r\n";
      out += "\r\n";
      if (req.method != "HEAD") out += r.body;
      if (c.Write(AsBytes(out))) return;
    }
  }

  // Sends a body that never ends properly, until the client leaves or the server stops.
  void SendHostile(platform::TcpConn& c, const Reply& r) {
    std::string head = fmt::format("HTTP/1.1 {} X\r\n", r.status);
    if (r.endless) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      head += fmt::format("Content-Length: {}\r\n", r.announce.value_or(r.body.size()));
    }
    for (const auto& [n, v] : r.headers) head += n + ": " + v + "\r\n";
    head += "\r\n";
    if (c.Write(AsBytes(head))) return;
    if (r.endless) {
      std::string chunk = fmt::format("{:x}\r\n{}\r\n", r.body.size(), r.body);
      while (!c.Write(AsBytes(chunk))) sent_ += r.body.size();
      return;
    }
    if (r.stallAfter) {
      if (!c.Write(AsBytes(std::string_view(r.body).substr(0, *r.stallAfter)))) server_.WaitForStop();
      return;
    }
    for (char ch : r.body) {
      if (c.Write(AsBytes(std::string_view(&ch, 1)))) return;
      if (server_.WaitForStop(r.drip)) return;
    }
  }

  Script script_;
  Mutex mu_;
  std::vector<SeenRequest> seen_ VEL_GUARDED_BY(mu_);
  std::atomic<uint64_t> sent_{0};
  testutil::LoopbackServer server_{[this](platform::TcpConn& c) { Serve(c); }};  // last: stops first
};

}  // namespace vel::s3client

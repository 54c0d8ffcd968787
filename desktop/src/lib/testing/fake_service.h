// A scripted stand-in for the service on a Unix socket, for tests of the desktop program: it
// records each request and answers with bytes the test chose. Header-only, test use only.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "platform/fdio.h"
#include "platform/files.h"
#include "platform/unixsock.h"

namespace vel::desktop::testing {

struct FakeRequest {
  std::string method;
  std::string path;
  std::string raw;                  // the whole request as it arrived
  std::string body;                 // the Content-Length bytes after the blank line
  bool client_half_closed = false;  // the client ended its sending side before the answer
};

struct FakeAnswer {
  std::string bytes;  // written as they are, then the connection is closed
  bool hang = false;  // never answer; the connection stays open until the fake goes away
};

// {status line, headers, body} with Content-Length, as the service's HTTP server writes it.
inline std::string HttpAnswer(int status, std::string_view body, std::string_view reason = "OK") {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

class FakeService {
 public:
  using Script = std::function<FakeAnswer(const FakeRequest&)>;

  // `read_limit`: read no more than this many request bytes before answering, so the rest stays
  // unread and the close resets the connection.
  FakeService(std::string path, Script script, std::optional<size_t> read_limit = std::nullopt)
      : path_(std::move(path)), script_(std::move(script)), read_limit_(read_limit) {
    auto listener = platform::ListenUnix(path_, 16);
    if (!listener.ok()) throw std::runtime_error(listener.error().text());
    listener_ = std::move(listener).value();
    thread_ = std::thread([this] { Serve(); });
  }

  ~FakeService() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    released_.NotifyAll();
    (void)platform::DialUnix(path_);  // wakes the accept
    thread_.join();
    for (std::thread& t : connections_) t.join();
    (void)platform::RemoveFile(path_);
  }

  const std::string& path() const { return path_; }

  std::vector<FakeRequest> requests() const {
    MutexLock lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      auto conn = platform::AcceptUnix(listener_.get());
      MutexLock lock(mu_);
      if (stopping_ || !conn.ok()) return;
      // Each connection on its own thread, as the service serves them: one that hangs holds
      // up no other.
      connections_.emplace_back([this, fd = std::move(conn).value()] { Handle(fd.get()); });
    }
  }

  void Handle(int fd) {
    FakeRequest req;
    ReadRequest(fd, req, read_limit_);
    if (!read_limit_) req.client_half_closed = PeerClosed(fd);
    FakeAnswer answer = script_(req);
    {
      MutexLock lock(mu_);
      requests_.push_back(req);
    }
    if (answer.hang) {
      MutexLock lock(mu_);
      released_.Wait(mu_, [this]() VEL_REQUIRES(mu_) { return stopping_; });
      return;
    }
    (void)platform::WriteAll(fd, AsBytes(answer.bytes));
  }

  static void ReadRequest(int fd, FakeRequest& req, std::optional<size_t> limit) {
    char buf[4096];
    for (;;) {
      size_t head_end = req.raw.find("\r\n\r\n");
      if (head_end != std::string::npos && req.raw.size() >= head_end + 4 + ContentLength(req.raw)) break;
      if (limit && req.raw.size() >= *limit) break;
      size_t want = limit ? std::min(sizeof buf, *limit - req.raw.size()) : sizeof buf;
      auto got = platform::ReadSome(fd, buf, want);
      if (!got.ok() || *got == 0) break;
      req.raw.append(buf, *got);
    }
    size_t sp1 = req.raw.find(' ');
    size_t sp2 = req.raw.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) {
      req.method = req.raw.substr(0, sp1);
      req.path = req.raw.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    size_t head_end = req.raw.find("\r\n\r\n");
    if (head_end != std::string::npos) req.body = req.raw.substr(head_end + 4);
  }

  static size_t ContentLength(const std::string& raw) {
    const std::string key = "\r\nContent-Length: ";
    size_t at = raw.find(key);
    return at == std::string::npos ? 0 : std::stoul(raw.substr(at + key.size()));
  }

  // True when the client has already ended its sending side (a read at its end returns 0).
  static bool PeerClosed(int fd) {
    auto ready = platform::WaitFd(fd, platform::WaitFor::kRead, nullptr, std::chrono::milliseconds(20));
    if (!ready.ok() || *ready != platform::WaitOutcome::kReady) return false;
    char c;
    auto got = platform::ReadSome(fd, &c, 1);
    return got.ok() && *got == 0;
  }

  std::string path_;
  Script script_;
  std::optional<size_t> read_limit_;
  platform::UniqueFd listener_;
  mutable Mutex mu_;
  CondVar released_;
  bool stopping_ VEL_GUARDED_BY(mu_) = false;
  std::vector<FakeRequest> requests_ VEL_GUARDED_BY(mu_);
  std::vector<std::thread> connections_;  // guarded by mu_ until the accept thread has ended
  std::thread thread_;
};

}  // namespace vel::desktop::testing

// A one-connection IMAP peer on loopback that plays a fixed script, for the answers no real
// server gives (hostile names, huge literals, unsolicited responses). Test code only.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/net.h"

namespace vel::imap::testing {

// One exchange: the client's next command must contain `expect`; the server then sends
// `reply`, in which every "$TAG" becomes the command's tag, and hangs up when `hang_up`. With a
// `pause`, the reply goes out one byte at a time with that pause before each byte.
struct Step {
  std::string expect;
  std::string reply;
  bool hang_up = false;
  std::chrono::milliseconds pause{0};
  // After `reply`, sent over and over (with the same pause) until the client goes away.
  std::string repeat;
};

class ScriptedServer {
 public:
  ScriptedServer(std::string greeting, std::vector<Step> steps)
      : greeting_(std::move(greeting)), steps_(std::move(steps)) {
    Result<platform::TcpListener> l = platform::TcpListener::Listen("127.0.0.1", 0);
    if (!l.ok()) {
      Note("listen: " + l.error().text());
      return;
    }
    listener_ = std::move(*l);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    listener_.Shutdown();
    {
      MutexLock lock(mu_);
      if (conn_ != nullptr) conn_->Shutdown();
    }
    if (thread_.joinable()) thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(listener_.port()); }

  // Every command the client sent (literals inline), in order; waits for the session's end.
  std::vector<std::string> commands() {
    if (thread_.joinable()) thread_.join();
    return commands_;
  }
  // Script steps that did not match, or an empty list.
  std::vector<std::string> problems() {
    if (thread_.joinable()) thread_.join();
    return problems_;
  }

 private:
  void Note(std::string problem) { problems_.push_back(std::move(problem)); }

  // Reads one command line; a "{N}" at its end announces a literal, which is asked for with a
  // continuation and read into the command. False at the end of the stream.
  bool ReadCommand(platform::TcpConn& c, std::string& cmd) {
    cmd.clear();
    for (;;) {
      std::string line;
      for (;;) {
        if (pending_.empty() && !Refill(c)) return false;
        size_t nl = pending_.find("\r\n");
        if (nl == std::string::npos) {
          line += pending_;
          pending_.clear();
          continue;
        }
        line += pending_.substr(0, nl);
        pending_.erase(0, nl + 2);
        break;
      }
      cmd += line;
      size_t open = line.rfind('{');
      if (line.empty() || line.back() != '}' || open == std::string::npos) return true;
      size_t n = std::stoul(line.substr(open + 1));
      if (c.Write(AsBytes("+ go on\r\n"))) return false;
      while (pending_.size() < n) {
        if (!Refill(c)) return false;
      }
      cmd += "\r\n" + pending_.substr(0, n);
      pending_.erase(0, n);
    }
  }

  static Error Send(platform::TcpConn& c, const std::string& reply, std::chrono::milliseconds pause) {
    if (pause.count() == 0) return c.Write(AsBytes(reply));
    for (char ch : reply) {
      std::this_thread::sleep_for(pause);
      VEL_TRY(c.Write(AsBytes(std::string_view(&ch, 1))));
    }
    return {};
  }

  bool Refill(platform::TcpConn& c) {
    char buf[4096];
    Result<size_t> n = c.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return false;
    pending_.append(buf, *n);
    return true;
  }

  void Serve() {
    Result<platform::TcpConn> accepted = listener_.Accept();
    if (!accepted.ok()) return;
    platform::TcpConn c = std::move(*accepted);
    {
      MutexLock lock(mu_);
      conn_ = &c;
    }
    if (!c.Write(AsBytes(greeting_))) {
      std::string cmd;
      size_t step = 0;
      while (ReadCommand(c, cmd)) {
        commands_.push_back(cmd);
        std::string tag = cmd.substr(0, cmd.find(' '));
        if (step >= steps_.size()) continue;  // past the script: listen until the client leaves
        const Step& s = steps_[step++];
        std::string reply = s.reply;
        if (cmd.find(s.expect) == std::string::npos) {
          Note("expected " + s.expect + ", got " + cmd);
          reply = "$TAG BAD unexpected\r\n";
        }
        for (size_t p = reply.find("$TAG"); p != std::string::npos; p = reply.find("$TAG", p)) {
          reply.replace(p, 4, tag);
        }
        if (Send(c, reply, s.pause) || s.hang_up) break;
        if (!s.repeat.empty()) {
          while (!Send(c, s.repeat, s.pause)) {
          }
          break;
        }
      }
      if (step < steps_.size()) Note("script not finished at step " + std::to_string(step));
    }
    MutexLock lock(mu_);
    conn_ = nullptr;
  }

  std::string greeting_;
  std::vector<Step> steps_;
  platform::TcpListener listener_;
  std::thread thread_;
  Mutex mu_;
  platform::TcpConn* conn_ VEL_GUARDED_BY(mu_) = nullptr;  // the live connection, for the destructor to wake
  std::string pending_;
  std::vector<std::string> commands_;
  std::vector<std::string> problems_;
};

}  // namespace vel::imap::testing

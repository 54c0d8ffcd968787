#include "sidecar/rclone_authorize.h"

#include <fmt/format.h>

#include <cctype>
#include <thread>

#include "base/mutex.h"
#include "base/strings.h"
#include "platform/fdio.h"
#include "platform/net.h"
#include "platform/process.h"

namespace vel::sidecar {
namespace {

constexpr std::string_view kLinkMarker = "go to the following link: ";
constexpr std::string_view kPasteStart = "Paste the following into your remote machine --->";
constexpr std::string_view kPasteEnd = "<---End paste";
constexpr size_t kMaxOutput = 1 << 20;
constexpr size_t kMaxRequestHead = 8 << 10;
constexpr uint16_t kRclonePort = 53682;

// rclone's flow listens on 127.0.0.1:53682 only, but sends OneDrive's and Dropbox's browser back
// to http://localhost:53682/, which a browser may try on ::1 first: another local user listening
// there would receive the code (PKCE stops the exchange, but the linking fails or shows a fake
// page). For the flow's length every other address of localhost is held here, and each visit is
// sent on to 127.0.0.1; an address whose port is taken already refuses the linking.
class LocalhostGuard {
 public:
  static Result<std::unique_ptr<LocalhostGuard>> Start(uint16_t port) {
    std::vector<std::string> others = platform::LocalhostAddresses();
    std::erase(others, "127.0.0.1");
    auto g = std::unique_ptr<LocalhostGuard>(new LocalhostGuard(port));
    VEL_ASSIGN_OR_RETURN(g->listeners_, platform::ListenOnEach(others, port));
    for (auto& l : g->listeners_) g->acceptors_.emplace_back([raw = g.get(), &l] { raw->AcceptAll(l); });
    return g;
  }

  ~LocalhostGuard() {
    for (auto& l : listeners_) l.Shutdown();
    for (auto& t : acceptors_) t.join();
    std::vector<std::thread> servers;
    {
      MutexLock lock(mu_);
      for (auto& c : conns_) c->Shutdown();
      servers.swap(servers_);
    }
    for (auto& t : servers) t.join();
  }

 private:
  explicit LocalhostGuard(uint16_t port) : port_(port) {}

  void AcceptAll(platform::TcpListener& l) {
    for (;;) {
      auto conn = l.Accept();
      if (!conn.ok()) return;
      auto shared = std::make_shared<platform::TcpConn>(std::move(conn).value());
      MutexLock lock(mu_);
      conns_.push_back(shared);
      servers_.emplace_back([this, shared] { Redirect(*shared); });
    }
  }

  // Answers a request with a redirect to the same path on 127.0.0.1.
  void Redirect(platform::TcpConn& c) {
    std::string head;
    char buf[2048];
    while (head.find('\n') == std::string::npos && head.size() < kMaxRequestHead) {
      auto n = c.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
      head.append(buf, *n);
    }
    std::vector<std::string> parts = Split(head.substr(0, head.find_first_of("\r\n")), ' ');
    std::string target = parts.size() == 3 ? parts[1] : "";
    bool plain = !target.empty() && target[0] == '/' && std::all_of(target.begin(), target.end(), [](char ch) {
      return static_cast<unsigned char>(ch) > 0x20 && static_cast<unsigned char>(ch) < 0x7f;
    });
    std::string answer =
        plain ? fmt::format(
                    "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:{}{}\r\nContent-Length: 0\r\n"
                    "Connection: close\r\n\r\n",
                    port_, target)
              : std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    (void)c.Write(AsBytes(answer));
    c.Shutdown();
  }

  const uint16_t port_;
  std::vector<platform::TcpListener> listeners_;
  std::vector<std::thread> acceptors_;
  Mutex mu_;
  std::vector<std::shared_ptr<platform::TcpConn>> conns_ VEL_GUARDED_BY(mu_);
  std::vector<std::thread> servers_ VEL_GUARDED_BY(mu_);
};

std::string Upper(std::string_view s) {
  std::string out;
  for (char c : s) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// rclone's log line without its "2006/01/02 15:04:05 " time stamp.
std::string_view WithoutTimeStamp(std::string_view line) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return line;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return line;
  }
  return line.substr(kShape.size());
}

std::vector<std::string> ChildEnvironment(const std::string& provider) {
  std::vector<std::string> env = platform::CurrentEnvironment();
  std::string p = Upper(provider);
  // rclone's public client is the one we report (no clientId); a client named in the
  // environment would issue a token that the destination could not refresh.
  platform::UnsetEnv(env, "RCLONE_" + p + "_CLIENT_ID");
  platform::UnsetEnv(env, "RCLONE_" + p + "_CLIENT_SECRET");
  // Debug levels and traffic dumps would print the token on the error stream we pass on.
  platform::UnsetEnv(env, "RCLONE_VERBOSE");
  platform::UnsetEnv(env, "RCLONE_DUMP");
  platform::SetEnv(env, "RCLONE_LOG_LEVEL", "NOTICE");
  // No configuration file: nothing is read or written, and an encrypted one cannot stop the
  // flow with a password prompt.
  platform::SetEnv(env, "RCLONE_CONFIG", "/dev/null");
  // The whole drive, as the destination strings ask for too.
  if (provider == "drive") platform::SetEnv(env, "RCLONE_DRIVE_SCOPE", "drive");
  return env;
}

}  // namespace

std::string TokenBetweenMarkers(std::string_view out) {
  size_t start = out.find(kPasteStart);
  if (start == std::string_view::npos) return "";
  start += kPasteStart.size();
  size_t end = out.find(kPasteEnd, start);
  if (end == std::string_view::npos) return "";
  return std::string(TrimBlanks(out.substr(start, end - start)));
}

Result<std::string> RcloneAuthorize(const Context& ctx, const RcloneAuthorizeOptions& o) {
  std::unique_ptr<LocalhostGuard> guard;
  if (o.provider != "drive") {  // Google's redirect names 127.0.0.1 itself
    VEL_ASSIGN_OR_RETURN(guard, LocalhostGuard::Start(kRclonePort));
  }
  platform::SpawnOptions so{.argv = {o.program, "authorize", o.provider, "--auth-no-open-browser"},
                            .env = ChildEnvironment(o.provider),
                            .in = platform::Stdio::kNull,
                            .out = platform::Stdio::kPipe,
                            .err = platform::Stdio::kPipe};
  auto proc = platform::Process::Spawn(so);
  if (!proc.ok()) return Wrap(proc.error(), "rclone authorize");
  platform::UniqueFd out = (*proc)->TakeStdout(), err = (*proc)->TakeStderr();
  Context::Hook kill = ctx.OnDone([p = proc->get()] { (void)p->Kill(); });

  std::string last_line;
  std::thread notices([&] {
    bool opened = false;
    auto line_done = [&](std::string_view line) {
      if (o.notice) o.notice(line);
      if (!TrimBlanks(line).empty()) last_line = std::string(WithoutTimeStamp(line));
      size_t at = line.find(kLinkMarker);
      if (opened || at == std::string_view::npos || !o.open_browser) return;
      std::string url(TrimBlanks(line.substr(at + kLinkMarker.size())));
      if (url.starts_with("http://")) {
        opened = true;
        o.open_browser(url);
      }
    };
    std::string pending;
    char buf[4096];
    for (;;) {
      auto n = platform::ReadSome(err.get(), buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      pending.append(buf, *n);
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        line_done(std::string_view(pending).substr(0, nl));
      }
    }
    if (!pending.empty()) line_done(pending);
  });

  std::string text;
  char buf[4096];
  for (;;) {
    auto n = platform::ReadSome(out.get(), buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    if (text.size() < kMaxOutput) text.append(buf, *n);
  }
  notices.join();
  auto st = (*proc)->Wait();
  std::string token = TokenBetweenMarkers(text);
  Wipe(text);
  if (ctx.Done()) return ctx.Err();
  if (!st.ok()) return Wrap(st.error(), "rclone authorize");
  if (!st->Success()) {
    return Errorf("rclone authorize terminó con {}{}", st->Text(), last_line.empty() ? "" : ": " + last_line);
  }
  return token;
}

}  // namespace vel::sidecar

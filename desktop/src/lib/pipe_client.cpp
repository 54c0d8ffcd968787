#include "desktop/src/lib/pipe_client.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include "agent/internal/pipename/pipename.h"
#include "base/strings.h"
#include "platform/env.h"
#include "platform/unixsock.h"

namespace vel::desktop {
namespace {

constexpr int kConnectAttempts = 20;
constexpr std::chrono::milliseconds kBusyPause{50};

// The operating system's message for an errno, as the page shows it: "<message> (os error N)".
std::string SystemErrorText(int errnum) {
  char buf[256];
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, errnum);
}

std::string SystemErrorText(const Error& err) {
  return err.sys_errno() != 0 ? SystemErrorText(err.sys_errno()) : err.text();
}

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view TrimAscii(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The lines of a head: split at LF, a CR before it dropped.
std::vector<std::string_view> HeadLines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    head.remove_prefix(lf + 1);
  }
  return lines;
}

bool AnnouncesChunked(std::string_view head) {
  for (std::string_view line : HeadLines(head)) {
    std::string lower = AsciiLower(line);
    if (HasPrefix(lower, "transfer-encoding:") && lower.find("chunked") != std::string::npos) return true;
  }
  return false;
}

// Digits of `base` with an optional leading "+", within `max`; nullopt otherwise.
std::optional<uint64_t> ParseUnsigned(std::string_view s, int base, uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (value > (max - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return value;
}

// The second white-space-separated word of the first line of the head.
std::optional<std::string_view> StatusWord(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  int index = 0;
  while (!line.empty()) {
    while (!line.empty() && IsAsciiSpace(line.front())) line.remove_prefix(1);
    if (line.empty()) break;
    size_t end = 0;
    while (end < line.size() && !IsAsciiSpace(line[end])) ++end;
    if (index == 1) return line.substr(0, end);
    ++index;
    line.remove_prefix(end);
  }
  return std::nullopt;
}

const Error& UnreadableAnswer() {
  static const Error err = Error::New("respuesta HTTP ilegible del daemon", ErrKind::Invalid);
  return err;
}

Result<platform::UniqueFd> ConnectWithBusyRetry(const Context& ctx, const std::string& path, const PipeDialer& dialer) {
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    auto fd = dialer.connect(path);
    if (fd.ok()) return fd;
    if (fd.error().sys_errno() != EAGAIN) {
      return Errorf("no se pudo conectar con velatrad en {}: {}", path, SystemErrorText(fd.error()));
    }
    dialer.sleep(ctx, kBusyPause);
    VEL_TRY(ctx.Err());
  }
  return Errorf("velatrad en {} está saturado de conexiones", path);
}

// The service runs as this user (root, who can read all of ours anyway, is let pass too): a
// socket that anyone else answers on is not the service, and nothing is sent to it (a
// passphrase above all). The kernel recorded the peer's user when it connected.
Error CheckServiceUser(const std::string& path, int fd) {
  auto uid = platform::PeerUid(fd);
  if (!uid.ok()) return Errorf("no se pudo conectar con velatrad en {}: {}", path, SystemErrorText(uid.error()));
  if (*uid == platform::OwnUid() || *uid == 0) return {};
  return Error::New(
      fmt::format("en {} no atiende velatrad sino un programa de otro usuario (uid {}): no se le envía nada", path,
                  *uid),
      ErrKind::Permission);
}

// Waits until the socket is ready; the context's error when it ends first.
Error AwaitReady(const Context& ctx, int fd, platform::WaitFor what, const platform::Waker& waker) {
  VEL_ASSIGN_OR_RETURN(platform::WaitOutcome outcome, platform::WaitFd(fd, what, &waker, std::nullopt));
  if (outcome == platform::WaitOutcome::kWoken) return ctx.Err() ? ctx.Err() : ErrCanceled;
  return {};
}

Error SendRequest(const Context& ctx, int fd, const platform::Waker& waker, std::string_view request) {
  ByteView rest = AsBytes(request);
  while (!rest.empty()) {
    auto sent = platform::SendSome(fd, rest);
    if (!sent.ok()) return Error::Wrap(SystemErrorText(sent.error()), sent.error());
    if (*sent == 0) {
      VEL_TRY(AwaitReady(ctx, fd, platform::WaitFor::kWrite, waker));
      continue;
    }
    rest = rest.subspan(*sent);
  }
  return {};
}

// Reads until the service closes the connection. A failure after some bytes keeps them.
Result<std::string> ReadToEnd(const Context& ctx, int fd, const platform::Waker& waker) {
  std::string answer;
  char buf[16384];
  for (;;) {
    VEL_TRY(AwaitReady(ctx, fd, platform::WaitFor::kRead, waker));
    auto got = platform::ReadSome(fd, buf, sizeof buf);
    if (!got.ok()) {
      int e = got.error().sys_errno();
      if (e == EAGAIN || e == EWOULDBLOCK) continue;
      if (e == EPIPE || !answer.empty()) break;
      return Error::Wrap(SystemErrorText(got.error()), got.error());
    }
    if (*got == 0) break;
    answer.append(buf, *got);
  }
  return answer;
}

}  // namespace

json::Value ToJson(const IpcResponse& r) {
  json::Value v = json::Value::object();
  v["status"] = r.status;
  v["body"] = r.body;
  return v;
}

Result<std::string> PipePath() {
  if (auto whole = platform::GetenvIfSet("VELATRA_PIPE"); whole && IsValidUTF8(*whole)) return *whole;
  auto path = pipename::Default();
  if (!path.ok()) return Wrap(path.error(), "no se pudo conectar con velatrad");
  return path;
}

std::string BuildRequest(std::string_view method, std::string_view path, const std::optional<std::string>& body) {
  std::string_view content = body ? std::string_view(*body) : std::string_view();
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: velatrad\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      method, path, content.size(), content);
}

std::string DecodeChunkedBody(std::string_view head, std::string_view body) {
  if (!AnnouncesChunked(head)) return std::string(body);
  std::string out;
  std::string_view rest = body;
  for (;;) {
    size_t crlf = rest.find("\r\n");
    if (crlf == std::string_view::npos) break;
    auto size = ParseUnsigned(TrimAscii(rest.substr(0, crlf)), 16, UINT64_MAX);
    if (!size || *size == 0) break;
    std::string_view data = rest.substr(crlf + 2);
    if (data.size() < *size) break;
    out.append(data.substr(0, *size));
    data.remove_prefix(*size);
    data.remove_prefix(std::min<size_t>(2, data.size()));  // the chunk's closing CR LF, unchecked
    rest = data;
  }
  return out;
}

Result<IpcResponse> ParseAnswer(std::string_view answer) {
  size_t split = answer.find("\r\n\r\n");
  std::string_view raw_head = answer.substr(0, split);
  std::string_view raw_body = split == std::string_view::npos ? std::string_view() : answer.substr(split + 4);
  std::string head = ToValidUTF8(raw_head);
  auto word = StatusWord(head);
  if (!word) return UnreadableAnswer();
  auto status = ParseUnsigned(*word, 10, UINT16_MAX);
  if (!status) return UnreadableAnswer();
  return IpcResponse{static_cast<uint16_t>(*status), ToValidUTF8(DecodeChunkedBody(head, raw_body))};
}

PipeDialer RealDialer() {
  return PipeDialer{
      .connect = [](std::string_view path) { return platform::DialUnix(path); },
      .sleep = [](const Context& ctx, std::chrono::milliseconds d) { (void)ctx.Sleep(d); },
  };
}

Result<IpcResponse> PipeRequest(const Context& ctx, std::string_view method, std::string_view path,
                                const std::optional<std::string>& body, const PipeDialer& dialer) {
  VEL_ASSIGN_OR_RETURN(std::string pipe, PipePath());
  VEL_ASSIGN_OR_RETURN(platform::UniqueFd fd, ConnectWithBusyRetry(ctx, pipe, dialer));
  VEL_TRY(CheckServiceUser(pipe, fd.get()));
  VEL_ASSIGN_OR_RETURN(platform::Waker waker, platform::Waker::Make());
  Context::Hook wake_on_cancel = ctx.OnDone([&waker] { waker.Wake(); });
  // The request is written whole and the socket is left open for writing: the service takes a
  // closed peer for a client that has gone and cancels the request.
  VEL_TRY(SendRequest(ctx, fd.get(), waker, BuildRequest(method, path, body)));
  VEL_ASSIGN_OR_RETURN(std::string answer, ReadToEnd(ctx, fd.get(), waker));
  return ParseAnswer(answer);
}

}  // namespace vel::desktop

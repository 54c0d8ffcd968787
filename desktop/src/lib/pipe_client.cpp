#include "desktop/src/lib/pipe_client.h"

#include <cerrno>
#include <cstring>

#include "agent/internal/pipename/pipename.h"
#include "base/strings.h"
#include "platform/env.h"
#include "platform/http.h"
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

const Error& UnreadableAnswer() {
  static const Error kErr = Error::New("respuesta HTTP ilegible del daemon", ErrKind::kInvalid);
  return kErr;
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
      ErrKind::kPermission);
}

// One attempt at an exchange: the socket libcurl connects to the service's path (made and closed
// here, so that its peer can be checked), and what came back.
struct Exchange {
  std::string pipe;
  platform::UniqueFd socket;
  Error refused;  // the peer check's verdict
  std::string body;
};

curl_socket_t HandOverSocket(void* exchange, curlsocktype, curl_sockaddr*) {
  return static_cast<Exchange*>(exchange)->socket.get();
}
int LeaveOpen(void*, curl_socket_t) { return 0; }

// Runs once the connection is made and before any byte of the request is written.
int CheckPeerBeforeSending(void* exchange, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(exchange);
  x->refused = CheckServiceUser(x->pipe, x->socket.get());
  return x->refused ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

size_t CollectBody(char* data, size_t size, size_t n, void* body) {
  static_cast<std::string*>(body)->append(data, size * n);
  return size * n;
}

// The fixed headers of every request, in their order; "Accept:" and "Expect:" keep libcurl
// from adding its own.
Result<platform::HttpHeaders> RequestHeaders(size_t content_length) {
  platform::HttpHeaders headers;
  for (const std::string& line :
       {std::string("Content-Type: application/json"), fmt::format("Content-Length: {}", content_length),
        std::string("Connection: close"), std::string("Accept:"), std::string("Expect:")}) {
    VEL_TRY(headers.Add(line));
  }
  return headers;
}

// Sets up one attempt: libcurl connects the exchange's socket to the service's path; the path is
// the request target as it is (neither encoded nor normalised); no proxy, no reuse of the
// connection.
void SetUpExchange(CURL* e, Exchange* x, const std::string& method, const std::string& target,
                   const std::optional<std::string>& body, const platform::HttpHeaders& headers) {
  curl_easy_setopt(e, CURLOPT_URL, "http://velatrad/");
  curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, x->pipe.c_str());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, HandOverSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, x);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, LeaveOpen);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, CheckPeerBeforeSending);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, x);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, target.c_str());
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body || method != "GET") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body ? body->c_str() : "");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x->body);
}

int OsErrno(const platform::HttpHandle& h) {
  long e = 0;
  return curl_easy_getinfo(h.get(), CURLINFO_OS_ERRNO, &e) == CURLE_OK ? static_cast<int>(e) : 0;
}

// A connect that met a full queue. A non-blocking Unix connect fails at once with EAGAIN then;
// libcurl takes that for a connect in progress and fails it afterwards without an errno.
bool MetFullQueue(const platform::HttpHandle& h, CURLcode rc) {
  if (rc != CURLE_COULDNT_CONNECT) return false;
  int e = OsErrno(h);
  return e == 0 || e == EAGAIN;
}

// What a failed exchange means. Once a status line has arrived, a failure (a reset, a broken
// chunk, a short body) keeps what arrived; before it, an answer that is no HTTP is unreadable
// and a failing socket is its system error alone.
Result<IpcResponse> Outcome(const platform::HttpHandle& h, CURLcode rc, const Exchange& x) {
  long status = h.Status();
  if (rc == CURLE_OK || status != 0) return IpcResponse{static_cast<uint16_t>(status), ToValidUTF8(x.body)};
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return Errorf("no se pudo conectar con velatrad en {}: {}", x.pipe, SystemErrorText(OsErrno(h)));
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL: return UnreadableAnswer();
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (int e = OsErrno(h); e != 0) return Error::Wrap(SystemErrorText(e), Error::FromErrnoOp(e, "socket"));
      [[fallthrough]];
    default: return Error::New(h.ErrorText(rc));
  }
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

PipeDialer RealDialer() {
  return PipeDialer{.sleep = [](const Context& ctx, std::chrono::milliseconds d) { (void)ctx.Sleep(d); }};
}

Result<IpcResponse> PipeRequest(const Context& ctx, std::string_view method, std::string_view path,
                                const std::optional<std::string>& body, const PipeDialer& dialer) {
  VEL_ASSIGN_OR_RETURN(std::string pipe, PipePath());
  VEL_ASSIGN_OR_RETURN(platform::HttpHeaders headers, RequestHeaders(body ? body->size() : 0));
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    Exchange x{.pipe = pipe};
    auto socket = platform::UnixSocketFor(pipe);
    if (!socket.ok()) {
      return Errorf("no se pudo conectar con velatrad en {}: {}", pipe, SystemErrorText(socket.error()));
    }
    x.socket = std::move(socket).value();
    // Declared after the exchange, so that libcurl is done with the socket before it closes.
    VEL_ASSIGN_OR_RETURN(std::unique_ptr<platform::HttpHandle> h, platform::HttpHandle::New());
    // The socket stays open for writing after the request: the service takes a closed peer for
    // a client that has gone and cancels the request.
    SetUpExchange(h->get(), &x, std::string(method), std::string(path), body, headers);
    CURLcode rc = h->Perform(ctx);
    if (ctx.Done()) return ctx.Err();
    if (x.refused) return x.refused;
    if (!MetFullQueue(*h, rc)) return Outcome(*h, rc, x);
    dialer.sleep(ctx, kBusyPause);
    VEL_TRY(ctx.Err());
  }
  return Errorf("velatrad en {} está saturado de conexiones", pipe);
}

}  // namespace vel::desktop

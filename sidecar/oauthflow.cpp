/*
 * Runs one OAuth sign-in from the consent URL to the token text. RunAuthCodeFlow opens the
 * listeners and hands them to a Flow, whose Run accepts connections on all of them and gives each
 * connection its own thread. A request goes through Serve to Callback, where one redirect with the
 * right state claims the flow, Finish and Exchange turn its code into a token, and the result
 * lands in outcome_. The threads share their state under mu_. Shutting the listeners is what ends
 * the accept loops, and Run joins every thread before it reads the result.
 */
#include "sidecar/oauthflow.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "platform/net.h"
#include "sidecar/httpclient.h"
#include "sidecar/resultpage.h"

namespace vel::sidecar {
namespace {

// Tested before each read of up to 2048 bytes, so a head can grow to 16384 + 2048 bytes before
// ReadHead gives up on it.
constexpr size_t kMaxRequestHead = 16 * 1024;
constexpr size_t kMaxTokenAnswer = 1 << 20;
constexpr auto kExchangeLimit = std::chrono::seconds(30);

// Shown when no page template is given.
constexpr std::string_view kPlainPage =
    "<!DOCTYPE html><meta charset=\"utf-8\"><title>Velatra</title>"
    "{{if .OK}}Cuenta conectada. Ya puedes volver a Velatra."
    "{{else}}No se pudo conectar la cuenta: {{.Name}}{{if .Description}} — {{.Description}}{{end}}"
    "{{if .Code}} ({{.Code}}){{end}}{{end}}\n";

// Base64 in the URL alphabet and without padding: the single byte 0xFF encodes as "/w==" and comes
// out as "_w".
std::string Base64Url(ByteView data) {
  std::string s = Base64Encode(data);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Every 3 random bytes become 4 characters, so 24 bytes give a token of 32.
std::string RandomUrlToken(size_t bytes) {
  Bytes raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();  // nothing is safe without randomness
  return Base64Url(raw);
}

// The raw 32-byte digest is encoded, not its hex form, which makes a challenge of 43 characters.
std::string S256(std::string_view verifier) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(verifier.data()), verifier.size(), digest);
  return Base64Url(digest);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space and %XX a byte; a malformed escape stays as written.
std::string FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, an "A"; the two digits are then skipped so that they are not
      // copied as well.
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of each name.
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  for (const auto& pair : Split(q, '&')) {
    // "a=1&&b=2" has an empty piece between the two ampersands, which would otherwise enter the
    // map as a nameless value.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Names and values are decoded only after the split, so an escaped "&" or "=" stays inside its
    // value. A piece without "=" is a name with an empty value.
    std::string name = FormDecode(pair.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : FormDecode(std::string_view(pair).substr(eq + 1));
    // emplace leaves an existing entry alone, which is what makes the first value win.
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

// An absent name and an empty value look the same to the callers, which treat both as not given.
std::string Lookup(const std::map<std::string, std::string>& q, const std::string& name) {
  auto it = q.find(name);
  return it == q.end() ? "" : it->second;
}

// The length counts bytes, as HTTP wants, not characters. "Connection: close" matches Serve, which
// reads one request per connection and then shuts it.
std::string HttpResponse(int status, std::string_view reason, std::string_view type, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, type, body.size(), body);
}

std::string PlainResponse(int status, std::string_view reason) {
  return HttpResponse(status, reason, "text/plain; charset=utf-8", std::string(reason) + "\n");
}

// The request head (up to the blank line), or an error when the peer goes or sends too much.
Result<std::string> ReadHead(platform::TcpConn& c) {
  std::string head;
  char buf[2048];
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    if (head.size() > kMaxRequestHead) return Error::New("cabecera demasiado larga", ErrKind::kInvalid);
    VEL_ASSIGN_OR_RETURN(size_t n, c.Read(buf, sizeof buf));
    if (n == 0) return kErrEof;
    head.append(buf, n);
  }
  return head;
}

std::string DetailText(const PageOutcome& p) {
  std::string s = p.name;
  if (!p.description.empty()) s += " — " + p.description;
  if (!p.code.empty()) s += " (" + p.code + ")";
  return s;
}

// One run of the flow. It keeps references to the context, options and listeners, so they must
// outlive it; the threads it starts hold `this`, and Run does not return before they are joined.
class Flow {
 public:
  Flow(const Context& ctx, const FlowOptions& o, std::vector<platform::TcpListener>& listeners)
      : ctx_(ctx), o_(o), listeners_(listeners) {}

  Result<std::string> Run() {
    // The port is read from the listener, not from the options, where 0 stands for any free one.
    // Exchange sends this same string again, since the provider compares the two.
    redirect_ = fmt::format("http://{}:{}/", o_.endpoints.redirect_host, listeners_.front().port());
    std::string url = ConsentUrl();
    if (o_.notice) o_.notice(fmt::format("Si el navegador no se abre solo, abre esta dirección: {}", url));
    if (o_.open_browser) o_.open_browser(url);
    // A context that ends shuts the listeners, which brings the blocked accept loops below to an
    // end.
    Context::Hook hook = ctx_.OnDone([this] { StopListening(); });
    std::vector<std::thread> others;
    for (size_t i = 1; i < listeners_.size(); ++i) {
      others.emplace_back([this, i] { (void)AcceptAll(listeners_[i]); });
    }
    // The first listener is served on the calling thread. If its accept fails, the whole flow
    // stops; a failure on another listener ends only that listener's loop.
    Error accept_error = AcceptAll(listeners_.front());
    StopListening();
    // The accept loops add to conns_ and threads_, so they must be finished before those lists are
    // taken.
    for (auto& t : others) t.join();
    std::vector<std::thread> threads;
    {
      // Connections still waiting for a request (a browser's spare ones) are cut.
      MutexLock lock(mu_);
      for (auto& c : conns_) c->Shutdown();
      threads.swap(threads_);
    }
    // Joined without mu_, because a thread still inside Callback needs the lock to store its
    // outcome.
    for (auto& t : threads) t.join();
    MutexLock lock(mu_);
    // A stored outcome comes before the context's error: a token obtained just as the context
    // ended is still returned.
    if (outcome_) return std::move(*outcome_);
    if (ctx_.Done()) return ctx_.Err();
    return Wrap(accept_error, "esperando la vuelta del navegador");
  }

 private:
  std::string ConsentUrl() const {
    std::vector<std::pair<std::string, std::string>> params = {
        {"client_id", o_.client_id},      {"redirect_uri", redirect_}, {"response_type", "code"},
        {"scope", o_.endpoints.scope},    {"state", state_},           {"code_challenge", S256(verifier_)},
        {"code_challenge_method", "S256"}};
    params.insert(params.end(), o_.endpoints.extra_params.begin(), o_.endpoints.extra_params.end());
    std::string url = o_.endpoints.auth_url;
    // An auth_url that already has a query is continued with "&"; otherwise the first parameter
    // gets "?" and the later ones "&".
    char sep = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [name, value] : params) {
      if (value.empty()) continue;
      url += sep + UrlEncode(name) + "=" + UrlEncode(value);
      sep = '&';
    }
    return url;
  }

  // Takes connections until the flow ends (its error: that of the accept that failed).
  Error AcceptAll(platform::TcpListener& listener) {
    for (;;) {
      auto conn = listener.Accept();
      if (!conn.ok()) return conn.error();
      // Owned by both conns_ and the serving thread, so Run can shut a connection that its thread
      // is blocked on.
      auto shared = std::make_shared<platform::TcpConn>(std::move(conn).value());
      MutexLock lock(mu_);
      // A connection accepted after the flow has ended is dropped without a thread.
      if (outcome_) return {};
      conns_.push_back(shared);
      threads_.emplace_back([this, shared] { Serve(*shared); });
    }
  }

  // Reached from Callback, from the context's hook and from Run, so it may run more than once and
  // on different threads.
  void StopListening() {
    for (auto& l : listeners_) l.Shutdown();
  }

  std::string Page(const PageOutcome& p) const {
    std::string_view tmpl = o_.page_template.empty() ? kPlainPage : o_.page_template;
    return HttpResponse(200, "OK", "text/html; charset=utf-8", FillResultPage(tmpl, p));
  }

  void Serve(platform::TcpConn& c) {
    auto head = ReadHead(c);
    if (!head.ok()) return;
    std::string first = head->substr(0, head->find_first_of("\r\n"));
    std::vector<std::string> parts = Split(first, ' ');
    std::string response;
    // A request line has three parts, as in "GET /?code=a&state=b HTTP/1.1". Browsers also ask for
    // things like an icon; those get the 404 below and leave the flow waiting.
    if (parts.size() != 3) {
      response = PlainResponse(400, "Bad Request");
    } else if (parts[0] != "GET") {
      response = PlainResponse(405, "Method Not Allowed");
    } else {
      size_t q = parts[1].find('?');
      if (parts[1].substr(0, q) != "/") {
        response = PlainResponse(404, "Not Found");
      } else {
        response = Callback(ParseQuery(q == std::string::npos ? "" : std::string_view(parts[1]).substr(q + 1)), c);
      }
    }
    // An empty response means that Callback has already written its page.
    if (!response.empty()) (void)c.Write(AsBytes(response));
    c.Shutdown();
  }

  // Handles a redirect back to us. Answers the page to send, or "" once the final page has gone
  // out and the flow has ended.
  std::string Callback(const std::map<std::string, std::string>& q, platform::TcpConn& c) {
    // state_ is never empty, so a request without the parameter fails here too.
    if (Lookup(q, "state") != state_) {
      // Not the answer to our request: shown, and the flow goes on waiting for the real one.
      return Page({.name = "estado incorrecto",
                   .description = "esta respuesta no corresponde a la conexión que Velatra inició"});
    }
    {
      MutexLock lock(mu_);
      if (claimed_) return Page({.name = "respuesta repetida", .description = "la cuenta ya se está conectando"});
      // Claimed before the exchange, which runs without the lock: a reloaded callback page must
      // not send the same code a second time.
      claimed_ = true;
    }
    PageOutcome page{.ok = true};
    // Finish fills in the page as well as the result. The page is written before outcome_ is set
    // and the listeners shut, because Run then cuts the open connections and the browser could
    // lose it.
    Result<std::string> out = Finish(q, page);
    (void)c.Write(AsBytes(Page(page)));
    {
      MutexLock lock(mu_);
      outcome_.emplace(std::move(out));
    }
    StopListening();
    return "";
  }

  // Every failure replaces the whole page that Callback prepared as a success, so the browser and
  // the caller learn of the same failure.
  Result<std::string> Finish(const std::map<std::string, std::string>& q, PageOutcome& page) {
    if (std::string err = Lookup(q, "error"); !err.empty()) {
      page = {.name = err, .description = Lookup(q, "error_description"), .code = Lookup(q, "error_code")};
      return Errorf("el proveedor no concedió el acceso: {}", DetailText(page));
    }
    std::string code = Lookup(q, "code");
    if (code.empty()) {
      page = {.name = "sin código", .description = "el proveedor volvió sin código de autorización"};
      return Error::New("el proveedor volvió sin código de autorización");
    }
    auto token = Exchange(code);
    if (!token.ok()) page = {.name = "token", .description = token.error().text()};
    return token;
  }

  Result<std::string> Exchange(const std::string& code) {
    std::string form = "grant_type=authorization_code&code=" + UrlEncode(code) +
                       "&redirect_uri=" + UrlEncode(redirect_) + "&client_id=" + UrlEncode(o_.client_id) +
                       "&code_verifier=" + UrlEncode(verifier_);
    if (!o_.client_secret.empty()) form += "&client_secret=" + UrlEncode(o_.client_secret);
    HttpRequest req{.method = "POST",
                    .url = o_.endpoints.token_url,
                    .headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"},
                    .body = std::move(form)};
    auto answer = HttpExchange(ctx_, req, kMaxTokenAnswer, kExchangeLimit);
    // The body holds the code, the verifier and perhaps the client secret, so it is wiped before
    // the result is looked at, on success and failure alike.
    Wipe(req.body);
    if (!answer.ok()) return Wrap(answer.error(), "canjeando el código");
    return TokenFromAnswer(answer->status, answer->body, o_.clock->Now());
  }

  const Context& ctx_;
  const FlowOptions& o_;
  std::vector<platform::TcpListener>& listeners_;
  const std::string state_ = RandomUrlToken(24);
  const std::string verifier_ = RandomUrlToken(48);  // 64 characters, within PKCE's 43..128
  std::string redirect_;

  Mutex mu_;
  bool claimed_ VEL_GUARDED_BY(mu_) = false;
  std::optional<Result<std::string>> outcome_ VEL_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<platform::TcpConn>> conns_ VEL_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ VEL_GUARDED_BY(mu_);
};

}  // namespace

Result<std::string> TokenFromAnswer(long status, std::string_view body, Time now) {
  auto parsed = json::Parse(body);
  bool object = parsed.ok() && parsed->is_object();
  if (status != 200) {
    std::string err, desc;
    if (object) {
      (void)json::Get(*parsed, "error", err);
      (void)json::Get(*parsed, "error_description", desc);
    }
    // Without a readable "error" field the start of the raw body is quoted, cut to 200.
    if (err.empty()) return Errorf("el proveedor respondió {} al canjear el código: {}", status, CutUTF8(body, 200));
    return Errorf("el proveedor respondió {} al canjear el código: {}{}", status, err,
                  desc.empty() ? "" : " — " + desc);
  }
  std::string access, type, refresh;
  json::Value expires_in;
  // json::Get answers an error, which counts as true here. Only access_token has to be non-empty;
  // the other fields may be missing.
  if (!object || json::Get(*parsed, "access_token", access) || json::Get(*parsed, "token_type", type) ||
      json::Get(*parsed, "refresh_token", refresh) || json::Get(*parsed, "expires_in", expires_in) || access.empty()) {
    return Error::New("el proveedor respondió sin un access_token legible");
  }
  // Both 3600 and "3600" are taken. Text that is no number gives 0, and a lifetime of 0 or less is
  // stored as the zero time: a token without expiry.
  int64_t lifetime = 0;
  if (expires_in.is_number()) {
    lifetime = expires_in.get<int64_t>();
  } else if (expires_in.is_string()) {
    lifetime = std::strtoll(expires_in.get<std::string>().c_str(), nullptr, 10);
  }
  json::Value token = json::Value::object();
  token["access_token"] = access;
  if (!type.empty()) token["token_type"] = type;
  if (!refresh.empty()) token["refresh_token"] = refresh;
  token["expiry"] =
      lifetime > 0 ? FormatRFC3339(now + std::chrono::seconds(lifetime), true) : std::string(kZeroTimeText);
  return json::Encode(token);
}

Result<std::string> RunAuthCodeFlow(const Context& ctx, const FlowOptions& opts) {
  // A redirect to "localhost" may reach any of its addresses, each of which another local user
  // could otherwise hold and receive the code on: they are all ours, or the flow does not start.
  std::vector<std::string> addresses = {opts.endpoints.redirect_host};
  if (opts.endpoints.redirect_host == "localhost") addresses = platform::LocalhostAddresses();
  VEL_ASSIGN_OR_RETURN(std::vector<platform::TcpListener> listeners, platform::ListenOnEach(addresses, opts.port));
  // Flow reads listeners_.front() without a check, so an empty list must stop here.
  if (listeners.empty()) return Errorf("no se puede escuchar en {}", platform::JoinHostPort(addresses[0], opts.port));
  Flow flow(ctx, opts, listeners);
  return flow.Run();
}

}  // namespace vel::sidecar

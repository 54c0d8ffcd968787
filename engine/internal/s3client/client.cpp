#include "engine/internal/s3client/client.h"

#include <fmt/chrono.h>
#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "base/mutex.h"
#include "base/version.h"
#include "engine/internal/redact/redact.h"
#include "platform/http.h"

namespace vel::s3client {
namespace {

const std::string kUserAgent = fmt::format("velatra/{}", kVersion);
constexpr size_t kExpectContinueFrom = size_t{1} << 20;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The body being uploaded in one attempt.
struct Upload {
  ByteView data;
  size_t offset = 0;
};

size_t ReadBody(char* buf, size_t size, size_t n, void* userp) {
  auto* up = static_cast<Upload*>(userp);
  size_t room = size * n;
  size_t take = std::min(room, up->data.size() - up->offset);
  std::memcpy(buf, up->data.data() + up->offset, take);
  up->offset += take;
  return take;
}

int SeekBody(void* userp, curl_off_t offset, int origin) {
  auto* up = static_cast<Upload*>(userp);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > up->data.size()) return CURL_SEEKFUNC_CANTSEEK;
  up->offset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// A random part of the backoff's cap ("full jitter"), so that many workers that failed
// together do not retry together.
std::chrono::milliseconds Backoff(const Config& cfg, int failed) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  double cap = static_cast<double>(cfg.retryBaseDelay.count()) * std::ldexp(1.0, std::min(failed - 1, 30));
  cap = std::min(cap, static_cast<double>(cfg.retryMaxDelay.count()));
  std::uniform_real_distribution<double> jitter(0.0, 1.0);
  return std::chrono::milliseconds(static_cast<int64_t>(cap * jitter(gen)));
}

bool RetryableCurl(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    default: return false;
  }
}

// The server is not there at all: nothing listens at its address, or its name is unknown.
bool NotThere(CURLcode c) { return c == CURLE_COULDNT_CONNECT || c == CURLE_COULDNT_RESOLVE_HOST; }

// Server errors, throttling and the service's transient codes.
bool RetryableAnswer(int status, std::string_view code) {
  if (status >= 500 || status == 429) return true;
  static constexpr std::string_view kCodes[] = {"SlowDown",          "Throttling",       "ThrottlingException",
                                                "RequestTimeout",    "RequestThrottled", "InternalError",
                                                "ServiceUnavailable"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

struct ServiceError {
  std::string code, message, requestId;
};

ServiceError ParseServiceError(const Response& resp) {
  ServiceError se;
  pugi::xml_document doc;
  if (!resp.body.empty() && doc.load_buffer(resp.body.data(), resp.body.size())) {
    pugi::xml_node err = doc.child("Error");
    se.code = err.child_value("Code");
    se.message = err.child_value("Message");
    se.requestId = err.child_value("RequestId");
  }
  if (se.requestId.empty()) se.requestId = resp.Header("x-amz-request-id");
  return se;
}

// Whether a body is an S3 <Error> document: its first element, after an XML declaration and
// blanks, is <Error>. Some servers answer a request they could not carry out with a 200 and such
// a body.
bool IsErrorDocument(const Bytes& body) {
  std::string_view text = AsText(body);
  auto skip_blanks = [&] {
    while (!text.empty() &&
           (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
      text.remove_prefix(1);
  };
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  skip_blanks();
  if (text.starts_with("<?")) {
    size_t end = text.find("?>");
    if (end == std::string_view::npos) return false;
    text.remove_prefix(end + 2);
    skip_blanks();
  }
  if (!text.starts_with("<Error")) return false;
  text.remove_prefix(6);
  return !text.empty() && (text.front() == '>' || text.front() == ' ' || text.front() == '/' || text.front() == '\t' ||
                           text.front() == '\r' || text.front() == '\n');
}

// The identity that an answer's error carries.
Error IdentityOf(int status, std::string_view code) {
  if (status == 404) {
    if (code == "NoSuchKey") return kErrNoSuchKey;
    return code == "ObjectLockConfigurationNotFoundError" ? kErrNoObjectLockConfig : kErrNotFound;
  }
  if (status == 403) return code == "AccessDenied" ? kErrAccessDenied : kErrForbidden;
  return {};
}

// The skew S3 servers allow between a request's signing time and their own clock.
constexpr std::chrono::minutes kAllowedSkew{15};

// An HTTP date ("Wed, 16 Dec 2026 18:40:39 GMT"), as servers send in their Date header.
std::optional<Time> ParseHttpDate(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char month[4] = {0};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  std::string s(text);
  if (std::sscanf(s.c_str(), "%*3s, %2d %3s %4d %2d:%2d:%2d GMT", &day, month, &year, &hour, &minute, &second) != 6) {
    return std::nullopt;
  }
  auto m = std::find(std::begin(kMonths), std::end(kMonths), std::string_view(month));
  if (m == std::end(kMonths)) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(m - kMonths + 1)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

// "20 minutos", "3 horas", "400 días": how far off a clock is, at a sensible grain.
std::string SkewAmount(std::chrono::seconds off) {
  auto plural = [](int64_t n, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
  };
  const int64_t secs = std::abs(off.count());
  if (secs < 120 * 60) return plural((secs + 30) / 60, "minuto", "minutos");
  if (secs < 48 * 3600) return plural((secs + 1800) / 3600, "hora", "horas");
  return plural((secs + 43200) / 86400, "día", "días");
}

std::string SkewReason(std::optional<std::chrono::seconds> skew) {
  if (!skew) return "la hora de este equipo no coincide con la del servidor: corrige la hora del equipo";
  return fmt::format("el reloj de este equipo va {} {} respecto al del servidor: corrige la hora del equipo",
                     SkewAmount(*skew), skew->count() > 0 ? "adelantado" : "atrasado");
}

// What the refusal means, in our words where the service's own are generic. A refusal that
// names no reason is put down to the clock only when it is a 403 and the clocks differ by more
// than a server allows.
std::string Reason(int status, const ServiceError& se, std::optional<std::chrono::seconds> skew) {
  const bool skewed = skew && std::chrono::abs(*skew) > kAllowedSkew;
  if (se.code == "RequestTimeTooSkewed" || (se.code.empty() && status == 403 && skewed)) {
    return SkewReason(skew);
  }
  static constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
      {"SignatureDoesNotMatch", "la clave secreta no corresponde a la clave de acceso"},
      {"InvalidAccessKeyId", "el servidor no conoce la clave de acceso"},
      {"ExpiredToken", "el token de sesión ha caducado"},
      {"InvalidToken", "el token de sesión no es válido"},
      {"NoSuchBucket", "el bucket no existe"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (se.code == code) return std::string(reason);
  }
  return se.message;
}

Error AnswerError(const Request& req, int status, const ServiceError& se, std::optional<std::chrono::seconds> skew,
                  int attempts) {
  std::string text = fmt::format("s3 {}: HTTP {}", req.op, status);
  if (!se.code.empty()) text += " " + se.code;
  if (std::string reason = Reason(status, se, skew); !reason.empty()) text += ": " + reason;
  if (!se.requestId.empty()) text += fmt::format(" (request id {})", se.requestId);
  if (attempts > 1) text += fmt::format(" (tras {} intentos)", attempts);
  Error identity = IdentityOf(status, se.code);
  return identity ? Error::Wrap(std::move(text), identity) : Error::New(std::move(text));
}

// Whether a host name (lower case, without port) can have the bucket in front of it. An IP
// address cannot (no top-level domain is all digits, so a last label of digits is one; an IPv6
// address comes in brackets), nor can a name of one label or an mDNS ".local" name, which no
// resolver answers for sub-domains.
bool HostTakesSubdomains(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.front() == '[') return false;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view last = name.substr(dot + 1);
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return last != "local";
}

// A bucket name that can stand in a host name: 3 to 63 lower-case letters, digits, "-" and,
// when `allow_dots`, single dots between labels, each label starting and ending with a letter
// or digit.
bool IsDnsName(std::string_view bucket, bool allow_dots) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (const std::string& label : Split(bucket, '.')) {
    if (label.empty() || !alnum(label.front()) || !alnum(label.back())) return false;
    if (!std::all_of(label.begin(), label.end(), [&](char c) { return alnum(c) || c == '-'; })) return false;
  }
  return allow_dots || bucket.find('.') == std::string_view::npos;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return {};
}

std::string AmzDate(Time t) {
  return fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(t)));
}

std::string IsoDate(Time t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(secs), ms - int64_t{secs} * 1000);
}

// Idle handles keep their connections open for the next request; many upload workers each
// take one of their own.
class Client::Pool {
 public:
  Result<std::unique_ptr<platform::HttpHandle>> Take() {
    {
      MutexLock lock(mu_);
      if (!idle_.empty()) {
        auto h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return platform::HttpHandle::New();
  }
  void Give(std::unique_ptr<platform::HttpHandle> h) {
    MutexLock lock(mu_);
    idle_.push_back(std::move(h));
  }

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<platform::HttpHandle>> idle_ VEL_GUARDED_BY(mu_);
};

namespace {

// Why an attempt was cut short by the client itself.
enum class Cutoff {
  kNone,
  kTooLarge,  // the answer's body passed Request::maxBody
  kStalled,   // no byte moved for the stall timeout
  kLate,      // the request's deadline passed
};

}  // namespace

// The outcome of one attempt: a transfer failure, or the service's answer.
struct Client::Attempt {
  CURLcode curl = CURLE_OK;
  std::string curlText;
  bool cancelled = false;
  Cutoff cutoff = Cutoff::kNone;
  bool answerStarted = false;  // a 2xx status line had arrived when the transfer failed
  Time signedAt;               // our clock's time in the signature
  Response resp;

  bool Answered() const { return !cancelled && cutoff == Cutoff::kNone && curl == CURLE_OK && curlText.empty(); }
  // A success status whose answer says the request failed.
  bool Succeeded(const Request& req) const {
    return resp.status / 100 == 2 && (req.objectAnswer || !IsErrorDocument(resp.body));
  }
  // How far our clock is ahead of the server's (negative: behind), from its Date header.
  std::optional<std::chrono::seconds> Skew() const {
    std::optional<Time> server = ParseHttpDate(resp.Header("date"));
    if (!server) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(signedAt - *server);
  }
};

namespace {

// Where an attempt's answer goes, and what it may hold.
struct Receiver {
  Response* resp;
  bool* answerStarted;
  Cutoff* cutoff;
  size_t maxBody;
  bool hasBody;  // false for HEAD, whose Content-Length is the object's
};

size_t WriteBody(char* data, size_t size, size_t n, void* userp) {
  auto* r = static_cast<Receiver*>(userp);
  Bytes& body = r->resp->body;
  if (size * n > r->maxBody - body.size()) {
    *r->cutoff = Cutoff::kTooLarge;
    return 0;  // ends the transfer
  }
  body.insert(body.end(), reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + size * n);
  return size * n;
}

size_t WriteHeader(char* data, size_t size, size_t n, void* userp) {
  auto* r = static_cast<Receiver*>(userp);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {  // a new answer (after "100 Continue" or a retry inside curl)
    r->resp->headers.clear();
    r->resp->body.clear();
    auto sp = line.find(' ');
    *r->answerStarted = sp != std::string_view::npos && line.substr(sp + 1, 1) == "2";
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name = Lower(Trim(line.substr(0, colon)));
  std::string value(Trim(line.substr(colon + 1)));
  if (name == "content-length" && r->hasBody) {
    uint64_t len = 0;
    auto v = std::string_view(value);
    if (std::from_chars(v.data(), v.data() + v.size(), len).ec == std::errc()) {
      if (len > r->maxBody) {  // refused before a byte of it comes
        *r->cutoff = Cutoff::kTooLarge;
        return 0;
      }
      r->resp->body.reserve(static_cast<size_t>(len));
    }
  }
  r->resp->headers.emplace_back(std::move(name), std::move(value));
  return size * n;
}

// Watches a transfer's progress for the two limits every request has: no stall longer than
// the stall timeout, and an end within the base time plus its size at the floor rate. The size
// is the body sent and what has come of the answer, never the length the server announces: a
// server that announces a large answer and trickles it in cannot stretch its own deadline, and
// what comes is bounded by the request's maxBody.
struct Watch {
  using Clock = std::chrono::steady_clock;
  const Config* cfg;
  uint64_t sending;
  Cutoff* cutoff;
  Clock::time_point start = Clock::now();
  Clock::time_point lastMove = start;
  curl_off_t moved = 0;
  std::chrono::milliseconds deadline{0};  // the deadline that was passed, once it was

  std::chrono::milliseconds Allowed(curl_off_t size) const {
    int64_t rate = std::max<int64_t>(1, cfg->floorBytesPerSecond);
    return cfg->requestBaseTime + std::chrono::milliseconds(static_cast<int64_t>(size) * 1000 / rate);
  }
};

int OnProgress(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* w = static_cast<Watch*>(userp);
  Watch::Clock::time_point now = Watch::Clock::now();
  if (dlnow + ulnow != w->moved) {
    w->moved = dlnow + ulnow;
    w->lastMove = now;
  } else if (now - w->lastMove >= w->cfg->stallTimeout) {
    *w->cutoff = Cutoff::kStalled;
    return 1;
  }
  curl_off_t size = std::max(static_cast<curl_off_t>(w->sending), dlnow);
  if (std::chrono::milliseconds allowed = w->Allowed(size); now - w->start > allowed) {
    w->deadline = allowed;
    *w->cutoff = Cutoff::kLate;
    return 1;
  }
  return 0;
}

// "90 s", "2 min 10 s": a limit as the error texts give it.
std::string Seconds(std::chrono::milliseconds d) {
  int64_t s = (d.count() + 999) / 1000;
  if (s < 120) return fmt::format("{} s", s);
  return s % 60 == 0 ? fmt::format("{} min", s / 60) : fmt::format("{} min {} s", s / 60, s % 60);
}

std::string CutoffText(Cutoff c, const Request& req, const Watch& w) {
  switch (c) {
    case Cutoff::kTooLarge:
      return fmt::format("la respuesta pasa de {} bytes, lo más que admite esta petición", req.maxBody);
    case Cutoff::kStalled:
      return fmt::format("el servidor dejó de responder: ningún byte en {}", Seconds(w.cfg->stallTimeout));
    case Cutoff::kLate:
      return fmt::format("la petición no terminó en {}, el plazo que le da su tamaño", Seconds(w.deadline));
    case Cutoff::kNone: break;
  }
  return {};
}

}  // namespace

Client::Client(Config cfg, Endpoint ep) : cfg_(std::move(cfg)), ep_(std::move(ep)), pool_(std::make_unique<Pool>()) {}

Client::~Client() = default;

std::string Client::Url(const Request& req, std::string& host, std::string& path) const {
  host = ep_.host;
  path = ep_.basePath;
  std::string key = UriEncode(req.key, true);
  if (req.bucket.empty()) {
    path += "/";
  } else if (PathStyle(req.bucket)) {
    path += "/" + UriEncode(req.bucket, false);
    if (!req.key.empty()) path += "/" + key;
  } else {
    host = req.bucket + "." + host;
    path += "/" + key;
  }
  std::string url = ep_.scheme + "://" + host + path;
  if (!req.query.empty()) url += "?" + CanonicalQuery(req.query);
  return url;
}

bool Client::PathStyle(const std::string& bucket) const {
  if (cfg_.usePathStyle || !ep_.subdomains) return true;
  // Amazon's own hosts keep their rules; elsewhere a bucket that is no DNS label (or, over
  // https, holds a dot that the server's wildcard certificate cannot cover) goes in the path.
  return !ep_.isAWS && !IsDnsName(bucket, /*allow_dots=*/ep_.scheme != "https");
}

Client::Attempt Client::Perform(const Context& ctx, const Request& req) const {
  Attempt at;
  std::string host, path;
  std::string url = Url(req, host, path);
  at.signedAt = (cfg_.clock != nullptr ? *cfg_.clock : SystemClock()).Now();
  std::string amz_date = AmzDate(at.signedAt);

  ToSign ts{req.method, path, req.query, req.headers, Sha256Hex(req.body)};
  ts.headers.emplace_back("host", host);
  ts.headers.emplace_back("x-amz-date", amz_date);
  ts.headers.emplace_back("x-amz-content-sha256", ts.payloadHash);
  if (!cfg_.credentials.sessionToken.empty()) {
    ts.headers.emplace_back("x-amz-security-token", cfg_.credentials.sessionToken);
  }
  if (!req.body.empty()) ts.headers.emplace_back("content-md5", ContentMD5(req.body));
  std::string auth = Authorization(cfg_.credentials, cfg_.region, "s3", amz_date, ts);

  platform::HttpHeaders headers;
  Error unadded;
  auto add = [&](const std::string& line) {
    if (unadded.ok()) unadded = headers.Add(line);
  };
  for (const auto& [name, value] : ts.headers) add(name + ": " + value);
  add("authorization: " + auth);
  add("Accept:");  // curl's default "Accept: */*" is of no use here
  // "100-continue" saves sending a large body that would be refused; a small one is cheaper to
  // send than the extra round trip.
  if (req.body.size() < kExpectContinueFrom) add("Expect:");

  auto taken = pool_->Take();
  if (!unadded.ok() || !taken.ok()) {
    at.curl = CURLE_FAILED_INIT;
    at.curlText = (unadded.ok() ? taken.error() : unadded).text();
    return at;
  }
  std::unique_ptr<platform::HttpHandle> h = std::move(taken).value();
  h->Reset();
  CURL* e = h->get();
  Upload upload{req.body, 0};
  Receiver receiver{&at.resp, &at.answerStarted, &at.cutoff, req.maxBody, req.method != "HEAD"};
  Watch watch{&cfg_, req.body.size(), &at.cutoff};
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // keys keep their "//" and "./"
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(cfg_.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &receiver);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &receiver);
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "PUT") {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(e, CURLOPT_READDATA, &upload);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, SeekBody);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &upload);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  at.curl = h->Perform(ctx);
  if (at.cutoff != Cutoff::kNone) {
    at.curlText = CutoffText(at.cutoff, req, watch);
  } else if (at.curl == CURLE_ABORTED_BY_CALLBACK) {
    at.cancelled = true;
  } else if (at.curl != CURLE_OK) {
    at.curlText = curl_easy_strerror(at.curl);
    if (!h->ErrorDetail().empty()) at.curlText += fmt::format(": {}", h->ErrorDetail());
  }
  at.resp.status = static_cast<int>(h->Status());
  pool_->Give(std::move(h));
  return at;
}

Result<Response> Client::Send(const Context& ctx, const Request& req) const {
  const int attempts = std::max(1, cfg_.maxAttempts);
  auto cancelled = [&] {
    Error e = ctx.Err();
    return Error::Wrap(fmt::format("s3 {}: {}", req.op, e.text()), e);
  };
  for (int n = 1;; ++n) {
    if (ctx.Done()) return cancelled();
    Attempt at = Perform(ctx, req);
    if (at.cancelled) return cancelled();
    if (at.resp.status > 0) answered_once_.store(true, std::memory_order_relaxed);
    bool retry = false;
    if (at.Answered()) {
      if (at.Succeeded(req)) return std::move(at.resp);
      retry = RetryableAnswer(at.resp.status, ParseServiceError(at.resp).code);
      if (!retry || n >= attempts) return Refusal(ctx, req, at, n);
    } else {
      // A stall may pass; an answer too long or a request that used up its whole deadline
      // would only come back the same.
      retry = at.cutoff == Cutoff::kNone ? RetryableCurl(at.curl) : at.cutoff == Cutoff::kStalled;
      // A server that never answered and is not there now will not be there within the retries'
      // few seconds: say so at once. One that has answered may be restarting.
      if (NotThere(at.curl) && !answered_once_.load(std::memory_order_relaxed)) retry = false;
      if (!retry || n >= attempts) {
        std::string text = fmt::format("s3 {}: {}", req.op, at.curlText);
        if (n > 1) text += fmt::format(" (tras {} intentos)", n);
        if (at.cutoff == Cutoff::kTooLarge) return Error::Wrap(std::move(text), kErrTooLarge);
        return at.answerStarted ? Error::Wrap(std::move(text), kErrBodyRead) : Error::New(std::move(text));
      }
    }
    if (ctx.Sleep(Backoff(cfg_, n))) return cancelled();
  }
}

Error Client::Refusal(const Context& ctx, const Request& req, const Attempt& at, int attempts) const {
  ServiceError se = ParseServiceError(at.resp);
  std::optional<std::chrono::seconds> skew = at.Skew();
  const int status = at.resp.status;
  if (se.code.empty() && req.method == "HEAD" && status / 100 == 4 && status != 404) {
    Request get = req;
    get.method = "GET";
    get.headers.emplace_back("range", "bytes=0-0");
    Attempt again = Perform(ctx, get);
    if (again.Answered() && again.resp.status == status) {
      ServiceError why = ParseServiceError(again.resp);
      se.code = why.code;
      se.message = why.message;
      if (!skew) skew = again.Skew();
    }
  }
  return AnswerError(req, status, se, skew, attempts);
}

Error ListingGuard::Page(const std::string& next, size_t objects) {
  ++pages_;
  objects_ += static_cast<int64_t>(objects);
  if (next.empty()) return {};
  if (!seen_.insert(next).second) {
    return Error::Wrap(fmt::format("s3 {}: el servidor repite la marca de continuación {} tras {} páginas: el "
                                   "listado no terminaría nunca",
                                   op_, Quote(next), pages_),
                       kErrEndlessListing);
  }
  if (pages_ >= kMaxListingPages || objects_ >= kMaxListingObjects) {
    return Error::Wrap(fmt::format("s3 {}: el listado sigue tras {} páginas y {} objetos, más de los que guarda "
                                   "ningún destino",
                                   op_, pages_, objects_),
                       kErrEndlessListing);
  }
  return {};
}

Result<Client::Endpoint> ParseEndpoint(std::string_view endpoint, std::string_view region) {
  Client::Endpoint ep;
  if (endpoint.empty()) {
    ep.scheme = "https";
    ep.host = fmt::format("s3.{}.amazonaws.com", region);
    ep.isAWS = true;
    return ep;
  }
  // A password written into the URL never reaches a message.
  auto bad = [&] { return Errorf("s3: el endpoint {} no es una URL http(s)", Quote(redact::RedactURLUser(endpoint))); };
  auto sep = endpoint.find("://");
  if (sep == std::string_view::npos) return bad();
  ep.scheme = Lower(endpoint.substr(0, sep));
  if (ep.scheme != "http" && ep.scheme != "https") return bad();
  std::string_view rest = endpoint.substr(sep + 3);
  auto slash = rest.find('/');
  ep.host = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) ep.basePath = std::string(rest.substr(slash));
  while (!ep.basePath.empty() && ep.basePath.back() == '/') ep.basePath.pop_back();
  if (ep.host.empty() || ep.host.find_first_of("?#@ ") != std::string::npos) return bad();
  std::string name = Lower(ep.host.substr(
      0, ep.host.rfind(':') == std::string::npos || ep.host.back() == ']' ? ep.host.size() : ep.host.rfind(':')));
  ep.isAWS = name.ends_with(".amazonaws.com");
  ep.subdomains = ep.isAWS || HostTakesSubdomains(name);
  return ep;
}

Config ClientConfig(const Settings& s) {
  Config cfg;
  cfg.endpoint = s.endpoint;
  cfg.region = s.region;
  cfg.credentials = s.credentials;
  cfg.usePathStyle = s.use_path_style;
  return cfg;
}

Result<ClientPtr> NewClient(Config cfg) {
  if (cfg.region.empty()) cfg.region = kDefaultRegion;
  VEL_ASSIGN_OR_RETURN(Client::Endpoint ep, ParseEndpoint(cfg.endpoint, cfg.region));
  return std::make_shared<Client>(std::move(cfg), std::move(ep));
}

}  // namespace vel::s3client

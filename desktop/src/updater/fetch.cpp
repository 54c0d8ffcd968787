/*
 * Performs one GET through libcurl, gathers the body in memory and turns every outcome but a
 * complete 200 answer into an error. Collect enforces the size cap while data arrives, and its
 * flag in Sink tells FetchHttps afterwards why the transfer stopped.
 */
#include "desktop/src/updater/fetch.h"

#include "desktop/src/lib/app_config.h"
#include "platform/http.h"

namespace vel::updater {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
// An answer that delivers nothing for this long is given up.
constexpr long kStallSeconds = 60;
constexpr long kMaxRedirects = 5;

struct Sink {
  Bytes body;
  size_t max_bytes = 0;
  bool too_large = false;
};

// Called by libcurl for each piece of the body. With a cap of 10 and 8 bytes held, 2 more are
// accepted, but 3 would make 11 and stop the transfer. A cap of 0 refuses the first byte.
size_t Collect(char* data, size_t size, size_t n, void* userp) {
  auto* sink = static_cast<Sink*>(userp);
  size_t len = size * n;
  if (sink->body.size() + len > sink->max_bytes) {
    // libcurl reports a short count as a plain write error, so this flag is needed to name the
    // real cause.
    sink->too_large = true;
    return 0;  // abandons the transfer
  }
  sink->body.insert(sink->body.end(), data, data + len);
  return len;
}

bool IsHttps(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

Result<Bytes> FetchHttps(const Context& ctx, const std::string& url, const FetchOptions& opts) {
  if (!IsHttps(url)) return Errorf("updater: {}: solo se admiten direcciones https", url);
  auto easy = platform::HttpHandle::New();
  if (!easy.ok()) return Error::New("updater: no se pudo preparar la descarga");
  platform::HttpHandle& h = **easy;
  CURL* e = h.get();
  Sink sink{.max_bytes = opts.max_bytes};
  std::string agent = fmt::format("{}/{}", desktop::kPackageName, desktop::kVersion);

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!opts.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts.ca_file.c_str());
  // Refuses early when the server announces its size; Collect covers answers that announce none.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts.max_bytes));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Below 1 byte per second for 60 seconds counts as stalled. There is no limit on total time, so
  // a slow but steady download can finish.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);

  CURLcode rc = h.Perform(ctx);
  // Checked first, so a cancellation is reported as such and not as the transfer error it causes.
  if (ctx.Done()) return Wrap(ctx.Err(), "updater: {}", url);
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return Errorf("updater: {}: la respuesta pasa de {} bytes", url, opts.max_bytes);
  }
  if (rc != CURLE_OK) return Errorf("updater: {}: {}", url, h.ErrorText(rc));
  long status = h.Status();
  // libcurl treats an HTTP error page as a successful transfer, so the status needs its own check.
  if (status != 200) return Errorf("updater: {}: HTTP {}", url, status);
  return std::move(sink.body);
}

}  // namespace vel::updater

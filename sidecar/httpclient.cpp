/*
 * Performs one HTTP exchange through libcurl and returns its status with a size-limited body, and
 * percent-encodes text for queries and forms. HttpExchange configures a fresh handle and blocks in
 * Perform, during which curl passes each piece of the body to Collect, which appends it to the
 * answer through a Sink.
 */
#include "sidecar/httpclient.h"

#include <fmt/format.h>

#include <cctype>

#include "platform/http.h"

namespace vel::sidecar {
namespace {

struct Sink {
  std::string* body;
  size_t max;
  bool full = false;
};

// The body never grows past `max`, so the subtraction for `room` cannot wrap. With max 10 and 8
// bytes held, a piece of 5 adds 2 and stops; a body of exactly 10 passes whole.
size_t Collect(char* data, size_t size, size_t n, void* userp) {
  auto* sink = static_cast<Sink*>(userp);
  size_t len = size * n;
  size_t room = sink->max - sink->body->size();
  if (len > room) {
    sink->body->append(data, room);
    sink->full = true;
    return 0;  // stops the transfer: the rest is not read
  }
  sink->body->append(data, len);
  return len;
}

}  // namespace

std::string UrlEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken unsigned so that those above 127 index kHex correctly: '/' (0x2F) becomes %2F.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<HttpAnswer> HttpExchange(const Context& ctx, const HttpRequest& req, size_t max_body,
                                std::chrono::seconds limit) {
  VEL_ASSIGN_OR_RETURN(std::unique_ptr<platform::HttpHandle> handle, platform::HttpHandle::New());
  CURL* e = handle->get();
  platform::HttpHeaders headers;
  for (const auto& h : req.headers) VEL_TRY(headers.Add(h));
  HttpAnswer answer;
  Sink sink{.body = &answer.body, .max = max_body};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Covers the whole transfer, connecting included; curl reads 0 as no limit.
  curl_easy_setopt(e, CURLOPT_TIMEOUT, static_cast<long>(limit.count()));
  curl_easy_setopt(e, CURLOPT_USERAGENT, "velatra-remote");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  if (req.method == "POST") {
    // curl keeps this pointer without copying, so req.body must stay untouched until Perform
    // returns. The explicit size lets a body contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = handle->Perform(ctx);
  answer.status = handle->Status();
  // Checked before `rc`, so a cancelled exchange reports the context's error even if a status had
  // already arrived.
  if (ctx.Done()) return ctx.Err();
  // Once the status has arrived, a body that stops early is kept as far as it came.
  if (rc != CURLE_OK && answer.status == 0) {
    return Errorf("{} {}: {}", req.method, req.url, handle->ErrorText(rc));
  }
  return answer;
}

}  // namespace vel::sidecar

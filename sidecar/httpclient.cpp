#include "sidecar/httpclient.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <memory>

namespace vel::sidecar {
namespace {

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
  std::string* body;
  size_t max;
  bool full = false;
};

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

int Progress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(userp)->Done() ? 1 : 0;
}

}  // namespace

std::string UrlEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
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
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) return Error::New("libcurl no se pudo iniciar");
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return Error::New("libcurl no se pudo iniciar");
  CURL* e = easy.get();
  std::unique_ptr<curl_slist, ListFree> headers;
  for (const auto& h : req.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
    if (grown == nullptr) return Error::New("libcurl: sin memoria para las cabeceras");
    (void)headers.release();
    headers.reset(grown);
  }
  HttpAnswer answer;
  Sink sink{.body = &answer.body, .max = max_body};
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, static_cast<long>(limit.count()));
  curl_easy_setopt(e, CURLOPT_USERAGENT, "velatra-remote");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ctx);
  if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(e);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
  if (ctx.Done()) return ctx.Err();
  // Once the status has arrived, a body that stops early is kept as far as it came.
  if (rc != CURLE_OK && answer.status == 0) {
    return Errorf("{} {}: {}", req.method, req.url, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  }
  return answer;
}

}  // namespace vel::sidecar

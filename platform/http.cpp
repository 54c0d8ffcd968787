#include "platform/http.h"

#include <cstdio>

namespace vel::platform {
namespace {

bool InitCurl() {
  static const bool kReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return kReady;
}

// Set up when the program starts, as libcurl asks (before other threads run); that also keeps
// its setup, tens of milliseconds on a loaded machine, off the program's first transfer.
[[maybe_unused]] const bool kReadyAtStart = InitCurl();

}  // namespace

Error HttpHeaders::Add(const std::string& line) {
  curl_slist* grown = curl_slist_append(list_.get(), line.c_str());
  if (grown == nullptr) return Error::New("libcurl: sin memoria para las cabeceras");
  (void)list_.release();  // `grown` is the same list, one line longer
  list_.reset(grown);
  return {};
}

Result<std::unique_ptr<HttpHandle>> HttpHandle::New() {
  if (!InitCurl()) return Error::New("libcurl no se pudo iniciar");
  std::unique_ptr<HttpHandle> h(new HttpHandle());
  h->easy_ = curl_easy_init();
  h->multi_ = curl_multi_init();
  if (h->easy_ == nullptr || h->multi_ == nullptr) return Error::New("libcurl no se pudo iniciar");
  h->Reset();
  return h;
}

HttpHandle::~HttpHandle() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void HttpHandle::Reset() {
  curl_easy_reset(easy_);
  errbuf_[0] = '\0';
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
}

CURLcode HttpHandle::Perform(const Context& ctx) {
  errbuf_[0] = '\0';
  auto failed = [this](CURLMcode mc) {
    snprintf(errbuf_, sizeof errbuf_, "%s", curl_multi_strerror(mc));
    return CURLE_FAILED_INIT;
  };
  // The multi interface lets the context's end wake the wait below at once.
  if (CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK) return failed(mc);
  CURLcode rc = CURLE_OK;
  bool finished = false;
  {
    Context::Hook hook = ctx.OnDone([multi = multi_] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
        rc = failed(mc);
        break;
      }
      if (running == 0) {
        finished = true;
        break;
      }
      if (ctx.Done()) {
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }
  if (finished) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi_, easy_);  // also abandons an unfinished transfer
  return rc;
}

long HttpHandle::Status() const {
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string HttpHandle::ErrorText(CURLcode rc) const {
  return errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
}

}  // namespace vel::platform

// HTTP transfers: the pieces every HTTP user shares, over libcurl (WinHTTP would stand behind
// this header on Windows). libcurl is initialised once for the whole process, when it starts
// (before the first handle); each user sets its own options on the handle and keeps its own logic.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vel::platform {

// Request header lines, freed with the object.
class HttpHeaders {
 public:
  // Adds one "Name: value" line ("Name:" alone removes a header libcurl would send by itself).
  Error Add(const std::string& line);
  curl_slist* get() const { return list_.get(); }

 private:
  struct Free {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, Free> list_;
};

// One transfer at a time. Between transfers the handle keeps its connections open, so a handle
// that is used again reaches the same server without a new connection.
class HttpHandle {
 public:
  // A new handle, with the options of Reset set.
  static Result<std::unique_ptr<HttpHandle>> New();
  ~HttpHandle();
  HttpHandle(const HttpHandle&) = delete;
  HttpHandle& operator=(const HttpHandle&) = delete;

  CURL* get() const { return easy_; }
  // Forgets the options of the last transfer and sets those every transfer shares: no signals
  // (timeouts are safe on any thread) and the error buffer behind ErrorDetail.
  void Reset();
  // Runs the transfer set up on the handle. When `ctx` ends it stops at once (the wait is woken,
  // not left to the next progress tick) and returns CURLE_ABORTED_BY_CALLBACK.
  CURLcode Perform(const Context& ctx);
  // The status of the last answer; 0 when none arrived.
  long Status() const;
  // libcurl's own account of the last failure, naming the host, port or cause; empty when it
  // gave none.
  std::string_view ErrorDetail() const { return errbuf_; }
  // The account of a failed transfer: its detail when there is one, else the code's text.
  std::string ErrorText(CURLcode rc) const;

 private:
  HttpHandle() = default;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace vel::platform

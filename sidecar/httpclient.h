// One HTTPS exchange at a time for account linking (the provider's token endpoint, Microsoft
// Graph): TLS verified, no redirects followed, a limit for the whole exchange and a cap on the
// body kept.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vel::sidecar {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value" each
  std::string body;                  // sent with POST
};

struct HttpAnswer {
  long status = 0;
  std::string body;  // at most the cap; a body that broke off keeps what arrived
};

// Sends the request and reads the answer within `limit`. Failing to send the request, or to
// receive the status, is an error; a body longer than `max_body`, or one that breaks off, is
// answered with what was read. The context's end aborts the exchange.
Result<HttpAnswer> HttpExchange(const Context& ctx, const HttpRequest& req, size_t max_body,
                                std::chrono::seconds limit);

// `s` percent-encoded for a query or form value (RFC 3986 unreserved characters stay).
std::string UrlEncode(std::string_view s);

}  // namespace vel::sidecar

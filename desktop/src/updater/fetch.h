// One HTTPS GET with libcurl for the updater: certificate and host name verified, never plain
// HTTP (not even through a redirect), and a cap on the size of the answer.
#pragma once

#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"

namespace vel::updater {

struct FetchOptions {
  // Certificates to trust in place of the system's store (tests name their own authority).
  std::string ca_file;
  // Larger answers are abandoned as errors.
  size_t max_bytes = 0;
};

// The body of a 200 answer to a GET of `url`. Redirects are followed only to https addresses.
Result<Bytes> FetchHttps(const Context& ctx, const std::string& url, const FetchOptions& opts);

}  // namespace vel::updater

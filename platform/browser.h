// Opening an address in the user's web browser through the desktop's opener program.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/process.h"

namespace vel::platform {

// The desktop's opener on this platform: it hands an address to the user's browser.
inline constexpr const char* kBrowserOpener = "xdg-open";

// Starts `opener` with `url` as its only argument (no shell sees it) and returns without
// waiting. The opener's standard output is discarded, because callers may reserve their own;
// its error stream is ours. Dropping the returned process ends the opener if it still runs (it
// dies with us too); a browser that it started keeps running.
Result<std::unique_ptr<Process>> OpenBrowser(const std::string& url, const std::string& opener = kBrowserOpener);

}  // namespace vel::platform

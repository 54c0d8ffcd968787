/*
 * Builds the options for one opener run and spawns it: the opener gets our environment, and the
 * caller owns the returned process.
 */
#include "platform/browser.h"

namespace vel::platform {

Result<std::unique_ptr<Process>> OpenBrowser(const std::string& url, const std::string& opener) {
  SpawnOptions so{.argv = {opener, url},
                  .env = CurrentEnvironment(),
                  .in = Stdio::kNull,
                  .out = Stdio::kNull,
                  .err = Stdio::kInherit};
  return Process::Spawn(so);
}

}  // namespace vel::platform

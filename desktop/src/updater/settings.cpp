/*
 * Fills the updater's settings from build-time values, the program's version constant and the
 * running executable's path; other fields keep their defaults.
 */
#include "desktop/src/updater/settings.h"

#include "desktop/src/lib/app_config.h"
#include "platform/selfexec.h"

namespace vel::updater {

Settings BuiltInSettings() {
  return Settings{
      .endpoint = VEL_UPDATE_ENDPOINT,
      .public_key = VEL_UPDATE_PUBLIC_KEY,
      .current_version = std::string(desktop::kVersion),
      .target = platform::SelfExecutablePath(),
  };
}

}  // namespace vel::updater

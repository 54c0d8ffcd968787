// The update settings that the build fixes: the manifest's address and the public key of the
// release signatures (see CMakeLists.txt), with the running program as the file to replace.
#pragma once

#include "desktop/src/updater/updater.h"

namespace vel::updater {

Settings BuiltInSettings();

}  // namespace vel::updater

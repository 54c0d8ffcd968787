// The form of a bridge connection string that messages, logs and reports may show. The service
// and the bridge program both use it, so a destination reads the same on either side.
#pragma once

#include <string>
#include <string_view>

namespace vel::redact {

// `s` with every option value and the path of an inline remote replaced by "…"; a named remote
// or an inline remote without options is returned unchanged.
std::string RedactaRemote(std::string_view s);

}  // namespace vel::redact

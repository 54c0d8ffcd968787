// The default path of the service's local socket, derived from the user name. The service and
// the desktop program both use this rule, so they meet without any configuration.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vel::pipename {

// Lower-cases every character, then keeps only "-", "0"-"9" and "a"-"z"; "" becomes "local".
std::string Sanitize(std::string_view name);

// "<runtime folder>/velatra-" + Sanitize(user name). The runtime folder is $XDG_RUNTIME_DIR when
// it is set and private to the user, else the user's private temporary folder.
Result<std::string> Default();

}  // namespace vel::pipename

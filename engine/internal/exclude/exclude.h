// Exclusion patterns of a backup job. A pattern names paths below the backup root: a leading
// "/" anchors it at the root, "**" spans any characters ("/" included), "*" any characters of
// one name, "?" exactly one character of a name; everything else matches itself, case-sensitive.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vel::exclude {

// Whether any of `patterns` matches the root-relative, "/"-separated `path` (no leading "/").
// Patterns that do not compile and empty patterns are passed over.
bool Excluded(std::string_view path, const std::vector<std::string>& patterns);

// The compiled form of one pattern, translated once per process and shared by every run.
Result<std::shared_ptr<const re2::RE2>> ExcludeRegexp(const std::string& pattern);

// The regular expression (RE2 syntax) that a pattern becomes.
std::string TranslatePattern(std::string_view pattern);

}  // namespace vel::exclude

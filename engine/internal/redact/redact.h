// The form of a bridge connection string that messages, logs and reports may show. The service
// and the bridge program both use it, so a destination reads the same on either side.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vel::redact {

// `s` with every option value and the path of an inline remote replaced by "…"; a named remote
// or an inline remote without options is returned unchanged.
std::string RedactaRemote(std::string_view s);

// `url` with the user name and password written before "@" in its host part ("http://user:pass@
// host") replaced by "…"; a URL without them is returned unchanged.
std::string RedactURLUser(std::string_view url);

// Replaces, in a text, every occurrence of each added raw text by the form that may be shown.
// Longer raw texts go first: a connection string holds its option values, and a destination's
// index key holds its connection string.
class Replacer {
 public:
  // Empty texts, and texts shown as they are, are not added.
  void Add(std::string raw, std::string shown);
  std::string Apply(std::string_view text) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace vel::redact

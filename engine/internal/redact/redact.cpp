#include "engine/internal/redact/redact.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include "base/strings.h"

namespace vel::redact {
namespace {

// The options of an inline remote, split at the commas outside single quotes; the quotes
// themselves are dropped.
std::vector<std::string> SplitOptions(std::string_view options) {
  std::vector<std::string> parts(1);
  bool quoted = false;
  for (char c : options) {
    if (c == '\'') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

}  // namespace

std::string RedactaRemote(std::string_view s) {
  size_t comma = s.find(',');
  if (!s.starts_with(":") || comma == std::string_view::npos) return std::string(s);
  size_t last_colon = s.rfind(':');
  size_t end = last_colon > comma ? last_colon : s.size();
  // Only the names survive: an option without "=" has no name to show and is left out.
  std::vector<std::string> names;
  for (const std::string& option : SplitOptions(s.substr(comma + 1, end - comma - 1))) {
    size_t eq = option.find('=');
    if (eq != std::string::npos) names.push_back(option.substr(0, eq) + "=…");
  }
  return fmt::format("{},{}:…", s.substr(0, comma), fmt::join(names, ","));
}

void Replacer::Add(std::string raw, std::string shown) {
  if (raw.empty() || raw == shown) return;
  pairs_.emplace_back(std::move(raw), std::move(shown));
  std::stable_sort(pairs_.begin(), pairs_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

std::string Replacer::Apply(std::string_view text) const {
  std::string out(text);
  for (const auto& [raw, shown] : pairs_) {
    for (size_t at = out.find(raw); at != std::string::npos; at = out.find(raw, at + shown.size())) {
      out.replace(at, raw.size(), shown);
    }
  }
  return out;
}

std::string RedactURLUser(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return fmt::format("{}…{}", url.substr(0, start), url.substr(start + at));
}

}  // namespace vel::redact

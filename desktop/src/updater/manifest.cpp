/*
 * Turns version texts into comparable numbers and manifest JSON into checked fields. ParseManifest
 * runs ParseVersion only as a check and keeps the version as text.
 */
#include "desktop/src/updater/manifest.h"

#include <charconv>
#include <vector>

#include "base/json.h"

namespace vel::updater {

Result<Version> ParseVersion(std::string_view text) {
  std::vector<std::string> parts = Split(text, '.');
  Version v;
  bool readable = parts.size() == v.parts.size();
  for (size_t i = 0; readable && i < parts.size(); ++i) {
    const std::string& part = parts[i];
    const char* last = part.data() + part.size();
    // from_chars takes no sign or leading space for unsigned numbers and reports overflow through
    // ec. It stops at the first non-digit, so for 2-beta ptr rests on the hyphen, short of last,
    // and the part is refused.
    auto [ptr, ec] = std::from_chars(part.data(), last, v.parts[i]);
    readable = !part.empty() && ec == std::errc() && ptr == last;
  }
  if (!readable) return Errorf("updater: versión ilegible {}", Quote(text));
  return v;
}

Result<Manifest> ParseManifest(std::string_view text) {
  auto wrap = [](const Error& e) { return Wrap(e, "updater: manifiesto de actualización ilegible"); };
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return wrap(parsed.error());
  if (!parsed->is_object()) return wrap(json::TypeError(*parsed, "object"));
  Manifest m;
  struct Member {
    std::string_view key;
    std::string* out;
    bool required;
  };
  for (const Member& member : {Member{"version", &m.version, true}, Member{"url", &m.url, true},
                               Member{"signature", &m.signature, true}, Member{"notes", &m.notes, false}}) {
    if (Error e = json::Get(*parsed, member.key, *member.out)) return wrap(e);
    // The fields start empty, so an absent member and an empty text are caught alike.
    if (member.required && member.out->empty()) {
      return Errorf("updater: manifiesto de actualización ilegible: falta {}", Quote(member.key));
    }
  }
  // Passed on without the manifest prefix, since the message already quotes the version.
  VEL_TRY(ParseVersion(m.version).error());
  return m;
}

}  // namespace vel::updater

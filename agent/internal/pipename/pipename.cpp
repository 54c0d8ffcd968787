#include "agent/internal/pipename/pipename.h"

#include "base/strings.h"
#include "platform/env.h"
#include "platform/files.h"

namespace vel::pipename {
namespace {

// The two non-ASCII letters whose simple lower-case form is an ASCII letter.
char32_t SimpleLower(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp - 'A' + 'a';
  if (cp == 0x212a) return 'k';  // KELVIN SIGN
  if (cp == 0x0130) return 'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE
  return cp;
}

}  // namespace

std::string Sanitize(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    Rune r = DecodeRune(name);
    char32_t cp = SimpleLower(r.cp);
    if (cp == '-' || (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z')) out += static_cast<char>(cp);
    name.remove_prefix(r.len);
  }
  return out.empty() ? "local" : out;
}

Result<std::string> Default() {
  std::string file = "velatra-" + Sanitize(platform::UserName());
  std::string runtime = platform::Getenv("XDG_RUNTIME_DIR");
  if (!runtime.empty() && !platform::CheckPrivateDir(runtime)) return platform::JoinPath(runtime, file);
  VEL_ASSIGN_OR_RETURN(std::string dir, platform::PrivateTempDir());
  return platform::JoinPath(dir, file);
}

}  // namespace vel::pipename

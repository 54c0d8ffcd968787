#include "engine/internal/exclude/exclude.h"

#include <unordered_map>

#include "base/mutex.h"
#include "base/strings.h"

namespace vel::exclude {
namespace {

// Process-wide: runs of different jobs overlap and pass the same pattern texts every time.
struct PatternCache {
  Mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> compiled VEL_GUARDED_BY(mu);
};

PatternCache& Cache() {
  static PatternCache cache;
  return cache;
}

bool IsRegexpMeta(char32_t c) {
  switch (c) {
    case '\\':
    case '.':
    case '+':
    case '*':
    case '?':
    case '(':
    case ')':
    case '|':
    case '[':
    case ']':
    case '{':
    case '}':
    case '^':
    case '$': return true;
    default: return false;
  }
}

// Names on disk need not be valid UTF-8, and RE2 never matches an invalid byte with "[^/]" or
// ".": each such byte stands as one U+FFFD character, in subjects and patterns alike.
std::string Subject(std::string_view path) {
  std::string s = "/";
  s += ToValidUTF8(path);
  return s;
}

}  // namespace

std::string TranslatePattern(std::string_view pattern) {
  std::string re;
  std::string body = ToValidUTF8(pattern);
  std::string_view rest = body;
  if (rest.starts_with("/")) {
    re = "^/";
    rest.remove_prefix(1);
  } else {
    re = "(^|/)";
  }
  while (!rest.empty()) {
    Rune r = DecodeRune(rest);
    if (r.cp == '*' && rest.size() > 1 && rest[1] == '*') {
      re += ".*";
      rest.remove_prefix(2);
      continue;
    }
    if (r.cp == '*') {
      re += "[^/]*";
    } else if (r.cp == '?') {
      re += "[^/]";
    } else {
      if (IsRegexpMeta(r.cp)) re += '\\';
      re.append(rest.substr(0, r.len));
    }
    rest.remove_prefix(r.len);
  }
  re += "(/|$)";
  return re;
}

Result<std::shared_ptr<const re2::RE2>> ExcludeRegexp(const std::string& pattern) {
  PatternCache& cache = Cache();
  {
    MutexLock lock(cache.mu);
    auto it = cache.compiled.find(pattern);
    if (it != cache.compiled.end()) return it->second;
  }
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  // "**" spans every character, a newline inside a name included.
  opts.set_dot_nl(true);
  auto re = std::make_shared<const re2::RE2>(TranslatePattern(pattern), opts);
  if (!re->ok()) return Errorf("patrón de exclusión {}: {}", Quote(pattern), re->error());
  MutexLock lock(cache.mu);
  cache.compiled[pattern] = re;
  return std::shared_ptr<const re2::RE2>(re);
}

bool Excluded(std::string_view path, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return false;
  std::string subject = Subject(path);
  for (const std::string& pattern : patterns) {
    // An empty pattern would translate to "(^|/)(/|$)" and exclude the whole tree: a blank line
    // in a job's list must not silently empty its backups.
    if (pattern.empty()) continue;
    auto re = ExcludeRegexp(pattern);
    if (!re.ok()) continue;
    if (re2::RE2::PartialMatch(subject, **re)) return true;
  }
  return false;
}

}  // namespace vel::exclude

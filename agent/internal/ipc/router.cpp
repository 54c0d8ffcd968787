/*
 * Turns a request target into a handler call or a plain-text refusal. Routes are kept in the order
 * they were added and tried in that order until path and method both fit, so the first fit wins.
 * Before that the raw path must already be in clean form; it is then split, and percent-decoded
 * last, which keeps an escaped slash or dot inside its segment. Routes that fit by path alone feed
 * the "Allow" header with their methods.
 */
#include "agent/internal/ipc/router.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "base/strings.h"

namespace vel::ipc {
namespace {

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The size test leaves "{}" a literal, since it would have no name to store a value under.
bool IsWildcard(std::string_view seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

// The segments of an absolute path after its leading "/" ("/a/b/" gives a, b and "").
std::vector<std::string> SplitSegments(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return Split(path, '/');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Answers HEAD with the GET route, as a standard HTTP mux does.
bool MethodMatches(const std::string& route_method, const std::string& method) {
  return route_method == method || (route_method == "GET" && method == "HEAD");
}

std::string AllowHeader(const std::set<std::string>& methods) {
  std::string out;
  for (const auto& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

}  // namespace

std::string Call::PathValue(const std::string& name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}

std::string Call::Query(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

// The pattern is split like a request path but not percent-decoded, so its literals are written in
// decoded form. Routes are not checked against each other: a later one that fits the same requests
// as an earlier one is not reached.
void Router::Handle(std::string method, std::string_view pattern, Handler handler) {
  routes_.push_back(Route{std::move(method), SplitSegments(pattern), std::move(handler)});
}

Response Router::Serve(const Context& ctx, const Request& req) const {
  if (!req.has_host) return PlainText(400, "400 Bad Request: missing required Host header");
  std::string_view target = req.target;
  std::string_view raw_path = target.substr(0, target.find('?'));
  // The size test tells "no ?" from an empty query and keeps substr in range: for "/a" both sizes
  // are 2 and nothing follows the path.
  std::string_view raw_query = raw_path.size() < target.size() ? target.substr(raw_path.size() + 1) : "";
  if (raw_path.empty() || raw_path.front() != '/') return PlainText(400, "400 Bad Request");

  // Compared while still escaped, so "%2E%2E" is ordinary text here and causes no redirect.
  std::string clean = CleanPath(raw_path);
  if (clean != raw_path) {
    Response moved = PlainText(301, "Moved Permanently");
    moved.headers.emplace_back("Location", raw_query.empty() ? clean : clean + "?" + std::string(raw_query));
    return moved;
  }

  // A NUL names no job or folder: whatever reads the text would see only the part before it.
  std::vector<std::string> segments = SplitSegments(raw_path);
  for (auto& seg : segments) {
    std::string decoded;
    if (!PercentDecode(seg, false, decoded) || HasNul(decoded)) return PlainText(400, "400 Bad Request");
    seg = std::move(decoded);
  }
  std::map<std::string, std::string> query = ParseQuery(raw_query);
  for (const auto& [key, value] : query) {
    if (HasNul(key) || HasNul(value)) return PlainText(400, "400 Bad Request");
  }

  std::set<std::string> allowed;
  for (const Route& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    std::map<std::string, std::string> values;
    bool matches = true;
    for (size_t i = 0; i < segments.size() && matches; ++i) {
      const std::string& want = route.segments[i];
      if (IsWildcard(want)) {
        // An empty segment does not fill a wildcard: "/v1/jobs/" has as many segments as
        // "/v1/jobs/{id}" but does not match it.
        matches = !segments[i].empty();
        values[want.substr(1, want.size() - 2)] = segments[i];
      } else {
        matches = want == segments[i];
      }
    }
    if (!matches) continue;
    if (MethodMatches(route.method, req.method)) {
      return route.handler(Call{ctx, req, std::move(values), std::move(query)});
    }
    // The path fits but the method does not; the search goes on, as a later route may take this
    // method.
    allowed.insert(route.method);
    if (route.method == "GET") allowed.insert("HEAD");
  }
  if (allowed.empty()) return PlainText(404, "404 page not found");
  Response refused = PlainText(405, "Method Not Allowed");
  refused.headers.emplace_back("Allow", AllowHeader(allowed));
  return refused;
}

Response Reply(const json::Value& value) { return Response{200, "application/json", {}, json::Encode(value) + "\n"}; }

Response ReplyError(const Error& err, int status) {
  json::Value v = json::Value::object();
  v["error"] = err.text();
  return Response{status, "application/json", {}, json::Encode(v) + "\n"};
}

Response PlainText(int status, std::string_view text) {
  return Response{
      status, "text/plain; charset=utf-8", {{"X-Content-Type-Options", "nosniff"}}, std::string(text) + "\n"};
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  size_t pos = 0;
  // With `<=` the part after the last "/" is looked at too, even when empty; `pos` then becomes
  // size + 1 and ends the loop.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    if (seg == "..") {
      // Drops the last kept segment and does nothing at the root, so "/../a" gives "/a". For
      // "/a/b/../" just a is kept, and the final slash makes it "/a/".
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    pos = end + 1;
  }
  std::string out;
  for (auto seg : kept) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (path.ends_with('/')) out += '/';  // a trailing "/" names a folder and stays
  return out;
}

bool PercentDecode(std::string_view in, bool plus_is_space, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Two digits must follow: in "a%2" the sign is at index 1, and 1 + 2 reaches the size 3, so
      // the escape is cut short.
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, the code of "/".
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

std::map<std::string, std::string> ParseQuery(std::string_view raw) {
  std::map<std::string, std::string> out;
  for (std::string_view pair : Split(raw, '&')) {
    // A ";" separated pairs in old forms; like current HTTP servers, such a pair is dropped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    // Without "=" `eq` is npos, so substr takes the whole pair as the key and the value stays
    // empty.
    if (!PercentDecode(pair.substr(0, eq), true, key)) continue;
    if (eq != std::string_view::npos && !PercentDecode(pair.substr(eq + 1), true, value)) continue;
    out.emplace(std::move(key), std::move(value));  // the first value of a key wins
  }
  return out;
}

int64_t ParseCount(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  // Read as a magnitude so that the lowest value, whose magnitude has no int64_t, still fits.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // A negative number may reach one further: 9223372036854775808 is refused without a sign and
  // accepted with "-".
  if (magnitude > kMax + (negative ? 1 : 0)) return 0;
  if (!negative) return static_cast<int64_t>(magnitude);
  // The lowest value is returned directly, since its magnitude cannot be negated as an int64_t.
  return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
}

}  // namespace vel::ipc

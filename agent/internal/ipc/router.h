// The local API's router: routes by method and path pattern with the answers of a standard HTTP
// mux (plain-text 404 and 405 with "Allow", HEAD on GET routes, redirect of unclean paths, 400
// without a Host header), and the JSON answer rules of the service.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vel::ipc {

// One request as the server read it.
struct Request {
  std::string method;
  std::string target;  // path and query exactly as received (escaped)
  bool has_host = false;
  std::string body;
};

// One answer. The server adds Content-Length and the connection headers.
struct Response {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What a route handler gets: the request's context (it ends when the client goes away or the
// server stops), the request, the decoded path wildcards and the form-decoded query.
struct Call {
  const Context& ctx;
  const Request& req;
  std::map<std::string, std::string> path_values;
  std::map<std::string, std::string> query;  // the first value of each key

  // The value of a wildcard ("id" for "{id}"), or "".
  std::string PathValue(const std::string& name) const;
  // The first value of a query key, or "" when it is missing.
  std::string Query(const std::string& name) const;
};

using Handler = std::function<Response(const Call&)>;

class Router {
 public:
  // Adds a route. `pattern` is a path whose segments are literal or "{name}" (one whole,
  // non-empty segment, percent-decoded after matching).
  void Handle(std::string method, std::string_view pattern, Handler handler);
  // Answers one request.
  Response Serve(const Context& ctx, const Request& req) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// Status 200 with the JSON of `value` and a line feed.
Response Reply(const json::Value& value);
// Status 500 (or `status`) with {"error": the error's text} and a line feed.
Response ReplyError(const Error& err, int status = 500);
// A plain-text answer: the text and a line feed.
Response PlainText(int status, std::string_view text);

// Path helpers, exposed for tests.
// The clean form of a path: no doubled "/", no "." or ".." segments, a trailing "/" kept.
std::string CleanPath(std::string_view path);
// Decodes %XX escapes (and "+" as a blank when `plus_is_space`); false on a bad escape.
bool PercentDecode(std::string_view in, bool plus_is_space, std::string& out);
// The query's keys and their first values; pairs that do not decode are left out.
std::map<std::string, std::string> ParseQuery(std::string_view raw);
// A 64-bit decimal integer with an optional sign and digits only; 0 for anything else (an empty
// text, blanks, a value out of range).
int64_t ParseCount(std::string_view text);

}  // namespace vel::ipc

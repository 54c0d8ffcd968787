/*
 * Checks the router's answers and its path, query and count helpers. The fixture registers routes
 * whose handlers note their name and the inputs they saw, so a test can tell both what was
 * answered and whether a handler ran. Requests go straight to the router, with no socket or server
 * between. The helper tests at the end need no fixture and compare inputs with wanted results.
 */
#include "agent/internal/ipc/router.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace vel::ipc {
namespace {

std::string HeaderOf(const Response& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

// A router with the shapes of the service's routes; each handler records what it was given.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each handler answers with its own name as a JSON string, so the body alone shows which route
    // was taken. It may capture `this` because the router is a member of the fixture.
    auto record = [this](std::string name) {
      return [this, name](const Call& c) {
        called_ = name;
        id_ = c.PathValue("id");
        job_ = c.Query("job");
        return Reply(json::Value(name));
      };
    };
    router_.Handle("GET", "/v1/status", record("status"));
    router_.Handle("GET", "/v1/setup", record("setup-get"));
    router_.Handle("POST", "/v1/setup", record("setup-post"));
    router_.Handle("POST", "/v1/jobs", record("upsert"));
    router_.Handle("GET", "/v1/jobs/{id}", record("job"));
    router_.Handle("POST", "/v1/jobs/{id}/delete", record("delete"));
    router_.Handle("GET", "/v1/points", record("points"));
  }

  Response Ask(std::string method, std::string target, bool host = true) {
    // Clears `called_` only: `id_` and `job_` keep the last handler's values, so they are worth
    // checking just after a request that reached a handler.
    called_.reset();
    return router_.Serve(Context::Background(), Request{std::move(method), std::move(target), host, ""});
  }

  Router router_;
  std::optional<std::string> called_;
  std::string id_, job_;
};

TEST_F(RouterTest, MatchesMethodAndWholePath) {
  EXPECT_EQ(Ask("GET", "/v1/status").body, "\"status\"\n");
  EXPECT_EQ(Ask("POST", "/v1/setup").body, "\"setup-post\"\n");
  EXPECT_EQ(Ask("GET", "/v1/setup").body, "\"setup-get\"\n");
  Response head = Ask("HEAD", "/v1/status");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(called_, "status") << "HEAD is answered by the GET route";
  EXPECT_EQ(Ask("GET", "/v1/jobs/abc").body, "\"job\"\n");
  EXPECT_EQ(id_, "abc");
}

// "/v1/status/" has one segment more than its route, while "/v1/jobs/" has as many as
// "/v1/jobs/{id}" but the last is empty, so both are 404. DELETE on "/v1/setup" fits two routes by
// path, whose methods join in one "Allow" list, with HEAD added for GET.
TEST_F(RouterTest, UnknownPathsAndWrongMethodsAnswerPlainText) {
  struct Case {
    std::string method, target;
    int status;
    std::string body, allow;
  } cases[] = {
      {"GET", "/v1/nothing", 404, "404 page not found\n", "<none>"},
      {"GET", "/v1/status/", 404, "404 page not found\n", "<none>"},
      {"GET", "/v1/jobs/", 404, "404 page not found\n", "<none>"},
      {"GET", "/v1/jobs/x/delete", 405, "Method Not Allowed\n", "POST"},
      {"POST", "/v1/status", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"DELETE", "/v1/setup", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"GET", "/v1/jobs", 405, "Method Not Allowed\n", "POST"},
  };
  for (const auto& c : cases) {
    Response r = Ask(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(HeaderOf(r, "Allow"), c.allow) << c.target;
    EXPECT_FALSE(called_) << c.target;
  }
}

// The redirect comes before routing, so it applies to POST as well and runs no handler; the query
// is handed on still escaped.
TEST_F(RouterTest, UncleanPathsAreRedirectedWithTheirQuery) {
  Response r = Ask("GET", "/v1//points?job=a%20b");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(HeaderOf(r, "Location"), "/v1/points?job=a%20b");
  EXPECT_FALSE(called_);
  EXPECT_EQ(HeaderOf(Ask("POST", "/v1/x/../setup"), "Location"), "/v1/setup");
  EXPECT_EQ(HeaderOf(Ask("GET", "/./v1/status"), "Location"), "/v1/status");
}

TEST_F(RouterTest, WildcardsAreDecodedAfterMatching) {
  // The "%2F" is decoded after the split and stays inside the id; "+" remains a plus, as it means
  // a blank in queries alone.
  ASSERT_EQ(Ask("POST", "/v1/jobs/a%2Fb%20c+d%3C%26%3E/delete").status, 200);
  EXPECT_EQ(id_, "a/b c+d<&>");
  ASSERT_EQ(Ask("GET", "/v1/jobs/%2E%2E").status, 200) << "escaped dots are an id, not a step up";
  EXPECT_EQ(id_, "..");
  EXPECT_EQ(Ask("GET", "/v1/jobs/a%zz").status, 400);
  EXPECT_EQ(Ask("GET", "/v1/jobs/a%2").status, 400);
}

TEST_F(RouterTest, QueryValuesAreFormDecoded) {
  ASSERT_EQ(Ask("GET", "/v1/points?job=a+b%26c&job=otro&x").status, 200);
  EXPECT_EQ(job_, "a b&c");
  ASSERT_EQ(Ask("GET", "/v1/points").status, 200);
  EXPECT_EQ(job_, "");
  // "a=1;b=2" is one pair, as just "&" separates pairs, and is dropped whole; "e" is present with
  // an empty value.
  auto q = ParseQuery("a=1;b=2&c=%zz&d=4&e");
  EXPECT_EQ(q.count("a"), 0u);
  EXPECT_EQ(q.count("c"), 0u);
  EXPECT_EQ(q["d"], "4");
  EXPECT_EQ(q.count("e"), 1u);
}

// A NUL names no job, point or folder: such a request is malformed, whatever route it matches.
TEST_F(RouterTest, NulInAPathValueOrAQueryIsRefused) {
  const std::pair<const char*, const char*> cases[] = {{"GET", "/v1/jobs/a%00b"},
                                                       {"POST", "/v1/jobs/%00/delete"},
                                                       {"GET", "/v1/points?job=a%00"},
                                                       {"GET", "/v1/points?a%00=1"}};
  for (const auto& [method, target] : cases) {
    called_.reset();
    EXPECT_EQ(Ask(method, target).status, 400) << target;
    EXPECT_FALSE(called_) << target;
  }
}

TEST_F(RouterTest, MissingHostIsRefused) {
  Response r = Ask("GET", "/v1/status", false);
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(called_);
  // Here the host is present, and the target is refused for its missing leading "/".
  EXPECT_EQ(Ask("GET", "v1/status").status, 400);
}

// The two values past the positive range fail at different steps: 9223372036854775808 still fits
// the unsigned magnitude and is caught by the limit, while the row of nines already overflows in
// from_chars.
TEST(Router, CountTextsAsTheRunListingReadsThem) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {{"", 0},
               {"abc", 0},
               {"0", 0},
               {"-5", -5},
               {"500", 500},
               {"+7", 7},
               {" 5", 0},
               {"5 ", 0},
               {"+-5", 0},
               {"0x10", 0},
               {"-", 0},
               {"007", 7},
               {"2147483648", 2147483648},
               {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", 0},
               {"-9223372036854775808", INT64_MIN},
               {"99999999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(ParseCount(c.text), c.want) << "\"" << c.text << "\"";
}

// "/a%2F..%2Fb" has no real slash after the first, so the rest is one segment and its dots are not
// a step up.
TEST(Router, CleanPathKeepsAFolderSlash) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/", "/"},         {"/a//b", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"},   {"/../a", "/a"},
      {"/a/b/", "/a/b/"}, {"/a/.", "/a"},    {"//", "/"},        {"/a/b/../", "/a/"}, {"/a%2F..%2Fb", "/a%2F..%2Fb"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(Router, JsonAnswers) {
  json::Value v = json::Value::object();
  v["id"] = "<&>";
  Response ok = Reply(v);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "application/json");
  EXPECT_EQ(ok.body, "{\"id\":\"\\u003c\\u0026\\u003e\"}\n");
  EXPECT_EQ(Reply(json::Value()).body, "null\n");
  Response failed = ReplyError(Errorf("daemon: algo <mal>"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.content_type, "application/json");
  EXPECT_EQ(failed.body, "{\"error\":\"daemon: algo \\u003cmal\\u003e\"}\n");
}

}  // namespace
}  // namespace vel::ipc

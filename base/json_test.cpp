#include "base/json.h"

#include <gtest/gtest.h>

namespace vel::json {
namespace {

struct Dest {
  std::string id;
  int workers = 0;
  std::vector<std::string> tags;
};

Error FromJson(const Value& v, Dest& d) {
  VEL_TRY(Get(v, "id", d.id));
  VEL_TRY(Get(v, "workers", d.workers));
  VEL_TRY(Get(v, "tags", d.tags));
  return {};
}

TEST(Json, WritesDeclaredOrderAndEscapesLikeTheService) {
  Value v = Value::object();
  v["zeta"] = "<a href=\"x\">&</a>";
  v["alpha"] = ListOrNull(std::vector<std::string>{});
  v["bytes"] = BytesValue(AsBytes("hola"));
  v["bad"] = std::string("a\xff") + "\xe2\x80\xa8";
  v["n"] = 5;
  v["nested"] = Value::object();
  EXPECT_EQ(Encode(v),
            "{\"zeta\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\"alpha\":null,"
            "\"bytes\":\"aG9sYQ==\",\"bad\":\"a\\ufffd\\u2028\",\"n\":5,\"nested\":{}}");
  EXPECT_EQ(Encode(Value::array({2.0, 0.5, 1e21, 1e-7, -3})), "[2,0.5,1e+21,1e-7,-3]");
  EXPECT_EQ(EncodeIndent(Value{{"a", 1}, {"b", Value::array({1, 2})}}), "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}");
}

TEST(Json, ReadsKeysExactlyFirstThenWithoutCase) {
  Dest d;
  ASSERT_FALSE(Unmarshal(R"({"ID":"upper","id":"exact","WORKERS":3,"unknown":1})", d));
  EXPECT_EQ(d.id, "exact");
  EXPECT_EQ(d.workers, 3);
  Dest e;
  ASSERT_FALSE(Unmarshal(R"({"Id":"folded","tags":["a","b"]})", e));
  EXPECT_EQ(e.id, "folded");
  EXPECT_EQ(e.tags, (std::vector<std::string>{"a", "b"}));
}

TEST(Json, RejectsWrongTypesAndBadText) {
  struct Case {
    const char* text;
  } cases[] = {{R"({"id":5})"}, {R"({"workers":"3"})"}, {R"({"tags":"a"})"}, {R"({"workers":1.5})"}, {"{"}, {"[]"}};
  for (const auto& c : cases) {
    Dest d;
    EXPECT_TRUE(Unmarshal(c.text, d)) << c.text;
  }
  Dest keep;
  keep.workers = 4;
  ASSERT_FALSE(Unmarshal(R"({"workers":null})", keep));
  EXPECT_EQ(keep.workers, 4);
}

TEST(Json, ParseFirstTakesOneValueOfAStream) {
  auto v = ParseFirst(" {\"a\":1} {\"b\":2} basura");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(Encode(*v), "{\"a\":1}");

  auto empty = ParseFirst(" \r\n");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().Is(ErrEOF));
  EXPECT_EQ(empty.error().text(), "EOF");

  for (std::string_view bad : {"{", "{\"a\":}", "x"}) {
    auto r = ParseFirst(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().Is(ErrKind::Invalid)) << bad;
  }
}

TEST(Json, InvalidUTF8InInputIsReplaced) {
  auto v = Parse("{\"a\":\"x\xffy\"}");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ((*v)["a"].get<std::string>(), "x\xef\xbf\xbdy");
}

}  // namespace
}  // namespace vel::json

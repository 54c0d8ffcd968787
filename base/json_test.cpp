#include "base/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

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
  EXPECT_EQ(EncodeIndent(Value{{"a", 1}, {"b", Value::array({1, 2})}}),
            "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}");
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

// An object of n members once cost n*n (each member was looked for among all before it): 100,000
// took 11 s of CPU. Now the time is linear; the bound is generous and only catches the blow-up.
TEST(Json, ManyMembersParseInLinearTime) {
  constexpr int kMembers = 200000;
  std::string text = "{\"id\":\"x\"";
  for (int i = 0; i < kMembers; ++i) text += fmt::format(",\"k{}\":{}", i, i);
  text += ",\"id\":\"last\"}";
  auto start = std::chrono::steady_clock::now();
  auto v = ParseFirst(text);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_LT(took, std::chrono::seconds(3));
  ASSERT_EQ(v->size(), kMembers + 1u);
  EXPECT_EQ((*v)["id"], "last");  // a repeated key: the last value, in the first place
  EXPECT_EQ(v->begin().key(), "id");
  EXPECT_EQ((*v)["k199999"], 199999);
}

TEST(Json, RepeatedKeysKeepTheLastValueInTheFirstPlace) {
  // A few members (looked for one by one) and many (looked for in an index) behave alike.
  for (int members : {3, 40}) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += fmt::format("\"k{}\":{},", i, i);
    text += R"("k1":"again","k1":[1],"k0":{"k0":1,"k0":2}})";
    auto v = Parse(text);
    ASSERT_TRUE(v.ok()) << v.error().text();
    ASSERT_EQ(v->size(), static_cast<size_t>(members)) << members;
    auto it = v->begin();
    EXPECT_EQ(it.key(), "k0");
    EXPECT_EQ(Encode(it.value()), R"({"k0":2})");
    EXPECT_EQ((++it).key(), "k1");
    EXPECT_EQ(Encode(it.value()), "[1]");
  }
}

TEST(Json, NestingDeeperThanTheCapIsRefused) {
  auto nest = [](size_t depth, char open, char close) { return std::string(depth, open) + std::string(depth, close); };
  ASSERT_TRUE(Parse(nest(kMaxDepth, '[', ']')).ok());
  std::string objects;
  for (size_t i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
  ASSERT_TRUE(Parse(objects + "1" + std::string(kMaxDepth, '}')).ok());

  const std::string want = fmt::format("json: más de {} niveles de anidamiento", kMaxDepth);
  for (const std::string& deep :
       {nest(kMaxDepth + 1, '[', ']'), "{\"a\":" + objects + "1" + std::string(kMaxDepth + 1, '}'),
        std::string(8 << 20, '[')}) {
    for (auto parse : {Parse, ParseFirst}) {
      auto v = parse(deep, Context::Background());
      ASSERT_FALSE(v.ok()) << deep.size();
      EXPECT_EQ(v.error().text(), want);
      EXPECT_TRUE(v.error().Is(ErrKind::Invalid));
    }
  }
}

// The lexer takes a NUL byte for the end of the input: a whole text must not end with anything
// after one (found by fuzzing: "\"\"\0" and 600 "[" read as ""), a stream's first value may, and
// the body guard stops looking where the reader's input ends.
TEST(Json, ANulByteIsNoEndOfAWholeText) {
  const std::string tail = std::string("\0", 1) + std::string(600, '[');
  for (const std::string& text : {"\"\"" + tail, "{}" + tail, std::string("{\"a\":\"b\0c\"}", 12)}) {
    auto whole = Parse(text);
    ASSERT_FALSE(whole.ok()) << Encode(*whole);
    EXPECT_EQ(whole.error().text(), "json: carácter NUL en el texto");
  }
  auto first = ParseFirst("{}" + tail);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(Encode(*first), "{}");
  NestingGuard guard;
  EXPECT_TRUE(guard.Feed("\"\"" + tail));
}

TEST(Json, ParsingStopsWhenItsContextEnds) {
  std::string text = "[";
  for (int i = 0; i < 100000; ++i) text += "1,";
  text += "1]";
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto v = ParseFirst(text, ctx);
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().Is(ErrCanceled));
  EXPECT_TRUE(Parse("[1,2]", ctx).ok());  // a short text ends before the context is looked at
}

// Each element of the list comes out as Parse would give it, in order, whatever surrounds the
// list and whatever the elements are; texts of another shape are refused.
TEST(Json, ParseEachHandsOverTheElementsOfOneListMember) {
  auto each = [](std::string_view text) -> Result<std::vector<std::string>> {
    std::vector<std::string> got;
    Error e = ParseEach(text, "entries", [&](Value v) {
      got.push_back(Encode(v));
      return Error();
    });
    if (e) return e;
    return got;
  };
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } ok[] = {
      {R"({"entries":[]})", {}},
      {R"({"entries":[{"path":"a","x":[1,{"y":[]}]},2,"t",null,[3,[4]],{}]})",
       {R"({"path":"a","x":[1,{"y":[]}]})", "2", "\"t\"", "null", "[3,[4]]", "{}"}},
      {R"({"before":{"entries":[9]},"entries":[{"a":1,"a":2}],"after":[[5]],"z":1})", {R"({"a":2})"}},
      {" {\"entries\" : [ 1 , 2 ] } \n", {"1", "2"}},
      {"{\"entries\":[\"caf\xe9\"]}", {"\"caf\ufffd\""}},
  };
  for (const Case& c : ok) {
    auto got = each(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  for (std::string_view bad : std::initializer_list<std::string_view>{
           R"([1])", R"(1)", R"({"Entries":[1]})", R"({"other":1})", R"({"entries":{"a":1}})", R"({"entries":1})",
           R"({"entries":[1],"entries":[2]})", R"({"entries":[1)", R"({"entries":[1]} x)",
           std::string_view("{\"entries\":[\"a\0\"]}", 17)}) {
    auto got = each(std::string(bad.data(), bad.size()));
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().kind(), ErrKind::Invalid) << bad;
  }
  std::string deep = R"({"entries":[)" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "]}";
  EXPECT_FALSE(ParseEach(deep, "entries", [](Value) { return Error(); }).ok());

  const Error stop = Error::New("basta");
  int seen = 0;
  Error e = ParseEach(R"({"entries":[1,2,3]})", "entries", [&](Value) { return ++seen == 2 ? stop : Error(); });
  EXPECT_TRUE(e.Is(stop));
  EXPECT_EQ(seen, 2);
}

// Integers are read with their range checked before any conversion (a double outside int64_t
// converted first is undefined behaviour); both bounds are exact doubles.
TEST(Json, IntegersOutOfRangeAreRefusedBeforeConversion) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  } cases[] = {
      {"8e51", false, 0},
      {"-8e51", false, 0},
      {"1e300", false, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},    // read as an unsigned integer past int64_t
      {"9223372036854775807.0", false, 0},  // that double is 2^63: one past the highest
      {"9.3e18", false, 0},
      {"-9223372036854775808", true, INT64_MIN},
      {"-9223372036854775808.0", true, INT64_MIN},
      {"-9223372036854777856.0", false, 0},  // the next double below -2^63
      {"99999999999999999999", false, 0},
      {"1e18", true, 1000000000000000000},
      {"-0.0", true, 0},
      {"2.5", false, 0},
  };
  for (const auto& c : cases) {
    int64_t got = 7;
    Error e = Decode(*Parse(c.text), got);
    EXPECT_EQ(e.ok(), c.ok) << c.text;
    EXPECT_EQ(got, c.ok ? c.want : 7) << c.text;
    int narrow = 7;
    EXPECT_EQ(Decode(*Parse(c.text), narrow).ok(), c.ok && c.want == 0) << c.text;  // only -0.0 fits an int here
  }
  uint64_t u = 0;
  EXPECT_TRUE(Decode(*Parse("8e51"), u));
  EXPECT_FALSE(Decode(*Parse("18446744073709551615"), u));
  EXPECT_EQ(u, UINT64_MAX);
}

TEST(Json, InvalidUTF8InInputIsReplaced) {
  auto v = Parse("{\"a\":\"x\xffy\"}");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ((*v)["a"].get<std::string>(), "x\xef\xbf\xbdy");
}

TEST(Json, MapsReadAsObjects) {
  std::map<std::string, Bytes> m{{"old", {1}}};
  ASSERT_FALSE(Decode(*Parse(R"({"b":"YWI=","a":""})"), m));
  EXPECT_EQ(m, (std::map<std::string, Bytes>{{"a", {}}, {"b", {'a', 'b'}}}));

  Error bad = Decode(*Parse(R"({"a":"YWI=","b":5})"), m);
  EXPECT_EQ(bad.text(), "json: no se puede leer number como base64 string");
  EXPECT_EQ(m.size(), 2u);  // unchanged
  EXPECT_EQ(Decode(*Parse("[]"), m).text(), "json: no se puede leer array como object");

  ASSERT_FALSE(Decode(Value(), m));
  EXPECT_TRUE(m.empty());
}

// Records of a component of their own, as the tables are used: nested records are found by
// argument-dependent lookup, through ToJson or to_json.
namespace rec {

struct Part {
  std::string name;
  int n = 0;
  friend bool operator==(const Part&, const Part&) = default;
};

constexpr auto kPartFields = Fields(Field("name", &Part::name), Field("n", &Part::n, IfEmpty::kOmit));
Value ToJson(const Part& p) { return kPartFields.Write(p); }
Error FromJson(const Value& v, Part& p) { return kPartFields.Get(v, p); }

struct Note {
  std::string text;
  friend bool operator==(const Note&, const Note&) = default;
};
void to_json(Value& out, const Note& n) { out = Value{{"text", n.text}}; }
Error Decode(const Value& v, Note& out) { return Get(v, "text", out.text); }

struct Whole {
  std::string id;
  int64_t count = 0;
  std::string note;
  std::vector<std::string> tags;
  Bytes key;
  std::map<std::string, Bytes> attrs;
  std::vector<Part> parts;
  Part main;
  std::vector<Note> notes;
  bool flag = false;
  double rate = 0;
  uint32_t uid = 0;
  friend bool operator==(const Whole&, const Whole&) = default;
};

constexpr auto kWholeFields =
    Fields(Field("id", &Whole::id), Field("count", &Whole::count), Field("note", &Whole::note, IfEmpty::kOmit),
           Field("tags", &Whole::tags, IfEmpty::kNull), Field("key", &Whole::key),
           Field("attrs", &Whole::attrs, IfEmpty::kOmit), Field("parts", &Whole::parts, IfEmpty::kOmit),
           Field("main", &Whole::main), Field("notes", &Whole::notes), Field("flag", &Whole::flag, IfEmpty::kOmit),
           Field("rate", &Whole::rate, IfEmpty::kOmit), Field("uid", &Whole::uid, IfEmpty::kOmit));

Whole Full() {
  Whole w;
  w.id = "w<1>";
  w.count = -7;
  w.note = "n";
  w.tags = {"a", "b"};
  w.key = {'h', 'i'};
  w.attrs = {{"z", {1}}, {"a", {}}};
  w.parts = {{"p", 0}, {"q", 2}};
  w.main = {"m", 3};
  w.notes = {{"x"}};
  w.flag = true;
  w.rate = 2.0;
  w.uid = 4000000000u;
  return w;
}

}  // namespace rec

TEST(JsonFields, WritesMembersInTheirOrderWithTheirEmptyRules) {
  EXPECT_EQ(Encode(rec::kWholeFields.Write(rec::Full())),
            R"({"id":"w\u003c1\u003e","count":-7,"note":"n","tags":["a","b"],"key":"aGk=",)"
            R"("attrs":{"a":"","z":"AQ=="},"parts":[{"name":"p"},{"name":"q","n":2}],"main":{"name":"m","n":3},)"
            R"("notes":[{"text":"x"}],"flag":true,"rate":2,"uid":4000000000})");
  EXPECT_EQ(Encode(rec::kWholeFields.Write(rec::Whole{})),
            R"({"id":"","count":0,"tags":null,"key":"","main":{"name":""},"notes":[]})");
  constexpr auto recordOmittedWhenEmpty = Fields(Field("main", &rec::Whole::main, IfEmpty::kOmit));
  EXPECT_EQ(Encode(recordOmittedWhenEmpty.Write(rec::Whole{})), R"({"main":{"name":""}})");  // never empty
}

TEST(JsonFields, ReadsWhatItWritesWithKeysInAnyCase) {
  rec::Whole back;
  ASSERT_FALSE(rec::kWholeFields.Decode(rec::kWholeFields.Write(rec::Full()), back));
  EXPECT_EQ(back, rec::Full());

  rec::Whole folded;
  ASSERT_FALSE(rec::kWholeFields.Decode(*Parse(R"({"ID":"x","Main":{"NAME":"y"},"TAGS":null})"), folded));
  EXPECT_EQ(folded.id, "x");
  EXPECT_EQ(folded.main.name, "y");
}

TEST(JsonFields, GetFillsInPlaceWhileDecodeChangesNothingOnError) {
  rec::Whole kept = rec::Full();
  ASSERT_FALSE(rec::kWholeFields.Get(*Parse(R"({"count":5,"tags":null})"), kept));
  rec::Whole want = rec::Full();
  want.count = 5;
  want.tags.clear();
  EXPECT_EQ(kept, want);

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"id":"new","count":"5"})", "json: campo count: json: no se puede leer string como int64"},
      {R"({"parts":[{"name":"p","n":1.5}]})",
       "json: campo parts: json: campo n: json: no se puede leer number como int"},
      {R"({"attrs":{"a":"!"}})", "json: campo attrs: json: base64 inválido"},
      {R"({"uid":-1})", "json: campo uid: json: no se puede leer number como uint32"},
      {"[1]", "json: no se puede leer array como object"},
  };
  for (const auto& c : cases) {
    rec::Whole out = rec::Full();
    EXPECT_EQ(rec::kWholeFields.Decode(*Parse(c.text), out).text(), c.error) << c.text;
    EXPECT_EQ(out, rec::Full()) << c.text;
  }
}

TEST(JsonFields, PutAddsAroundAHandWrittenMember) {
  constexpr auto head = Fields(Field("id", &rec::Whole::id));
  constexpr auto tail = Fields(Field("flag", &rec::Whole::flag));
  Value v = Value::object();
  head.Put(v, rec::Full());
  v["special"] = 1;
  tail.Put(v, rec::Full());
  EXPECT_EQ(Encode(v), R"({"id":"w\u003c1\u003e","special":1,"flag":true})");
}

}  // namespace
}  // namespace vel::json

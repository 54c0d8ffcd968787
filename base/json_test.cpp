#include "base/json.h"

#include <gtest/gtest.h>
#include <time.h>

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
  EXPECT_TRUE(empty.error().Is(kErrEof));
  EXPECT_EQ(empty.error().text(), "EOF");

  for (std::string_view bad : {"{", "{\"a\":}", "x"}) {
    auto r = ParseFirst(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().Is(ErrKind::kInvalid)) << bad;
  }
}

// The CPU time this thread spends in `fn`: its own time, which the machine's load does not
// lengthen as it does the time on a clock.
template <typename Fn>
std::chrono::nanoseconds ThreadCpuTime(Fn&& fn) {
  auto now = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  auto start = now();
  fn();
  return now() - start;
}

// A sanitizer makes the same work several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 20;
#else
constexpr int kSlowdown = 1;
#endif

// An object of n members once cost n*n (each member was looked for among all before it): 100,000
// took 11 s of CPU, 200,000 would take four times that. Now the cost is linear (about 0.1 s); the
// bound on the parser's own CPU time is generous and only catches the blow-up.
TEST(Json, ManyMembersParseInLinearTime) {
  constexpr int kMembers = 200000;
  std::string text = "{\"id\":\"x\"";
  for (int i = 0; i < kMembers; ++i) text += fmt::format(",\"k{}\":{}", i, i);
  text += ",\"id\":\"last\"}";
  Result<json::Value> v = json::Value();
  const auto took = ThreadCpuTime([&] { v = ParseFirst(text); });
  EXPECT_LT(took, std::chrono::seconds(3) * kSlowdown);
  ASSERT_TRUE(v.ok()) << v.error().text();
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
      EXPECT_TRUE(v.error().Is(ErrKind::kInvalid));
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
  EXPECT_TRUE(v.error().Is(kErrCanceled));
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
    EXPECT_EQ(got.error().kind(), ErrKind::kInvalid) << bad;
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
  constexpr auto kRecordOmittedWhenEmpty = Fields(Field("main", &rec::Whole::main, IfEmpty::kOmit));
  EXPECT_EQ(Encode(kRecordOmittedWhenEmpty.Write(rec::Whole{})), R"({"main":{"name":""}})");  // never empty
}

// The text written straight from the members is the text of the value, byte for byte, whatever
// the members hold: escapes, invalid UTF-8, extreme numbers, empty and omitted members.
TEST(JsonFields, AppendTextWritesWhatEncodeWrites) {
  rec::Whole odd = rec::Full();
  odd.id = "<&>\"\\\n\x01\x7f\xff caf\xc3\xa9 \xe2\x80\xa8";
  odd.count = INT64_MIN;
  odd.tags = {"", "\u00e9", std::string("\0", 1)};
  odd.attrs = {{"\xff", {0, 255}}, {"", {}}};
  odd.rate = 1e21;
  odd.uid = UINT32_MAX;
  rec::Whole small = rec::Full();
  small.rate = 1e-7;
  small.count = INT64_MAX;
  for (const rec::Whole& w : {rec::Full(), rec::Whole{}, odd, small}) {
    std::string text;
    rec::kWholeFields.AppendText(text, w);
    EXPECT_EQ(text, Encode(rec::kWholeFields.Write(w)));
  }
  std::string twice = "x";
  rec::kWholeFields.AppendText(twice, rec::Whole{});
  EXPECT_EQ(twice, "x" + Encode(rec::kWholeFields.Write(rec::Whole{})));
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
  constexpr auto kHead = Fields(Field("id", &rec::Whole::id));
  constexpr auto kTail = Fields(Field("flag", &rec::Whole::flag));
  Value v = Value::object();
  kHead.Put(v, rec::Full());
  v["special"] = 1;
  kTail.Put(v, rec::Full());
  EXPECT_EQ(Encode(v), R"({"id":"w\u003c1\u003e","special":1,"flag":true})");
}

// The fast reader against the full one (Parse, then Decode) on texts chosen where two parsers
// tend to differ: repeated and case-folded keys, nulls, number forms and ranges, escapes,
// invalid UTF-8, a byte-order mark, nesting at the cap, trailing bytes. Where the fast reader
// takes a text, the full reader takes it too and reads the same record; Unmarshal, which tries
// the fast one first, always answers as the full reader does, error texts included.
namespace fast {

struct Item {
  std::string name;
  int64_t n = 0;
  friend bool operator==(const Item&, const Item&) = default;
};
constexpr auto kItemFields = Fields(Field("name", &Item::name), Field("n", &Item::n));
Error Decode(const Value& v, Item& out) { return kItemFields.Decode(v, out); }
bool Read(const Node& v, Item& out) { return kItemFields.Decode(v, out); }

struct Probe {
  std::string id;
  bool on = false;
  int64_t big = 0;
  int small = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  double d = 0;
  Bytes data;
  std::vector<std::string> tags{"kept"};
  std::map<std::string, int64_t> counts;
  std::optional<int64_t> maybe = 9;
  Item inner;
  std::vector<Item> items;
  friend bool operator==(const Probe&, const Probe&) = default;
};
constexpr auto kProbeFields =
    Fields(Field("id", &Probe::id), Field("on", &Probe::on), Field("big", &Probe::big), Field("small", &Probe::small),
           Field("u32", &Probe::u32), Field("u64", &Probe::u64), Field("d", &Probe::d), Field("data", &Probe::data),
           Field("tags", &Probe::tags), Field("counts", &Probe::counts), Field("maybe", &Probe::maybe),
           Field("inner", &Probe::inner), Field("items", &Probe::items));
Error Decode(const Value& v, Probe& out) { return kProbeFields.Decode(v, out); }
bool Read(const Node& v, Probe& out) { return kProbeFields.Decode(v, out); }

std::string Nested(size_t depth) { return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}"; }

std::string ManyMembers() {
  std::string text = R"({"id":"first")";
  for (int i = 0; i < 40; ++i) text += fmt::format(R"(,"k{}":{})", i, i);
  return text + R"(,"ID":"folded","id":"last","k3":"x"})";
}

// A table whose keys differ in letter case alone: each key finds its member on its own.
struct Twins {
  std::vector<int64_t> a;
  uint64_t A = 0;
  std::string b;
  friend bool operator==(const Twins&, const Twins&) = default;
};
constexpr auto kTwinsFields = Fields(Field("a", &Twins::a), Field("A", &Twins::A), Field("b", &Twins::b));
Error Decode(const Value& v, Twins& out) { return kTwinsFields.Decode(v, out); }
bool Read(const Node& v, Twins& out) { return kTwinsFields.Decode(v, out); }

}  // namespace fast

// A member taken exactly by one key is still the one another key of the table finds without
// case, on both readers: {"a":[1]} gives "A" the list, which it cannot read.
TEST(JsonFastReader, KeysThatDifferInCaseAloneReadAsTheFullReaderDoes) {
  const std::string texts[] = {
      R"({"a":[1]})", R"({"a":[1],"A":2})",   R"({"A":2,"a":[1]})",   R"({"a":3})",   R"({"a":[],"B":"x"})",
      R"({"A":[1]})", R"({"a":[1],"a":[2]})", R"({"b":"x","B":"y"})", R"({"B":"y"})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    fast::Twins full;
    Error full_err = Unmarshal(text, full);  // the fast reader first, then the full one
    Result<Value> v = Parse(text);
    ASSERT_TRUE(v.ok());
    fast::Twins slow;
    Error slow_err = Decode(*v, slow);
    EXPECT_EQ(full_err.text(), slow_err.text());
    EXPECT_EQ(full, slow_err ? fast::Twins() : slow);
    fast::Twins quick;
    if (ReadFast(text, quick)) {
      EXPECT_FALSE(slow_err) << slow_err.text();
      EXPECT_EQ(quick, slow);
    }
  }
}

// An empty text, even one with no bytes behind it at all, is no document.
TEST(JsonFastReader, AnEmptyTextIsNoDocument) {
  Doc doc;
  EXPECT_FALSE(doc.Load(std::string_view()));
  ASSERT_TRUE(doc.LoadList(std::string_view()));  // no values: an empty list
  EXPECT_EQ(doc.root().kind(), Node::Kind::kArray);
  fast::Probe p;
  EXPECT_FALSE(ReadFast(std::string_view(), p));
}

TEST(JsonFastReader, ReadsAsTheFullReaderDoes) {
  using std::string_literals::operator""s;
  struct Case {
    std::string text;
    bool fast;  // the fast reader takes it
  } cases[] = {
      {R"({})", true},
      {R"({"id":"x","unknown":{"y":[1,2,{"z":null}]}})", true},
      {R"({"ID":"upper","id":"exact"})", true},
      {R"({"id":"exact","ID":"upper"})", true},
      {R"({"Id":"a","ID":"b","Id":"c"})", true},
      {R"({"iD":"a","ID":"b"})", true},
      {R"({"id":"a","id":"b"})", true},
      {R"({"id":5,"id":"b"})", true},
      {R"({"id":"b","id":5})", false},
      {R"({"i\u0064":"escaped key"})", true},
      {R"({"tags":["a"],"tags":null,"maybe":null,"big":null})", true},
      {R"({"on":true,"big":5.0,"small":-7,"u32":4294967295,"u64":18446744073709551615,"d":1})", true},
      {R"({"big":9223372036854775807})", true},
      {R"({"big":-9223372036854775808})", true},
      {R"({"big":9223372036854775808})", false},
      {R"({"big":-0.0,"u64":-0,"d":-0.0})", true},
      {R"({"big":1.5})", false},
      {R"({"big":1e300})", false},
      {R"({"big":1e400})", false},
      {R"({"u64":-0.0})", false},
      {R"({"u64":5.0})", false},
      {R"({"u64":-1})", false},
      {R"({"small":2147483648})", false},
      {R"({"u32":-1})", false},
      {R"({"d":18446744073709551616})", false},
      {R"({"d":1e-400,"small":1E1})", true},
      {R"({"on":1})", false},
      {R"({"data":"aG9sYQ=="})", true},
      {R"({"data":"***"})", false},
      {R"({"id":"\u00e9\ud83d\ude00\u0000x\/\"\\\b\f\n\r\t"})", true},
      {"{\"id\":\"caf\xc3\xa9 \xe2\x80\xa8\"}", true},
      {R"({"id":"\ud800"})", false},
      {R"({"id":"\udc00\ud800"})", false},
      {"{\"id\":\"a\xff\"}", false},
      {"\xef\xbb\xbf{\"id\":\"bom\"}", false},
      {"{\"id\":\"\x01\"}", false},
      {" \t\r\n{\"id\":\"x\"} \n", true},
      {R"({"id":"x"} x)", false},
      {R"({"id":"x"} {})", false},
      {"{\"id\":\"x\"}\0"s, false},
      {"{\"id\":\"x\0\"}"s, false},
      {R"({"id":"a",})", false},
      {R"({"id":01})", false},
      {"", false},
      {"[]", false},
      {R"("x")", false},
      {"null", false},
      {R"({"counts":{"a":1,"a":2,"B":3}})", true},
      {R"({"counts":{"a":"x","a":2}})", false},
      {R"({"counts":null,"maybe":3})", true},
      {R"({"inner":{"NAME":"n","n":2},"items":[{"name":"a"},{"Name":"b","n":1,"N":2}]})", true},
      {R"({"items":[{"name":1}]})", false},
      {R"({"items":[null]})", false},
      {R"({"inner":null})", true},
      {fast::Nested(kMaxDepth - 1), true},
      {fast::Nested(kMaxDepth), false},
      {fast::ManyMembers(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fast::Probe full;
    Error full_err;
    if (Result<Value> v = Parse(c.text); v.ok()) {
      full_err = Decode(*v, full);
    } else {
      full_err = v.error();
    }
    fast::Probe quick;
    const bool took = ReadFast(c.text, quick);
    EXPECT_EQ(took, c.fast);
    if (took) {
      EXPECT_FALSE(full_err) << full_err.text();
      EXPECT_EQ(quick, full);
    }
    fast::Probe either;
    Error err = Unmarshal(c.text, either);
    EXPECT_EQ(err.text(), full_err.text());
    EXPECT_EQ(either, full_err ? fast::Probe() : full);
  }
}

// Every element is handed over once, in order, whether the fast reader takes the whole text, the
// first elements only (the rest then come from ParseEach) or nothing; errors are ParseEach's and
// Decode's, and an error of the callee ends the reading as it is.
TEST(JsonFastReader, ReadEachHandsEveryElementOverOnce) {
  auto each = [](std::string_view text) {
    std::vector<std::string> got;
    Error e = ReadEach<fast::Probe>(text, "items", [&](fast::Probe&& p) {
      got.push_back(fmt::format("{}{}", p.id, p.counts.size()));
      return Error();
    });
    if (e) got.push_back("error: " + e.text());
    return got;
  };
  using Want = std::vector<std::string>;
  EXPECT_EQ(each(R"({"other":[1],"items":[{"id":"a"},{"ID":"b","counts":{"x":1}}]})"), (Want{"a0", "b1"}));
  // The second element repeats a key of a map with a wrong first value, which only the full
  // reader reads: the fast one stops there and ParseEach goes on from that element.
  EXPECT_EQ(each(R"({"items":[{"id":"a"},{"id":"b","counts":{"x":"?","x":2}},{"id":"c"}]})"), (Want{"a0", "b1", "c0"}));
  EXPECT_EQ(each("\xef\xbb\xbf{\"items\":[{\"id\":\"a\"}]}"), (Want{"a0"}));
  EXPECT_EQ(each(R"({"items":[{"id":"a"},{"id":2},{"id":"c"}]})"),
            (Want{"a0", "error: json: campo id: json: no se puede leer number como string"}));
  EXPECT_EQ(each(R"({"items":[{"id":"a"}],"items":[]})"),
            (Want{"a0", "error: json: se esperaba una sola lista items"}));
  EXPECT_EQ(each(R"({"Items":[{"id":"a"}]})"), (Want{"error: json: sin la lista items"}));
  EXPECT_EQ(each(R"({"items":{"id":"a"}})"), (Want{"error: json: se esperaba una lista items"}));
  Want cut = each(R"({"items":[{"id":"a"},{"id":"b"}] x)");  // ParseEach hands both, then refuses
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[1], "b0");

  const Error stop = Error::New("basta");
  for (std::string_view text : {R"({"items":[{"id":"a"},{"id":"b"},{"id":"c"}]})",
                                R"({"items":[{"id":"a"},{"counts":{"x":"?","x":2}},{"id":"c"}]})"}) {
    int seen = 0;
    Error e = ReadEach<fast::Probe>(text, "items", [&](fast::Probe&&) { return ++seen == 2 ? stop : Error(); });
    EXPECT_TRUE(e.Is(stop)) << text;
    EXPECT_EQ(seen, 2) << text;
  }

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  int seen = 0;
  Error e = ReadEach<fast::Probe>(R"({"items":[{"id":"a"}]})", "items",
                                  [&](fast::Probe&&) {
                                    ++seen;
                                    return Error();
                                  },
                                  ctx);
  EXPECT_TRUE(e.Is(kErrCanceled));
  EXPECT_EQ(seen, 0);
}

// ReadEach against ParseEach and Decode on lists whose values hold what a scan for where each
// value ends can trip on (brackets, commas and escaped quotes inside strings), at the nesting
// cap, in several runs, and on texts of other forms.
TEST(JsonFastReader, ReadEachAgreesWithParseEach) {
  auto handed = [](std::string_view text, bool fast) {
    std::vector<fast::Probe> got;
    Error e;
    if (fast) {
      e = ReadEach<fast::Probe>(text, "items", [&](fast::Probe&& p) {
        got.push_back(std::move(p));
        return Error();
      });
    } else {
      e = ParseEach(text, "items", [&](Value v) -> Error {
        fast::Probe p;
        VEL_TRY(Decode(v, p));
        got.push_back(std::move(p));
        return {};
      });
    }
    return std::make_pair(std::move(got), e.text());
  };
  auto deep = [](size_t levels) {  // an element whose member sits `levels` below the root
    return R"({"items":[{"id":"d","counts":{"x":1},"x":)" + std::string(levels - 3, '[') +
           std::string(levels - 3, ']') + "}]}";
  };
  std::string many = R"({"items":[)";
  for (int i = 0; i < 10000; ++i) {
    many += fmt::format(R"({}{{"id":"elemento {} con \"comillas\", [corchetes] y {{llaves}}\\","u32":{}}})",
                        i ? "," : "", i, i);
  }
  many += "]}";
  // A NUL byte in the last run: the full reader refuses the text before handing anything out.
  std::string nul_late = many;
  nul_late[nul_late.size() - 10] = '\0';
  const std::string texts[] = {
      R"({"items":[]})",
      " {\n\"items\" :\t[ {\"id\":\"a\"} , {\"id\":\"b\"}\n] } \r\n",
      R"({"items":[{"id":"]"},{"id":","},{"id":"\\"},{"id":"\\\"}"},{"id":"\"[{"},{"tags":["]",","]}]})",
      R"({"items":[{"id":"a"},]})",
      R"({"items":[,{"id":"a"}]})",
      R"({"items":[{"id":"a"}{"id":"b"}]})",
      R"({"items":[{"id":"a"},{"id":"b"])",
      R"({"items":[{"id":"a"}]}})",
      R"({"items":[{"id":"a"}],})",
      R"({"items":[{"id":"a"}],"otro":1})",
      R"({"otro":[],"items":[{"id":"a"}]})",
      R"({"item\u0073":[{"id":"a"}]})",
      R"({"items":[{"id":"a"},{"id":"unterminated}]})",
      R"({"items":[{"id":"a"},{"id":"b"]]})",
      R"({"items":[{"id":"a"},1,{"id":"c"}]})",
      R"({"items":[{"id":"a"},{"counts":{"x":"?","x":2}},{"id":"c"}]})",
      "{\"items\":[{\"id\":\"a\"},{\"id\":\"b\xff\"},{\"id\":\"c\"}]}",
      std::string("{\"items\":[{\"id\":\"a\"},{\"id\":\"b\0\"}]}", 33),
      R"({"items":[{"id":"a"},{"id":"\ud800"}]})",
      deep(kMaxDepth),
      deep(kMaxDepth + 1),
      many,
      nul_late,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 120));
    EXPECT_EQ(handed(text, true), handed(text, false));
  }
  auto runs = ListRuns(many, "items", kListRunBytes);
  ASSERT_TRUE(runs.has_value());
  EXPECT_GT(runs->size(), 1u);  // the long list is read in several runs
  EXPECT_EQ(handed(many, true).first.size(), 10000u);
}

}  // namespace
}  // namespace vel::json

// The JSON reader on any text: request bodies, configuration files, job records, bridge headers
// and manifests all come through it. Besides not crashing it must hold a few promises: a text it
// accepts is re-read from its own writing unchanged, the stream form agrees with the whole form,
// the body guard never refuses a text the reader accepts, and numbers convert only in range. The
// fast reader (points' entries and run rows) takes only texts the full reader takes, and reads
// every value as it does.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace {

using vel::json::Value;

// Every typed reading of a value, as the records' field tables do it.
void DecodeAll(const Value& v) {
  std::string s;
  bool b;
  int64_t i64;
  int i;
  uint32_t u32;
  uint64_t u64;
  double d;
  vel::Bytes bytes;
  std::vector<std::string> list;
  std::map<std::string, int64_t> map;
  (void)vel::json::Decode(v, s);
  (void)vel::json::Decode(v, b);
  (void)vel::json::Decode(v, i64);
  (void)vel::json::Decode(v, i);
  (void)vel::json::Decode(v, u32);
  (void)vel::json::Decode(v, u64);
  (void)vel::json::Decode(v, d);
  (void)vel::json::Decode(v, bytes);
  (void)vel::json::Decode(v, list);
  (void)vel::json::Decode(v, map);
  (void)vel::json::Get(v, "id", s);
  (void)vel::json::Get(v, "Workers", i);
}

void Check(bool ok, const char* promise) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", promise);
    std::abort();
  }
}

// A record with a member of every kind, under keys the seeds hold.
struct Probe {
  std::string id;
  int Workers = 0;
  std::map<std::string, int64_t> m;
  std::vector<int64_t> a;
  std::optional<bool> c;
  double k0 = 0;
  vel::Bytes b;
  uint64_t A = 0;
  uint32_t k1 = 0;
  friend bool operator==(const Probe&, const Probe&) = default;
};
using vel::json::Field;
constexpr auto kProbeFields =
    vel::json::Fields(Field("id", &Probe::id), Field("Workers", &Probe::Workers), Field("m", &Probe::m),
                      Field("a", &Probe::a), Field("c", &Probe::c), Field("k0", &Probe::k0), Field("b", &Probe::b),
                      Field("A", &Probe::A), Field("k1", &Probe::k1));
vel::Error Decode(const Value& v, Probe& out) { return kProbeFields.Decode(v, out); }
bool Read(const vel::json::Node& v, Probe& out) { return kProbeFields.Decode(v, out); }

// What the fast reader reads as a T, the full reader reads the same.
template <class T>
void SameAsFull(const vel::json::Node& node, const Value& full) {
  using vel::json::Decode, vel::json::Read;
  T quick{};
  if (!Read(node, quick)) return;
  T slow{};
  Check(!Decode(full, slow) && slow == quick, "the fast reader reads a value as the full reader does");
}

void FastAgainstFull(std::string_view text, const vel::Result<Value>& whole) {
  vel::json::Doc doc;
  if (!doc.Load(text)) return;
  Check(whole.ok(), "the fast reader takes only what the full reader takes");
  const vel::json::Node root = doc.root();
  SameAsFull<Probe>(root, *whole);
  SameAsFull<std::string>(root, *whole);
  SameAsFull<int64_t>(root, *whole);
  SameAsFull<uint64_t>(root, *whole);
  SameAsFull<double>(root, *whole);
  SameAsFull<std::vector<std::string>>(root, *whole);
  SameAsFull<std::map<std::string, int64_t>>(root, *whole);
  SameAsFull<std::vector<Probe>>(root, *whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto whole = vel::json::Parse(text);
  auto first = vel::json::ParseFirst(text);
  if (whole.ok()) {
    Check(first.ok() && *first == *whole, "a whole text is also its own first value");
    vel::json::NestingGuard guard;
    Check(guard.Feed(text), "the body guard accepts what the reader accepts");
    DecodeAll(*whole);
    for (const auto& item : whole->items()) DecodeAll(item.value());
    auto again = vel::json::Parse(vel::json::Encode(*whole));
    Check(again.ok(), "the writing of a value is read back");
    // One round may change a number's form (-0.0 is written -0 and read as the integer 0); from
    // then on the writing must not change.
    std::string once = vel::json::Encode(*again);
    auto twice = vel::json::Parse(once);
    Check(twice.ok() && vel::json::Encode(*twice) == once, "writing is stable");
    (void)vel::json::EncodeIndent(*whole);
  }
  if (first.ok()) DecodeAll(*first);
  FastAgainstFull(text, whole);
  return 0;
}

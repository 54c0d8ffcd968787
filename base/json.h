// JSON as the system writes and reads it.
//
// Writing: objects keep the order in which the code adds keys (declare them in the record's
// order); omit-when-empty members are simply not added; an absent list or record is null;
// "<", ">", "&", U+2028 and U+2029 are escaped as \u003c, \u003e, \u0026, \u2028, \u2029; invalid
// UTF-8 becomes \ufffd; byte fields are standard base64 texts. Encoding never throws.
//
// Reading: a member is found by its exact key first, then by a key equal without regard to
// letter case; unknown members are ignored; an absent or null member leaves the target as it
// was (a null list empties it); a member of the wrong type is an error naming the key.
//
// Records read in bulk (entries of a point, rows of a run) go through a second, faster parser
// (simdjson) by the same field tables and the same rules: where it takes a text, the result is
// what Parse and Decode give; whatever it does not take (bad text, a wrong type, a byte-order
// mark, a number beyond 64 bits) is read again by Parse and Decode, which decide, so the answers
// and error texts stay theirs.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"

namespace vel::json {

using Value = nlohmann::ordered_json;

// Compact text.
std::string Encode(const Value& v);
// Indented text (two spaces per level by default), for files a person may read.
std::string EncodeIndent(const Value& v, std::string_view indent = "  ");
// No text the system reads nests lists and objects anywhere near this deep; a deeper text is
// refused before it costs memory.
inline constexpr size_t kMaxDepth = 512;

// The error of a text nested deeper than kMaxDepth.
Error NestingError();

// Follows the nesting of a JSON text fed in pieces as they arrive, without parsing it, so that a
// reader can refuse a text nested too deep after its first bytes instead of holding it whole.
// Once the first list or object has closed, or at a NUL byte (the reader's end of input), the
// rest (which a stream reader leaves unread) is not looked at.
class NestingGuard {
 public:
  // False once the text has more than kMaxDepth lists and objects open at once.
  bool Feed(std::string_view piece);

 private:
  size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool done_ = false;
};

// Parses one JSON text; invalid UTF-8 inside strings is replaced rather than refused, a NUL byte
// anywhere is refused. Takes time linear in the text's size (but for sorting the keys of a large
// object once), and stops with the context's error when `ctx` ends.
Result<Value> Parse(std::string_view text, const Context& ctx = Context::Background());
// Parses the first JSON value of `text` and ignores whatever follows it, as a stream reader
// takes one value from a request body. Nothing but blanks is the end of the input (kErrEof); a
// NUL byte ends the input too.
Result<Value> ParseFirst(std::string_view text, const Context& ctx = Context::Background());

// Parses a whole text that is one object and hands each element of its list member `key` to `fn`
// as soon as the element is read, so a long list costs one element's memory; the object's other
// members are read and dropped. Stricter than Parse and Find: the member is matched by its exact
// key, and a text that is not an object, lacks the member, holds it twice or holds something
// other than a list there is refused with ErrKind::kInvalid, possibly after elements were handed
// over (a caller that needs Parse's reading then starts again with it). An error of `fn` ends
// the parse and is returned.
Error ParseEach(std::string_view text, std::string_view key, const std::function<Error(Value)>& fn,
                const Context& ctx = Context::Background());

// The member `key` of an object (exact key first, then without regard to case), or null.
const Value* Find(const Value& obj, std::string_view key);

// The errors of reading: a value of the wrong type, and a member that failed.
Error TypeError(const Value& v, std::string_view want);
Error FieldError(std::string_view key, const Error& cause);

// Writing helpers.
template <class T>
Value ListOrNull(const std::vector<T>& items) {
  if (items.empty()) return Value();
  Value arr = Value::array();
  for (const auto& it : items) arr.push_back(it);
  return arr;
}
inline Value BytesValue(ByteView data) { return Base64Encode(data); }

// Reading: Decode converts one value into a target, checking its type.
Error Decode(const Value& v, std::string& out);
Error Decode(const Value& v, bool& out);
Error Decode(const Value& v, int64_t& out);
Error Decode(const Value& v, int& out);
Error Decode(const Value& v, uint32_t& out);
Error Decode(const Value& v, uint64_t& out);
Error Decode(const Value& v, double& out);
Error Decode(const Value& v, Bytes& out);  // a base64 text
Error Decode(const Value& v, Value& out);  // any value, as it is

// The fast reader. A Node is one value of a parsed Doc, valid while the Doc lives and is not
// loaded again.
class Node {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };

  Kind kind() const;
  bool IsNull() const { return kind() == Kind::kNull; }
  bool boolean() const;     // kBool
  int64_t Int64() const;    // kInt: integers that fit
  uint64_t Uint64() const;  // kUint: integers above INT64_MAX
  double Number() const;    // any number
  std::string_view text() const;
  // The elements of a list, or the members of an object, in the text's order, while `fn` answers
  // true; false when `fn` stopped.
  bool EachItem(const std::function<bool(const Node&)>& fn) const;
  bool EachMember(const std::function<bool(std::string_view key, const Node&)>& fn) const;

 private:
  friend class Doc;
  alignas(8) unsigned char raw_[16];
};

class Doc {
 public:
  // `max_depth`: the most lists and objects open at once that Load takes.
  explicit Doc(size_t max_depth = kMaxDepth);
  ~Doc();
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  // Parses `text` whole; false when the fast reader does not take it (Parse may: a byte-order
  // mark, numbers beyond 64 bits, invalid UTF-8, which Parse replaces; or refuse it).
  bool Load(std::string_view text);
  // Parses `items`, values separated by commas, as the list "[" items "]".
  bool LoadList(std::string_view items);
  Node root() const;

 private:
  bool Parse(size_t size);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A text of exactly the form {"key":[v1,...,vn]} (blanks allowed between its tokens, `key` as
// it is, without escapes), cut between its values into runs of about `run_bytes` each; none for
// a text of any other form. Only the form around the values and where each value ends are looked
// at: a run's values are parsed by Doc::LoadList, which refuses what does not parse.
std::optional<std::vector<std::string_view>> ListRuns(std::string_view text, std::string_view key, size_t run_bytes);

// Read converts a Node as Decode converts a Value, and answers whether it did: false means the
// fast reader leaves the decision (and the error) to Decode.
bool Read(const Node& v, std::string& out);
bool Read(const Node& v, bool& out);
bool Read(const Node& v, int64_t& out);
bool Read(const Node& v, int& out);
bool Read(const Node& v, uint32_t& out);
bool Read(const Node& v, uint64_t& out);
bool Read(const Node& v, double& out);
bool Read(const Node& v, Bytes& out);

template <class T>
bool Read(const Node& v, std::vector<T>& out) {
  if (v.IsNull()) {
    out.clear();
    return true;
  }
  if (v.kind() != Node::Kind::kArray) return false;
  std::vector<T> items;
  bool ok = v.EachItem([&](const Node& item) { return Read(item, items.emplace_back()); });
  if (!ok) return false;
  out = std::move(items);
  return true;
}

template <class T>
bool Read(const Node& v, std::map<std::string, T>& out) {
  if (v.IsNull()) {
    out.clear();
    return true;
  }
  if (v.kind() != Node::Kind::kObject) return false;
  // A repeated key: its last value, as Parse keeps it (a wrong type in an earlier one is left to
  // Decode, which never sees that value).
  std::map<std::string, T> items;
  bool ok = v.EachMember([&](std::string_view key, const Node& item) {
    T value{};
    if (!Read(item, value)) return false;
    items.insert_or_assign(std::string(key), std::move(value));
    return true;
  });
  if (!ok) return false;
  out = std::move(items);
  return true;
}

template <class T>
bool Read(const Node& v, std::optional<T>& out) {
  if (v.IsNull()) {
    out.reset();
    return true;
  }
  T item{};
  if (!Read(v, item)) return false;
  out = std::move(item);
  return true;
}

// The member `key` of an object as Find picks it (exact key, else the first key equal without
// regard to case; a repeated key's last value); none when absent.
std::optional<Node> FindNode(const Node& obj, std::string_view key);

// Reads member `key` of `obj` into `out` as Get does.
template <class T>
bool Read(const Node& obj, std::string_view key, T& out) {
  std::optional<Node> m = FindNode(obj, key);
  if (!m) return true;
  if (m->IsNull()) {
    if constexpr (requires { out.clear(); } && !std::is_same_v<T, std::string>) out.clear();
    return true;
  }
  return Read(*m, out);
}

// Which member of an object each key of a field table takes, found in one pass over the
// object with Find's rule, each key on its own (a table may hold "a" and "A").
struct Picked {
  std::optional<Node> node;
  std::string_view foldedKey;  // the key matched without regard to case, when not exact
  bool exact = false;
};
void PickMembers(const Node& obj, const std::string_view* keys, Picked* picks, size_t n);

// Records provide `Error FromJson(const Value&, T&)` in their own namespace.
template <class T>
auto Decode(const Value& v, T& out) -> decltype(FromJson(v, out)) {
  if (!v.is_object()) return TypeError(v, "object");
  return FromJson(v, out);
}

template <class T>
Error Decode(const Value& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return TypeError(v, "array");
  std::vector<T> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) VEL_TRY(Decode(v[i], items[i]));
  out = std::move(items);
  return {};
}

// An object's members by key; an element's error is the map's error.
template <class T>
Error Decode(const Value& v, std::map<std::string, T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return TypeError(v, "object");
  std::map<std::string, T> items;
  for (auto it = v.begin(); it != v.end(); ++it) VEL_TRY(Decode(it.value(), items[it.key()]));
  out = std::move(items);
  return {};
}

template <class T>
Error Decode(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T item{};
  VEL_TRY(Decode(v, item));
  out = std::move(item);
  return {};
}

// Reads member `key` of `obj` into `out` (see the rules above).
template <class T>
Error Get(const Value& obj, std::string_view key, T& out) {
  const Value* m = Find(obj, key);
  if (m == nullptr) return {};
  if (m->is_null()) {
    if constexpr (requires { out.clear(); } && !std::is_same_v<T, std::string>) out.clear();
    return {};
  }
  if (Error e = Decode(*m, out)) return FieldError(key, e);
  return {};
}

template <class T>
inline constexpr bool kIsList = false;
template <class T>
inline constexpr bool kIsList<std::vector<T>> = true;
template <class T>
inline constexpr bool kIsTextMap = false;
template <class T>
inline constexpr bool kIsTextMap<std::map<std::string, T>> = true;

// The value of one member as a field table writes it: bytes as a base64 text, lists and maps
// keyed by text item by item, records through their `ToJson` (found by argument-dependent lookup)
// or their `to_json`.
template <class T>
Value ToValue(const T& x) {
  if constexpr (std::is_same_v<T, Bytes>) {
    return BytesValue(x);
  } else if constexpr (kIsList<T>) {
    Value arr = Value::array();
    for (const auto& item : x) arr.push_back(ToValue(item));
    return arr;
  } else if constexpr (kIsTextMap<T>) {
    Value obj = Value::object();
    for (const auto& [key, item] : x) obj[key] = ToValue(item);
    return obj;
  } else if constexpr (requires { ToJson(x); }) {
    return ToJson(x);
  } else {
    return Value(x);
  }
}

// Writing text straight from the members, byte for byte as Encode writes the value that
// ToValue and the field tables build, without building that value first.
void AppendString(std::string& out, std::string_view s);
void AppendNumber(std::string& out, int64_t n);
void AppendNumber(std::string& out, uint64_t n);
void AppendNumber(std::string& out, double d);

template <class T>
void AppendValue(std::string& out, const T& x) {
  if constexpr (std::is_same_v<T, std::string>) {
    AppendString(out, x);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += x ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    AppendNumber(out, static_cast<int64_t>(x));
  } else if constexpr (std::is_integral_v<T>) {
    AppendNumber(out, static_cast<uint64_t>(x));
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendNumber(out, static_cast<double>(x));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    AppendString(out, Base64Encode(x));
  } else if constexpr (kIsList<T>) {
    out += '[';
    for (size_t i = 0; i < x.size(); ++i) {
      if (i > 0) out += ',';
      AppendValue(out, x[i]);
    }
    out += ']';
  } else if constexpr (kIsTextMap<T>) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : x) {
      if (!first) out += ',';
      first = false;
      AppendString(out, key);
      out += ':';
      AppendValue(out, item);
    }
    out += '}';
  } else {
    out += Encode(ToValue(x));  // a record: through its value
  }
}

// Empty is "", 0, false or no items; a record is never empty.
template <class T>
bool IsEmptyValue(const T& x) {
  if constexpr (requires { x.empty(); }) {
    return x.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return x == T{};
  } else {
    return false;
  }
}

// How a field writes an empty value: as it is, not at all, or as null.
enum class IfEmpty { kWrite, kOmit, kNull };

// One member of a record: its key, where it lives, and its rule for empty values.
template <class R, class T>
struct Member {
  std::string_view key;
  T R::*field;
  IfEmpty ifEmpty;
};

template <class R, class T>
constexpr Member<R, T> Field(std::string_view key, T R::*field, IfEmpty if_empty = IfEmpty::kWrite) {
  return {key, field, if_empty};
}

// A record's members described once, in the order they are written, for both directions:
//   constexpr auto kReportFields = json::Fields(json::Field("id", &Report::id),
//                                               json::Field("error", &Report::error, json::IfEmpty::kOmit));
// A member with a rule of its own stays hand-written between two tables (Put appends).
template <class R, class... T>
class FieldTable {
 public:
  constexpr explicit FieldTable(Member<R, T>... members) : members_(members...) {}

  // Adds the members to the object `obj`.
  void Put(Value& obj, const R& r) const {
    std::apply([&](const auto&... m) { (PutMember(obj, m, r), ...); }, members_);
  }

  Value Write(const R& r) const {
    Value obj = Value::object();
    Put(obj, r);
    return obj;
  }

  // Appends the text Encode(Write(r)) writes.
  void AppendText(std::string& out, const R& r) const {
    out += '{';
    bool first = true;
    std::apply([&](const auto&... m) { (AppendMember(out, first, m, r), ...); }, members_);
    out += '}';
  }

  // Reads each member with Get, in order, into `r` itself; stops at the first error.
  Error Get(const Value& obj, R& r) const {
    Error err;
    std::apply([&](const auto&... m) { (void)(... || (err = json::Get(obj, m.key, r.*m.field))); }, members_);
    return err;
  }

  // Reads an object into a fresh record, so that `out` changes only when all of it is read.
  Error Decode(const Value& v, R& out) const {
    if (!v.is_object()) return TypeError(v, "object");
    R r{};
    VEL_TRY(Get(v, r));
    out = std::move(r);
    return {};
  }

  // Get and Decode on the fast reader: false leaves the decision to them (see Read).
  bool Get(const Node& obj, R& r) const {
    constexpr size_t kN = sizeof...(T);
    const std::array<std::string_view, kN> keys =
        std::apply([](const auto&... m) { return std::array<std::string_view, kN>{m.key...}; }, members_);
    std::array<Picked, kN> picks{};
    PickMembers(obj, keys.data(), picks.data(), kN);
    size_t i = 0;
    return std::apply([&](const auto&... m) { return (... && ReadPicked(picks[i++], r.*m.field)); }, members_);
  }

  bool Decode(const Node& v, R& out) const {
    if (v.kind() != Node::Kind::kObject) return false;
    R r{};
    if (!Get(v, r)) return false;
    out = std::move(r);
    return true;
  }

 private:
  template <class F>
  static void PutMember(Value& obj, const Member<R, F>& m, const R& r) {
    const F& x = r.*m.field;
    if (m.ifEmpty != IfEmpty::kWrite && IsEmptyValue(x)) {
      if (m.ifEmpty == IfEmpty::kNull) obj[std::string(m.key)] = nullptr;
      return;
    }
    obj[std::string(m.key)] = ToValue(x);
  }

  template <class F>
  static void AppendMember(std::string& out, bool& first, const Member<R, F>& m, const R& r) {
    const F& x = r.*m.field;
    const bool empty = m.ifEmpty != IfEmpty::kWrite && IsEmptyValue(x);
    if (empty && m.ifEmpty == IfEmpty::kOmit) return;
    if (!first) out += ',';
    first = false;
    AppendString(out, m.key);
    out += ':';
    if (empty) {
      out += "null";
    } else {
      AppendValue(out, x);
    }
  }

  template <class F>
  static bool ReadPicked(const Picked& p, F& x) {
    if (!p.node) return true;
    if (p.node->IsNull()) {
      if constexpr (requires { x.clear(); } && !std::is_same_v<F, std::string>) x.clear();
      return true;
    }
    return Read(*p.node, x);
  }

  std::tuple<Member<R, T>...> members_;
};

template <class R, class... T>
constexpr FieldTable<R, T...> Fields(Member<R, T>... members) {
  return FieldTable<R, T...>(members...);
}

template <class T>
concept FastReadable = requires(const Node& n, T& t) {
  { Read(n, t) } -> std::same_as<bool>;
};

// Texts below this size are parsed on a Doc kept by each thread; larger ones on their own, so a
// thread does not keep the memory of the largest text it ever read.
inline constexpr size_t kKeptDocBytes = 1 << 20;
Doc& ThreadDoc();

// Reads `text` on the fast reader; false when it leaves the text to Parse and Decode.
template <FastReadable T>
bool ReadFast(std::string_view text, T& out) {
  if (text.size() < kKeptDocBytes) {
    Doc& doc = ThreadDoc();
    return doc.Load(text) && Read(doc.root(), out);
  }
  Doc doc;
  return doc.Load(text) && Read(doc.root(), out);
}

// Parses `text` as an object and fills `out` with FromJson (on the fast reader first, for a
// record that has one).
template <class T>
Error Unmarshal(std::string_view text, T& out) {
  if constexpr (FastReadable<T>) {
    if (ReadFast(text, out)) return {};
  }
  VEL_ASSIGN_OR_RETURN(Value v, Parse(text));
  return Decode(v, out);
}

// The elements of the list member `key` of a text as ShardWriter writes it ({"key":[...]}), read
// as T on the fast reader a run at a time (so a long list costs one run's parse, not the whole
// text's) and handed to `fn`. True when every element was handed over; false when `stop` was
// set (the context's error or `fn`'s) or the fast reader left the text to ParseEach, with
// `handed` elements handed over by then.
inline constexpr size_t kListRunBytes = 512 << 10;
template <FastReadable T, class Fn>
bool EachListed(std::string_view text, std::string_view key, const Context& ctx, Fn&& fn, size_t& handed, Error& stop) {
  std::optional<std::vector<std::string_view>> runs = ListRuns(text, key, kListRunBytes);
  if (!runs) return false;
  // A value of a run sits two levels deeper in the whole text: below its object and its list.
  Doc doc(kMaxDepth - 1);
  for (std::string_view run : *runs) {
    if (!doc.LoadList(run)) return false;
    bool all = doc.root().EachItem([&](const Node& item) {
      if ((stop = ctx.Err())) return false;
      T value{};
      if (!Read(item, value)) return false;
      if ((stop = fn(std::move(value)))) return false;
      ++handed;
      return true;
    });
    if (!all) return false;
  }
  return true;
}

// ParseEach for a list of records: each element of the list member `key` is read as a T and
// handed to `fn`, on the fast reader (EachListed) where it takes the text; what it leaves goes
// to ParseEach and Decode from the first element not yet handed over, so every element is
// handed over once and the errors are theirs.
template <FastReadable T>
Error ReadEach(std::string_view text, std::string_view key, const std::function<Error(T&&)>& fn,
               const Context& ctx = Context::Background()) {
  size_t handed = 0;
  Error stop;
  if (EachListed<T>(text, key, ctx, fn, handed, stop)) return {};
  if (stop) return stop;
  size_t seen = 0;
  return ParseEach(
      text, key,
      [&](Value v) -> Error {
        if (seen++ < handed) return {};
        T value{};
        VEL_TRY(Decode(v, value));
        return fn(std::move(value));
      },
      ctx);
}

}  // namespace vel::json

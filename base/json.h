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
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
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
// takes one value from a request body. Nothing but blanks is the end of the input (ErrEOF); a
// NUL byte ends the input too.
Result<Value> ParseFirst(std::string_view text, const Context& ctx = Context::Background());

// Parses a whole text that is one object and hands each element of its list member `key` to `fn`
// as soon as the element is read, so a long list costs one element's memory; the object's other
// members are read and dropped. Stricter than Parse and Find: the member is matched by its exact
// key, and a text that is not an object, lacks the member, holds it twice or holds something
// other than a list there is refused with ErrKind::Invalid, possibly after elements were handed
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
constexpr Member<R, T> Field(std::string_view key, T R::*field, IfEmpty ifEmpty = IfEmpty::kWrite) {
  return {key, field, ifEmpty};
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

  std::tuple<Member<R, T>...> members_;
};

template <class R, class... T>
constexpr FieldTable<R, T...> Fields(Member<R, T>... members) {
  return FieldTable<R, T...>(members...);
}

// Parses `text` as an object and fills `out` with FromJson.
template <class T>
Error Unmarshal(std::string_view text, T& out) {
  VEL_ASSIGN_OR_RETURN(Value v, Parse(text));
  return Decode(v, out);
}

}  // namespace vel::json

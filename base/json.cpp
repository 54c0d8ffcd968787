#include "base/json.h"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

namespace vel::json {
namespace {

const char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
}

// Characters written as they are: printable ASCII but for the quote, the backslash and "<>&".
bool Plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void WriteString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    size_t plain = 0;
    while (plain < s.size() && Plain(static_cast<unsigned char>(s[plain]))) ++plain;
    if (plain > 0) {
      out.append(s.data(), plain);
      s.remove_prefix(plain);
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': AppendEscape(out, c); break;
        default:
          if (c < 0x20) {
            AppendEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    Rune r = DecodeRune(s);
    if (r.cp == 0xfffd && r.len == 1) {
      out += "\\ufffd";
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      AppendEscape(out, r.cp);
    } else {
      out.append(s.substr(0, r.len));
    }
    s.remove_prefix(r.len);
  }
  out += '"';
}

// Shortest round-trip form without a trailing ".0" (2.0 is written 2), exponents without a
// leading zero (1e-7), as the service's readers expect.
void WriteFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  std::string text = fmt::format("{}", d);
  if (auto e = text.find("e-0"); e != std::string::npos) text.erase(e + 2, 1);
  if (auto e = text.find("e+0"); e != std::string::npos) text.erase(e + 2, 1);
  out += text;
}

void Write(std::string& out, const Value& v, std::string_view indent, int depth) {
  auto newline = [&](int d) {
    if (indent.empty()) return;
    out += '\n';
    for (int i = 0; i < d; ++i) out += indent;
  };
  switch (v.type()) {
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        WriteString(out, it.key());
        out += indent.empty() ? ":" : ": ";
        Write(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Write(out, item, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case Value::value_t::string: WriteString(out, v.get_ref<const std::string&>()); return;
    case Value::value_t::binary: WriteString(out, Base64Encode(v.get_binary())); return;
    case Value::value_t::discarded: out += "null"; return;
    case Value::value_t::number_float: WriteFloat(out, v.get<double>()); return;
    default: out += v.dump();
  }
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A double that is a whole number within int64_t, converted. The range first: converting a
// double outside int64_t is undefined. Both bounds, -2^63 and 2^63, are exact doubles.
bool WholeInt64(double d, int64_t& out) {
  constexpr double kLowest = -9223372036854775808.0, kPastHighest = 9223372036854775808.0;
  if (!(d >= kLowest && d < kPastHighest && std::trunc(d) == d)) return false;
  out = static_cast<int64_t>(d);
  return true;
}

std::string_view TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "number";
  }
}

// Builds a Value from the parser's events in time linear in the text (but for sorting the keys
// of a large object once). An object's own insert looks for the key among all members first,
// which made an object of n members cost n*n; here the members of an open object gather in a
// list of their own and repeated keys are resolved once, when the object closes. Nesting deeper
// than kMaxDepth is refused before it costs anything, and the work stops when `ctx` ends.
class Builder {
 public:
  explicit Builder(const Context& ctx) : ctx_(ctx) {}

  bool null() { return Place(Value()); }
  bool boolean(bool b) { return Place(Value(b)); }
  bool number_integer(Value::number_integer_t n) { return Place(Value(n)); }
  bool number_unsigned(Value::number_unsigned_t n) { return Place(Value(n)); }
  bool number_float(Value::number_float_t d, const std::string&) { return Place(Value(d)); }
  bool string(std::string& s) { return Place(Value(std::move(s))); }
  bool binary(Value::binary_t& b) { return Place(Value(std::move(b))); }

  bool start_object(std::size_t) { return Open(Value::object()); }
  bool start_array(std::size_t) { return Open(Value::array()); }
  bool end_object() {
    open_.back().Seal();
    open_.pop_back();
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  bool key(std::string& k) {
    slot_ = open_.back().Add(std::move(k));
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string what = e.what();
    if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
    err_ = Error::New("json: " + what, ErrKind::kInvalid);
    return false;
  }

  Result<Value> Finish(bool parsed) {
    if (err_) return err_;
    if (!parsed) return Error::New("json: texto inválido", ErrKind::kInvalid);
    return std::move(root_);
  }

 private:
  // How many events pass between two looks at the context.
  static constexpr unsigned kCheckEvery = 4096;

  // One open list or object.
  class Frame {
   public:
    explicit Frame(Value* container) : container_(container) {}

    Value& container() { return *container_; }

    // A new member of the open object; where its value goes.
    Value* Add(std::string k) {
      members_.emplace_back(std::move(k), Value());
      return &members_.back().second;
    }

    // Moves the members into the object in their order. A repeated key keeps the place of its
    // first appearance and the value of its last, as an object's own insert would.
    void Seal() {
      std::vector<bool> dropped = ResolveRepeats();
      auto& obj = container_->get_ref<Value::object_t&>();
      obj.reserve(members_.size());
      for (size_t i = 0; i < members_.size(); ++i) {
        if (!dropped[i]) obj.Container::emplace_back(std::move(members_[i].first), std::move(members_[i].second));
      }
    }

   private:
    // Below this many members, repeats are looked for pair by pair; from it on, by sorting.
    static constexpr size_t kSortFrom = 16;

    // Moves the last value of each repeated key into its first member and marks the others.
    std::vector<bool> ResolveRepeats() {
      const size_t n = members_.size();
      std::vector<bool> dropped(n, false);
      auto keep_last = [&](size_t first, size_t later) {
        members_[first].second = std::move(members_[later].second);
        dropped[later] = true;
      };
      if (n < kSortFrom) {
        for (size_t i = 1; i < n; ++i) {
          for (size_t j = 0; j < i; ++j) {
            if (!dropped[j] && members_[j].first == members_[i].first) {
              keep_last(j, i);
              break;
            }
          }
        }
        return dropped;
      }
      std::vector<size_t> order(n);
      for (size_t i = 0; i < n; ++i) order[i] = i;
      // Stable: equal keys stay in the order of their appearance.
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return members_[a].first < members_[b].first; });
      for (size_t i = 1; i < n; ++i) {
        size_t first = order[i - 1];
        while (i < n && members_[order[i]].first == members_[first].first) keep_last(first, order[i++]);
      }
      return dropped;
    }

    Value* container_;
    std::vector<std::pair<std::string, Value>> members_;
  };

  // Puts a value where the text has it: the root, the end of the open list, or the member whose
  // key came last. An open container never moves: only the innermost one grows.
  Value* Put(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = open_.back().container();
    if (top.is_array()) {
      auto& items = top.get_ref<Value::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool Place(Value v) {
    if (!Tick()) return false;
    Put(std::move(v));
    return true;
  }

  bool Open(Value v) {
    if (!Tick()) return false;
    if (open_.size() >= kMaxDepth) {
      err_ = NestingError();
      return false;
    }
    open_.emplace_back(Put(std::move(v)));
    return true;
  }

  bool Tick() {
    if (++events_ % kCheckEvery != 0) return true;
    err_ = ctx_.Err();
    return !err_;
  }

  const Context& ctx_;
  Value root_;
  std::vector<Frame> open_;
  Value* slot_ = nullptr;
  unsigned events_ = 0;
  Error err_;
};

// Reads an object's list member element by element: each element is built on its own Builder
// and handed over as soon as it closes; everything else of the text is only followed. The shape
// is checked as the events come: an error then ends the parse.
class ListSplitter {
 public:
  ListSplitter(const Context& ctx, std::string_view key, const std::function<Error(Value)>& fn)
      : ctx_(ctx), key_(key), fn_(fn) {}

  bool null() {
    return Scalar([&](Builder& b) { return b.null(); });
  }
  bool boolean(bool v) {
    return Scalar([&](Builder& b) { return b.boolean(v); });
  }
  bool number_integer(Value::number_integer_t n) {
    return Scalar([&](Builder& b) { return b.number_integer(n); });
  }
  bool number_unsigned(Value::number_unsigned_t n) {
    return Scalar([&](Builder& b) { return b.number_unsigned(n); });
  }
  bool number_float(Value::number_float_t d, const std::string& t) {
    return Scalar([&](Builder& b) { return b.number_float(d, t); });
  }
  bool string(std::string& v) {
    return Scalar([&](Builder& b) { return b.string(v); });
  }
  bool binary(Value::binary_t& v) {
    return Scalar([&](Builder& b) { return b.binary(v); });
  }

  bool start_object(std::size_t n) {
    if (depth_ == 0) return Enter();
    return Open([&](Builder& b) { return b.start_object(n); });
  }
  bool start_array(std::size_t n) {
    if (depth_ == 0) return Shape("un objeto");
    if (depth_ == 1 && in_list_) return Enter();
    return Open([&](Builder& b) { return b.start_array(n); });
  }
  bool end_object() {
    return Close([&](Builder& b) { return b.end_object(); });
  }
  bool end_array() {
    if (depth_ == 2 && in_list_) {
      in_list_ = false;
      --depth_;
      return true;
    }
    return Close([&](Builder& b) { return b.end_array(); });
  }
  bool key(std::string& k) {
    if (depth_ != 1) return !item_ || item_->key(k);
    if (k != key_) return true;
    if (seen_) return Shape("una sola lista " + key_);
    seen_ = true;
    in_list_ = true;  // the value must open a list
    return true;
  }

  bool parse_error(std::size_t pos, const std::string& tok, const nlohmann::detail::exception& e) {
    Builder b(ctx_);
    b.parse_error(pos, tok, e);
    err_ = b.Finish(false).error();
    return false;
  }

  Error Finish(bool parsed) {
    if (err_) return err_;
    if (!parsed) return Error::New("json: texto inválido", ErrKind::kInvalid);
    if (!seen_) return Error::New(fmt::format("json: sin la lista {}", key_), ErrKind::kInvalid);
    return {};
  }

 private:
  // Depth of the events: 1 inside the object, 2 inside the list, more inside an element (or
  // inside any other member's value, which only counts).
  template <class Event>
  bool Scalar(Event ev) {
    if (depth_ == 0) return Shape("un objeto");
    if (depth_ == 1 && in_list_) return Shape("una lista " + key_);
    if (depth_ == 2 && in_list_) {
      Builder b(ctx_);
      ev(b);
      return Hand(b);
    }
    return !item_ || ev(*item_);
  }

  template <class Event>
  bool Open(Event ev) {
    if (depth_ >= kMaxDepth) {
      err_ = NestingError();
      return false;
    }
    if (depth_ == 1 && in_list_) return Shape("una lista " + key_);
    if (depth_ == 2 && in_list_) item_.emplace(ctx_);
    ++depth_;
    return !item_ || ev(*item_);
  }

  template <class Event>
  bool Close(Event ev) {
    --depth_;
    if (!item_) return true;
    if (!ev(*item_)) return false;
    return depth_ != 2 || Hand(*item_);
  }

  bool Enter() {
    ++depth_;
    return true;
  }

  bool Hand(Builder& b) {
    Result<Value> v = b.Finish(true);
    item_.reset();
    if (v.ok()) err_ = fn_(std::move(*v));
    if (!v.ok()) err_ = v.error();
    return !err_;
  }

  bool Shape(const std::string& want) {
    err_ = Error::New("json: se esperaba " + want, ErrKind::kInvalid);
    return false;
  }

  const Context& ctx_;
  const std::string key_;
  const std::function<Error(Value)>& fn_;
  size_t depth_ = 0;
  bool seen_ = false;            // the member was met
  bool in_list_ = false;         // its list is open (or about to open)
  std::optional<Builder> item_;  // the element being read
  Error err_;
};

// Parses `text` (made valid UTF-8 first); `whole` wants nothing but blanks after the value.
Result<Value> ParseText(std::string_view text, const Context& ctx, bool whole) {
  // The lexer takes a NUL byte for the end of the input, which would let a whole text end with
  // anything after one; JSON allows no raw NUL anywhere.
  if (whole && text.find('\0') != std::string_view::npos) {
    return Error::New("json: carácter NUL en el texto", ErrKind::kInvalid);
  }
  Builder b(ctx);
  auto run = [&](std::string_view valid) {
    return Value::sax_parse(valid.begin(), valid.end(), &b, nlohmann::detail::input_format_t::json, whole);
  };
  bool parsed = IsValidUTF8(text) ? run(text) : run(ToValidUTF8(text));
  return b.Finish(parsed);
}

}  // namespace

void AppendString(std::string& out, std::string_view s) { WriteString(out, s); }

void AppendNumber(std::string& out, int64_t n) { out += fmt::format_int(n).c_str(); }

void AppendNumber(std::string& out, uint64_t n) { out += fmt::format_int(n).c_str(); }

void AppendNumber(std::string& out, double d) { WriteFloat(out, d); }

std::string Encode(const Value& v) {
  std::string out;
  Write(out, v, {}, 0);
  return out;
}

std::string EncodeIndent(const Value& v, std::string_view indent) {
  std::string out;
  Write(out, v, indent, 0);
  return out;
}

Error NestingError() {
  return Error::New(fmt::format("json: más de {} niveles de anidamiento", kMaxDepth), ErrKind::kInvalid);
}

bool NestingGuard::Feed(std::string_view piece) {
  for (char c : piece) {
    if (done_) return true;
    if (c == '\0') {  // where the reader's input ends
      done_ = true;
      return true;
    }
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string_ = true; break;
      case '[':
      case '{':
        if (++depth_ > kMaxDepth) return false;
        break;
      case ']':
      case '}':
        if (depth_ > 0 && --depth_ == 0) done_ = true;
        break;
      default: break;
    }
  }
  return true;
}

Result<Value> Parse(std::string_view text, const Context& ctx) { return ParseText(text, ctx, true); }

Result<Value> ParseFirst(std::string_view text, const Context& ctx) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return kErrEof;
  return ParseText(text, ctx, false);
}

Error ParseEach(std::string_view text, std::string_view key, const std::function<Error(Value)>& fn,
                const Context& ctx) {
  if (text.find('\0') != std::string_view::npos) {
    return Error::New("json: carácter NUL en el texto", ErrKind::kInvalid);
  }
  ListSplitter split(ctx, key, fn);
  auto run = [&](std::string_view valid) {
    return Value::sax_parse(valid.begin(), valid.end(), &split, nlohmann::detail::input_format_t::json, true);
  };
  bool parsed = IsValidUTF8(text) ? run(text) : run(ToValidUTF8(text));
  return split.Finish(parsed);
}

const Value* Find(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(key);
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) return &it.value();
  }
  return nullptr;
}

Error TypeError(const Value& v, std::string_view want) {
  return Error::New(fmt::format("json: no se puede leer {} como {}", TypeName(v), want), ErrKind::kInvalid);
}

Error FieldError(std::string_view key, const Error& cause) { return Wrap(cause, "json: campo {}", key); }

Error Decode(const Value& v, std::string& out) {
  if (!v.is_string()) return TypeError(v, "string");
  out = v.get<std::string>();
  return {};
}

Error Decode(const Value& v, bool& out) {
  if (!v.is_boolean()) return TypeError(v, "bool");
  out = v.get<bool>();
  return {};
}

Error Decode(const Value& v, int64_t& out) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return TypeError(v, "int64");
    }
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_float() && WholeInt64(v.get<double>(), out)) return {};
  return TypeError(v, "int64");
}

Error Decode(const Value& v, int& out) {
  int64_t wide = 0;
  if (Decode(v, wide) || wide < INT32_MIN || wide > INT32_MAX) return TypeError(v, "int");
  out = static_cast<int>(wide);
  return {};
}

Error Decode(const Value& v, uint32_t& out) {
  int64_t wide = 0;
  if (Decode(v, wide) || wide < 0 || wide > static_cast<int64_t>(UINT32_MAX)) return TypeError(v, "uint32");
  out = static_cast<uint32_t>(wide);
  return {};
}

Error Decode(const Value& v, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return {};
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
    return {};
  }
  return TypeError(v, "uint64");
}

Error Decode(const Value& v, double& out) {
  if (!v.is_number()) return TypeError(v, "number");
  out = v.get<double>();
  return {};
}

Error Decode(const Value& v, Bytes& out) {
  if (!v.is_string()) return TypeError(v, "base64 string");
  auto decoded = Base64Decode(v.get_ref<const std::string&>());
  if (!decoded) return Error::New("json: base64 inválido", ErrKind::kInvalid);
  out = std::move(*decoded);
  return {};
}

Error Decode(const Value& v, Value& out) {
  out = v;
  return {};
}

// The fast reader: simdjson's DOM behind Node and Doc.
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

static_assert(sizeof(element) <= sizeof(Node) && std::is_trivially_copyable_v<element> &&
              alignof(element) <= alignof(Node));

element Elem(const Node& n) {
  element e;
  std::memcpy(static_cast<void*>(&e), &n, sizeof e);
  return e;
}

}  // namespace

struct Doc::Impl {
  explicit Impl(size_t depth) : maxDepth(depth) {}

  size_t maxDepth;
  simdjson::dom::parser parser;
  std::string padded;  // the text, with the padding the parser reads past its end
  element root;
  bool allocated = false;
};

Doc::Doc(size_t max_depth) : impl_(std::make_unique<Impl>(max_depth)) {}
Doc::~Doc() = default;

bool Doc::Load(std::string_view text) {
  // Parse refuses a NUL byte anywhere (its lexer would end the text there).
  if (text.find('\0') != std::string_view::npos) return false;
  impl_->padded.resize(text.size() + simdjson::SIMDJSON_PADDING);
  text.copy(impl_->padded.data(), text.size());  // an empty text may have no data at all
  return Parse(text.size());
}

bool Doc::LoadList(std::string_view items) {
  if (items.find('\0') != std::string_view::npos) return false;
  std::string& buf = impl_->padded;
  buf.resize(items.size() + 2 + simdjson::SIMDJSON_PADDING);
  buf[0] = '[';
  items.copy(buf.data() + 1, items.size());
  buf[items.size() + 1] = ']';
  return Parse(items.size() + 2);
}

bool Doc::Parse(size_t size) {
  Impl& d = *impl_;
  std::memset(d.padded.data() + size, 0, simdjson::SIMDJSON_PADDING);
  if (!d.allocated) {
    if (d.parser.allocate(std::max<size_t>(size, 4096), d.maxDepth) != simdjson::SUCCESS) return false;
    d.allocated = true;
  }
  return d.parser.parse(d.padded.data(), size, false).get(d.root) == simdjson::SUCCESS;
}

Node Doc::root() const {
  Node n;
  std::memcpy(&n, static_cast<const void*>(&impl_->root), sizeof(element));
  return n;
}

Doc& ThreadDoc() {
  thread_local Doc doc;
  return doc;
}

Node::Kind Node::kind() const {
  switch (Elem(*this).type()) {
    case element_type::ARRAY: return Kind::kArray;
    case element_type::OBJECT: return Kind::kObject;
    case element_type::INT64: return Kind::kInt;
    case element_type::UINT64: return Kind::kUint;
    case element_type::DOUBLE: return Kind::kDouble;
    case element_type::STRING: return Kind::kString;
    case element_type::BOOL: return Kind::kBool;
    default: return Kind::kNull;
  }
}

// The getters below are asked only of a node of their kind.
bool Node::boolean() const { return Elem(*this).get_bool().value_unsafe(); }
int64_t Node::Int64() const { return Elem(*this).get_int64().value_unsafe(); }
uint64_t Node::Uint64() const { return Elem(*this).get_uint64().value_unsafe(); }
double Node::Number() const { return Elem(*this).get_double().value_unsafe(); }
std::string_view Node::text() const { return Elem(*this).get_string().value_unsafe(); }

bool Node::EachItem(const std::function<bool(const Node&)>& fn) const {
  Node item;
  simdjson::dom::array items;
  if (Elem(*this).get_array().get(items) != simdjson::SUCCESS) return false;
  for (element e : items) {
    std::memcpy(&item, static_cast<const void*>(&e), sizeof e);
    if (!fn(item)) return false;
  }
  return true;
}

bool Node::EachMember(const std::function<bool(std::string_view, const Node&)>& fn) const {
  Node value;
  simdjson::dom::object members;
  if (Elem(*this).get_object().get(members) != simdjson::SUCCESS) return false;
  for (simdjson::dom::key_value_pair kv : members) {
    std::memcpy(&value, static_cast<const void*>(&kv.value), sizeof kv.value);
    if (!fn(kv.key, value)) return false;
  }
  return true;
}

bool Read(const Node& v, std::string& out) {
  if (v.kind() != Node::Kind::kString) return false;
  out.assign(v.text());
  return true;
}

bool Read(const Node& v, bool& out) {
  if (v.kind() != Node::Kind::kBool) return false;
  out = v.boolean();
  return true;
}

// The parser gives kUint only to integers above INT64_MAX.
bool Read(const Node& v, int64_t& out) {
  switch (v.kind()) {
    case Node::Kind::kInt: out = v.Int64(); return true;
    case Node::Kind::kDouble: return WholeInt64(v.Number(), out);
    default: return false;
  }
}

bool Read(const Node& v, int& out) {
  int64_t wide = 0;
  if (!Read(v, wide) || wide < INT32_MIN || wide > INT32_MAX) return false;
  out = static_cast<int>(wide);
  return true;
}

bool Read(const Node& v, uint32_t& out) {
  int64_t wide = 0;
  if (!Read(v, wide) || wide < 0 || wide > static_cast<int64_t>(UINT32_MAX)) return false;
  out = static_cast<uint32_t>(wide);
  return true;
}

bool Read(const Node& v, uint64_t& out) {
  switch (v.kind()) {
    case Node::Kind::kUint: out = v.Uint64(); return true;
    case Node::Kind::kInt:
      if (v.Int64() < 0) return false;
      out = static_cast<uint64_t>(v.Int64());
      return true;
    default: return false;
  }
}

bool Read(const Node& v, double& out) {
  switch (v.kind()) {
    case Node::Kind::kInt: out = static_cast<double>(v.Int64()); return true;
    case Node::Kind::kUint: out = static_cast<double>(v.Uint64()); return true;
    case Node::Kind::kDouble: out = v.Number(); return true;
    default: return false;
  }
}

bool Read(const Node& v, Bytes& out) {
  if (v.kind() != Node::Kind::kString) return false;
  auto decoded = Base64Decode(v.text());
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

void PickMembers(const Node& obj, const std::string_view* keys, Picked* picks, size_t n) {
  size_t next = 0;  // members mostly come in the table's order: the key after the last one first
  obj.EachMember([&](std::string_view key, const Node& value) {
    for (size_t tried = 0; tried < n; ++tried, next = next + 1 < n ? next + 1 : 0) {
      if (key == keys[next]) {  // the exact key: its last value
        picks[next] = Picked{value, {}, true};
        next = next + 1 < n ? next + 1 : 0;
        break;
      }
    }
    // A key taken exactly may still be the first one equal without case for another key of the
    // table (a table with "a" and "A"), as the full reader finds it.
    for (size_t i = 0; i < n; ++i) {
      Picked& p = picks[i];
      if (p.exact || !EqualFoldASCII(key, keys[i])) continue;
      // The first key equal without case, with the last value of that same key.
      if (!p.node || p.foldedKey == key) p = Picked{value, key, false};
    }
    return true;
  });
}

std::optional<Node> FindNode(const Node& obj, std::string_view key) {
  if (obj.kind() != Node::Kind::kObject) return std::nullopt;
  Picked p;
  PickMembers(obj, &key, &p, 1);
  return p.node;
}

namespace {

// Where the JSON string that opens at text[at] ends (just past its closing quote); npos when it
// does not end. A quote is the closing one when an even number of backslashes stands before it.
size_t StringEnd(std::string_view text, size_t at) {
  for (size_t from = at + 1;;) {
    const void* q = std::memchr(text.data() + from, '"', text.size() - from);
    if (q == nullptr) return std::string_view::npos;
    const size_t quote = static_cast<const char*>(q) - text.data();
    size_t slashes = 0;
    while (quote - slashes > at + 1 && text[quote - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
}

size_t SkipBlanks(std::string_view text, size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

// Where the value that starts at text[at] ends: at the first comma or closing bracket outside
// any string and any list or object it opens; npos when the text ends first.
size_t ValueEnd(std::string_view text, size_t at) {
  size_t depth = 0;
  while (at < text.size()) {
    switch (text[at]) {
      case '"':
        at = StringEnd(text, at);
        if (at == std::string_view::npos) return at;
        continue;
      case '{':
      case '[': ++depth; break;
      case '}':
      case ']':
        if (depth == 0) return at;
        --depth;
        break;
      case ',':
        if (depth == 0) return at;
        break;
      default: break;
    }
    ++at;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::vector<std::string_view>> ListRuns(std::string_view text, std::string_view key, size_t run_bytes) {
  auto expect = [&](size_t& at, std::string_view what) {
    at = SkipBlanks(text, at);
    if (text.substr(at, what.size()) != what) return false;
    at += what.size();
    return true;
  };
  // The full reader refuses a text with a NUL byte before it hands out anything: so does this
  // one, whose runs would otherwise be handed out one by one until the run that holds it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string quoted = fmt::format("\"{}\"", key);
  size_t at = 0;
  if (!expect(at, "{") || !expect(at, quoted) || !expect(at, ":") || !expect(at, "[")) return std::nullopt;
  std::vector<std::string_view> runs;
  size_t run_start = at;
  at = SkipBlanks(text, at);
  if (text.substr(at, 1) != "]") {
    for (;;) {
      const size_t start = at;
      at = ValueEnd(text, at);
      if (at == std::string_view::npos || SkipBlanks(text, start) == at) return std::nullopt;  // no value
      const bool last = text[at] == ']';
      if (!last && text[at] != ',') return std::nullopt;
      if (last || at - run_start >= run_bytes) {
        runs.push_back(text.substr(run_start, at - run_start));
        run_start = at + 1;
      }
      ++at;
      if (last) break;
    }
  } else {
    ++at;
  }
  if (!expect(at, "}") || SkipBlanks(text, at) != text.size()) return std::nullopt;
  return runs;
}

}  // namespace vel::json

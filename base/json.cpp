#include "base/json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>

namespace vel::json {
namespace {

const char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
}

void WriteString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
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
    err_ = Error::New("json: " + what, ErrKind::Invalid);
    return false;
  }

  Result<Value> Finish(bool parsed) {
    if (err_) return err_;
    if (!parsed) return Error::New("json: texto inválido", ErrKind::Invalid);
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
    if (depth_ == 1 && inList_) return Enter();
    return Open([&](Builder& b) { return b.start_array(n); });
  }
  bool end_object() {
    return Close([&](Builder& b) { return b.end_object(); });
  }
  bool end_array() {
    if (depth_ == 2 && inList_) {
      inList_ = false;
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
    inList_ = true;  // the value must open a list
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
    if (!parsed) return Error::New("json: texto inválido", ErrKind::Invalid);
    if (!seen_) return Error::New(fmt::format("json: sin la lista {}", key_), ErrKind::Invalid);
    return {};
  }

 private:
  // Depth of the events: 1 inside the object, 2 inside the list, more inside an element (or
  // inside any other member's value, which only counts).
  template <class Event>
  bool Scalar(Event ev) {
    if (depth_ == 0) return Shape("un objeto");
    if (depth_ == 1 && inList_) return Shape("una lista " + key_);
    if (depth_ == 2 && inList_) {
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
    if (depth_ == 1 && inList_) return Shape("una lista " + key_);
    if (depth_ == 2 && inList_) item_.emplace(ctx_);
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
    err_ = Error::New("json: se esperaba " + want, ErrKind::Invalid);
    return false;
  }

  const Context& ctx_;
  const std::string key_;
  const std::function<Error(Value)>& fn_;
  size_t depth_ = 0;
  bool seen_ = false;            // the member was met
  bool inList_ = false;          // its list is open (or about to open)
  std::optional<Builder> item_;  // the element being read
  Error err_;
};

// Parses `text` (made valid UTF-8 first); `whole` wants nothing but blanks after the value.
Result<Value> ParseText(std::string_view text, const Context& ctx, bool whole) {
  // The lexer takes a NUL byte for the end of the input, which would let a whole text end with
  // anything after one; JSON allows no raw NUL anywhere.
  if (whole && text.find('\0') != std::string_view::npos) {
    return Error::New("json: carácter NUL en el texto", ErrKind::Invalid);
  }
  Builder b(ctx);
  auto run = [&](std::string_view valid) {
    return Value::sax_parse(valid.begin(), valid.end(), &b, nlohmann::detail::input_format_t::json, whole);
  };
  bool parsed = IsValidUTF8(text) ? run(text) : run(ToValidUTF8(text));
  return b.Finish(parsed);
}

}  // namespace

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
  return Error::New(fmt::format("json: más de {} niveles de anidamiento", kMaxDepth), ErrKind::Invalid);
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
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return ErrEOF;
  return ParseText(text, ctx, false);
}

Error ParseEach(std::string_view text, std::string_view key, const std::function<Error(Value)>& fn,
                const Context& ctx) {
  if (text.find('\0') != std::string_view::npos) {
    return Error::New("json: carácter NUL en el texto", ErrKind::Invalid);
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
  return Error::New(fmt::format("json: no se puede leer {} como {}", TypeName(v), want), ErrKind::Invalid);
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
  if (v.is_number_float()) {
    // The range first: converting a double outside int64_t is undefined. Both bounds, -2^63 and
    // 2^63, are exact doubles.
    constexpr double kLowest = -9223372036854775808.0, kPastHighest = 9223372036854775808.0;
    double d = v.get<double>();
    if (d >= kLowest && d < kPastHighest && std::trunc(d) == d) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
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
  if (!decoded) return Error::New("json: base64 inválido", ErrKind::Invalid);
  out = std::move(*decoded);
  return {};
}

Error Decode(const Value& v, Value& out) {
  out = v;
  return {};
}

}  // namespace vel::json

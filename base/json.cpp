#include "base/json.h"

#include <cmath>
#include <sstream>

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
    case Value::value_t::string:
      WriteString(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::binary:
      WriteString(out, Base64Encode(v.get_binary()));
      return;
    case Value::value_t::discarded:
      out += "null";
      return;
    case Value::value_t::number_float:
      WriteFloat(out, v.get<double>());
      return;
    default:
      out += v.dump();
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

Result<Value> Parse(std::string_view text) {
  try {
    if (IsValidUTF8(text)) return Value::parse(text.begin(), text.end());
    std::string fixed = ToValidUTF8(text);
    return Value::parse(fixed);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
    return Error::New("json: " + what, ErrKind::Invalid);
  }
}

Result<Value> ParseFirst(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return ErrEOF;
  std::istringstream in(IsValidUTF8(text) ? std::string(text) : ToValidUTF8(text));
  try {
    Value v;
    in >> v;  // the stream form stops after the first value instead of requiring the end
    return v;
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
    return Error::New("json: " + what, ErrKind::Invalid);
  }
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

Error FieldError(std::string_view key, const Error& cause) {
  return Wrapf(cause, "json: campo {}: {}", key, cause.text());
}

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
    double d = v.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d > -9.3e18 && d < 9.3e18) {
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

/*
 * Text and byte conversions that keep no state between calls: escaping for error texts,
 * hexadecimal, base64 and UTF-8 handling. Every UTF-8 walk here takes a step of the length
 * DecodeRune returns, which is at least 1 for non-empty input, so the loops always end. Malformed
 * UTF-8 is handled byte by byte, while malformed hexadecimal or base64 makes the whole decode
 * return nullopt.
 */
#include "base/strings.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace vel {
namespace {

const char kHex[] = "0123456789abcdef";

// Mirrors the "printable" notion used for quoting: graphic characters and the ASCII space.
bool IsPrintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7f) return false;
  if (cp >= 0x80 && cp <= 0xa0) return false;
  if (cp == 0xad) return false;
  if (cp >= 0x2000 && cp <= 0x200f) return false;
  if (cp >= 0x2028 && cp <= 0x202f) return false;
  if (cp >= 0x205f && cp <= 0x206f) return false;
  if (cp == 0x3000 || cp == 0xfeff) return false;
  if (cp >= 0xfff9 && cp <= 0xfffb) return false;
  if (cp >= 0xd800 && cp <= 0xdfff) return false;
  // Masking off the lowest bit catches the last two code points of every plane, which are
  // noncharacters: both 0x1fffe and 0x1ffff give 0xfffe here.
  if ((cp & 0xfffe) == 0xfffe) return false;
  if (cp >= 0xe000 && cp <= 0xf8ff) return false;  // private use
  return cp <= 0x10ffff;
}

// The result is signed so that -1 can mark a non-hex character; HexDecode tests for it before
// combining two digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {0xfffd, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // The bounds test comes first, so a sequence cut off by the end of the input fails without
  // reading past it.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  // Lead bytes 0xc0 and 0xc1 could only encode values below 0x80, which must take one byte, so the
  // range starts at 0xc2. For c3 a9 the result is 3 << 6 | 0x29 = 0xe9.
  if (c0 >= 0xc2 && c0 <= 0xdf && cont(1)) {
    return {static_cast<char32_t>(((c0 & 0x1f) << 6) | (b(1) & 0x3f)), 2};
  }
  if (c0 >= 0xe0 && c0 <= 0xef && cont(1) && cont(2)) {
    char32_t cp = ((c0 & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    // Refuses overlong forms, such as e0 80 80 for 0, and surrogates, such as ed a0 80 for 0xd800;
    // both fall through to the invalid result below.
    if (cp >= 0x800 && !(cp >= 0xd800 && cp <= 0xdfff)) return {cp, 3};
  }
  if (c0 >= 0xf0 && c0 <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    char32_t cp = ((c0 & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
    // The lead byte alone does not bound the value: f4 90 80 80 would give 0x110000, just past the
    // last code point.
    if (cp >= 0x10000 && cp <= 0x10ffff) return {cp, 4};
  }
  // Only one byte is consumed, so decoding resumes at the very next byte; a truncated e2 82
  // therefore counts as two invalid bytes.
  return {0xfffd, 1};
}

// The size of the value picks one to four bytes, each continuation byte carrying six bits: 0x20ac
// becomes e2 82 ac. Surrogates and values above 0x10ffff are not checked for, so the caller must
// pass a valid code point.
void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    // A genuine U+FFFD in the text takes three bytes, so length 1 is what tells a bad byte from
    // it. IsValidUTF8 and ToValidUTF8 rely on the same test.
    bool invalid = r.cp == 0xfffd && r.len == 1 && static_cast<unsigned char>(s[0]) >= 0x80;
    if (invalid) {
      unsigned char c = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (r.cp == '"' || r.cp == '\\') {
      out += '\\';
      out += static_cast<char>(r.cp);
    } else if (IsPrintable(r.cp)) {
      out.append(s.substr(0, r.len));
    } else {
      switch (r.cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r.cp < 0x80) {
            out += "\\x";
            out += kHex[r.cp >> 4];
            out += kHex[r.cp & 15];
          } else if (r.cp < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r.cp >> shift) & 15];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r.cp >> shift) & 15];
          }
      }
    }
    s.remove_prefix(r.len);
  }
  out += '"';
  return out;
}

std::string HexEncode(ByteView data) {
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

std::optional<Bytes> HexDecode(std::string_view hex) {
  // Empty input passes and decodes to an empty vector, which is distinct from nullopt.
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(ByteView data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form one 24-bit number, so the top digit below needs no mask. Bytes 4d 61 6e
    // give the digits 19, 22, 5 and 46, "TWFu".
    uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    // One leftover byte fills two digits, the second padded with four zero bits: 4d becomes
    // "TQ==".
    uint32_t v = data[i] << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = data[i] << 16 | data[i + 1] << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<Bytes> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding counts only in the last two places of the final group; an '=' elsewhere reaches
      // value(), gets -1 and fails the decode.
      if (c == '=' && last && j >= 2) {
        ++pad;
        // The shift keeps the earlier digits in their places, so the byte extraction below works
        // the same with or without padding.
        v <<= 6;
        continue;
      }
      int d = value(c);
      // A digit after padding is refused too, as in "TQ=A".
      if (d < 0 || pad > 0) return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

bool IsValidUTF8(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.cp == 0xfffd && r.len == 1 && static_cast<unsigned char>(s[0]) >= 0x80) return false;
    s.remove_prefix(r.len);
  }
  return true;
}

// Each invalid byte gets its own three-byte replacement, so the result can grow to three times the
// input; the reservation is only a starting size.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.cp == 0xfffd && r.len == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(s.substr(0, r.len));
    }
    s.remove_prefix(r.len);
  }
  return out;
}

size_t CountCodePoints(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).len);
    ++n;
  }
  return n;
}

// The result is a view into the memory of `s`, not a copy. With "aé" (3 bytes) and a limit of 2,
// the 'a' fits but the next character would end at 3, so "a" is returned.
std::string_view CutUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = 0;
  while (end < s.size()) {
    size_t len = DecodeRune(s.substr(end)).len;
    if (end + len > max_bytes) break;
    end += len;
  }
  return s.substr(0, end);
}

void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

// N separators give N + 1 pieces, empty ones included: "a,,b" yields "a", "" and "b", and an empty
// input yields one empty string.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Only exactly 1 takes the singular; 0 and negative counts take `many`.
std::string CountOf(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace vel

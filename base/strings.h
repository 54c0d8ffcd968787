// Text helpers shared by every component: Go-style quoting for error texts, hexadecimal,
// standard base64 and UTF-8 checks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vel {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string_view AsText(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A double-quoted, escaped form of `s` as error texts show names ("%q"): printable UTF-8 stays,
// quotes and backslashes are escaped, control characters become \n, \t, \x00 or \u00ad forms,
// and invalid bytes become \xNN.
std::string Quote(std::string_view s);

// Lower-case hexadecimal, high nibble first.
std::string HexEncode(ByteView data);
// Decodes hexadecimal of either case; nullopt on an odd length or a non-hex character.
std::optional<Bytes> HexDecode(std::string_view hex);

// Standard base64 with padding.
std::string Base64Encode(ByteView data);
std::optional<Bytes> Base64Decode(std::string_view text);

bool IsValidUTF8(std::string_view s);
// `s` with every invalid byte sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// Number of Unicode code points (an invalid byte counts as one).
size_t CountCodePoints(std::string_view s);
// The longest prefix of `s` of at most `max_bytes` bytes that does not split a character.
std::string_view CutUTF8(std::string_view s, size_t max_bytes);

// Decodes one UTF-8 sequence at the front of `s`; returns the code point and its length, or
// U+FFFD with length 1 for an invalid byte (length 0 for an empty input).
struct Rune {
  char32_t cp;
  size_t len;
};
Rune DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t cp);

// Overwrites a secret in memory in a way the compiler may not remove.
void Wipe(void* p, size_t n);
inline void Wipe(Bytes& b) { Wipe(b.data(), b.size()); }
inline void Wipe(std::string& s) { Wipe(s.data(), s.size()); }

std::vector<std::string> Split(std::string_view s, char sep);

// A count with its noun for texts users read, singular for one: "1 día", "3 días".
std::string CountOf(int64_t n, std::string_view one, std::string_view many);

}  // namespace vel

/*
 * Converts mailbox names between UTF-8 and IMAP's modified UTF-7. Encoding gathers neighbouring
 * characters that cannot stand for themselves into one run of UTF-16 units and writes it out when
 * a printable character or the end arrives. Decoding expands the runs and then encodes the result
 * again, accepting only an identical spelling, so any change to the encoder also changes which
 * names decode.
 */
#include "engine/internal/imap/mailbox_name.h"

#include <vector>

#include "base/strings.h"

namespace vel::imap {
namespace {

// Includes "&", which callers must treat separately.
bool RepresentsItself(char32_t c) { return c >= 0x20 && c <= 0x7e; }

// One run of non-ASCII characters: UTF-16 big-endian in base64 with "," for "/", no padding.
void AppendRun(std::string& out, const std::vector<uint16_t>& units) {
  Bytes be;
  be.reserve(units.size() * 2);
  for (uint16_t u : units) {
    be.push_back(static_cast<uint8_t>(u >> 8));
    be.push_back(static_cast<uint8_t>(u));
  }
  // "é" is U+00E9, bytes 00 E9, which gives "AOk=" and, once unpadded, "AOk".
  std::string b64 = Base64Encode(be);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  for (char& c : b64) c = c == '/' ? ',' : c;
  out += '&';
  out += b64;
  out += '-';
}

// The characters of one base64 run (between "&" and "-"), appended to `out` as UTF-8.
bool DecodeRun(std::string_view run, std::string& out) {
  std::string b64(run);
  for (char& c : b64) {
    if (c == '/') return false;  // the standard alphabet's "/" is "," here
    if (c == ',') c = '/';
  }
  while (b64.size() % 4 != 0) b64 += '=';
  std::optional<Bytes> be = Base64Decode(b64);
  // UTF-16 needs whole pairs of bytes: "AO" decodes to a single byte and is rejected.
  if (!be || be->empty() || be->size() % 2 != 0) return false;
  for (size_t i = 0; i < be->size(); i += 2) {
    char32_t u = static_cast<char32_t>((*be)[i] << 8 | (*be)[i + 1]);
    // A low surrogate is valid only after a high one, which the branch below consumes together
    // with it.
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= be->size()) return false;
      char32_t low = static_cast<char32_t>((*be)[i + 2] << 8 | (*be)[i + 3]);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    AppendRune(out, u);
  }
  return true;
}

}  // namespace

std::optional<std::string> EncodeMailboxName(std::string_view utf8) {
  if (!IsValidUTF8(utf8)) return std::nullopt;
  std::string out;
  std::vector<uint16_t> run;
  auto flush = [&] {
    if (!run.empty()) AppendRun(out, run);
    run.clear();
  };
  while (!utf8.empty()) {
    Rune r = DecodeRune(utf8);
    utf8.remove_prefix(r.len);
    if (RepresentsItself(r.cp)) {
      flush();
      out += r.cp == '&' ? "&-" : std::string(1, static_cast<char>(r.cp));
    } else if (r.cp >= 0x10000) {
      run.push_back(static_cast<uint16_t>(0xD800 + ((r.cp - 0x10000) >> 10)));
      run.push_back(static_cast<uint16_t>(0xDC00 + ((r.cp - 0x10000) & 0x3FF)));
    } else {
      run.push_back(static_cast<uint16_t>(r.cp));
    }
  }
  // A name such as "Café" ends inside a run, which would otherwise be lost.
  flush();
  return out;
}

std::optional<std::string> DecodeMailboxName(std::string_view wire) {
  std::string out;
  for (size_t i = 0; i < wire.size(); ++i) {
    char c = wire[i];
    if (!RepresentsItself(static_cast<unsigned char>(c))) return std::nullopt;
    if (c != '&') {
      out += c;
      continue;
    }
    // "-" is not in the base64 alphabet, so the first one closes the run.
    size_t end = wire.find('-', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (end == i + 1) {
      out += '&';
    } else if (!DecodeRun(wire.substr(i + 1, end - i - 1), out)) {
      return std::nullopt;
    }
    i = end;
  }
  // Only the canonical spelling counts: whatever else decoded (ASCII in base64, stray bits,
  // split runs) would give one text to two different mailboxes.
  if (EncodeMailboxName(out) != wire) return std::nullopt;
  return out;
}

}  // namespace vel::imap

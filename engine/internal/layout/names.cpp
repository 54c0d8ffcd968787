/*
 * Turns names as they stand on disk into UTF-8 text for a FileEntry, and back. The Set functions
 * escape a name and keep its raw bytes only where the text differs, so empty raw bytes mean that
 * the text is the name. The way back goes through Checked, which escapes the raw bytes again and
 * compares. EscapePath must therefore keep giving the same text for the same bytes, or raw names
 * already recorded are refused.
 */
#include "engine/internal/layout/names.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace vel::layout {
namespace {

constexpr char32_t kReplacement = 0xfffd;
constexpr std::string_view kReplacementText = "\xef\xbf\xbd";

// U+FFFD is itself valid UTF-8, so the validity test alone would let a name holding it pass for
// another name's escape.
bool NeedsEscape(std::string_view raw) {
  return !IsValidUTF8(raw) || raw.find(kReplacementText) != std::string_view::npos;
}

void AppendEscaped(std::string& out, std::string_view bytes) {
  for (char c : bytes) out += fmt::format("{}{:02x}", kReplacementText, static_cast<unsigned char>(c));
}

Bytes BytesOf(std::string_view s) {
  ByteView b = AsBytes(s);
  return Bytes(b.begin(), b.end());
}

// The raw text of an entry member, checked against the member's recorded text.
Result<std::string> Checked(const Bytes& raw, const std::string& text, std::string_view what, const FileEntry& e) {
  if (raw.empty()) return text;
  std::string bytes(AsText(raw));
  if (EscapePath(bytes) != text) {
    return Error::New(fmt::format("filebackup: {} de {} no corresponde a sus bytes", what, Quote(e.path)),
                      ErrKind::kInvalid);
  }
  return bytes;
}

}  // namespace

std::string EscapePath(std::string_view raw) {
  if (!NeedsEscape(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size() * 2);
  while (!raw.empty()) {
    Rune r = DecodeRune(raw);
    if (r.cp == kReplacement) {  // an invalid byte, or a U+FFFD of the name itself
      // A U+FFFD of the name spans three bytes, so it comes out as three marks, followed by ef, bf
      // and bd in turn.
      AppendEscaped(out, raw.substr(0, r.len));
    } else {
      out.append(raw.substr(0, r.len));
    }
    raw.remove_prefix(r.len);
  }
  return out;
}

void SetPath(FileEntry& e, std::string_view raw) {
  e.path = EscapePath(raw);
  e.rawPath = e.path == raw ? Bytes{} : BytesOf(raw);
}

void SetSymlink(FileEntry& e, std::string_view raw) {
  e.symlink = EscapePath(raw);
  e.rawSymlink = e.symlink == raw ? Bytes{} : BytesOf(raw);
}

void SetXattrs(FileEntry& e, const std::map<std::string, Bytes>& on_disk) {
  e.xattrs.clear();
  e.rawXattrNames.clear();
  for (const auto& [raw, value] : on_disk) {
    std::string name = EscapePath(raw);
    // Must come before the next line, which moves the name away.
    if (name != raw) e.rawXattrNames[name] = BytesOf(raw);
    e.xattrs[std::move(name)] = value;
  }
}

std::map<std::string, Bytes> DiskXattrs(const FileEntry& e) {
  std::map<std::string, Bytes> out;
  for (const auto& [name, value] : e.xattrs) {
    auto raw = e.rawXattrNames.find(name);
    if (raw == e.rawXattrNames.end()) {
      out[name] = value;
    } else if (Result<std::string> bytes = Checked(raw->second, name, "un atributo extendido", e); bytes.ok()) {
      out[*bytes] = value;
    }
  }
  return out;
}

Result<std::string> DiskPath(const FileEntry& e) { return Checked(e.rawPath, e.path, "la ruta", e); }

Result<std::string> DiskSymlink(const FileEntry& e) {
  return Checked(e.rawSymlink, e.symlink, "el destino del enlace", e);
}

}  // namespace vel::layout

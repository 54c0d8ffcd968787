/*
 * Splits server responses into tokens from one buffer, whose unread part runs from pos_ to end_.
 * The parsing methods get their bytes through Fill, mostly by way of Peek, and Fill reads the
 * transport only when that part is empty, so a token may span many reads. Text is gathered in a
 * string checked against kMaxTextBytes as it grows, while CopyBytes hands literal bytes on piece
 * by piece. Nothing is rewound on failure, so an error can leave the position in the middle of a
 * token.
 */
#include "engine/internal/imap/reader.h"

#include <algorithm>

namespace vel::imap {
namespace {

bool EndsWord(char c) { return c == ' ' || c == '(' || c == ')' || c == '"' || c == '{' || c == '\r' || c == '\n'; }

Error TooLong() { return ProtocolError(fmt::format("texto de más de {} bytes", kMaxTextBytes)); }

}  // namespace

Error ProtocolError(std::string_view detail) {
  return Error::New(fmt::format("imap: respuesta no válida del servidor: {}", detail), ErrKind::kInvalid);
}

bool EqualFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The sizes are compared first because std::equal reads as many bytes of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::optional<uint32_t> ParseUint32(std::string_view digits) {
  // Ten digits reach at most 9999999999, which uint64_t holds easily, so the loop cannot overflow
  // and the 32-bit range can wait until the end: 4294967296 gets through the loop and is refused
  // there.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

Error Reader::Fill() {
  // A read overwrites the buffer from its start, so it must wait until every byte has been
  // consumed.
  if (pos_ < end_) return {};
  VEL_ASSIGN_OR_RETURN(size_t n, t_.Read(buf_.data(), buf_.size()));
  if (n == 0) return Error::New("imap: el servidor cerró la conexión", ErrKind::kEndOfStream);
  pos_ = 0;
  end_ = n;
  // The watch counts what the transport delivered, which may be far more than the current token
  // uses.
  return watch_ != nullptr ? watch_->Arrived(n) : Error();
}

Result<char> Reader::Peek() {
  VEL_TRY(Fill());
  return buf_[pos_];
}

Error Reader::Expect(char c) {
  VEL_ASSIGN_OR_RETURN(char got, Peek());
  if (got != c)
    return ProtocolError(
        fmt::format("se esperaba {} y llegó {}", Quote(std::string(1, c)), Quote(std::string(1, got))));
  // Reached only on a match; an unexpected byte stays unread.
  ++pos_;
  return {};
}

Error Reader::ExpectEndOfLine() {
  VEL_ASSIGN_OR_RETURN(char c, Peek());
  if (c == '\r') ++pos_;
  return Expect('\n');
}

Result<bool> Reader::AtEndOfLine() {
  VEL_ASSIGN_OR_RETURN(char c, Peek());
  return c == '\r' || c == '\n';
}

Error Reader::SkipSpaces() {
  for (;;) {
    VEL_ASSIGN_OR_RETURN(char c, Peek());
    if (c != ' ') return {};
    ++pos_;
  }
}

Result<std::string> Reader::ReadLine() {
  std::string out;
  for (;;) {
    VEL_TRY(Fill());
    const char* begin = buf_.data() + pos_;
    const char* last = buf_.data() + end_;
    // With no "\n" in the buffered part, stop equals last, pos_ reaches end_ and the loop refills.
    const char* stop = std::find(begin, last, '\n');
    out.append(begin, stop);
    pos_ += static_cast<size_t>(stop - begin);
    if (out.size() > kMaxTextBytes) return TooLong();
    if (pos_ < end_) break;
  }
  ++pos_;  // the "\n"
  // Done only once the line is whole, since "\r" and "\n" may arrive in separate reads.
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return out;
}

Result<std::string> Reader::ReadWord() {
  std::string out;
  int section = 0;  // open "[" not yet closed
  for (;;) {
    VEL_ASSIGN_OR_RETURN(char c, Peek());
    // A line end stops the word even inside an open "[", so an unclosed section cannot run into
    // the next line.
    if (c == '\r' || c == '\n' || (section == 0 && EndsWord(c))) break;
    if (c == '[') ++section;
    if (c == ']' && section > 0) --section;
    out += c;
    ++pos_;
    if (out.size() > kMaxTextBytes) return TooLong();
  }
  // Happens when the next byte already ends a word. Returning an empty word would consume nothing
  // and let a caller that loops over values spin forever.
  if (out.empty()) return ProtocolError("falta un valor");
  return out;
}

Result<uint32_t> Reader::ReadNumber() {
  VEL_ASSIGN_OR_RETURN(std::string word, ReadWord());
  std::optional<uint32_t> n = ParseUint32(word);
  if (!n) return ProtocolError(fmt::format("número no válido {}", Quote(word)));
  return *n;
}

Result<std::string> Reader::ReadQuoted() {
  VEL_TRY(Expect('"'));
  std::string out;
  for (;;) {
    VEL_ASSIGN_OR_RETURN(char c, Peek());
    ++pos_;
    if (c == '"') return out;
    if (c == '\r' || c == '\n') return ProtocolError("cadena entre comillas sin cerrar");
    if (c == '\\') {
      // The escaped byte replaces the backslash in c and is appended below, past the test for the
      // closing quote, so \" does not end the string.
      VEL_ASSIGN_OR_RETURN(c, Peek());
      ++pos_;
      if (c != '\\' && c != '"') return ProtocolError("escape no válido en una cadena entre comillas");
    }
    out += c;
    if (out.size() > kMaxTextBytes) return TooLong();
  }
}

Result<uint64_t> Reader::ReadLiteralSize() {
  VEL_TRY(Expect('{'));
  std::string digits;
  for (;;) {
    VEL_ASSIGN_OR_RETURN(char c, Peek());
    if (c == '}') break;
    // The length test only keeps an endless run of digits from growing the string; ParseUint32
    // sets the real range.
    if (c < '0' || c > '9' || digits.size() > 20) return ProtocolError("tamaño de literal no válido");
    digits += c;
    ++pos_;
  }
  std::optional<uint32_t> size = ParseUint32(digits);
  if (!size) return ProtocolError(fmt::format("tamaño de literal no válido {}", Quote(digits)));
  VEL_TRY(Expect('}'));
  // The literal's data starts right after this line end, so the caller must take exactly the
  // returned number of bytes next.
  VEL_TRY(ExpectEndOfLine());
  return uint64_t{*size};
}

Error Reader::CopyBytes(uint64_t size, ByteSink* sink) {
  // A size of 0 returns without reading, so an empty literal does not wait for more data.
  while (size > 0) {
    VEL_TRY(Fill());
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, end_ - pos_));
    // The view points into buf_, which the next refill overwrites; a sink that needs the bytes
    // later must copy them.
    if (sink != nullptr) VEL_TRY(sink->Write(AsBytes(std::string_view(buf_.data() + pos_, n))));
    pos_ += n;
    size -= n;
  }
  return {};
}

Result<std::optional<std::string>> Reader::ReadString(bool nil_ok) {
  VEL_ASSIGN_OR_RETURN(char c, Peek());
  if (c == '"') {
    VEL_ASSIGN_OR_RETURN(std::string s, ReadQuoted());
    return std::optional<std::string>(std::move(s));
  }
  if (c == '{') {
    VEL_ASSIGN_OR_RETURN(uint64_t size, ReadLiteralSize());
    // Refused before anything is allocated for it.
    if (size > kMaxTextBytes) return ProtocolError(fmt::format("literal de {} bytes: demasiado grande", size));
    struct StringSink : ByteSink {
      std::string s;
      Error Write(ByteView data) override {
        s.append(AsText(data));
        return {};
      }
    } sink;
    sink.s.reserve(static_cast<size_t>(size));
    VEL_TRY(CopyBytes(size, &sink));
    return std::optional<std::string>(std::move(sink.s));
  }
  VEL_ASSIGN_OR_RETURN(std::string word, ReadWord());
  // Only a bare word counts as NIL; a quoted "NIL" has already been returned above as text.
  if (nil_ok && EqualFold(word, "NIL")) return std::optional<std::string>();
  return std::optional<std::string>(std::move(word));
}

Error Reader::SkipValue() { return SkipValueAt(0); }

Error Reader::SkipValueAt(int depth) {
  VEL_ASSIGN_OR_RETURN(char c, Peek());
  switch (c) {
    case '"': return ReadQuoted().error();
    case '{': {
      VEL_ASSIGN_OR_RETURN(uint64_t size, ReadLiteralSize());
      return CopyBytes(size, nullptr);
    }
    case '(': {
      // Bounds the recursion. The outermost list opens at depth 0, so 64 nested lists pass and the
      // 65th is refused.
      if (depth >= kMaxListDepth) return ProtocolError("listas anidadas demasiado profundas");
      ++pos_;
      for (;;) {
        VEL_TRY(SkipSpaces());
        VEL_ASSIGN_OR_RETURN(c, Peek());
        if (c == ')') {
          ++pos_;
          return {};
        }
        // Line breaks that belong to a literal are consumed along with it, so one seen here means
        // the list was never closed.
        if (c == '\r' || c == '\n') return ProtocolError("lista sin cerrar");
        VEL_TRY(SkipValueAt(depth + 1));
      }
    }
    default: return ReadWord().error();
  }
}

Error Reader::SkipRestOfLine() {
  for (;;) {
    VEL_TRY(SkipSpaces());
    VEL_ASSIGN_OR_RETURN(bool eol, AtEndOfLine());
    if (eol) return ExpectEndOfLine();
    VEL_ASSIGN_OR_RETURN(char c, Peek());
    // SkipValue consumes the ")" of each list it opens, so one found here has no partner.
    if (c == ')') return ProtocolError("\")\" sin lista abierta");
    VEL_TRY(SkipValue());
  }
}

}  // namespace vel::imap

// The lexical layer of IMAP server responses: words, numbers, quoted strings, literals and
// parenthesised lists, read from a Transport through one buffer. Everything held in memory is
// bounded; literals that may be large are streamed to a sink instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "engine/internal/imap/transport.h"

namespace vel::imap {

// The longest line, word, quoted string or in-memory literal accepted from a server.
inline constexpr size_t kMaxTextBytes = 1 << 20;
// The deepest nesting of parenthesised lists accepted from a server.
inline constexpr int kMaxListDepth = 64;

// Where the bytes of a streamed literal go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Error Write(ByteView data) = 0;
};

// A protocol violation by the server.
Error ProtocolError(std::string_view detail);

// ASCII comparison without regard to letter case (IMAP keywords are case-insensitive).
bool EqualFold(std::string_view a, std::string_view b);

// Parses a decimal number of 1 to 10 digits that fits 32 bits unsigned; nothing else passes.
std::optional<uint32_t> ParseUint32(std::string_view digits);

// Told of every byte that arrives, so that what a command's answer takes can be bounded;
// its error fails the read.
class ReadWatch {
 public:
  virtual ~ReadWatch() = default;
  virtual Error Arrived(size_t n) = 0;
};

class Reader {
 public:
  explicit Reader(Transport& t) : t_(t) {}

  // From now on `w` (none: nothing) is told of the bytes that arrive.
  void Watch(ReadWatch* w) { watch_ = w; }

  // The next byte without consuming it.
  Result<char> Peek();
  // Consumes one byte, which must be `c`.
  Error Expect(char c);
  // Consumes "\r\n" (a bare "\n" is accepted too).
  Error ExpectEndOfLine();
  // True when the next bytes end the line.
  Result<bool> AtEndOfLine();
  // Skips spaces.
  Error SkipSpaces();

  // Everything up to the end of the line, which is consumed (response texts).
  Result<std::string> ReadLine();
  // A run of bytes up to a space, "(", ")", a quote, "{" or the end of the line; a "[" opens a
  // section that runs to its matching "]" whatever it holds (BODY[HEADER.FIELDS (A B)]).
  Result<std::string> ReadWord();
  // A 32-bit unsigned number.
  Result<uint32_t> ReadNumber();
  // A string: atom, quoted or literal (bounded). Empty optional for NIL when `nil_ok`.
  Result<std::optional<std::string>> ReadString(bool nil_ok);
  // Whatever value comes next (word, string, literal or list), discarded; literals are
  // skipped without being held.
  Error SkipValue();
  // Everything up to the end of the line, value by value (literals inside are skipped).
  Error SkipRestOfLine();

  // After "{": reads "N}\r\n" and returns N, which must fit 32 bits.
  Result<uint64_t> ReadLiteralSize();
  // Copies the next `size` bytes to `sink` (or drops them when `sink` is null).
  Error CopyBytes(uint64_t size, ByteSink* sink);

 private:
  Error Fill();
  Result<std::string> ReadQuoted();
  Error SkipValueAt(int depth);

  Transport& t_;
  ReadWatch* watch_ = nullptr;
  std::vector<char> buf_ = std::vector<char>(64 * 1024);
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace vel::imap

/*
 * Runs the reader over fixed bytes from a MemoryTransport and checks both what it returns and
 * where it stops. Most tests keep the default three-byte pieces; those with large inputs ask for
 * bigger ones. An Error is true when it holds a failure, so EXPECT_FALSE around a call means that
 * it succeeded.
 */
#include "engine/internal/imap/reader.h"

#include <gtest/gtest.h>

#include "engine/internal/imap/testing/memory_transport.h"

namespace vel::imap {
namespace {

using testing::MemoryTransport;

struct Collect : ByteSink {
  std::string got;
  Error Write(ByteView data) override {
    got.append(AsText(data));
    return {};
  }
};

TEST(ParseUint32, OnlyPlain32BitDecimals) {
  EXPECT_EQ(ParseUint32("0"), 0u);
  EXPECT_EQ(ParseUint32("4294967295"), 4294967295u);
  // 4294967296 is one past the range, while 00000000001 fails on its eleven digits although its
  // value would fit.
  for (const char* bad : {"", "4294967296", "99999999999", "-1", "+1", "1a", " 1", "0x10", "00000000001"}) {
    EXPECT_FALSE(ParseUint32(bad).has_value()) << bad;
  }
}

TEST(Reader, StringsInEveryForm) {
  // The four literal bytes are x, CR, LF and y, so the ")" after them is the next token.
  MemoryTransport t("INBOX \"a \\\"b\\\" \\\\c\" {4}\r\nx\r\ny) NIL NIL\r\n");
  Reader r(t);
  auto next = [&](bool nil_ok) {
    EXPECT_FALSE(r.SkipSpaces());
    Result<std::optional<std::string>> s = r.ReadString(nil_ok);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? *s : std::optional<std::string>("<error>");
  };
  EXPECT_EQ(next(false), "INBOX");
  EXPECT_EQ(next(false), "a \"b\" \\c");
  EXPECT_EQ(next(false), "x\r\ny");  // a literal carries its bytes exactly
  EXPECT_FALSE(r.Expect(')'));
  EXPECT_EQ(next(true), std::nullopt);
  EXPECT_EQ(next(false), "NIL");  // where NIL is not allowed it is an atom
  EXPECT_FALSE(r.ExpectEndOfLine());
}

TEST(Reader, WordKeepsBracketSections) {
  MemoryTransport t("BODY[HEADER.FIELDS (FROM TO)]<0> {2}\r\nhi\r\n");
  Reader r(t);
  Result<std::string> w = r.ReadWord();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, "BODY[HEADER.FIELDS (FROM TO)]<0>");
  ASSERT_FALSE(r.SkipRestOfLine());
}

TEST(Reader, SkipsNestedValuesAndLiterals) {
  // Of the five ")" in a row, three are literal data and the last two close the inner and outer
  // lists; the one inside quotes closes nothing.
  MemoryTransport t("(\\Seen (a \"q)\" {3}\r\n))))) NIL 7\r\nNEXT\r\n");
  Reader r(t);
  ASSERT_FALSE(r.SkipRestOfLine());
  Result<std::string> w = r.ReadWord();
  ASSERT_TRUE(w.ok());
  // Getting this word shows that the skip took one whole line and nothing beyond it.
  EXPECT_EQ(*w, "NEXT");
}

TEST(Reader, StreamsLiteralToSink) {
  std::string body(200000, 'm');
  MemoryTransport t("{200000}\r\n" + body + ")\r\n", 4096);
  Reader r(t);
  Result<uint64_t> size = r.ReadLiteralSize();
  ASSERT_TRUE(size.ok());
  Collect sink;
  ASSERT_FALSE(r.CopyBytes(*size, &sink));
  EXPECT_EQ(sink.got, body);
  // Finding ")" next proves that the copy stopped exactly at the literal's end.
  EXPECT_FALSE(r.Expect(')'));
}

TEST(Reader, RefusesHostileInput) {
  struct Case {
    const char* name;
    std::string input;
  };
  std::string deep(kMaxListDepth + 2, '(');
  const Case cases[] = {
      {"literal beyond 32 bits", "{99999999999}\r\n"},
      {"in-memory literal too large", "{4000000000}\r\n"},
      {"literal size with sign", "{-5}\r\n"},
      {"unterminated quoted string", "\"abc\r\n"},
      {"bad escape", "\"a\\nb\"\r\n"},
      {"endless line", std::string(kMaxTextBytes + 10, 'a')},
      {"lists nested too deep", deep + "\r\n"},
      {"unclosed list", "(a b\r\n"},
      {"stream ends", "\"abc"},
  };
  for (const Case& c : cases) {
    // Larger pieces bring the overlong word in with 17 reads instead of about 350,000.
    MemoryTransport t(c.input, 1 << 16);
    Reader r(t);
    Error e = r.SkipRestOfLine();
    if (!e) e = r.ReadString(false).error();
    EXPECT_TRUE(e) << c.name;
  }
  // The size check comes before any allocation: a string literal of 4 GB is refused at once.
  MemoryTransport t("{4000000000}\r\n");
  Reader r(t);
  // SkipRestOfLine drops literals without applying the in-memory limit, so ReadString is called
  // directly here; the kind and text tell its refusal from a stream that merely ended.
  Error e = r.ReadString(false).error();
  EXPECT_TRUE(e.Is(ErrKind::kInvalid));
  EXPECT_NE(e.text().find("demasiado grande"), std::string::npos) << e.text();
}

}  // namespace
}  // namespace vel::imap

#include "engine/internal/imap/mailbox_name.h"

#include <gtest/gtest.h>

#include <random>

#include "base/strings.h"

namespace vel::imap {
namespace {

TEST(MailboxName, KnownSpellings) {
  // RFC 3501's own examples, the names users meet, and the edges of the base64 runs.
  const std::pair<std::string, std::string> cases[] = {
      {"INBOX", "INBOX"},
      {"", ""},
      {"Café", "Caf&AOk-"},
      {"日本語", "&ZeVnLIqe-"},
      {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"A&B", "A&-B"},
      {"&", "&-"},
      {"&&-", "&-&--"},
      {"Entrada ñ", "Entrada &APE-"},
      {"año-2024", "a&APE-o-2024"},  // "-" right after a run is plain text again
      {"😀", "&2D3eAA-"},             // outside the basic plane: a surrogate pair
      {"Ré&sumé", "R&AOk-&-sum&AOk-"},
      {"tab\there", "tab&AAk-here"},  // control characters are encoded too
  };
  for (const auto& [text, wire] : cases) {
    EXPECT_EQ(EncodeMailboxName(text), wire) << text;
    EXPECT_EQ(DecodeMailboxName(wire), text) << wire;
  }
}

TEST(MailboxName, NonCanonicalOrBrokenWireNamesDoNotDecode) {
  const std::string cases[] = {
      "Caf&AOk",      // run never closed
      "&AGE-",        // "a" spelt in base64
      "&AOk-&AOk-",   // two runs in a row ("&AOkA6Q-" is the one spelling)
      "&AO-",         // bits for less than one character
      "&AOl-",        // stray bits after the last character
      "&2D0-",        // a lone high surrogate
      "&3gA-",        // a lone low surrogate
      "&AOk/-",       // "/" of standard base64
      "&AOk=-",       // padding
      "Caf\xc3\xa9",  // 8-bit bytes (raw UTF-8)
      "a\nb",         // a raw control character
      "&-&",          // a dangling "&"
  };
  for (const std::string& wire : cases) EXPECT_EQ(DecodeMailboxName(wire), std::nullopt) << wire;
  EXPECT_EQ(EncodeMailboxName("Caf\xe9"), std::nullopt);  // Latin-1, not UTF-8
}

// Any text round-trips, and any wire name that decodes is the one spelling of its text.
TEST(MailboxName, RoundTripsOnRandomInput) {
  std::mt19937 gen(20261216);
  const char32_t pool[] = {'a', 'Z', '&', '-', ',', '+', '/', ' ', 0x09, 0xe9, 0xf1, 0x65e5, 0xfffd, 0x1f600, 0x10ffff};
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    for (int n = std::uniform_int_distribution<int>(0, 8)(gen); n > 0; --n) {
      AppendRune(text, pool[std::uniform_int_distribution<size_t>(0, std::size(pool) - 1)(gen)]);
    }
    std::optional<std::string> wire = EncodeMailboxName(text);
    ASSERT_TRUE(wire.has_value()) << text;
    EXPECT_EQ(DecodeMailboxName(*wire), text) << *wire;
  }
  const std::string alphabet = "&-AOkZeVn,+/a";
  for (int i = 0; i < 5000; ++i) {
    std::string wire;
    for (int n = std::uniform_int_distribution<int>(0, 10)(gen); n > 0; --n) {
      wire += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(gen)];
    }
    if (std::optional<std::string> text = DecodeMailboxName(wire)) {
      EXPECT_EQ(EncodeMailboxName(*text), wire);
    }
  }
}

}  // namespace
}  // namespace vel::imap

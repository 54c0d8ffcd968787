/*
 * Pins down which versions and manifests are accepted, how versions are ordered, and the error
 * texts that refusals carry.
 */
#include "desktop/src/updater/manifest.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace vel::updater {
namespace {

TEST(Version, ReadsThreeNumbersAndComparesThemInOrder) {
  // Dereferences without a check, so it is meant for readable versions only.
  auto v = [](std::string_view text) { return *ParseVersion(text); };
  EXPECT_EQ(v("0.1.2").parts, (std::array<uint32_t, 3>{0, 1, 2}));
  EXPECT_LT(v("0.1.2"), v("0.1.3"));
  // Compared as texts, 0.1.10 would come before 0.1.9, because 1 sorts before 9.
  EXPECT_LT(v("0.1.9"), v("0.1.10"));  // numbers, not texts
  EXPECT_LT(v("0.9.9"), v("1.0.0"));
  EXPECT_EQ(v("0.1.2"), v("0.1.2"));
}

TEST(Version, RefusesAnythingElse) {
  // Covers wrong part counts, an empty part, stray characters, signs and a leading space.
  // 99999999999 is all digits but exceeds the 32-bit maximum of 4294967295.
  for (std::string_view text : {"", "0.1", "0.1.2.3", "0.1.x", "0..2", "v0.1.2", "0.1.2-beta", "0.1.-2", "0.1.+2",
                                "0.1.99999999999", " 0.1.2"}) {
    auto v = ParseVersion(text);
    ASSERT_FALSE(v.ok()) << text;
    // The message quotes the whole text, not just the part that failed.
    EXPECT_EQ(v.error().text(), fmt::format("updater: versión ilegible {}", Quote(text)));
  }
}

TEST(Manifest, ReadsItsMembers) {
  // In the raw string, \n is a JSON escape, so the parsed signature must hold a real line break.
  auto m = ParseManifest(R"({"version":"0.1.3","url":"https://u/p","signature":"s\nt","notes":"arreglos"})");
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->version, "0.1.3");
  EXPECT_EQ(m->url, "https://u/p");
  EXPECT_EQ(m->signature, "s\nt");
  EXPECT_EQ(m->notes, "arreglos");
  auto bare = ParseManifest(R"({"version":"0.1.3","url":"https://u/p","signature":"s"})");
  ASSERT_TRUE(bare.ok());
  // Missing notes are no error and read as an empty text.
  EXPECT_EQ(bare->notes, "");
}

TEST(Manifest, RefusesWhatCannotNameAnUpdate) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Errors are compared by their beginning: where the JSON reader adds its own detail, the
  // expected text ends at the colon. The last case has valid JSON and fails on the version alone,
  // so it lacks the manifest prefix.
  for (const Case& c : std::initializer_list<Case>{
           {R"(<html>)", "updater: manifiesto de actualización ilegible: "},
           {R"([1])", "updater: manifiesto de actualización ilegible: "},
           {R"({"url":"https://u/p","signature":"s"})",
            "updater: manifiesto de actualización ilegible: falta \"version\""},
           {R"({"version":"0.1.3","signature":"s"})", "updater: manifiesto de actualización ilegible: falta \"url\""},
           {R"({"version":"0.1.3","url":"https://u/p","signature":""})",
            "updater: manifiesto de actualización ilegible: falta \"signature\""},
           {R"({"version":3,"url":"https://u/p","signature":"s"})", "updater: manifiesto de actualización ilegible: "},
           {R"({"version":"latest","url":"https://u/p","signature":"s"})", "updater: versión ilegible \"latest\""},
       }) {
    auto m = ParseManifest(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_TRUE(m.error().text().starts_with(c.error)) << m.error().text();
  }
}

}  // namespace
}  // namespace vel::updater

#include "engine/internal/exclude/exclude.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vel::exclude {
namespace {

struct MatchCase {
  std::string pattern;
  std::string path;
  bool want;
};

TEST(Excluded, PatternTable) {
  const MatchCase cases[] = {
      {"node_modules", "node_modules", true},
      {"node_modules", "src/app/node_modules", true},
      {"node_modules", "src/app/node_modules/x/y.js", true},
      {"node_modules", "node_modules_old", false},
      {"node_modules", "my_node_modules", false},
      {"/build", "build", true},
      {"/build", "build/out.o", true},
      {"/build", "src/build", false},
      {"*.tmp", "a.tmp", true},
      {"*.tmp", "x/y/b.tmp", true},
      {"*.tmp", "a.tmp.bak", false},
      {"*.tmp", "tmp", false},
      {"*.tmp", "atmp", false},
      {"docs/*.pdf", "docs/a.pdf", true},
      {"docs/*.pdf", "x/docs/a.pdf", true},
      {"docs/*.pdf", "docs/sub/a.pdf", false},
      {"docs/**.pdf", "docs/sub/a.pdf", true},
      {"a/**/b", "a/x/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/b", false},
      {"?", "x", true},
      {"?", "d/x", true},
      {"?", "xy", false},
      {"?", "ñ", true},
      {"ñ", "ñ", true},
      {"ñ", "n", false},
      {"año", "fotos/año", true},
      {"año", "fotos/año/enero.jpg", true},
      {"Thumbs.db", "thumbs.db", false},
      {"Thumbs.db", "Thumbs.db", true},
      {"cache/", "cache", false},
      {"cache/", "cache/x", false},
      {"/", "x", false},
      {"/", "a/b", false},
      {"a+b (1).txt", "a+b (1).txt", true},
      {"a+b (1).txt", "aab 1.txt", false},
      {"a+b (1).txt", "a+b (1)xtxt", false},
      {"[ab]", "a", false},
      {"[ab]", "[ab]", true},
      {"x$", "x$", true},
      {"a|b", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Excluded(c.path, {c.pattern}), c.want) << "pattern " << c.pattern << " path " << c.path;
  }
}

TEST(Excluded, NamesThatAreNotValidUTF8StillMatch) {
  const std::string bad = "\xff";
  const MatchCase cases[] = {
      {"*.tmp", "dir/" + bad + ".tmp", true},
      {"?", bad, true},
      {"?", bad + bad, false},  // two bytes are two characters
      {"??", bad + bad, true},
      {"a?c", "a" + bad + "c", true},
      {"/build", "build/" + bad, true},
      {"docs/**", "docs/" + bad + "/x", true},
      {"*", "\xc3", true},           // a lone lead byte
      {"x" + bad, "x" + bad, true},  // a pattern with the same invalid byte
      {"x" + bad, "x\xfe", true},    // every invalid byte reads as the same replacement
      {"x" + bad, "xy", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Excluded(c.path, {c.pattern}), c.want) << "pattern " << c.pattern << " path " << c.path;
  }
}

TEST(Excluded, NamesWithNewlines) {
  const MatchCase cases[] = {
      {"*.tmp", "a\nb.tmp", true}, {"*.tmp", "a.tmp\nb", false},  // "$" is the end of the subject, not of a line
      {"?", "\n", true},           {"docs/**.pdf", "docs/x\ny/z.pdf", true},
      {"a\nb", "a\nb", true},      {"a\nb", "a", false},
      {"/b", "a\nb", false},  // "^" is the start of the subject only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Excluded(c.path, {c.pattern}), c.want) << "pattern " << c.pattern;
  }
}

TEST(Excluded, ListsEmptyPatternsAndBrokenPatterns) {
  EXPECT_FALSE(Excluded("a", {}));
  // An empty pattern (a blank line in a job's list) excludes nothing rather than everything.
  EXPECT_FALSE(Excluded("a", {""}));
  EXPECT_FALSE(Excluded("x/y", {"", "*.tmp"}));
  EXPECT_TRUE(Excluded("x/y.tmp", {"", "*.tmp"}));
  EXPECT_TRUE(Excluded("b", {"a", "b"}));
  EXPECT_FALSE(Excluded("c", {"a", "b"}));
}

TEST(ExcludeRegexp, TranslatesAndCachesOnePerText) {
  EXPECT_EQ(TranslatePattern("node_modules"), "(^|/)node_modules(/|$)");
  EXPECT_EQ(TranslatePattern("*.tmp"), "(^|/)[^/]*\\.tmp(/|$)");
  EXPECT_EQ(TranslatePattern("/build"), "^/build(/|$)");
  EXPECT_EQ(TranslatePattern("a/**/b?"), "(^|/)a/.*/b[^/](/|$)");
  auto a = ExcludeRegexp("*.cache-test");
  auto b = ExcludeRegexp("*.cache-test");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->get(), b->get());
}

TEST(ExcludeRegexp, ConcurrentFirstUseOfOnePattern) {
  std::vector<std::thread> threads;
  std::atomic<int> hits{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        if (Excluded("x/y/z.parallel", {"*.parallel", "other-" + std::to_string(j)})) ++hits;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(hits.load(), 8 * 200);
}

}  // namespace
}  // namespace vel::exclude

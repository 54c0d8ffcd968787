/*
 * Pins the object names built for a machine's chunks, manifests and shards, and the reading of
 * those names back into a creation second or a chunk identifier. The later tests sort paths by DFS
 * key and probe folder ranges with the same keys, so order and range must agree. The cases compare
 * against literal text and share no state.
 */
#include "engine/internal/layout/keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vel::layout {
namespace {

TEST(Keys, Formats) {
  EXPECT_EQ(ChunkPrefix("m"), "m/chunks-files/");
  EXPECT_EQ(ManifestPrefix("m"), "m/manifests-files/");
  EXPECT_EQ(ManifestKey("m", 1700000000), "m/manifests-files/1700000000.json");
  EXPECT_EQ(ShardPrefix("m", 1700000000), "m/manifests-files/1700000000/");
  EXPECT_EQ(ShardKey("m", 1700000000, 0), "m/manifests-files/1700000000/00000.json");
  EXPECT_EQ(ShardKey("m", 1700000000, 7), "m/manifests-files/1700000000/00007.json");
  // Five digits are a minimum width, not a limit: index 7 is padded to 00007, while 123456 keeps
  // its six digits.
  EXPECT_EQ(ShardKey("m", 1700000000, 123456), "m/manifests-files/1700000000/123456.json");
}

TEST(Keys, ManifestTime) {
  struct Case {
    std::string key;
    int64_t want;
  };
  // One leading sign is read as part of the number, so "-5" gives -5, but "+-5" fails. Another
  // machine's prefix is not stripped, and what is left is no number.
  const Case cases[] = {
      {"m/manifests-files/1700000000.json", 1700000000},
      {"m/manifests-files/0.json", 0},
      {"m/manifests-files/1700000000/00007.json", -1},  // a shard
      {"m/manifests-files/17000x.json", -1},
      {"m/manifests-files/.json", -1},
      {"m/manifests-files/0x10.json", -1},
      {"m/manifests-files/ 12.json", -1},
      {"m/manifests-files/99999999999999999999.json", -1},  // out of range
      {"m/manifests-files/-5.json", -5},
      {"m/manifests-files/+5.json", 5},
      {"m/manifests-files/+-5.json", -1},
      {"1700000000.json", 1700000000},  // prefix stripped only when present
      {"m/manifests-files/42", 42},     // suffix likewise
      {"other/manifests-files/42.json", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ManifestTime("m", c.key), c.want) << c.key;
}

TEST(Keys, LooksLikeID) {
  const std::string id(64, 'a');
  EXPECT_TRUE(LooksLikeId(id));
  EXPECT_TRUE(LooksLikeId("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(LooksLikeId(std::string(63, 'a')));
  EXPECT_FALSE(LooksLikeId(std::string(65, 'a')));
  EXPECT_FALSE(LooksLikeId(std::string(63, 'a') + "A"));
  // This name and the next are exactly 64 characters long (62 + 2 and 22 + 42), so only the check
  // of each character can refuse them.
  EXPECT_FALSE(LooksLikeId(std::string(62, 'a') + "/x"));
  EXPECT_FALSE(LooksLikeId("../../../../etc/passwd" + std::string(42, 'a')));
}

TEST(Dfs, OrderPutsASubtreeRightAfterItsFolder) {
  std::vector<std::string> paths = {"a b", "b", "a/b", "a", "a/b/c", "a/a", "a0", "a-"};
  std::sort(paths.begin(), paths.end(),
            [](const std::string& x, const std::string& y) { return DFSKey(x) < DFSKey(y); });
  // The byte 0 sorts below space, "-" and "0". A plain "/" (0x2F) would let "a b" and "a-" fall
  // between "a" and "a/a".
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/a", "a/b", "a/b/c", "a b", "a-", "a0", "b"}));
  EXPECT_EQ(DFSKey("a/b/c"), std::string("a\0b\0c", 5));
}

TEST(Dfs, Ranges) {
  struct Case {
    std::string folder;
    std::string path;
    bool in;
  };
  const Case cases[] = {
      {"a", "a", true},       {"a", "a/b/c", true}, {"a", "ab", false},     {"a", "a b", false},  {"a", "a-", false},
      {"a", "b", false},      {"a", "", false},     {"/a/", "a/b", true},   {"/a/", "ab", false}, {"a/b", "a/b", true},
      {"a/b", "a/b/c", true}, {"a/b", "a", false},  {"a/b", "a/bc", false}, {"", "a", true},      {"/", "z/y", true},
      {"", "\xff\xfe", true},  // a name that begins with byte 0xFF is still in the root
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DfsRangeOf(c.folder).Contains(DFSKey(c.path)), c.in) << c.folder << " " << c.path;
  }
  EXPECT_EQ(DfsRangeOf("a").start, "a");
  // From "a" up to but not including "a\x01" lie just "a" itself and the keys that begin with
  // "a\0".
  EXPECT_EQ(DfsRangeOf("a").end, "a\x01");
  EXPECT_EQ(DfsRangeOf("//a/b//").start, std::string("a\0b", 3));
  // The two ranges meet in the single key "a", which counts because `last` is included.
  EXPECT_TRUE(DfsRangeOf("a").Overlaps("", "a"));
  EXPECT_FALSE(DfsRangeOf("a").Overlaps("a b", "b"));
  EXPECT_FALSE(DfsRangeOf("b").Overlaps("a", std::string("a\0z", 3)));
}

}  // namespace
}  // namespace vel::layout

/*
 * Checks that keys come out with the expected folder levels and that IDFromKey undoes Key, then
 * tries IDFromKey alone on keys with no slash, a trailing slash and no characters.
 */
#include "engine/internal/store/keylayout.h"

#include <gtest/gtest.h>

namespace vel::store {
namespace {

const std::string kID = "ab12cdef0123456789abcdef0123456789abcdef0123456789abcdef01234567";

TEST(KeyLayout, SpreadsIdentifiersOverTwoCharacterLevels) {
  struct Case {
    KeyLayout layout;
    std::string id, want;
  };
  const Case cases[] = {
      {{"m/chunks-files/", 2}, kID, "m/chunks-files/ab/12/" + kID},
      {{"m/chunks-files/", 1}, kID, "m/chunks-files/ab/" + kID},
      {{"m/chunks-files/", 0}, kID, "m/chunks-files/" + kID},
      {{"m/chunks-files/", -3}, kID, "m/chunks-files/" + kID},
      {{"m/chunks-files/", 2}, "abc", "m/chunks-files/abc"},  // too short for two levels
      {{"m/chunks-files/", 2}, "abcd", "m/chunks-files/ab/cd/abcd"},
      {{"p", 1}, "xyz", "pxy/xyz"},  // nothing is inserted after the prefix
      {{"", 2}, kID, "ab/12/" + kID},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.layout.Key(c.id), c.want) << c.layout.Prefix << " " << c.layout.Shard << " " << c.id;
    // The round trip holds even for prefix "p", which has no slash: the level supplies one, so
    // "pxy/xyz" gives "xyz". With no levels "pxyz" would come back whole.
    EXPECT_EQ(IDFromKey(c.layout.Key(c.id)), c.id);
  }
}

TEST(IDFromKey, TakesThePartAfterTheLastSlash) {
  EXPECT_EQ(IDFromKey("a/b/c"), "c");
  EXPECT_EQ(IDFromKey("plain"), "plain");
  EXPECT_EQ(IDFromKey("dir/"), "");
  EXPECT_EQ(IDFromKey(""), "");
}

}  // namespace
}  // namespace vel::store

/*
 * Checks folder listings against one fixed point that mixes folders, files, a link, a special
 * entry and a non-ASCII name. Each listing test builds the point through the fixture, lists a
 * folder and compares names or whole entries. The suite runs with the parameters 0 and 2, so
 * inline and sharded entries must give the same answers. A further suite, sharded only, damages a
 * shard and expects the listing to fail.
 */
#include "engine/internal/restore/browse.h"

#include <gtest/gtest.h>

#include <ctime>

#include "engine/internal/restore/fixture_test.h"

namespace vel::restore {
namespace {

using testing::PointBuilder;

// The listing's times are local: these tests pin the zone.
class BrowseTest : public ::testing::TestWithParam<int> {
 protected:
  // `tz_` is initialised before this body runs, so tzset() already sees the Madrid zone.
  BrowseTest() : tz_("TZ", "Europe/Madrid"), b_(tmp_.Sub("store")) { ::tzset(); }
  ~BrowseTest() override { ::tzset(); }

  layout::Manifest Point() {
    return b_.Save(
        {
            b_.Dir("A", 0755, 1700000000),  // 2023-11-14 22:13:20 UTC, 23:13 in Madrid
            b_.File("A/dentro.txt", "x"),
            b_.File("B.txt", "12345", 0644, 1690000000),  // 2023-07-22 04:26:40 UTC, summer time
            b_.Dir("b"),
            b_.Dir("b/c"),
            b_.File("b/c/hondo.txt", "hondo"),
            b_.File("b/d.txt", "abc"),
            b_.File("c.txt", "1234567"),
            b_.Link("enlace", "c.txt"),
            b_.Special("tubo", "fifo"),
            b_.File("Ñ.txt", "ñ"),
        },
        GetParam());
  }

  std::vector<BrowseEntry> List(const layout::Manifest& m, std::string_view folder) {
    auto got = FileBrowseList(Context::Background(), b_.store(), b_.box(), m, folder);
    EXPECT_TRUE(got.ok()) << got.error().text();
    return got.ok() ? *got : std::vector<BrowseEntry>{};
  }

  // Declaration order matters: `b_` is built from a folder inside `tmp_`, so it must come after
  // it, and is then destroyed before it.
  testutil::ScopedEnv tz_;
  testutil::TempDir tmp_;
  PointBuilder b_;
};

std::vector<std::string> Names(const std::vector<BrowseEntry>& list) {
  std::vector<std::string> out;
  for (const BrowseEntry& e : list) out.push_back(e.Name);
  return out;
}

TEST_P(BrowseTest, FoldersFirstThenByteOrderWithoutSpecialEntries) {
  layout::Manifest m = Point();
  std::vector<BrowseEntry> top = List(m, "");
  // Byte order puts "B.txt" (0x42) before "c.txt" (0x63), and "Ñ.txt" last because its UTF-8 form
  // starts with 0xC3. "tubo" is absent as a special entry.
  EXPECT_EQ(Names(top), (std::vector<std::string>{"A", "b", "B.txt", "c.txt", "enlace", "Ñ.txt"}));
  EXPECT_EQ(top[0], (BrowseEntry{"A", true, 0, "2023-11-14 23:13"}));
  EXPECT_EQ(top[2], (BrowseEntry{"B.txt", false, 5, "2023-07-22 06:26"}));
  EXPECT_EQ(top[4].Size, 0);  // a link's size is never shown
  EXPECT_EQ(json::Encode(top[2]), R"({"name":"B.txt","isDir":false,"size":5,"mtime":"2023-07-22 06:26"})");
  EXPECT_EQ(List(m, "/"), top);
}

TEST_P(BrowseTest, OneFolderShowsOnlyItsDirectChildren) {
  layout::Manifest m = Point();
  EXPECT_EQ(Names(List(m, "b")), (std::vector<std::string>{"c", "d.txt"}));
  EXPECT_EQ(Names(List(m, "/b/")), (std::vector<std::string>{"c", "d.txt"}));
  EXPECT_EQ(Names(List(m, "b/c")), (std::vector<std::string>{"hondo.txt"}));
  EXPECT_TRUE(List(m, "no-existe").empty());
  // "c.txt" is a file, so no entry has it as parent: the result is an empty list, not an error.
  EXPECT_TRUE(List(m, "c.txt").empty());
}

// Only sharded points read shards.
class BrowseShardTest : public BrowseTest {};

TEST_P(BrowseShardTest, AShardThatCannotBeReadIsAnError) {
  layout::Manifest m = Point();
  // The manifest `m` was made before this overwrite and still names the shard's key, so the
  // listing meets the damaged bytes. An Error tests true when set, hence ASSERT_FALSE for a Put
  // that must succeed.
  ASSERT_FALSE(b_.store()->Put(Context::Background(), m.shards[0].key, AsBytes("dañado")));
  auto got = FileBrowseList(Context::Background(), b_.store(), b_.box(), m, "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text().rfind("descifrar shard " + m.shards[0].key + ": ", 0), 0u) << got.error().text();
}

INSTANTIATE_TEST_SUITE_P(Entries, BrowseTest, ::testing::Values(0, 2),
                         [](const auto& info) { return info.param == 0 ? "inline" : "sharded"; });
INSTANTIATE_TEST_SUITE_P(Entries, BrowseShardTest, ::testing::Values(2), [](const auto&) { return "sharded"; });

}  // namespace
}  // namespace vel::restore

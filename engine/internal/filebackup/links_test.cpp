// Hard links: later names of a file are recorded as links to its first name in DFS order and are
// never read; a first name that cannot be read leaves its later names files of their own; resumed
// and unchanged runs record the same links.
#include "engine/internal/filebackup/links.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "engine/internal/filebackup/fixture_test.h"
#include "engine/internal/layout/keys.h"

namespace vel::filebackup {
namespace {

using testing::BackupFixture;
using testing::HookPrev;
using testing::kStart1;
using testing::kStart2;

std::string Random(size_t n, uint64_t seed) {
  Bytes b = testutil::PseudoRandomBytes(n, seed);
  return std::string(b.begin(), b.end());
}

class HardLinkRun : public BackupFixture {
 protected:
  // Another name `to` for the file at `from`, both below the root.
  void Link(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(std::filesystem::path(Path(to)).parent_path());
    ASSERT_EQ(::link(Path(from).c_str(), Path(to).c_str()), 0) << to;
  }

  Options UnixOpts() {
    Options o = Opts();
    o.WithUnixMeta = true;
    return o;
  }

  void CancelledAttempt(int puts) { (void)CancelledRun(UnixOpts(), puts); }

  Result<BackupResult> Resumed() {
    Options o = UnixOpts();
    o.Resume = true;
    return Run(o, kStart2);
  }
};

TEST_F(HardLinkRun, LaterNamesLinkToTheFirstNameInDFSOrderAndAreNeverRead) {
  std::string shared = Random(100 << 10, 1);
  Write("a/y", shared);
  // "a b/x" sorts before "a/y" as text, but after it in the point: "a" and its subtree come first.
  Link("a/y", "a b/x");
  Link("a/y", "z");
  Write("empty", "");
  Link("empty", "empty2");
  Write("solo", "its other name is outside the tree");
  ASSERT_EQ(::link(Path("solo").c_str(), tmp_.Sub("outside").c_str()), 0);
  const int64_t solo_size = 34;

  auto r = Run(UnixOpts());
  ASSERT_TRUE(r.ok()) << r.error().text();
  const layout::Manifest& m = r->manifest;
  EXPECT_EQ(Paths(m), (std::vector<std::string>{"a", "a/y", "a b", "a b/x", "empty", "empty2", "solo", "z"}));
  struct Case {
    std::string path, linkTo;
  };
  for (const Case& c : std::vector<Case>{{"a b/x", "a/y"}, {"z", "a/y"}, {"empty2", "empty"}}) {
    SCOPED_TRACE(c.path);
    const auto* e = Find(m, c.path);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->linkTo, c.linkTo);
    EXPECT_LT(layout::DFSKey(e->linkTo), layout::DFSKey(e->path));  // a restore writes the target first
    EXPECT_TRUE(e->chunkIds.empty());
    EXPECT_EQ(e->size, Find(m, c.linkTo)->size);
    EXPECT_EQ(e->unixMode, Find(m, c.linkTo)->unixMode);
    // What a later run needs should the first name fail and this one hold the content.
    EXPECT_EQ(e->changeTimeUnixNano, Find(m, c.linkTo)->changeTimeUnixNano);
    EXPECT_NE(e->changeTimeUnixNano, 0);
  }
  for (std::string path : {"a/y", "solo"}) {
    EXPECT_TRUE(Find(m, path)->linkTo.empty()) << path;
    EXPECT_FALSE(Find(m, path)->chunkIds.empty()) << path;
  }
  EXPECT_EQ(m.totalBytes, static_cast<int64_t>(shared.size()) + solo_size);  // links do not count
  EXPECT_EQ(r->stats.BytesRead, m.totalBytes);                               // nor are they read
  EXPECT_EQ(r->stats.FilesTotal, 8);
  EXPECT_EQ(r->stats.ChunksTotal, r->stats.chunksProcessed);
  ExpectRestorable(m);
}

TEST_F(HardLinkRun, WithoutUnixMetadataEveryNameIsAFileOfItsOwn) {
  std::string shared = Random(50 << 10, 2);
  Write("a", shared);
  Link("a", "b");
  auto r = Run(Opts());
  ASSERT_TRUE(r.ok()) << r.error().text();
  for (const auto& e : r->manifest.files) {
    EXPECT_TRUE(e.linkTo.empty()) << e.path;
    EXPECT_FALSE(e.chunkIds.empty()) << e.path;
  }
  EXPECT_EQ(r->manifest.totalBytes, 2 * static_cast<int64_t>(shared.size()));
}

TEST_F(HardLinkRun, AnUnchangedSecondRunKeepsTheLinksAndReadsNothing) {
  Write("copia/a", Random(150 << 10, 3));
  Link("copia/a", "docs/a");
  Link("copia/a", "docs/sub/a");
  auto first = Run(UnixOpts());
  ASSERT_TRUE(first.ok()) << first.error().text();

  Options again = UnixOpts();
  again.Previous = first->manifest;
  auto second = Run(again, kStart2);
  ASSERT_TRUE(second.ok()) << second.error().text();
  const layout::Manifest& m = second->manifest;
  EXPECT_EQ(second->stats.BytesRead, 0);
  EXPECT_EQ(second->stats.ChunksUploaded, 0);
  EXPECT_EQ(second->stats.FilesReused, 1);
  EXPECT_EQ(Find(m, "copia/a")->chunkIds, Find(first->manifest, "copia/a")->chunkIds);
  EXPECT_EQ(Find(m, "docs/a")->linkTo, "copia/a");
  EXPECT_EQ(Find(m, "docs/sub/a")->linkTo, "copia/a");
  EXPECT_EQ(m.totalBytes, 150 << 10);
}

TEST_F(HardLinkRun, AFirstNameThatCannotBeReadLeavesItsLaterNamesFilesOfTheirOwn) {
  std::string content = Random(120 << 10, 4);
  Write("a/first", content);
  Link("a/first", "b/second");
  Link("a/first", "c/third");
  Write("d/other", "unrelated");
  Options o = UnixOpts();
  // Removed after the walk met it and before it is read: the later names still hold the file.
  o.Prev = std::make_shared<HookPrev>([&](std::string_view path) {
    if (path == "a/first") {
      ASSERT_EQ(::unlink(Path("a/first").c_str()), 0);
    }
  });
  std::vector<Progress> reports;
  o.OnProgress = [&](const Progress& p) { reports.push_back(p); };
  auto r = Run(o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const layout::Manifest& m = r->manifest;

  const auto* first = Find(m, "a/first");
  EXPECT_TRUE(first->chunkIds.empty());
  ASSERT_NE(FindSkip(m, "a/first"), nullptr);
  EXPECT_EQ(FindSkip(m, "a/first")->Reason, "missing");
  for (std::string path : {"b/second", "c/third"}) {
    SCOPED_TRACE(path);
    const auto* e = Find(m, path);
    EXPECT_TRUE(e->linkTo.empty());
    EXPECT_EQ(e->size, static_cast<int64_t>(content.size()));
    EXPECT_FALSE(e->chunkIds.empty());
    EXPECT_EQ(FindSkip(m, path), nullptr);
  }
  EXPECT_EQ(m.skipped.size(), 1u);
  EXPECT_EQ(r->stats.BytesRead, 2 * static_cast<int64_t>(content.size()) + 9);
  EXPECT_EQ(m.totalBytes, 3 * static_cast<int64_t>(content.size()) + 9);
  EXPECT_EQ(r->stats.ChunksTotal, r->stats.chunksProcessed);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().ChunksProcessed, reports.back().ChunksTotal);
  EXPECT_FALSE(Spool(o).has_value());
}

TEST_F(HardLinkRun, AResumedRunRecordsTheSameLinks) {
  Write("a/first", Random(20 << 10, 5));
  Link("a/first", "z/later");
  for (int i = 0; i < 6; ++i) Write(fmt::format("m/{}", i), Random(60 << 10, 10 + static_cast<uint64_t>(i)));
  CancelledAttempt(4);

  auto r = Resumed();
  ASSERT_TRUE(r.ok()) << r.error().text();
  const layout::Manifest& m = r->manifest;
  EXPECT_TRUE(m.mixedInstants);
  EXPECT_FALSE(Find(m, "a/first")->chunkIds.empty());
  EXPECT_EQ(Find(m, "z/later")->linkTo, "a/first");
  EXPECT_TRUE(Find(m, "z/later")->chunkIds.empty());
  EXPECT_GE(r->stats.FilesReused, 1);  // the first name was finished before the cancel
  EXPECT_EQ(m.totalBytes, (20 << 10) + 6 * (60 << 10));
  ExpectRestorable(m);
}

TEST_F(HardLinkRun, ALaterNameWhoseFirstNameWentBeforeTheResumptionHoldsTheFileItself) {
  Write("a/x", "");
  Link("a/x", "b/y");
  Write("c/big", Random(100 << 10, 6));
  CancelledAttempt(1);  // "a/x" and the link "b/y" are finished, "c/big" is not
  ASSERT_EQ(::unlink(Path("a/x").c_str()), 0);

  auto r = Resumed();
  ASSERT_TRUE(r.ok()) << r.error().text();
  const layout::Manifest& m = r->manifest;
  EXPECT_EQ(Find(m, "a/x"), nullptr);
  const auto* y = Find(m, "b/y");
  ASSERT_NE(y, nullptr);
  EXPECT_TRUE(y->linkTo.empty());  // no link to a name that is not in the point
  EXPECT_EQ(y->size, 0);
}

TEST_F(HardLinkRun, OverTheSameFrozenViewANewNameOfAFileWalkedBeforeHoldsItsContent) {
  Write("a/first", Random(20 << 10, 7));
  Link("a/first", "b/later");
  for (int i = 0; i < 4; ++i) Write(fmt::format("m/{}", i), Random(60 << 10, 20 + static_cast<uint64_t>(i)));
  CancelledAttempt(3);
  Link("a/first", "z/new");  // after everything the first attempt walked
  Options o = UnixOpts();
  o.Resume = true;
  o.SameInstant = true;
  auto r = Run(o, kStart2);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const layout::Manifest& m = r->manifest;
  EXPECT_EQ(Find(m, "b/later")->linkTo, "a/first");  // the first attempt's row
  // "a" is not entered again, so its file is not known under its first name.
  ASSERT_NE(Find(m, "z/new"), nullptr);
  EXPECT_TRUE(Find(m, "z/new")->linkTo.empty());
  EXPECT_FALSE(Find(m, "z/new")->chunkIds.empty());
  ExpectRestorable(m);
}

TEST(HardLinks, OnlyFilesWithOtherNamesAreRememberedByDeviceAndInode) {
  auto meta = [](uint64_t dev, uint64_t ino, uint64_t nlink) {
    platform::FileMeta m;
    m.kind = platform::FileKind::kRegular;
    m.dev = dev;
    m.ino = ino;
    m.nlink = nlink;
    return m;
  };
  HardLinks links;
  EXPECT_EQ(links.Earlier(meta(1, 10, 1), "alone"), nullptr);
  EXPECT_EQ(links.Earlier(meta(1, 20, 2), "first"), nullptr);
  EXPECT_EQ(links.Earlier(meta(2, 20, 2), "other device"), nullptr);
  EXPECT_EQ(links.Earlier(meta(1, 30, 2), "never linked"), nullptr);
  const std::string* earlier = links.Earlier(meta(1, 20, 2), "second");
  ASSERT_NE(earlier, nullptr);
  EXPECT_EQ(*earlier, "first");
  EXPECT_EQ(links.Targets(), std::vector<std::string>{"first"});
}

}  // namespace
}  // namespace vel::filebackup

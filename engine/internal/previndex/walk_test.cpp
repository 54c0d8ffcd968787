// Runs over a real tree whose previous point is compared as a stream: the walk's order and the
// point's must agree for names whose bytes on disk sort otherwise than their recorded form, and
// every change between two points is read again while the rest is taken over.
#include <gtest/gtest.h>

#include "engine/internal/filebackup/fixture_test.h"
#include "engine/internal/layout/keys.h"
#include "engine/internal/layout/writer.h"
#include "engine/internal/previndex/previndex.h"

namespace vel::previndex {
namespace {

using filebackup::testing::BackupFixture;

class StreamedRun : public BackupFixture {
 protected:
  struct Outcome {
    layout::Manifest m;
    filebackup::RunStats stats;
  };

  // One run whose previous point (when there is one) is compared as a stream; its point is
  // stored in shards of three entries, so the stream crosses many shards.
  Outcome Next() {
    filebackup::Options o = Opts();
    o.WithUnixMeta = true;
    std::shared_ptr<Index> prev;
    if (last_) {
      auto opened = Open(Context::Background(), st_, box_, fmt::format("k{}", runs_), *last_, work_);
      EXPECT_TRUE(opened.ok()) << opened.error().text();
      prev = std::move(*opened);
      o.Prev = prev;
    }
    ++runs_;
    const int64_t point = runs_;
    o.Writer = std::make_shared<layout::ShardWriter>(
        st_, box_, layout::ShardWriter::KeyFn([point](int64_t i) { return layout::ShardKey("m", point, i); }), 3);
    auto r = Run(o, filebackup::testing::kStart1 + runs_);
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (prev) {
      EXPECT_FALSE(prev->Close());
    }
    EXPECT_FALSE(platform::Exists(platform::JoinPath(work_, FileName(fmt::format("k{}", runs_ - 1)))));
    last_ = r->manifest;
    return Outcome{r->manifest, r->stats};
  }

  std::optional<layout::Manifest> last_;
  int runs_ = 0;
};

// Names on disk ordered otherwise by their bytes than by their recorded (escaped) form, names
// that share a prefix with a folder, a folder turned into a file and back, files gone and new:
// an unchanged run reads nothing, and every later run reads exactly what changed.
TEST_F(StreamedRun, TakesOverWhatDidNotChangeAndReadsWhatDid) {
  const std::vector<std::string> files = {"d/\x80/in", "d/\xc3\xa9", "d/\xef\xbf\xbd", "d/z", "d-x", "d.txt",
                                          "x/a",       "x/b",        "y/\xff\xfe",     "y/t"};
  for (const std::string& f : files) {
    ASSERT_TRUE(platform::MkdirAll(platform::DirName(Path(f)), 0755).ok());
    Write(f, "content of " + f);
  }
  const int64_t count = static_cast<int64_t>(files.size());

  Outcome first = Next();
  EXPECT_EQ(first.stats.FilesReused, 0);
  EXPECT_GT(first.m.shards.size(), 4u);

  Outcome unchanged = Next();
  EXPECT_EQ(unchanged.stats.FilesReused, count);
  EXPECT_EQ(unchanged.stats.BytesRead, 0);

  // "x" becomes a file, "d/z" goes, "d/new" and "y/\xff\xff" come, "d-x" is rewritten with the
  // same size and time (only its change time tells).
  testutil::RemoveAll(Path("x"));
  Write("x", "now a file");
  ASSERT_EQ(::unlink(Path("d/z").c_str()), 0);
  Write("d/new", "new");
  Write("y/\xff\xff", "new too");
  Write("d-x", "CONTENT OF d-x");
  Outcome changed = Next();
  EXPECT_EQ(changed.stats.FilesReused, count - 2 - 1 - 1);  // x/a, x/b and d/z gone, d-x changed
  EXPECT_EQ(changed.stats.BytesRead, int64_t{10 + 3 + 7 + 14});

  // And "x" a folder again, with files the point before last had.
  ASSERT_EQ(::unlink(Path("x").c_str()), 0);
  ASSERT_TRUE(platform::MkdirAll(Path("x"), 0755).ok());
  Write("x/a", "content of x/a");
  Write("x/b", "content of x/b");
  Outcome back = Next();
  EXPECT_EQ(back.stats.FilesReused, count - 1 + 2 - 2);  // d/z gone, two new, x/a and x/b read
  EXPECT_EQ(back.stats.BytesRead, int64_t{14 + 14});
}

}  // namespace
}  // namespace vel::previndex

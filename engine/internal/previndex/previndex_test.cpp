/*
 * Exercises the SQLite-backed index through Build and BuildFrom: entries made by small helpers are
 * put in an inline or sharded manifest, filled into a file under a temporary folder, and asked for
 * again with Lookup. The file itself is also inspected through separate connections (MetaOf,
 * RowsOf), which shows what has been committed, not what the index under test believes. Most cases
 * share kKey and therefore one file name, so whether a second Build reuses or refills depends on
 * the folder and on the meta rows left there. Fills cut short by cancellation or a bad identifier
 * must leave no "complete" row behind.
 */
#include "engine/internal/previndex/previndex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "base/testutil/testutil.h"
#include "engine/internal/layout/keys.h"
#include "engine/internal/layout/memstore_test.h"
#include "engine/internal/layout/writer.h"
#include "platform/files.h"

namespace vel::previndex {
namespace {

using layout::FileEntry;
using layout::testing::CountingStore;
using layout::testing::TestBox;

// With a hex digit this is a well-formed identifier: 64 digits decode to the 32 bytes PackIDs
// demands, so ID('1') is stored as 32 bytes of 0x11.
std::string ID(char c) { return std::string(64, c); }

// The mode is set although the index does not store it, which lets a comparison with a looked-up
// entry show that it was dropped. Change time, device, inode and mount stay at their defaults
// unless a test sets them.
FileEntry File(std::string path, int64_t size, int64_t mtime, std::vector<std::string> ids) {
  FileEntry e;
  e.path = std::move(path);
  e.size = size;
  e.mode = 0644;
  e.modTimeUnix = mtime;
  e.chunkIds = std::move(ids);
  return e;
}

// One entry of every kind, in DFS order; only "a/file", "a/empty" and "z" can be taken over.
std::vector<FileEntry> MixedEntries() {
  FileEntry dir = File("a", 0, 10, {});
  dir.isDir = true;
  FileEntry empty = File("a/empty", 0, 11, {});
  // Five bytes but no chunks, so there is no content to take over; "a/empty" also lacks chunks,
  // but its size of 0 makes that complete.
  FileEntry failed = File("a/failed", 5, 12, {});
  FileEntry file = File("a/file", 9, 13, {ID('1'), ID('2')});
  FileEntry fifo = File("a/fifo2", 0, 14, {});
  fifo.special = "fifo";
  FileEntry hard = File("a/hard", 9, 15, {ID('1'), ID('2')});
  hard.linkTo = "a/file";
  FileEntry link = File("a/link", 0, 16, {});
  link.symlink = "file";
  FileEntry z = File("z", 3, 17, {ID('3')});
  // The order matters because the shard writer refuses entries out of DFS order: "a/fifo2" goes
  // before "a/file" since 'f' sorts before 'l' in their fourth letters' place, whatever the order
  // of declaration above.
  return {dir, empty, failed, fifo, file, hard, link, z};
}

const std::string kKey = layout::ManifestKey("m1", 1700000000);
// The creation second of the test manifests in nanoseconds, for BuildFrom, which receives no
// manifest to take the run's start from.
constexpr int64_t kStartNano = 1700000000LL * 1000000000;

// A version-2 point of `entries` stored in shards of `shard_size` entries.
layout::Manifest Sharded(const std::shared_ptr<CountingStore>& st, const std::vector<FileEntry>& entries,
                         int shard_size) {
  // Shards fill in order, so the eight mixed entries with a shard size of 3 give shards of 3, 3
  // and 2.
  layout::ShardWriter w(
      st, TestBox(), [](int64_t i) { return layout::ShardKey("m1", 1700000000, i); }, shard_size);
  for (const FileEntry& e : entries) EXPECT_FALSE(w.Add(Context::Background(), e));
  layout::Manifest m;
  m.createdAtUnix = 1700000000;
  // Finish completes the manifest with what describes the shards; it has to come after the last
  // Add.
  EXPECT_FALSE(w.Finish(Context::Background(), m));
  EXPECT_EQ(m.version, 2);
  return m;
}

// The entries travel inside the manifest itself, which is why tests using it can pass a null store
// to Build.
layout::Manifest Inline(std::vector<FileEntry> entries) {
  layout::Manifest m;
  m.version = 1;
  m.createdAtUnix = 1700000000;
  m.files = std::move(entries);
  return m;
}

// Reads one value of the file with a connection of its own, as another process would.
std::string MetaOf(const std::string& path, const std::string& k) {
  auto db = sqlite::Db::Open(path);
  EXPECT_TRUE(db.ok()) << db.error().text();
  return (*db)->With([&](sqlite::Conn& c) {
    auto q = c.Prepare("SELECT v FROM prev_meta WHERE k = ?");
    (*q)->Bind(1, k);
    auto row = (*q)->Step();
    // The marker tells a row that is absent from one that holds an empty value.
    std::string v = row.ok() && *row ? (*q)->Text(0) : "<none>";
    (*q)->Reset();
    return v;
  });
}

// Counts committed rows, as a second connection does not see another's open transaction. The table
// must already exist; Refill creates it before it asks the source for entries, so this also works
// from inside a walk.
int64_t RowsOf(const std::string& path) {
  auto db = sqlite::Db::Open(path);
  EXPECT_TRUE(db.ok()) << db.error().text();
  return (*db)->With([&](sqlite::Conn& c) {
    auto q = c.Prepare("SELECT COUNT(*) FROM prev_entry");
    auto row = (*q)->Step();
    // -1 keeps a failed count apart from an empty table, which counts 0.
    int64_t n = row.ok() && *row ? (*q)->Int(0) : -1;
    (*q)->Reset();
    return n;
  });
}

TEST(PrevIndex, FileNameIsTheKeysDigestPrefix) {
  // sha256("m1/manifests-files/1700000000.json") begins caaaf43d9e5532f3.
  EXPECT_EQ(FileName(kKey), "velatra-prev-caaaf43d9e5532f3.db");
}

TEST(PrevIndex, InlinePointRecordsOnlyFilesThatCanBeTakenOver) {
  testutil::TempDir dir;
  auto idx = Build(Context::Background(), nullptr, TestBox(), kKey, Inline(MixedEntries()), dir.path());
  ASSERT_TRUE(idx.ok()) << idx.error().text();
  // "a/empty", "a/file" and "z"; the other five entries are walked but skipped before any row is
  // inserted.
  EXPECT_EQ((*idx)->Entries(), 3);
  EXPECT_EQ((*idx)->path(), dir.Sub(FileName(kKey)));
  EXPECT_EQ((*idx)->String(),
            fmt::format(R"({{"entries":3,"path":"{}"}})", dir.Sub("velatra-prev-caaaf43d9e5532f3.db")));

  auto file = (*idx)->Lookup("a/file");
  ASSERT_TRUE(file.has_value());
  FileEntry want;
  want.path = "a/file";
  want.size = 9;
  want.modTimeUnix = 13;
  want.chunkIds = {ID('1'), ID('2')};
  EXPECT_EQ(*file, want);  // mode and every other field left empty

  auto empty = (*idx)->Lookup("a/empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size, 0);
  EXPECT_TRUE(empty->chunkIds.empty());

  for (const char* absent : {"a", "a/failed", "a/fifo2", "a/hard", "a/link", "nope", ""}) {
    EXPECT_FALSE((*idx)->Lookup(absent).has_value()) << absent;
  }
  EXPECT_FALSE((*idx)->Close());
  // Close leaves db_ set, so this lookup still goes through FromFile, where a failed prepare or
  // step becomes an empty answer.
  EXPECT_FALSE((*idx)->Lookup("a/file").has_value());  // closed: not found, never a failure
  EXPECT_TRUE(platform::Exists(dir.Sub(FileName(kKey))));
}

// A file's change members come back as recorded; entries looked at within a second of their
// run's start are left out (the point's own start when it records one, else its creation second).
TEST(PrevIndex, ChangeMembersComeBackAndRacyEntriesAreLeftOut) {
  FileEntry tracked = File("tracked", 9, 1700000000 - 5, {ID('1')});
  tracked.modTimeNsec = 123456789;
  tracked.changeTimeUnixNano = (1700000000LL - 5) * 1000000000 + 987;
  tracked.dev = 0xfd00000000000001ULL;  // above the signed range: kept bit for bit
  tracked.ino = 42;
  tracked.mountId = 0xfe00000000000002ULL;
  // Known only to the second: it may have been written as late as that second's end.
  FileEntry last_second = File("last-second", 1, 1700000000 - 1, {ID('2')});
  // Taken as late as its second allows, this is 1699999998.999999999, just over one second before
  // the start at 1700000000, so it is kept; "last-second" may be a single nanosecond before it.
  FileEntry two_back = File("two-back", 1, 1700000000 - 2, {ID('5')});
  FileEntry changed_late = File("changed-late", 1, 1600000000, {ID('3')});
  // The old modification time would pass, so the change time alone decides. It equals
  // 1699999999.400000001: about 0.6 s before the creation second and 0.999999999 s before the
  // recorded start of the second case, hence too close in both.
  changed_late.changeTimeUnixNano = 1700000000LL * 1000000000 + 400000000 - 999999999;
  FileEntry future = File("future", 1, 1800000000, {ID('4')});
  layout::Manifest m = Inline({changed_late, future, last_second, tracked, two_back});

  struct Case {
    const char* name;
    int64_t runStart;  // 0: an older point, known only by its creation second
    std::vector<std::string> kept;
  } cases[] = {
      {"older point", 0, {"tracked", "two-back"}},
      {"start recorded mid-second", 1700000000LL * 1000000000 + 400000000, {"tracked", "two-back"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own folder: the key is the same, so in a shared one the second Build
    // would find a complete file and return the rows chosen with the first case's start.
    testutil::TempDir dir;
    m.runStartUnixNano = c.runStart;
    auto idx = Build(Context::Background(), nullptr, TestBox(), kKey, m, dir.path());
    ASSERT_TRUE(idx.ok()) << idx.error().text();
    std::vector<std::string> kept;
    // Asked in the order the expected lists use, not in path order; a file answers paths in any
    // order.
    for (const char* p : {"tracked", "two-back", "last-second", "changed-late", "future"}) {
      if ((*idx)->Lookup(p)) kept.push_back(p);
    }
    EXPECT_EQ(kept, c.kept);
    auto got = (*idx)->Lookup("tracked");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->modTimeNsec, tracked.modTimeNsec);
    EXPECT_EQ(got->changeTimeUnixNano, tracked.changeTimeUnixNano);
    EXPECT_EQ(got->dev, tracked.dev);
    EXPECT_EQ(got->ino, tracked.ino);
    EXPECT_EQ(got->mountId, tracked.mountId);
  }
}

// A complete file that an older build filled (no change columns, racy entries kept) is filled
// again rather than trusted.
TEST(PrevIndex, AFileOfTheOlderLayoutIsFilledAgain) {
  testutil::TempDir dir;
  std::string path = dir.Sub(FileName(kKey));
  {
    auto db = sqlite::Db::Open(path);
    ASSERT_TRUE(db.ok());
    // Key and "complete" both match what Build looks for, so the absent "layout" row is what makes
    // Complete refuse the file.
    ASSERT_FALSE(
        (*db)->Exec("CREATE TABLE prev_entry (path TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime INTEGER NOT NULL,"
                    " ids BLOB NOT NULL) WITHOUT ROWID;"
                    "CREATE TABLE prev_meta (k TEXT PRIMARY KEY, v TEXT NOT NULL);"
                    "INSERT INTO prev_entry VALUES ('racy', 1, 1700000000, x'');"
                    "INSERT INTO prev_meta VALUES ('key', '" +
                    kKey + "'), ('complete', '1');"));
  }
  FileEntry tracked = File("tracked", 9, 1600000000, {ID('1')});
  // Needs a column the old table lacks, so emptying that table would not be enough: the insert
  // works because Refill drops and recreates both tables.
  tracked.ino = 7;
  auto idx = Build(Context::Background(), nullptr, TestBox(), kKey, Inline({tracked}), dir.path());
  ASSERT_TRUE(idx.ok()) << idx.error().text();
  EXPECT_FALSE((*idx)->Lookup("racy").has_value());
  auto got = (*idx)->Lookup("tracked");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ino, 7u);
  EXPECT_EQ(MetaOf(path, "complete"), "1");
}

TEST(PrevIndex, ShardedPointIsReadOnceThenReusedWithoutReading) {
  testutil::TempDir dir;
  auto st = std::make_shared<CountingStore>();
  std::vector<FileEntry> entries = MixedEntries();
  layout::Manifest m = Sharded(st, entries, 3);
  ASSERT_EQ(m.shards.size(), 3u);

  auto first = Build(Context::Background(), st, TestBox(), kKey, m, dir.path());
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ((*first)->Entries(), 3);
  // One read per shard.
  EXPECT_EQ(st->TotalGets(), 3);
  EXPECT_EQ(MetaOf((*first)->path(), "complete"), "1");
  EXPECT_EQ(MetaOf((*first)->path(), "key"), kKey);
  EXPECT_FALSE((*first)->Close());

  st->ResetCounts();
  auto again = Build(Context::Background(), st, TestBox(), kKey, m, dir.path());
  ASSERT_TRUE(again.ok()) << again.error().text();
  // A complete file returns from Run before the source function is called, so the shards are not
  // even opened.
  EXPECT_EQ(st->TotalGets(), 0);
  // Nothing was inserted this time; the number comes from counting the stored rows in Complete.
  EXPECT_EQ((*again)->Entries(), 3);
  auto z = (*again)->Lookup("z");
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->chunkIds, std::vector<std::string>{ID('3')});
}

TEST(PrevIndex, CancelledFillLeavesTheFileIncompleteAndTheNextBuildRefillsIt) {
  testutil::TempDir dir;
  auto st = std::make_shared<CountingStore>();
  std::vector<FileEntry> entries;
  // The modification times, 0 to 6009, lie far before the run's start, so every entry is
  // recordable and rows can be compared with entries one to one.
  for (int i = 0; i < 6010; ++i) entries.push_back(File(fmt::format("f{:05d}", i), 1, i, {ID('a')}));
  layout::Manifest m = Sharded(st, entries, 6000);
  ASSERT_EQ(m.shards.size(), 2u);

  // The run is cancelled during the second shard, after 5,000 rows were committed.
  auto [ctx, cancel] = WithCancel(Context::Background());
  int walked = 0;
  // Wraps the real sharded source so the test can step in between two entries of the walk.
  struct Source : layout::EntrySource {
    std::function<Error(const Context&, const layout::WalkFn&)> walk;
    Error Walk(const Context& c, std::string_view, const layout::WalkFn& fn) override { return walk(c, fn); }
  } src;
  auto sharded = layout::Entries(m, st, TestBox());
  src.walk = [&, &cancel = cancel](const Context& c, const layout::WalkFn& fn) {
    return sharded->Walk(c, "", [&](const FileEntry& e) -> Error {
      // Cancelled before entry 6001 is handed on, so the check at the head of Fill's callback
      // stops it. By then 5000 rows are committed and entries 5001 to 6000 sit in an open
      // transaction, which is rolled back.
      if (++walked == 6001) cancel();
      return fn(e);
    });
  };
  auto cut = BuildFrom(ctx, src, kKey, kStartNano, dir.path());
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().Is(kErrCanceled)) << cut.error().text();
  std::string path = dir.Sub(FileName(kKey));
  EXPECT_EQ(RowsOf(path), 5000);
  EXPECT_EQ(MetaOf(path, "complete"), "<none>");

  st->ResetCounts();
  auto redone = Build(Context::Background(), st, TestBox(), kKey, m, dir.path());
  ASSERT_TRUE(redone.ok()) << redone.error().text();
  // The refill starts from the first shard again; the 5000 rows already there are dropped, not
  // continued from.
  EXPECT_EQ(st->TotalGets(), 2);
  EXPECT_EQ((*redone)->Entries(), 6010);
  EXPECT_EQ(RowsOf(path), 6010);
  EXPECT_EQ(MetaOf(path, "complete"), "1");
}

TEST(PrevIndex, FileFilledForAnotherKeyIsEmptiedAndRefilled) {
  testutil::TempDir dir;
  auto idx = Build(Context::Background(), nullptr, TestBox(), kKey, Inline(MixedEntries()), dir.path());
  ASSERT_TRUE(idx.ok()) << idx.error().text();
  EXPECT_FALSE((*idx)->Close());
  // As when two manifest keys share the digest prefix of the file name.
  std::string path = dir.Sub(FileName(kKey));
  {
    auto db = sqlite::Db::Open(path);
    ASSERT_TRUE(db.ok());
    // "complete" and "layout" stay valid, leaving the key comparison as the one reason to refill.
    ASSERT_FALSE((*db)->Exec("UPDATE prev_meta SET v = 'm1/manifests-files/1.json' WHERE k = 'key'"));
  }
  auto other =
      Build(Context::Background(), nullptr, TestBox(), kKey, Inline({File("solo", 2, 1, {ID('4')})}), dir.path());
  ASSERT_TRUE(other.ok()) << other.error().text();
  EXPECT_EQ((*other)->Entries(), 1);
  EXPECT_FALSE((*other)->Lookup("a/file").has_value());
  EXPECT_TRUE((*other)->Lookup("solo").has_value());
  EXPECT_EQ(MetaOf(path, "key"), kKey);
}

TEST(PrevIndex, IdentifiersMustBe32BytesOfHexOfEitherCase) {
  testutil::TempDir dir;
  std::string upper(64, 'A');
  auto ok = Build(Context::Background(), nullptr, TestBox(), kKey, Inline({File("u", 1, 1, {upper})}), dir.path());
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  // Identifiers are stored as bytes and encoded anew on lookup, so upper case comes back in lower
  // case.
  EXPECT_EQ((*ok)->Lookup("u")->chunkIds, std::vector<std::string>{std::string(64, 'a')});
  EXPECT_FALSE((*ok)->Close());

  // 62 digits are valid hex but decode to 31 bytes, so the length check is what rejects them.
  std::string short_id(62, 'b');
  // A second key gives a second file; under kKey the complete file from above would be reused and
  // the bad identifier never looked at.
  const std::string key2 = layout::ManifestKey("m1", 1700000001);
  auto bad = Build(Context::Background(), nullptr, TestBox(), key2,
                   Inline({File("a", 1, 1, {ID('1')}), File("b", 1, 1, {short_id})}), dir.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "previndex: id inválido \"" + short_id + "\"");
  std::string path = dir.Sub(FileName(key2));
  EXPECT_EQ(RowsOf(path), 0);  // the open transaction was rolled back
  EXPECT_EQ(MetaOf(path, "complete"), "<none>");
}

// Entries made on the fly, with a look at what other connections see before each one.
class GeneratedSource : public layout::EntrySource {
 public:
  GeneratedSource(int n, std::function<void(int)> before) : n_(n), before_(std::move(before)) {}
  // Calls before_(i) when i - 1 entries have been handed over, and stops at the first error from
  // fn. Zero-padded names keep the paths in sorted order.
  Error Walk(const Context&, std::string_view, const layout::WalkFn& fn) override {
    for (int i = 1; i <= n_; ++i) {
      before_(i);
      VEL_TRY(fn(File(fmt::format("d/{:06d}", i), 4, i, {ID('c'), ID('d')})));
    }
    return {};
  }

 private:
  int n_;
  std::function<void(int)> before_;
};

TEST(PrevIndex, RowsAreCommittedInTransactionsOf5000) {
  testutil::TempDir dir;
  std::string path = dir.Sub(FileName(kKey));
  std::map<int, int64_t> committed_before;
  // Either side of each commit: before entry 5000 there are 4999 rows pending and none visible,
  // before entry 5001 the first 5000 are visible.
  const std::vector<int> probes = {1, 5000, 5001, 10000, 10001, 12001};
  GeneratedSource src(12001, [&](int i) {
    if (std::find(probes.begin(), probes.end(), i) != probes.end()) committed_before[i] = RowsOf(path);
  });
  auto idx = BuildFrom(Context::Background(), src, kKey, kStartNano, dir.path());
  ASSERT_TRUE(idx.ok()) << idx.error().text();
  EXPECT_EQ((*idx)->Entries(), 12001);
  std::map<int, int64_t> want = {{1, 0}, {5000, 0}, {5001, 5000}, {10000, 5000}, {10001, 10000}, {12001, 10000}};
  EXPECT_EQ(committed_before, want);
  // The last 2001 rows never reach a full batch; Fill commits them after the walk ends.
  EXPECT_EQ(RowsOf(path), 12001);
}

TEST(PrevIndex, EmptyWorkFolderUsesThePrivateTemporaryFolder) {
  testutil::TempDir tmp;
  testutil::ScopedEnv no_runtime("XDG_RUNTIME_DIR", "", true);
  // Keeps the fallback folder inside this test's own directory, which the prefix check below
  // confirms.
  testutil::ScopedEnv tmpdir("TMPDIR", tmp.path());
  auto idx = Build(Context::Background(), nullptr, TestBox(), kKey, Inline(MixedEntries()), "");
  ASSERT_TRUE(idx.ok()) << idx.error().text();
  auto priv = platform::PrivateTempDir();
  ASSERT_TRUE(priv.ok());
  EXPECT_EQ((*idx)->path(), platform::JoinPath(*priv, FileName(kKey)));
  EXPECT_TRUE((*priv).starts_with(tmp.path()));
  EXPECT_FALSE(platform::CheckPrivateDir(*priv));
}

TEST(PrevIndex, LookupsFromSeveralThreadsAtOnce) {
  testutil::TempDir dir;
  std::vector<FileEntry> entries;
  for (int i = 0; i < 200; ++i) entries.push_back(File(fmt::format("f{:03d}", i), i + 1, i, {ID('e')}));
  auto idx = Build(Context::Background(), nullptr, TestBox(), kKey, Inline(entries), dir.path());
  ASSERT_TRUE(idx.ok()) << idx.error().text();
  std::vector<std::thread> threads;
  // Threads only count mismatches; the assertion is made once, after all have been joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Starting points are 25 apart, so the eight threads ask for different paths at the same
        // time and each still covers all 200; thread 7 starts at 175 and wraps to 0 after 199.
        int n = (i + t * 25) % 200;
        auto e = (*idx)->Lookup(fmt::format("f{:03d}", n));
        // Sizes are unique (index + 1), so an answer mixed up with another thread's lookup would
        // show.
        if (!e || e->size != n + 1) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vel::previndex

// The lookup a run's walk uses: the previous point compared as a stream in DFS order, answering
// as the file of Build does.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/testutil/testutil.h"
#include "engine/internal/filebackup/prev.h"
#include "engine/internal/layout/keys.h"
#include "engine/internal/layout/memstore_test.h"
#include "engine/internal/layout/names.h"
#include "engine/internal/layout/writer.h"
#include "engine/internal/previndex/previndex.h"
#include "platform/files.h"

namespace vel::previndex {
namespace {

using layout::FileEntry;
using layout::testing::CountingStore;
using layout::testing::TestBox;

constexpr int64_t kCreated = 1700000000;
const std::string kKey = layout::ManifestKey("m1", kCreated);

std::string ID(int n) { return fmt::format("{:064x}", n); }

// A file recorded from the name found on disk (escaped where it is not valid UTF-8).
FileEntry File(std::string_view raw, int n) {
  FileEntry e;
  layout::SetPath(e, raw);
  e.size = n + 1;
  e.mode = 0644;
  e.modTimeUnix = kCreated - 100;
  e.modTimeNsec = static_cast<uint32_t>(n);
  e.ino = static_cast<uint64_t>(n) + 1;
  e.chunkIds = {ID(n)};
  return e;
}

FileEntry Folder(std::string_view raw) {
  FileEntry e;
  layout::SetPath(e, raw);
  e.isDir = true;
  e.mode = 0755;
  return e;
}

void SortDFS(std::vector<FileEntry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const FileEntry& a, const FileEntry& b) { return layout::DFSKey(a.path) < layout::DFSKey(b.path); });
}

// A tree whose names sort one way by their bytes on disk and another by their recorded form
// ("\x80" before "é" on disk, after it once escaped), a folder and a file that share a prefix
// with other names ("d", "d-x", "d.txt"), and enough files for several shards and batches.
std::vector<FileEntry> Tree() {
  std::vector<FileEntry> out = {Folder("d"),    Folder("d/\x80"), File("d/\x80/in", 1), File("d/\xc3\xa9", 2),
                                File("d/z", 3), File("d-x", 4),   File("d.txt", 5),     Folder("e")};
  for (int i = 0; i < 1500; ++i) out.push_back(File(fmt::format("e/f{:05}", i), 10 + i));
  SortDFS(out);
  return out;
}

layout::Manifest Point(const std::vector<FileEntry>& entries) {
  layout::Manifest m;
  m.createdAtUnix = kCreated;
  m.version = 1;
  m.files = entries;
  return m;
}

// Stored in shards of `size` entries, the i-th of them keyed by `first` + i.
layout::Manifest Sharded(const std::shared_ptr<CountingStore>& st, const std::vector<FileEntry>& entries, int size,
                         int first = 0) {
  layout::ShardWriter w(
      st, TestBox(), [first](int64_t i) { return layout::ShardKey("m1", kCreated, first + i); }, size);
  for (const FileEntry& e : entries) EXPECT_FALSE(w.Add(Context::Background(), e));
  layout::Manifest m;
  m.createdAtUnix = kCreated;
  EXPECT_FALSE(w.Finish(Context::Background(), m));
  return m;
}

// An answer as text, so a failure shows which entries differ.
std::string Shown(const std::optional<FileEntry>& e) { return e ? layout::EncodeEntry(*e) : "-"; }

// Every answer of `asked` as the file filled by Build gives it.
std::vector<std::string> BuildAnswers(store::StorePtr st, const layout::Manifest& m,
                                      const std::vector<std::string>& asked) {
  testutil::TempDir dir;
  auto idx = Build(Context::Background(), st, TestBox(), kKey, m, dir.path());
  EXPECT_TRUE(idx.ok()) << idx.error().text();
  std::vector<std::string> out;
  for (const std::string& p : asked) out.push_back(Shown((*idx)->Lookup(p)));
  EXPECT_FALSE((*idx)->Close());
  return out;
}

std::vector<std::string> OpenAnswers(store::StorePtr st, const layout::Manifest& m,
                                     const std::vector<std::string>& asked, const std::string& dir) {
  auto idx = Open(Context::Background(), st, TestBox(), kKey, m, dir);
  EXPECT_TRUE(idx.ok()) << idx.error().text();
  std::vector<std::string> out;
  for (const std::string& p : asked) out.push_back(Shown((*idx)->Lookup(p)));
  EXPECT_FALSE((*idx)->Close());
  return out;
}

std::vector<std::string> Paths(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const FileEntry& e : entries) out.push_back(e.path);
  return out;
}

int Found(const std::vector<std::string>& answers) {
  return static_cast<int>(std::count_if(answers.begin(), answers.end(), [](const auto& a) { return a != "-"; }));
}

// A walk that meets paths the point lacks, misses paths it has, asks twice for one path and
// finds a folder where the point had a file and a file where it had a folder: every answer is
// the file's, and no file is made.
TEST(PrevStream, AnswersAsTheFileDoesInDFSOrderWithoutMakingIt) {
  std::vector<FileEntry> tree = Tree();
  std::vector<std::string> asked;
  for (size_t i = 0; i < tree.size(); ++i) {
    if (i % 7 == 3) continue;  // gone since the point
    asked.push_back(tree[i].path);
    if (i % 11 == 0) asked.push_back(tree[i].path);          // asked again
    if (i % 5 == 0) asked.push_back(tree[i].path + "-new");  // new since the point
  }
  asked.push_back("zz");
  std::sort(asked.begin(), asked.end(),
            [](const std::string& a, const std::string& b) { return layout::DFSKey(a) < layout::DFSKey(b); });
  ASSERT_TRUE(std::is_sorted(asked.begin(), asked.end(), [](const std::string& a, const std::string& b) {
    return layout::DFSKey(a) < layout::DFSKey(b);
  }));

  for (int shard_size : {0, 7, 600}) {  // 0: an inline point of version 1
    SCOPED_TRACE(shard_size);
    auto st = std::make_shared<CountingStore>();
    layout::Manifest m = shard_size == 0 ? Point(tree) : Sharded(st, tree, shard_size);
    std::vector<std::string> want = BuildAnswers(st, m, asked);
    EXPECT_GT(Found(want), 1000);
    testutil::TempDir dir;
    EXPECT_EQ(OpenAnswers(st, m, asked, dir.path()), want);
    EXPECT_FALSE(platform::Exists(dir.Sub(FileName(kKey))));
  }
}

// The whole entry of any kind, with its place among the point's entries, for every entry that
// cannot hide a later change; a stream and the point held in memory answer alike, and a file made
// by Build, which keeps less, answers none.
TEST(PrevStream, RecordsWholeEntriesWithTheirPlaces) {
  std::vector<FileEntry> tree = Tree();
  FileEntry& racy = tree[5];
  racy.modTimeUnix = kCreated;
  tree[2].xattrs["user.v"] = Bytes{'x'};
  auto st = std::make_shared<CountingStore>();
  const layout::Manifest m = Sharded(st, tree, 600);
  filebackup::PrevManifest in_memory(Point(tree));
  auto streamed = Open(Context::Background(), st, TestBox(), kKey, m, "");
  ASSERT_TRUE(streamed.ok());
  testutil::TempDir dir;
  auto built = Build(Context::Background(), st, TestBox(), kKey, m, dir.path());
  ASSERT_TRUE(built.ok());
  for (size_t i = 0; i < tree.size(); ++i) {
    SCOPED_TRACE(tree[i].path);
    for (filebackup::PrevLookup* lookup :
         {static_cast<filebackup::PrevLookup*>(&in_memory), static_cast<filebackup::PrevLookup*>(streamed->get())}) {
      std::optional<filebackup::PrevRecord> r = lookup->Recorded(tree[i].path);
      ASSERT_EQ(r.has_value(), i != 5);
      if (!r) continue;
      EXPECT_EQ(r->entry, tree[i]);
      EXPECT_EQ(r->position, static_cast<int64_t>(i));
    }
    EXPECT_FALSE((*built)->Recorded(tree[i].path).has_value());
  }
  EXPECT_FALSE((*streamed)->Close());
  EXPECT_FALSE((*built)->Close());
}

// A point whose entries are out of DFS order (no run writes one: a damaged point) is never
// misread: every answer given is the file's, the paths after the break go unanswered (their
// files are read again), and no file is made.
TEST(PrevStream, APointOutOfOrderIsNeverMisread) {
  std::vector<FileEntry> tree = Tree();
  std::vector<FileEntry> swapped = tree;
  std::swap(swapped[3], swapped[900]);
  std::vector<FileEntry> repeated = tree;
  repeated.insert(repeated.begin() + 600, tree[2]);

  auto st = std::make_shared<CountingStore>();
  // Two shards each in order, the later range stored first.
  std::vector<FileEntry> low(tree.begin(), tree.begin() + 800), high(tree.begin() + 800, tree.end());
  layout::Manifest shards_swapped = Sharded(st, high, 1000, 0);
  layout::Manifest low_part = Sharded(st, low, 1000, 1);
  shards_swapped.shards.push_back(low_part.shards.front());

  // Out of order inside one shard, which only its reading shows.
  auto box = TestBox();
  const std::string key = layout::ShardKey("m1", kCreated, 9);
  std::string text = R"({"entries":[)";
  for (size_t i = 0; i < swapped.size(); ++i) text += (i ? "," : "") + layout::EncodeEntry(swapped[i]);
  text += "]}";
  st->Set(key, *box->Seal(AsBytes(text), key));
  layout::Manifest inside;
  inside.createdAtUnix = kCreated;
  inside.version = 2;
  inside.shards = {layout::ShardInfo{key, layout::DFSKey(tree.front().path), layout::DFSKey(tree.back().path),
                                     static_cast<int64_t>(tree.size())}};

  struct Case {
    const char* name;
    layout::Manifest m;
  } cases[] = {{"swapped entries", Point(swapped)},
               {"repeated entry", Point(repeated)},
               {"shards swapped", shards_swapped},
               {"swapped inside a shard", inside}};
  std::vector<std::string> asked = Paths(tree);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want = BuildAnswers(st, c.m, asked);
    EXPECT_EQ(Found(want), 1505);
    testutil::TempDir dir;
    std::vector<std::string> got = OpenAnswers(st, c.m, asked, dir.path());
    for (size_t i = 0; i < asked.size(); ++i) {
      if (got[i] != "-") {
        EXPECT_EQ(got[i], want[i]) << asked[i];
      }
    }
    EXPECT_LT(Found(got), Found(want));
    EXPECT_FALSE(platform::Exists(dir.Sub(FileName(kKey))));
  }
}

// A question before one already answered cannot be served by the stream any more: it and every
// later one go unanswered (no walk asks so).
TEST(PrevStream, QuestionsOutOfOrderGoUnanswered) {
  std::vector<FileEntry> tree = Tree();
  auto st = std::make_shared<CountingStore>();
  layout::Manifest m = Sharded(st, tree, 500);
  std::vector<std::string> asked = {tree[700].path, tree[1200].path, tree[10].path, tree[1300].path, "nope"};
  std::vector<std::string> want = BuildAnswers(st, m, asked);
  EXPECT_EQ(Found(want), 4);
  testutil::TempDir dir;
  EXPECT_EQ(OpenAnswers(st, m, asked, dir.path()), (std::vector<std::string>{want[0], want[1], "-", "-", "-"}));
}

// A shard that is not the plain list the writer makes ("Entries" for "entries", which Build
// still reads) or that cannot be read at all leaves later paths unanswered (their files are read
// again), and neither stops the run.
TEST(PrevStream, ShardsOfAnotherShapeOrMissingLeaveLaterPathsUnanswered) {
  std::vector<FileEntry> tree = Tree();
  auto box = TestBox();
  auto st = std::make_shared<CountingStore>();
  layout::Manifest m = Sharded(st, tree, 1000);
  ASSERT_EQ(m.shards.size(), 2u);
  const std::string second = m.shards[1].key;
  {
    Result<Bytes> plain = box->Open(*st->Get(Context::Background(), second), second);
    ASSERT_TRUE(plain.ok());
    std::string text(AsText(*plain));
    ASSERT_EQ(text.rfind(R"({"entries":)", 0), 0u);
    text.replace(2, 1, "E");
    st->Set(second, *box->Seal(AsBytes(text), second));
  }
  std::vector<std::string> asked = Paths(tree);
  std::vector<std::string> want = BuildAnswers(st, m, asked);
  EXPECT_EQ(Found(want), 1505);
  const std::vector<std::string> first_shard(want.begin(), want.begin() + 1000);
  for (bool remove : {false, true}) {
    if (remove) st->Remove(second);
    testutil::TempDir dir;
    std::vector<std::string> got = OpenAnswers(st, m, asked, dir.path());
    EXPECT_EQ(std::vector(got.begin(), got.begin() + 1000), first_shard) << "removed " << remove;
    EXPECT_EQ(Found(got), Found(first_shard)) << "removed " << remove;
  }
}

// Closing a stream that is still reading ahead ends it at once; a complete file that Build left
// for the same point changes nothing: the point is streamed all the same.
TEST(PrevStream, AStreamClosesWhileReadingAndIgnoresBuildsFile) {
  std::vector<FileEntry> tree = Tree();
  for (int i = 0; i < 20000; ++i) tree.push_back(File(fmt::format("y/{:06}", i), i));
  auto st = std::make_shared<CountingStore>();
  layout::Manifest m = Sharded(st, tree, 50000);
  testutil::TempDir dir;

  st->ResetCounts();
  auto streamed = Open(Context::Background(), st, TestBox(), kKey, m, dir.path());
  ASSERT_TRUE(streamed.ok());
  EXPECT_TRUE((*streamed)->Lookup(tree[2].path).has_value());
  EXPECT_FALSE((*streamed)->Close());
  EXPECT_EQ(st->TotalGets(), 1);

  auto built = Build(Context::Background(), st, TestBox(), kKey, m, dir.path());
  ASSERT_TRUE(built.ok());
  EXPECT_FALSE((*built)->Close());
  st->ResetCounts();
  auto again = Open(Context::Background(), st, TestBox(), kKey, m, dir.path());
  ASSERT_TRUE(again.ok());
  FileEntry last = File(fmt::format("y/{:06}", 19999), 19999);
  last.mode = 0;
  EXPECT_EQ(Shown((*again)->Lookup(tree.back().path)), Shown(last));
  EXPECT_EQ(st->TotalGets(), 1);
  EXPECT_FALSE((*again)->Close());
}

// Which files a run takes over unread is one rule, whichever way the previous point is asked:
// held in memory, streamed from its inline list or its shards, or from Build's file.
TEST(PrevLookups, EveryWayTakesOverTheSameFiles) {
  auto recorded = [](std::string path) {
    FileEntry e;
    e.path = std::move(path);
    e.size = 10;
    e.mode = 0644;
    e.modTimeUnix = kCreated - 100;
    e.modTimeNsec = 5;
    e.changeTimeUnixNano = (kCreated - 100) * int64_t{1'000'000'000} + 5;
    e.dev = 7;
    e.ino = 8;
    e.mountId = 9;
    e.chunkIds = {ID(1)};
    return e;
  };
  struct Case {
    const char* name;
    std::function<void(FileEntry& was)> recordedAs;  // how the point differs from a plain file
    std::function<void(FileEntry& now)> walkedAs;    // how the walked file differs from the point
    bool takenOver;
  };
  const Case cases[] = {
      {"unchanged", nullptr, nullptr, true},
      {"size changed", nullptr, [](FileEntry& e) { e.size = 11; }, false},
      {"modified second changed", nullptr, [](FileEntry& e) { e.modTimeUnix += 1; }, false},
      {"nanoseconds changed", nullptr, [](FileEntry& e) { e.modTimeNsec = 6; }, false},
      {"change time moved", nullptr, [](FileEntry& e) { e.changeTimeUnixNano += 1; }, false},
      {"other device", nullptr, [](FileEntry& e) { e.dev = 70; }, false},
      {"other inode", nullptr, [](FileEntry& e) { e.ino = 80; }, false},
      {"other mount", nullptr, [](FileEntry& e) { e.mountId = 90; }, false},
      {"mode changed only", nullptr, [](FileEntry& e) { e.mode = 0600; }, true},
      {"recorded without change members",
       [](FileEntry& e) {
         e.changeTimeUnixNano = 0;
         e.modTimeNsec = 0;
       },
       [](FileEntry& e) { e.modTimeNsec = 3; }, true},
      {"racy",
       [](FileEntry& e) {
         e.modTimeUnix = kCreated;
         e.changeTimeUnixNano = kCreated * int64_t{1'000'000'000};
       },
       nullptr, false},
      {"empty",
       [](FileEntry& e) {
         e.size = 0;
         e.chunkIds.clear();
       },
       nullptr, true},
      {"failed to be read", [](FileEntry& e) { e.chunkIds.clear(); }, nullptr, false},
      {"folder",
       [](FileEntry& e) {
         e.isDir = true;
         e.size = 0;
         e.chunkIds.clear();
       },
       nullptr, false},
      {"symbolic link",
       [](FileEntry& e) {
         e.symlink = "x";
         e.size = 0;
         e.chunkIds.clear();
       },
       nullptr, false},
      {"hard link",
       [](FileEntry& e) {
         e.linkTo = "c00";
         e.size = 0;
         e.chunkIds.clear();
       },
       nullptr, false},
      {"special file",
       [](FileEntry& e) {
         e.special = "fifo";
         e.size = 0;
         e.chunkIds.clear();
       },
       nullptr, false},
  };
  std::vector<FileEntry> point, walked;
  for (size_t i = 0; i < std::size(cases); ++i) {
    FileEntry was = recorded(fmt::format("c{:02}", i));
    if (cases[i].recordedAs) cases[i].recordedAs(was);
    FileEntry now = was;
    if (cases[i].walkedAs) cases[i].walkedAs(now);
    point.push_back(was);
    walked.push_back(now);
  }

  auto st = std::make_shared<CountingStore>();
  const layout::Manifest inline_point = Point(point), sharded = Sharded(st, point, 4);
  testutil::TempDir dir;
  auto built = Build(Context::Background(), st, TestBox(), kKey, sharded, dir.path());
  ASSERT_TRUE(built.ok()) << built.error().text();
  auto from_list = Open(Context::Background(), st, TestBox(), kKey, inline_point, "");
  auto from_shards = Open(Context::Background(), st, TestBox(), kKey, sharded, "");
  ASSERT_TRUE(from_list.ok() && from_shards.ok());
  filebackup::PrevManifest in_memory(inline_point);
  const std::pair<const char*, filebackup::PrevLookup*> ways[] = {{"in memory", &in_memory},
                                                                  {"streamed list", from_list->get()},
                                                                  {"streamed shards", from_shards->get()},
                                                                  {"file", built->get()}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (const auto& [way, lookup] : ways) {
      // As the walk asks: the entry of the path, taken over when it is the same file still.
      std::optional<FileEntry> prev = lookup->Lookup(walked[i].path);
      if (prev && !filebackup::SameFile(*prev, walked[i])) prev.reset();
      EXPECT_EQ(prev.has_value(), cases[i].takenOver) << cases[i].name << ", " << way;
      if (prev) {
        EXPECT_EQ(prev->chunkIds, point[i].chunkIds) << cases[i].name << ", " << way;
      }
    }
  }
  for (auto* idx : {built->get(), from_list->get(), from_shards->get()}) EXPECT_FALSE(idx->Close());
}

}  // namespace
}  // namespace vel::previndex

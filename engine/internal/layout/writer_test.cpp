/*
 * Tests writing a point's entries and reading them back, through a counting in-memory store and a
 * box with fixed keys. Most tests add entries to a writer, finish a manifest and then walk it or
 * look into the store. The store's counters show when shards are written and which ones a walk
 * fetches. Small shard sizes put the shard borders at known entries, so the expected reads can be
 * worked out by hand. Other tests make writes fail or replace stored objects to check the errors
 * and what can be retried.
 */
#include "engine/internal/layout/writer.h"

#include <gtest/gtest.h>

#include "engine/internal/layout/keys.h"
#include "engine/internal/layout/memstore_test.h"
#include "engine/internal/layout/repo.h"
#include "engine/internal/layout/source.h"

namespace vel::layout {
namespace {

using testing::TestBox;

FileEntry Entry(std::string path) { return FileEntry{.path = std::move(path), .size = 1, .mode = 0644}; }

// The test framework builds a new fixture for each test, so stored objects and counters never
// carry over from one to the next.
class WriterTest : public ::testing::Test {
 protected:
  std::vector<std::string> WalkPaths(EntrySource& src, std::string_view folder) {
    std::vector<std::string> paths;
    Error e = src.Walk(ctx_, folder, [&](const FileEntry& fe) {
      paths.push_back(fe.path);
      return Error();
    });
    // A failed walk is recorded without ending the test, and the paths gathered up to the error
    // are still returned.
    EXPECT_FALSE(e) << e.text();
    return paths;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<testing::CountingStore> st_ = std::make_shared<testing::CountingStore>();
  cryptobox::BoxPtr box_ = TestBox();
};

TEST_F(WriterTest, AcceptsOnlyStrictlyAscendingDfsKeys) {
  struct Case {
    std::vector<std::string> paths;
    std::string error;  // "" when every Add succeeds
  };
  // The order is that of DFS keys, in which a zero byte stands for "/". So "a/b" comes before "a
  // b", although "/" sorts after the space in plain text. The errors quote the new path as given
  // but the previous one as its key, hence "a\x00b" in the last case.
  const Case cases[] = {
      {{"a", "a/b", "a b"}, ""},
      {{"a", "a/b/c", "a/b d", "a0"}, ""},
      {{"b", "a"}, R"(filebackup: entradas fuera de orden DFS: "a" tras "b")"},
      {{"a", "a"}, R"(filebackup: entradas fuera de orden DFS: "a" tras "a")"},
      {{"a b", "a/b"}, R"(filebackup: entradas fuera de orden DFS: "a/b" tras "a b")"},
      {{"a/b", "a"}, R"(filebackup: entradas fuera de orden DFS: "a" tras "a\x00b")"},
  };
  for (const auto& c : cases) {
    ShardWriter w(st_, box_, [](int64_t i) { return "k/" + std::to_string(i); });
    Error last;
    for (const auto& p : c.paths) {
      last = w.Add(ctx_, Entry(p));
      if (last) break;
    }
    if (c.error.empty()) {
      EXPECT_FALSE(last) << last.text();
    } else {
      EXPECT_EQ(last.text(), c.error);
      // The text is built around the sentinel error, so callers must still be able to recognise it
      // by identity.
      EXPECT_TRUE(last.Is(kErrOutOfOrder));
    }
  }
}

TEST_F(WriterTest, HundredThousandAndOneEntriesMakeThreeShards) {
  auto w = NewShardWriter(st_, box_, "m", 1700000000);
  for (int i = 0; i < 100001; ++i) {
    // Zero padding makes the numeric order the key order: 99999 gives d099/f099999 and 100000
    // gives d100/f100000.
    ASSERT_FALSE(w->Add(ctx_, Entry(fmt::format("d{:03}/f{:06}", i / 1000, i))));
  }
  // The Adds numbered 50000 and 100000 each filled a shard; the last entry waits in the open one
  // until Finish.
  EXPECT_EQ(st_->Puts(), 2);  // two shards stored while the run was still adding
  Manifest m{.createdAtUnix = 1700000000};
  ASSERT_FALSE(w->Finish(ctx_, m));
  EXPECT_EQ(m.version, 2);
  EXPECT_EQ(m.filesTotal, 100001);
  EXPECT_EQ(m.FileCount(), 100001);
  ASSERT_EQ(m.shards.size(), 3u);
  EXPECT_EQ(m.shards[0].entries, 50000);
  EXPECT_EQ(m.shards[1].entries, 50000);
  EXPECT_EQ(m.shards[2].entries, 1);
  EXPECT_EQ(m.shards[0].key, "m/manifests-files/1700000000/00000.json");
  EXPECT_EQ(m.shards[2].key, "m/manifests-files/1700000000/00002.json");
  EXPECT_EQ(m.shards[0].first, DFSKey("d000/f000000"));
  EXPECT_EQ(m.shards[1].last, DFSKey("d099/f099999"));
  EXPECT_EQ(m.shards[2].first, DFSKey("d100/f100000"));
  json::Value v = m;
  // Finish clears the inline list, and a version 2 manifest encodes that as null rather than as an
  // empty list.
  EXPECT_TRUE(v["files"].is_null());

  auto src = Entries(m, st_, box_);
  int64_t n = 0;
  std::string prev;
  ASSERT_FALSE(src->Walk(ctx_, "", [&](const FileEntry& e) {
    // Comparing plain paths is enough here because they all have the same width, with "/" at the
    // same place.
    EXPECT_LT(prev, e.path);
    prev = e.path;
    ++n;
    return Error();
  }));
  EXPECT_EQ(n, 100001);
}

TEST_F(WriterTest, PointWithoutEntriesHasNoShard) {
  auto w = NewShardWriter(st_, box_, "m", 5);
  Manifest m{.createdAtUnix = 5};
  ASSERT_FALSE(w->Finish(ctx_, m));
  EXPECT_EQ(st_->Puts(), 0);
  // An empty point still differs by version: "files" is null with shards and an empty list when
  // inline. The empty shard list and the zero total are left out of the text.
  EXPECT_EQ(json::Encode(json::Value(m)),
            R"({"version":2,"createdAtUnix":5,"chunkSize":0,"totalBytes":0,"files":null})");
  MemWriter mem;
  Manifest m1;
  ASSERT_FALSE(mem.Finish(ctx_, m1));
  EXPECT_EQ(json::Encode(json::Value(m1)),
            R"({"version":1,"createdAtUnix":0,"chunkSize":0,"totalBytes":0,"files":[]})");
}

TEST_F(WriterTest, FailedPutKeepsTheBufferForTheNextFlush) {
  ShardWriter w(
      st_, box_, [](int64_t i) { return "s/" + std::to_string(i); }, 2);
  ASSERT_FALSE(w.Add(ctx_, Entry("a")));
  st_->FailPuts(true);
  // This Add fills the shard of two and triggers the write. The entry is already in the open shard
  // when the write fails, so adding "b" again would be refused as out of order.
  Error e = w.Add(ctx_, Entry("b"));
  EXPECT_EQ(e.text(), "subiendo shard s/0: store: disco lleno");
  st_->FailPuts(false);
  Manifest m;
  // Finish flushes again without a new Add. No shard was recorded for the failed write, so the
  // index is still 0 and both entries land under s/0.
  ASSERT_FALSE(w.Finish(ctx_, m));
  ASSERT_EQ(m.shards.size(), 1u);
  EXPECT_EQ(m.shards[0], (ShardInfo{"s/0", "a", "b", 2}));
}

// A shard is written entry by entry as text; its bytes must stay those of the whole list
// encoded at once (readers and earlier points rely on that form), escapes and all.
TEST_F(WriterTest, ShardTextIsTheCompactEncodingOfItsWholeEntryList) {
  // The entries mix characters that an encoder may escape (quotes, angle brackets, an ampersand,
  // U+2028) with optional fields, set in some and absent in others. Their paths must stay in
  // ascending DFS order for the writer to take them.
  std::vector<FileEntry> entries = {
      FileEntry{.path = "a", .mode = 0755, .modTimeUnix = 1700000000, .isDir = true},
      FileEntry{.path = "a/<b> & \"c\"\u00f1",
                .size = 9,
                .mode = 0644,
                .chunkIds = {std::string(64, 'f')},
                .uid = 1000,
                .xattrs = {{"user.x", Bytes{0, 1, 2}}}},
      FileEntry{.path = "a/l", .symlink = "../t\u2028", .linkTo = "a/z"},
      FileEntry{.path = "b", .special = "fifo", .rdev = 7},
  };
  // Entries given as such, and entries given with their stored text (as a run's spool holds it).
  for (bool encoded : {false, true}) {
    SCOPED_TRACE(encoded ? "AddEncoded" : "Add");
    // Separate prefixes keep the second pass from reading shards that the first one stored.
    std::string prefix = encoded ? "t/" : "s/";
    ShardWriter w(
        st_, box_, [&](int64_t i) { return prefix + std::to_string(i); }, 3);
    for (const FileEntry& e : entries)
      ASSERT_FALSE(encoded ? w.AddEncoded(ctx_, e.path, EncodeEntry(e)) : w.Add(ctx_, e));
    Manifest m;
    ASSERT_FALSE(w.Finish(ctx_, m));
    ASSERT_EQ(m.shards.size(), 2u);
    for (size_t shard = 0; shard < 2; ++shard) {
      json::Value doc = json::Value::object();
      // With four entries in shards of three, shard 0 is the slice 0 to 3 and shard 1 the slice 3
      // to 4, where the minimum cuts off 6.
      doc["entries"] =
          std::vector<FileEntry>(entries.begin() + 3 * shard, entries.begin() + std::min<size_t>(4, 3 * shard + 3));
      std::string key = prefix + std::to_string(shard);
      auto sealed = st_->Get(ctx_, key);
      ASSERT_TRUE(sealed.ok());
      auto plain = box_->Open(*sealed, key);
      ASSERT_TRUE(plain.ok()) << plain.error().text();
      EXPECT_EQ(AsText(*plain), json::Encode(doc));
    }
    // The bounds are DFS keys, not paths; "a" and "b" can be written plainly because they hold no
    // "/".
    EXPECT_EQ(m.shards[0], (ShardInfo{prefix + "0", "a", DFSKey("a/l"), 3}));
    EXPECT_EQ(m.shards[1], (ShardInfo{prefix + "1", "b", "b", 1}));
  }
}

// Entries of three folders in shards of three: a walk of one folder reads only its shards.
TEST_F(WriterTest, FolderWalksLoadOnlyTheShardsThatMeetTheRange) {
  const std::vector<std::string> paths = {"a",   "a/1", "a/2", "a/3", "a b", "b",  "b/1",
                                          "b/2", "b/3", "b/4", "c",   "c/1", "c/2"};
  ShardWriter w(
      st_, box_, [](int64_t i) { return ShardKey("m", 9, i); }, 3);
  for (const auto& p : paths) ASSERT_FALSE(w.Add(ctx_, Entry(p)));
  Manifest m{.createdAtUnix = 9};
  ASSERT_FALSE(w.Finish(ctx_, m));
  ASSERT_EQ(m.shards.size(), 5u);  // [a a/1 a/2] [a/3 "a b" b] [b/1 b/2 b/3] [b/4 c c/1] [c/2]
  auto src = Entries(m, st_, box_);

  struct Case {
    std::string folder;
    std::vector<std::string> want;
    std::vector<int> shardsRead;
  };
  // Shards on the edge of a folder are read for a single entry: "b" needs shard 1 only for its
  // last entry. "a" also reads shard 1, yet "a b" is not handed over, since it is a sibling and
  // not a child. "zz" lies beyond the last key, so nothing is fetched.
  const Case cases[] = {
      {"a", {"a", "a/1", "a/2", "a/3"}, {0, 1}},
      {"/b/", {"b", "b/1", "b/2", "b/3", "b/4"}, {1, 2, 3}},
      {"b/2", {"b/2"}, {2}},
      {"c/2", {"c/2"}, {4}},
      {"a b", {"a b"}, {1}},
      {"zz", {}, {}},
      {"", paths, {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    // Nothing is cached between walks, so each case must count its reads from zero.
    st_->ResetCounts();
    EXPECT_EQ(WalkPaths(*src, c.folder), c.want) << c.folder;
    std::vector<int> read;
    for (int i = 0; i < 5; ++i) {
      if (st_->Gets(ShardKey("m", 9, i)) > 0) read.push_back(i);
    }
    EXPECT_EQ(read, c.shardsRead) << c.folder;
  }

  st_->ResetCounts();
  auto found = Lookup(ctx_, *src, "/b/3/");
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->path, "b/3");
  // The slashes are trimmed and b/3 falls only in shard 2, so one read is enough.
  EXPECT_EQ(st_->TotalGets(), 1);
  // The key of b/5 lies between b/4 and c, inside shard 3, so that shard meets the range but holds
  // no match. Absence is an empty result, not an error.
  auto absent = Lookup(ctx_, *src, "b/5");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
}

TEST_F(WriterTest, InlineSourceWalksAndLooksUp) {
  MemWriter w;
  // The inline list keeps the order added; MemWriter checks none.
  for (const auto& p : {"a", "a/b", "a b", "x"}) ASSERT_FALSE(w.Add(ctx_, Entry(p)));
  Manifest m;
  ASSERT_FALSE(w.Finish(ctx_, m));
  EXPECT_EQ(m.version, 1);
  EXPECT_EQ(m.filesTotal, 4);
  // The null store and box prove that an inline manifest is walked without touching either.
  auto src = Entries(m, nullptr, nullptr);
  EXPECT_EQ(WalkPaths(*src, "a"), (std::vector<std::string>{"a", "a/b"}));
  EXPECT_EQ(WalkPaths(*src, "/"), (std::vector<std::string>{"a", "a/b", "a b", "x"}));
  EXPECT_TRUE((*Lookup(ctx_, *src, "a b")).has_value());
  EXPECT_FALSE((*Lookup(ctx_, *src, "a/c")).has_value());

  const Error stop = Error::New("para");
  int calls = 0;
  Error e = src->Walk(ctx_, "", [&](const FileEntry&) {
    ++calls;
    return stop;
  });
  EXPECT_EQ(e, stop);
  // Four entries are listed, but the first error ends the walk and comes back unchanged.
  EXPECT_EQ(calls, 1);
}

TEST_F(WriterTest, ShardReadFailuresNameTheShard) {
  ShardWriter w(
      st_, box_, [](int64_t i) { return ShardKey("m", 1, i); }, 2);
  for (const auto& p : {"a", "b", "c"}) ASSERT_FALSE(w.Add(ctx_, Entry(p)));
  Manifest m;
  ASSERT_FALSE(w.Finish(ctx_, m));
  auto src = Entries(m, st_, box_);
  const std::string k0 = ShardKey("m", 1, 0), k1 = ShardKey("m", 1, 1);
  auto noop = [](const FileEntry&) { return Error(); };

  // Walks stop at cancellation between shards.
  auto [cctx, cancel] = WithCancel(ctx_);
  // Cancelled before the walk starts, so the check ahead of the first shard already reports it.
  cancel();
  EXPECT_TRUE(src->Walk(cctx, "", noop).Is(kErrCanceled));

  Bytes good0 = *st_->Get(ctx_, k0);
  // Sealed properly under its own key, this object opens and fails only at decoding, which gives a
  // different message from a failed opening.
  st_->Set(k0, *box_->Seal(AsBytes(R"({"entries":7})"), k0));
  EXPECT_TRUE(src->Walk(ctx_, "", noop).text().starts_with("shard " + k0 + " inválido: "))
      << src->Walk(ctx_, "", noop).text();
  st_->Set(k0, *st_->Get(ctx_, k1));  // another shard's object under this key does not open
  EXPECT_TRUE(src->Walk(ctx_, "", noop).text().starts_with("descifrar shard " + k0 + ": cryptobox: "));
  st_->Remove(k0);
  Error missing = src->Walk(ctx_, "", noop);
  // The shard's key is put in front of the store's error, which must remain recognisable as not
  // found.
  EXPECT_EQ(missing.text(), "shard " + k0 + ": store: objeto no encontrado");
  EXPECT_TRUE(missing.Is(store::kErrNotFound));
  // Lookup passes real errors on, with no entry.
  EXPECT_TRUE(Lookup(ctx_, *src, "a").error().Is(store::kErrNotFound));
  // The second shard is still readable alone.
  EXPECT_EQ(WalkPaths(*src, "c"), (std::vector<std::string>{"c"}));
  st_->Set(k0, good0);
}

}  // namespace
}  // namespace vel::layout

#include "engine/internal/chunkindex/chunkindex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "base/testutil/testutil.h"
#include "engine/internal/store/testing/memstore.h"

namespace vel::chunkindex {
namespace {

std::string ID(int n) { return fmt::format("{:064x}", n); }

using store::testing::MemStore;

// A destination to list: sizes are offered only when `with_sizes` is set, as a folder or S3 store
// does and a throttled store does not.
std::shared_ptr<MemStore> ListingStore(bool with_sizes) {
  auto st = std::make_shared<MemStore>();
  st->OfferListInfo(with_sizes);
  return st;
}

// A destination whose every listing fails.
std::shared_ptr<MemStore> BrokenListing() {
  auto st = ListingStore(true);
  st->SetHook([](store::testing::Op op, const std::string&) {
    return op == store::testing::Op::kList || op == store::testing::Op::kListInfo ? Error::New("store: sin red")
                                                                                  : Error();
  });
  return st;
}

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto idx = Index::Open(path_);
    ASSERT_TRUE(idx.ok()) << idx.error().text();
    idx_ = std::move(*idx);
  }
  // Rows as a second connection sees them: "dest:sealed" per row, ordered.
  std::vector<std::string> Rows() {
    auto db = sqlite::Db::Open(path_);
    std::vector<std::string> rows;
    (*db)->With([&](sqlite::Conn& c) {
      auto q = c.Prepare("SELECT dest_id, hex(id), sealed, typeof(id), pack_id IS NULL FROM chunk_index ORDER BY 1, 2");
      while (*(*q)->Step()) {
        EXPECT_EQ((*q)->Text(3), "blob");
        EXPECT_EQ((*q)->Int(4), 1);
        rows.push_back(fmt::format("{}:{}:{}", (*q)->Text(0), (*q)->Text(1).substr(56), (*q)->Int(2)));
      }
      (*q)->Reset();
    });
    return rows;
  }

  testutil::TempDir dir_;
  std::string path_ = dir_.Sub("chunkindex.db");
  std::unique_ptr<Index> idx_;
  Context ctx_ = Context::Background();
};

TEST(IndexOpen, SchemaVersionRule) {
  struct Case {
    int version;
    bool keeps_rows;
  };
  const Case cases[] = {{0, true}, {1, true}, {2, false}, {7, false}};
  for (const auto& c : cases) {
    testutil::TempDir dir;
    std::string path = dir.Sub("chunkindex.db");
    {
      auto idx = Index::Open(path);
      ASSERT_TRUE(idx.ok());
      ASSERT_FALSE((*idx)->Mark(Context::Background(), "d", {{ID(1), 10}}));
      ASSERT_FALSE((*idx)->Close());
      auto db = sqlite::Db::Open(path);
      ASSERT_FALSE((*db)->Exec(fmt::format("PRAGMA user_version = {}", c.version)));
    }
    auto idx = Index::Open(path);
    ASSERT_TRUE(idx.ok()) << idx.error().text();
    EXPECT_EQ(*(*idx)->Count(Context::Background(), "d"), c.keeps_rows ? 1 : 0) << c.version;
    ASSERT_FALSE((*idx)->Close());
    auto db = sqlite::Db::Open(path);
    int64_t version = (*db)->With([](sqlite::Conn& conn) {
      auto q = conn.Prepare("PRAGMA user_version");
      EXPECT_TRUE(*(*q)->Step());
      int64_t v = (*q)->Int(0);
      (*q)->Reset();
      return v;
    });
    EXPECT_EQ(version, 1);
  }
}

TEST(IndexOpen, EmptyPathAndMemory) {
  EXPECT_EQ(Index::Open("").error().text(), "chunkindex: ruta vacía");
  auto mem = Index::Open(":memory:");
  ASSERT_TRUE(mem.ok());
  ASSERT_FALSE((*mem)->Mark(Context::Background(), "d", {{ID(1), 1}}));
  EXPECT_TRUE(*(*mem)->Has(Context::Background(), "d", ID(1)));
}

TEST_F(IndexTest, HasMarkCountInvalidate) {
  EXPECT_FALSE(*idx_->Has(ctx_, "d", ID(1)));
  EXPECT_TRUE(*idx_->Empty(ctx_, "d"));
  ASSERT_FALSE(idx_->Mark(ctx_, "d", {{ID(1), 100}, {ID(2), 200}}));
  ASSERT_FALSE(idx_->Mark(ctx_, "e", {{ID(1), 5}}));
  ASSERT_FALSE(idx_->Mark(ctx_, "d", {{ID(1), 101}}));  // the later size wins
  ASSERT_FALSE(idx_->Mark(ctx_, "d", {}));
  EXPECT_TRUE(*idx_->Has(ctx_, "d", ID(1)));
  // Identifiers are keyed by their bytes: upper-case hex names the same chunk.
  ASSERT_FALSE(idx_->Mark(ctx_, "d", {{fmt::format("{:064X}", 0xab), 1}}));
  EXPECT_TRUE(*idx_->Has(ctx_, "d", ID(0xab)));
  EXPECT_FALSE(*idx_->Has(ctx_, "f", ID(1)));
  EXPECT_EQ(*idx_->Count(ctx_, "d"), 3);
  EXPECT_FALSE(*idx_->Empty(ctx_, "d"));
  EXPECT_TRUE(*idx_->Empty(ctx_, "f"));  // rows of other destinations around it do not count
  EXPECT_EQ(Rows(), (std::vector<std::string>{"d:00000001:101", "d:00000002:200", "d:000000AB:1", "e:00000001:5"}));

  ASSERT_FALSE(idx_->Invalidate(ctx_, "d"));
  EXPECT_EQ(*idx_->Count(ctx_, "d"), 0);
  EXPECT_EQ(*idx_->Count(ctx_, "e"), 1);
  EXPECT_TRUE(*idx_->Empty(ctx_, "d"));
  EXPECT_FALSE(*idx_->Empty(ctx_, "e"));

  // A batch is written in key order, yet of two entries of one identifier the later one wins.
  ASSERT_FALSE(idx_->Mark(ctx_, "d", {{ID(9), 1}, {ID(2), 8}, {ID(1), 3}, {ID(2), 7}}));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"d:00000001:3", "d:00000002:7", "d:00000009:1", "e:00000001:5"}));
}

TEST_F(IndexTest, InvalidIdentifiersAreErrorsAndMarkIsAllOrNothing) {
  for (std::string bad : {std::string(63, 'a'), std::string(66, 'a'), std::string(62, 'a') + "zz", std::string()}) {
    auto r = idx_->Has(ctx_, "d", bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "chunkindex: id inválido " + Quote(bad));
  }
  Error e = idx_->Mark(ctx_, "d", {{ID(1), 1}, {"xyz", 2}, {ID(3), 3}});
  EXPECT_EQ(e.text(), "chunkindex: id inválido \"xyz\"");
  EXPECT_EQ(*idx_->Count(ctx_, "d"), 0);

  // A statement failing in the middle (here a trigger) also leaves nothing of the call.
  {
    auto db = sqlite::Db::Open(path_);
    ASSERT_FALSE(
        (*db)->Exec(fmt::format("CREATE TRIGGER no_two BEFORE INSERT ON chunk_index "
                                "WHEN hex(NEW.id) = upper('{}') BEGIN SELECT RAISE(ABORT, 'rechazado'); END",
                                ID(2))));
  }
  EXPECT_TRUE(idx_->Mark(ctx_, "d", {{ID(1), 1}, {ID(2), 2}, {ID(3), 3}}));
  EXPECT_EQ(*idx_->Count(ctx_, "d"), 0);
  ASSERT_FALSE(idx_->Mark(ctx_, "d", {{ID(1), 1}}));  // the connection is usable afterwards
  EXPECT_EQ(*idx_->Count(ctx_, "d"), 1);

  auto [cctx, cancel] = WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(idx_->Mark(cctx, "d", {{ID(5), 1}}).Is(kErrCanceled));
}

TEST_F(IndexTest, RebuildKeepsOnlyRealChunkIDs) {
  const std::string prefix = "m/chunks-files/";
  const std::string chunk = ID(0x1234);
  for (bool with_sizes : {true, false}) {
    auto st = ListingStore(with_sizes);
    st->Set(prefix + chunk.substr(0, 2) + "/" + chunk.substr(2, 2) + "/" + chunk, Bytes(777));
    st->Set(prefix + "aa/bb/" + fmt::format("{:064X}", 0xabc), Bytes(1));  // upper-case name
    st->Set(prefix + "aa/bb/" + std::string(63, 'a'), Bytes(1));
    st->Set(prefix + "aa/bb/" + std::string(64, 'a') + ".tmp", Bytes(1));
    st->Set("m/manifests-files/1700000000.json", Bytes(1));  // outside the prefix
    st->Set(prefix + "m/manifests-files/1700000000.json", Bytes(1));
    ASSERT_FALSE(idx_->Mark(ctx_, "d", {{ID(99), 1}}));  // stale, replaced by the listing
    auto n = idx_->Rebuild(ctx_, "d", *st, prefix);
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(Rows(), (std::vector<std::string>{with_sizes ? "d:00001234:777" : "d:00001234:0"}));
  }

  // A listing that fails leaves the old entries.
  auto broken = BrokenListing();
  EXPECT_EQ(idx_->Rebuild(ctx_, "d", *broken, prefix).error().text(), "store: sin red");
  EXPECT_EQ(*idx_->Count(ctx_, "d"), 1);
}

// A chunk found missing or damaged stops counting as held until an upload of it is marked;
// neither a mark of it found in place nor a listing that still shows it brings it back.
TEST_F(IndexTest, DroppedChunksStayDroppedUntilUploadedAgain) {
  const std::string prefix = "p/";
  ASSERT_FALSE(idx_->Mark(ctx_, "d", {{ID(1), 10}, {ID(2), 20}, {ID(3), 30}}));
  ASSERT_FALSE(idx_->Mark(ctx_, "e", {{ID(1), 10}}));
  EXPECT_EQ(*idx_->Drop(ctx_, "d", {ID(1), ID(2), ID(2)}), 2);
  EXPECT_EQ(*idx_->Drop(ctx_, "d", {}), 0);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"d:00000003:30", "e:00000001:10"}));
  EXPECT_EQ(*idx_->Dropped(ctx_, "d"), (std::vector<std::string>{ID(1), ID(2)}));
  EXPECT_TRUE(idx_->Dropped(ctx_, "e")->empty());
  EXPECT_EQ(idx_->Drop(ctx_, "d", {ID(4), "xyz"}).error().text(), "chunkindex: id inválido \"xyz\"");

  ASSERT_FALSE(idx_->Mark(ctx_, "d", {{ID(1), 0}}));   // found in place: may still be damaged
  ASSERT_FALSE(idx_->Mark(ctx_, "d", {{ID(2), 21}}));  // stored anew
  EXPECT_EQ(*idx_->Dropped(ctx_, "d"), (std::vector<std::string>{ID(1)}));

  // A damaged object is still listed: a rebuild leaves it out, and it stays dropped.
  auto st = ListingStore(true);
  for (int n : {1, 2, 3}) st->Set(prefix + ID(n), Bytes(7));
  EXPECT_EQ(*idx_->Rebuild(ctx_, "d", *st, prefix), 2);
  EXPECT_FALSE(*idx_->Has(ctx_, "d", ID(1)));
  EXPECT_EQ(*idx_->Dropped(ctx_, "d"), (std::vector<std::string>{ID(1)}));

  // What a listing lacks is dropped; other destinations keep their rows.
  ASSERT_FALSE(idx_->Mark(ctx_, "d", {{ID(5), 50}, {ID(6), 60}}));
  ASSERT_FALSE(idx_->Mark(ctx_, "e", {{ID(5), 50}}));
  EXPECT_EQ(*idx_->DropUnlisted(ctx_, "d", *st, prefix), 2);
  EXPECT_EQ(*idx_->Dropped(ctx_, "d"), (std::vector<std::string>{ID(1), ID(5), ID(6)}));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"d:00000002:7", "d:00000003:7", "e:00000001:10", "e:00000005:50"}));
  auto broken = BrokenListing();
  EXPECT_EQ(idx_->DropUnlisted(ctx_, "d", *broken, prefix).error().text(), "store: sin red");
  EXPECT_EQ(*idx_->Count(ctx_, "d"), 2);

  // A listed size other than the recorded one is a cut object; a listing without sizes, or a
  // chunk recorded without its size, says nothing about it.
  st->Set(prefix + ID(3), Bytes(3));
  auto sizeless = ListingStore(false);
  for (int n : {2, 3}) sizeless->Set(prefix + ID(n), Bytes(3));
  EXPECT_EQ(*idx_->DropUnlisted(ctx_, "d", *sizeless, prefix), 0);
  ASSERT_FALSE(idx_->Mark(ctx_, "e", {{ID(3), 0}}));
  // On "e", ID(1) is listed at another size and ID(5) is missing; ID(3), recorded without a size, stays.
  EXPECT_EQ(*idx_->DropUnlisted(ctx_, "e", *st, prefix), 2);
  EXPECT_EQ(*idx_->DropUnlisted(ctx_, "d", *st, prefix), 1);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"d:00000002:7", "e:00000003:0"}));

  // Kept across a reopen.
  ASSERT_FALSE(idx_->Close());
  auto again = Index::Open(path_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*(*again)->Dropped(ctx_, "d"), (std::vector<std::string>{ID(1), ID(3), ID(5), ID(6)}));
  ASSERT_FALSE((*again)->Close());
}

TEST_F(IndexTest, RebuildRecordsInBatchesOfTenThousand) {
  const std::string prefix = "p/";
  auto st = ListingStore(true);
  for (int i = 0; i < 25000; ++i) st->Set(prefix + ID(i), Bytes(1));
  auto n = idx_->Rebuild(ctx_, "d", *st, prefix);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 25000);
  EXPECT_EQ(*idx_->Count(ctx_, "d"), 25000);

  // A batch that fails ends the rebuild and only whole earlier batches stay: failing at the
  // 15,001st row keeps 10,000, at the 20,001st keeps 20,000, so batches end at 10,000 rows.
  for (int limit : {15000, 20000}) {
    {
      auto db = sqlite::Db::Open(path_);
      ASSERT_FALSE(
          (*db)->Exec(fmt::format("DROP TRIGGER IF EXISTS cap; CREATE TRIGGER cap AFTER INSERT ON chunk_index "
                                  "WHEN (SELECT COUNT(*) FROM chunk_index) > {} "
                                  "BEGIN SELECT RAISE(ABORT, 'lleno'); END",
                                  limit)));
    }
    auto r = idx_->Rebuild(ctx_, "d", *st, prefix);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(*idx_->Count(ctx_, "d"), (limit / 10000) * 10000) << limit;
  }
}

// The one connection serialises callers: a reader waits for a whole Mark and so never sees a
// transaction half done, although on one connection uncommitted rows would be visible.
TEST_F(IndexTest, ReaderWaitsForAWholeWriteTransaction) {
  std::vector<Entry> batch;
  for (int i = 0; i < 20000; ++i) batch.push_back({ID(i), 1});
  std::atomic<bool> done{false};
  std::set<int64_t> seen;
  std::thread reader([&] {
    while (!done) {
      auto n = idx_->Count(ctx_, "d");
      ASSERT_TRUE(n.ok());
      seen.insert(*n);
      (void)idx_->Has(ctx_, "d", ID(19999));
    }
  });
  for (int round = 0; round < 3; ++round) {
    ASSERT_FALSE(idx_->Mark(ctx_, "d", batch));
    ASSERT_FALSE(idx_->Invalidate(ctx_, "d"));
  }
  done = true;
  reader.join();
  for (int64_t n : seen) EXPECT_TRUE(n == 0 || n == 20000) << n;
}

}  // namespace
}  // namespace vel::chunkindex

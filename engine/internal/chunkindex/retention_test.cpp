// The Object Lock dates kept beside the chunk cache.
#include <gtest/gtest.h>

#include "base/testutil/testutil.h"
#include "engine/internal/chunkindex/chunkindex.h"
#include "engine/internal/store/testing/memstore.h"

namespace vel::chunkindex {
namespace {

std::string ID(int n) { return fmt::format("{:064x}", n); }

class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto idx = Index::Open(path_);
    ASSERT_TRUE(idx.ok()) << idx.error().text();
    idx_ = std::move(*idx);
  }
  std::vector<Retained> Recorded(std::string_view dest, const std::vector<std::string>& ids) {
    auto got = idx_->Retention(ctx_, dest, ids);
    EXPECT_TRUE(got.ok()) << got.error().text();
    return got.ok() ? *got : std::vector<Retained>{};
  }

  testutil::TempDir dir_;
  std::string path_ = dir_.Sub("chunkindex.db");
  std::unique_ptr<Index> idx_;
  Context ctx_ = Context::Background();
};

const Retained kGov{1900000000, "GOVERNANCE"};
const Retained kComp{1900000500, "COMPLIANCE"};

// A date stays true of the version it was read from: relisting or finding the chunk present
// keeps it, storing the chunk again (a new version, with only the bucket's default) drops it.
TEST_F(RetentionTest, DatesOutliveRelistingButNotANewUpload) {
  ASSERT_FALSE(idx_->MarkRetention(ctx_, "d", {{ID(1), kGov}, {ID(2), kComp}, {ID(3), kGov}}));
  ASSERT_FALSE(idx_->MarkRetention(ctx_, "e", {{ID(1), kComp}}));
  EXPECT_EQ(Recorded("d", {ID(3), ID(9), ID(1), ID(2)}), (std::vector<Retained>{kGov, {}, kGov, kComp}));

  ASSERT_FALSE(idx_->Mark(ctx_, "d", {{ID(1), 0}, {ID(2), 512}}));  // 1 found present, 2 stored anew
  EXPECT_EQ(Recorded("d", {ID(1), ID(2), ID(3)}), (std::vector<Retained>{kGov, {}, kGov}));
  EXPECT_EQ(Recorded("e", {ID(1)}), (std::vector<Retained>{kComp}));  // another destination's version

  store::testing::MemStore listed;
  for (int n : {1, 3}) listed.Set("m/chunks-files/" + ID(n), Bytes(512));
  ASSERT_TRUE(idx_->Rebuild(ctx_, "d", listed, "m/chunks-files/").ok());
  EXPECT_EQ(Recorded("d", {ID(1), ID(3)}), (std::vector<Retained>{kGov, kGov}));

  // A later record replaces the earlier one; the dates survive the index being reopened.
  ASSERT_FALSE(idx_->MarkRetention(ctx_, "d", {{ID(3), kComp}}));
  ASSERT_FALSE(idx_->Close());
  idx_ = std::move(*Index::Open(path_));
  EXPECT_EQ(Recorded("d", {ID(1), ID(3)}), (std::vector<Retained>{kGov, kComp}));
}

TEST_F(RetentionTest, InvalidIdentifiersAreErrorsAndARecordIsAllOrNothing) {
  EXPECT_EQ(idx_->MarkRetention(ctx_, "d", {{ID(1), kGov}, {"xyz", kGov}}).text(), "chunkindex: id inválido \"xyz\"");
  EXPECT_EQ(Recorded("d", {ID(1)}), (std::vector<Retained>{{}}));
  auto bad = idx_->Retention(ctx_, "d", {ID(1), "xyz"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "chunkindex: id inválido \"xyz\"");
  ASSERT_FALSE(idx_->MarkRetention(ctx_, "d", {}));
}

// Points whose locks are still to be completed: kept per destination, in key order, until
// cleared, across a relisting and a reopening of the file.
TEST_F(RetentionTest, PendingLocksStayUntilClearedWhateverElseHappens) {
  for (const char* key : {"m/manifests-files/300.json", "m/manifests-files/100.json", "m/manifests-files/100.json"}) {
    ASSERT_FALSE(idx_->AddPendingLock(ctx_, "d", key));
  }
  ASSERT_FALSE(idx_->AddPendingLock(ctx_, "e", "m/manifests-files/200.json"));
  store::testing::MemStore empty;
  ASSERT_TRUE(idx_->Rebuild(ctx_, "d", empty, "m/chunks-files/").ok());
  ASSERT_FALSE(idx_->Close());
  idx_ = std::move(*Index::Open(path_));
  EXPECT_EQ(*idx_->PendingLocks(ctx_, "d"),
            (std::vector<std::string>{"m/manifests-files/100.json", "m/manifests-files/300.json"}));
  ASSERT_FALSE(idx_->ClearPendingLock(ctx_, "d", "m/manifests-files/100.json"));
  ASSERT_FALSE(idx_->ClearPendingLock(ctx_, "d", "m/manifests-files/999.json"));  // nothing there: no error
  EXPECT_EQ(*idx_->PendingLocks(ctx_, "d"), std::vector<std::string>{"m/manifests-files/300.json"});
  EXPECT_EQ(*idx_->PendingLocks(ctx_, "e"), std::vector<std::string>{"m/manifests-files/200.json"});
  EXPECT_TRUE(idx_->PendingLocks(ctx_, "f")->empty());
}

TEST(RetentionSchema, AnotherSchemasDatabaseLosesItsDatesToo) {
  testutil::TempDir dir;
  const std::string path = dir.Sub("chunkindex.db");
  for (int version : {1, 2}) {
    {
      auto idx = Index::Open(path);
      ASSERT_TRUE(idx.ok());
      ASSERT_FALSE((*idx)->MarkRetention(Context::Background(), "d", {{ID(1), kGov}}));
      ASSERT_FALSE((*idx)->Close());
      auto db = sqlite::Db::Open(path);
      ASSERT_FALSE((*db)->Exec(fmt::format("PRAGMA user_version = {}", version)));
    }
    auto idx = Index::Open(path);
    ASSERT_TRUE(idx.ok());
    auto got = (*idx)->Retention(Context::Background(), "d", {ID(1)});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->front(), version == 1 ? kGov : Retained{}) << version;
    ASSERT_FALSE((*idx)->Close());
  }
}

}  // namespace
}  // namespace vel::chunkindex

// Extending a point's locks on the test S3 server's buckets with Object Lock.
#include "engine/internal/s3lock/keep.h"

#include <gtest/gtest.h>

#include "base/testutil/testutil.h"
#include "engine/internal/s3client/s3env_test.h"

namespace vel::s3lock {
namespace {

using chunkindex::Retained;
using namespace std::chrono_literals;

std::string ID(int n) { return fmt::format("{:064x}", n); }

class KeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<s3client::TestServer> s3 = s3client::ConnectTestServer();
    if (!s3) GTEST_SKIP() << s3client::kNoServer;
    s3_ = *s3;
    bucket_.emplace(s3_.client, "keep", s3client::ObjectLockConfig{true, true, "GOVERNANCE", 1, 0});
    ASSERT_FALSE(bucket_->error()) << bucket_->error().text();
    admin_ = std::make_shared<Admin>(s3_.client, bucket_->name());
    manifest_.chunkPrefix = "m/chunks-files/";
    manifest_.chunkShard = 2;
    manifest_.shards = {{"m/manifests-files/100/00000.json", "", "", 1}};
    index_ = std::shared_ptr<chunkindex::Index>(std::move(*chunkindex::Index::Open(":memory:")));
  }
  std::string Key(const std::string& store_key) const { return "copias/" + store_key; }
  std::string ChunkKey(int n) const { return Key(*manifest_.ChunkKey(ID(n))); }
  void Put(const std::string& key, s3client::Params lock = {}) {
    auto r =
        s3_.client->Send(ctx_, {"PutObject", "PUT", bucket_->name(), key, {}, std::move(lock), AsBytes("sellado")});
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  s3client::ObjectRetention LockOf(const std::string& key) {
    auto head = s3_.client->HeadObject(ctx_, bucket_->name(), key);
    EXPECT_TRUE(head.ok()) << head.error().text();
    return head.ok() ? head->retention : s3client::ObjectRetention{};
  }
  KeepReport Extend(const std::vector<std::string>& ids) {
    auto lock = admin_->Lock(ctx_, Key("m/manifests-files/100.json"));
    EXPECT_TRUE(lock.ok()) << lock.error().text();
    return ExtendPointLocks(ctx_, *admin_, {"copias/", &manifest_, index_, "d"}, *lock, ids);
  }

  Context ctx_ = Context::Background();
  s3client::TestServer s3_;
  std::optional<s3client::TestBucket> bucket_;  // under Object Lock
  AdminPtr admin_;
  layout::Manifest manifest_;
  std::shared_ptr<chunkindex::Index> index_;
};

// Three chunks the index knows nothing about: one with the bucket's default lock, one already
// locked far longer, one in COMPLIANCE for a short while. Each ends at least as long as the
// manifest, none shorter than it was, each in its own mode; a second pass asks nothing about
// them.
TEST_F(KeepTest, NeverShortensKeepsEachModeAndAsksAgainOnlyWhatFallsShort) {
  const Time far = SystemClock().Now() + 240h;
  Put(ChunkKey(1));
  Put(ChunkKey(2));
  ASSERT_FALSE(s3_.client->PutObjectRetention(ctx_, bucket_->name(), ChunkKey(2), {"GOVERNANCE", far}));
  Put(ChunkKey(3), {{"x-amz-object-lock-mode", "COMPLIANCE"},
                    {"x-amz-object-lock-retain-until-date", s3client::IsoDate(SystemClock().Now() + 1h)}});
  Put(Key(manifest_.shards[0].key));
  Put(Key("m/manifests-files/100.json"));
  const s3client::ObjectRetention manifest_lock = LockOf(Key("m/manifests-files/100.json"));
  const s3client::ObjectRetention far_lock = LockOf(ChunkKey(2));

  KeepReport r = Extend({ID(1), ID(2), ID(3)});
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(r.target, manifest_lock.retainUntil);
  // Half of the manifest's one day beyond it, in whole seconds.
  EXPECT_GE(r.extendedTo, r.target + 12h - 2s);
  EXPECT_LE(r.extendedTo, r.target + 12h + 2s);
  EXPECT_EQ(r.chunks, 3);
  EXPECT_EQ(r.fellShort, 3);
  // 1: one extension; 2: a refused extension and a look at its lock; 3: a refused extension, a
  // look, and the extension in its own mode.
  EXPECT_EQ(r.requests, 1 + 2 + 3);
  EXPECT_EQ(r.shards, 1);
  EXPECT_EQ(r.shardRequests, 1);

  EXPECT_EQ(LockOf(ChunkKey(1)).retainUntil, r.extendedTo);
  EXPECT_EQ(LockOf(ChunkKey(1)).mode, "GOVERNANCE");
  EXPECT_EQ(LockOf(ChunkKey(2)).retainUntil, far_lock.retainUntil);
  EXPECT_EQ(LockOf(ChunkKey(3)).mode, "COMPLIANCE");
  EXPECT_EQ(LockOf(ChunkKey(3)).retainUntil, r.extendedTo);
  EXPECT_GE(LockOf(Key(manifest_.shards[0].key)).retainUntil, manifest_lock.retainUntil);

  auto recorded = index_->Retention(ctx_, "d", {ID(1), ID(2), ID(3)});
  ASSERT_TRUE(recorded.ok());
  const int64_t extended = UnixSeconds(r.extendedTo);
  EXPECT_EQ(*recorded, (std::vector<Retained>{{extended, "GOVERNANCE"},
                                              {UnixSeconds(far_lock.retainUntil), "GOVERNANCE"},
                                              {extended, "COMPLIANCE"}}));

  KeepReport again = Extend({ID(1), ID(2), ID(3)});
  EXPECT_FALSE(again.error) << again.error.text();
  EXPECT_EQ(again.fellShort, 0);
  EXPECT_EQ(again.requests, 0);
}

TEST_F(KeepTest, AMissingChunkIsAFailureThatLeavesTheOthersExtended) {
  Put(ChunkKey(1));
  Put(Key(manifest_.shards[0].key));
  Put(Key("m/manifests-files/100.json"));
  KeepReport r = Extend({ID(1), ID(7)});
  EXPECT_EQ(r.failed, 1);
  EXPECT_NE(r.error.text().find("chunk " + ID(7) + ": s3 PutObjectRetention: HTTP 404"), std::string::npos)
      << r.error.text();
  EXPECT_EQ(LockOf(ChunkKey(1)).retainUntil, r.extendedTo);
  auto recorded = index_->Retention(ctx_, "d", {ID(1), ID(7)});
  ASSERT_TRUE(recorded.ok());
  EXPECT_EQ((*recorded)[1], Retained{});  // nothing recorded for what failed: the next run asks again
}

}  // namespace
}  // namespace vel::s3lock

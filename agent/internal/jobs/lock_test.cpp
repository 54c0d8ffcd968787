// Runs of a job on the test S3 server's buckets with Object Lock: the newest point stays whole
// for as long as its manifest is locked, at the cost of few retention requests.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "agent/internal/jobs/runner.h"
#include "base/sqlite.h"
#include "base/testutil/testutil.h"
#include "engine/internal/layout/source.h"
#include "engine/internal/s3client/s3env_test.h"
#include "platform/files.h"

namespace vel::jobs {
namespace {

using testutil::TempDir;

constexpr const char* kMachine = "equipo-bloqueo";
constexpr const char* kPrefix = "copias/";
constexpr int kFiles = 6;  // each smaller than a chunk: one chunk apiece
const api::KeyFileOptions kCheapKeyring{keyring::Argon2Cost{1, 64, 4}, {}};

class LockedBucketRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<s3client::TestServer> s3 = s3client::ConnectTestServer();
    if (!s3) GTEST_SKIP() << s3client::kNoServer;
    s3_ = *s3;
    bucket_.emplace(s3_.client, "bloqueo", s3client::ObjectLockConfig{.enabled = true});
    ASSERT_FALSE(bucket_->error()) << bucket_->error().text();

    Bytes dataKey(32, 0x51), idKey(32, 0x52);
    env_.MachineID = kMachine;
    env_.Box = *api::Fn.NewBox(dataKey, idKey);
    env_.WorkDir = dir_.Sub("work");
    ASSERT_FALSE(platform::MkdirAll(env_.WorkDir));
    auto index = api::Fn.OpenChunkIndex(dir_.Sub("work/chunkindex.db"));
    ASSERT_TRUE(index.ok()) << index.error().text();
    env_.Index = std::shared_ptr<api::ChunkIndex>(std::move(*index));
    env_.Log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    for (int i = 0; i < kFiles; ++i) {
      testutil::WriteFile(dir_.Sub(fmt::format("raiz/f{}.bin", i)), AsText(testutil::PseudoRandomBytes(3000, i + 1)));
    }
  }

  Error LockBucket(const std::string& mode, int days) {
    return s3_.client->PutObjectLockConfiguration(ctx_, bucket_->name(), {true, true, mode, days, 0});
  }
  Config Job() const {
    Config c;
    c.Root = dir_.Sub("raiz");
    c.Workers = 2;
    c.Destinations = {{.Type = "s3",
                       .Endpoint = s3_.cfg.endpoint,
                       .Region = s3_.cfg.region,
                       .Bucket = bucket_->name(),
                       .Prefix = "copias",
                       .AccessKeyID = s3_.cfg.credentials.accessKeyId,
                       .SecretAccessKey = s3_.cfg.credentials.secretAccessKey,
                       .UsePathStyle = true}};
    return c;
  }
  vel::Result<Result> RunJob() { return jobs::Run(ctx_, env_, Job(), false, nullptr); }

  // The retention the service holds for the current version of a destination key.
  s3client::ObjectRetention LockOf(const std::string& key) {
    auto head = s3_.client->HeadObject(ctx_, bucket_->name(), kPrefix + key);
    EXPECT_TRUE(head.ok()) << key << ": " << head.error().text();
    return head.ok() ? head->retention : s3client::ObjectRetention{};
  }
  // The destination keys of every chunk and shard of a point.
  std::vector<std::string> ObjectsOfPoint(const std::string& manifestKey) {
    auto st = api::Fn.NewS3(ctx_, s3_.cfg.endpoint, s3_.cfg.region, bucket_->name(), kPrefix,
                            s3_.cfg.credentials.accessKeyId, s3_.cfg.credentials.secretAccessKey, "", true);
    auto m = api::Fn.LoadManifest(ctx_, **st, *env_.Box, manifestKey);
    EXPECT_TRUE(m.ok()) << m.error().text();
    std::set<std::string> keys;
    for (const layout::ShardInfo& s : m->shards) keys.insert(s.key);
    EXPECT_FALSE(layout::Entries(*m, *st, env_.Box)->Walk(ctx_, "", [&](const layout::FileEntry& e) -> Error {
      for (const std::string& id : e.chunkIds) keys.insert(*m->ChunkKey(id));
      return {};
    }));
    return {keys.begin(), keys.end()};
  }

  // The run's line about the destination's locks.
  std::string LockLine() {
    std::lock_guard lock(mu_);
    for (const std::string& l : lines_) {
      if (l.find("jobs: bloqueo de ") == 0) return l;
    }
    return "";
  }
  void ClearLog() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  TempDir dir_;
  Context ctx_ = Context::Background();
  s3client::TestServer s3_;
  std::optional<s3client::TestBucket> bucket_;  // under Object Lock
  Env env_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LockedBucketRun, TheNewestPointIsLockedWholeAndANearRunAsksNothingAboutItsChunks) {
  ASSERT_FALSE(LockBucket("GOVERNANCE", 1));
  auto first = RunJob();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->status, "ok");
  // Every chunk is new, uploaded before the manifest and so locked a little short of it: each
  // is extended once, well past the manifest.
  EXPECT_NE(LockLine().find(fmt::format("{0} chunks, {0} por debajo", kFiles)), std::string::npos) << LockLine();
  EXPECT_NE(LockLine().find(fmt::format("con {} peticiones; 1 shards con 1 peticiones", kFiles)), std::string::npos)
      << LockLine();

  std::this_thread::sleep_for(std::chrono::seconds(2));
  ClearLog();
  auto second = RunJob();
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->status, "ok");
  ASSERT_NE(second->manifest, first->manifest);

  const s3client::ObjectRetention manifestLock = LockOf(second->manifest);
  ASSERT_EQ(manifestLock.mode, "GOVERNANCE");
  // The chunks it reuses were first written by the run before; without extension they would be
  // locked short of this manifest by the seconds between the runs.
  ASSERT_GT(manifestLock.retainUntil,
            LockOf(ObjectsOfPoint(first->manifest).front()).retainUntil - std::chrono::hours(12));
  const std::vector<std::string> objects = ObjectsOfPoint(second->manifest);
  EXPECT_EQ(objects.size(), kFiles + 1u);
  for (const std::string& key : objects) {
    s3client::ObjectRetention lock = LockOf(key);
    EXPECT_EQ(lock.mode, "GOVERNANCE") << key;
    EXPECT_GE(lock.retainUntil, manifestLock.retainUntil) << key;
  }
  // Nothing about the chunks needed asking: their recorded dates already reach past the new
  // manifest. Only the point's own shard, written a moment before its manifest, is extended.
  EXPECT_NE(LockLine().find(fmt::format("{} chunks, 0 por debajo", kFiles)), std::string::npos) << LockLine();
  EXPECT_NE(LockLine().find("con 0 peticiones; 1 shards con 1 peticiones"), std::string::npos) << LockLine();
}

TEST_F(LockedBucketRun, AChunkThatCannotBeExtendedMakesThePartialStatusWithItsReason) {
  ASSERT_FALSE(LockBucket("GOVERNANCE", 1));
  auto first = RunJob();
  ASSERT_TRUE(first.ok()) << first.error().text();
  // Someone with the credentials "deletes" one chunk: a delete marker hides its locked version.
  const std::vector<std::string> objects = ObjectsOfPoint(first->manifest);
  const std::string victim = objects.front();
  ASSERT_NE(victim.find("/chunks-files/"), std::string::npos);
  ASSERT_FALSE(s3_.client->DeleteObject(ctx_, bucket_->name(), kPrefix + victim));
  // With the recorded dates lost, the next run asks about every chunk again.
  {
    auto db = sqlite::Db::Open(dir_.Sub("work/chunkindex.db"));
    ASSERT_TRUE(db.ok());
    ASSERT_FALSE((*db)->Exec("DELETE FROM chunk_retention"));
  }

  auto second = RunJob();
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->status, "partial");
  ASSERT_EQ(second->destinations.size(), 1u);
  const std::string& why = second->destinations[0].error;
  EXPECT_FALSE(second->destinations[0].degraded);
  EXPECT_NE(why.find("bloqueo sin ampliar en 1 objetos del punto"), std::string::npos) << why;
  EXPECT_NE(why.find("NoSuchKey"), std::string::npos) << why;
  EXPECT_NE(why.find(store::IDFromKey(victim)), std::string::npos) << why;
  // The others were extended all the same.
  const Time until = LockOf(second->manifest).retainUntil;
  for (const std::string& key : ObjectsOfPoint(second->manifest)) {
    if (key != victim) {
      EXPECT_GE(LockOf(key).retainUntil, until) << key;
    }
  }
}

// A plain recursive delete hides every object, the destination's identity included: the next run
// starts that destination afresh and stores again what it cannot see, so its point reads whole
// (and is locked whole) without anyone removing the delete markers first.
TEST_F(LockedBucketRun, TheRunAfterADeleteWithoutVersionsStoresAFullPointAgain) {
  ASSERT_FALSE(LockBucket("GOVERNANCE", 1));
  auto first = RunJob();
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto listed = s3_.client->ListObjectsV2(ctx_, bucket_->name(), kPrefix, "");
  ASSERT_TRUE(listed.ok());
  for (const s3client::ListedObject& o : listed->objects)
    ASSERT_FALSE(s3_.client->DeleteObject(ctx_, bucket_->name(), o.key));

  auto second = RunJob();
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->status, "ok");
  EXPECT_EQ(second->destinations[0].chunksUploaded, kFiles);
  const Time until = LockOf(second->manifest).retainUntil;
  for (const std::string& key : ObjectsOfPoint(second->manifest)) EXPECT_GE(LockOf(key).retainUntil, until) << key;
}

// The identity and the key file's copy are written by the first run and never again; a new
// computer opens nothing without the copy, so each run keeps both locked as long as its point.
TEST_F(LockedBucketRun, TheKeyFileCopyAndTheIdentityOutliveTheNewestPoint) {
  ASSERT_FALSE(LockBucket("GOVERNANCE", 1));
  env_.KeyFile = dir_.Sub("work/wrapped.json");
  ASSERT_TRUE(api::Fn.CreateKeyring(env_.KeyFile, kMachine, "una passphrase", kCheapKeyring).ok());
  const std::string copy = KeyFileCopyKey(kMachine), identity = DestinationIdentityKey(kMachine);
  auto first = RunJob();
  ASSERT_TRUE(first.ok()) << first.error().text();
  const s3client::ObjectRetention copyAtFirst = LockOf(copy);
  for (int run = 0; run < 2; ++run) {
    auto later = RunJob();
    ASSERT_TRUE(later.ok()) << later.error().text();
    EXPECT_EQ(later->status, "ok") << later->destinations[0].error;
    const Time until = LockOf(later->manifest).retainUntil;
    for (const std::string& key : {copy, identity}) {
      EXPECT_EQ(LockOf(key).mode, "GOVERNANCE") << key;
      EXPECT_GE(LockOf(key).retainUntil, until) << key;
    }
  }
  // Still the first run's copy: only its lock moved.
  auto versions = s3_.client->ListObjectVersions(ctx_, bucket_->name(), kPrefix + copy, "", "");
  ASSERT_TRUE(versions.ok());
  EXPECT_EQ(versions->versions.size(), 1u);
  EXPECT_GT(LockOf(copy).retainUntil, copyAtFirst.retainUntil);
}

TEST_F(LockedBucketRun, ABucketWithoutDefaultRetentionIsLeftAlone) {
  auto run = RunJob();
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_EQ(run->status, "ok");
  EXPECT_EQ(LockLine(), "");
  EXPECT_EQ(LockOf(run->manifest).mode, "");
}

}  // namespace
}  // namespace vel::jobs

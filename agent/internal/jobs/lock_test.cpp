// Runs of a job on the test S3 server's buckets with Object Lock: the newest point stays whole
// for as long as its manifest is locked, at the cost of few retention requests.
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "agent/internal/jobs/fixture_test.h"
#include "agent/internal/jobs/holdproxy_test.h"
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
    if (const char* parents = std::getenv("VEL_LOCK_KILL_BUCKET")) {
      bucket_name_ = parents;  // the kill test's child works on its parent's bucket
    } else {
      bucket_.emplace(s3_.client, "bloqueo", s3client::ObjectLockConfig{.enabled = true});
      ASSERT_FALSE(bucket_->error()) << bucket_->error().text();
      bucket_name_ = bucket_->name();
    }

    ASSERT_NO_FATAL_FAILURE(ReadyEnv(env_, kMachine, 0x51, dir_.Sub("work"), log_));
    for (int i = 0; i < kFiles; ++i) {
      testutil::WriteFile(dir_.Sub(fmt::format("raiz/f{}.bin", i)), AsText(testutil::PseudoRandomBytes(3000, i + 1)));
    }
  }

  Error LockBucket(const std::string& mode, int days) {
    return s3_.client->PutObjectLockConfiguration(ctx_, bucket_name_, {true, true, mode, days, 0});
  }
  // A bucket policy that refuses `action` on the objects `resource` names (a key, or "*") to
  // everyone, the owner included; an empty action removes the policy.
  void Deny(const std::string& action, const std::string& resource = "*") {
    s3client::Request req{.op = "PutBucketPolicy", .method = "PUT", .bucket = bucket_name_, .query = {{"policy", ""}}};
    const std::string policy =
        fmt::format(R"({{"Version":"2012-10-17","Statement":[{{"Effect":"Deny","Principal":"*","Action":"{}",)"
                    R"("Resource":"arn:aws:s3:::{}/{}"}}]}})",
                    action, bucket_name_, resource);
    if (action.empty()) {
      req.op = "DeleteBucketPolicy";
      req.method = "DELETE";
    } else {
      req.body = AsBytes(policy);
    }
    auto sent = s3_.client->Send(ctx_, req);
    ASSERT_TRUE(sent.ok()) << sent.error().text();
  }
  // The job, reaching the server through `endpoint` (the server's own when empty) under one
  // destination id whatever the endpoint.
  Config Job(const std::string& endpoint = "") const {
    Config c;
    c.Root = dir_.Sub("raiz");
    c.Workers = 2;
    c.Destinations = {{.ID = "nube",
                       .Type = "s3",
                       .Endpoint = endpoint.empty() ? s3_.cfg.endpoint : endpoint,
                       .Region = s3_.cfg.region,
                       .Bucket = bucket_name_,
                       .Prefix = "copias",
                       .AccessKeyID = s3_.cfg.credentials.accessKeyId,
                       .SecretAccessKey = s3_.cfg.credentials.secretAccessKey,
                       .UsePathStyle = true}};
    return c;
  }
  vel::Result<Result> RunJob() { return jobs::Run(ctx_, env_, Job(), false, nullptr); }

  // The retention the service holds for the current version of a destination key.
  s3client::ObjectRetention LockOf(const std::string& key) {
    auto head = s3_.client->HeadObject(ctx_, bucket_name_, kPrefix + key);
    EXPECT_TRUE(head.ok()) << key << ": " << head.error().text();
    return head.ok() ? head->retention : s3client::ObjectRetention{};
  }
  // The destination keys of every chunk and shard of a point.
  std::vector<std::string> ObjectsOfPoint(const std::string& manifest_key) {
    auto st =
        api::Fn.NewS3(ctx_, {.endpoint = s3_.cfg.endpoint,
                             .region = s3_.cfg.region,
                             .bucket = bucket_name_,
                             .prefix = kPrefix,
                             .credentials = {s3_.cfg.credentials.accessKeyId, s3_.cfg.credentials.secretAccessKey, ""},
                             .use_path_style = true});
    auto m = api::Fn.LoadManifest(ctx_, **st, *env_.Box, manifest_key);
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
    for (const std::string& l : log_.All()) {
      if (l.find("jobs: bloqueo de ") == 0) return l;
    }
    return "";
  }
  int LockLines() {
    const std::vector<std::string> lines = log_.All();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [](const std::string& l) { return l.find("jobs: bloqueo de ") == 0; }));
  }

  TempDir dir_;
  Context ctx_ = Context::Background();
  s3client::TestServer s3_;
  std::optional<s3client::TestBucket> bucket_;  // under Object Lock
  std::string bucket_name_;
  Env env_;
  testutil::LogLines log_;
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
  log_.Clear();
  auto second = RunJob();
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->status, "ok");
  ASSERT_NE(second->manifest, first->manifest);

  const s3client::ObjectRetention manifest_lock = LockOf(second->manifest);
  ASSERT_EQ(manifest_lock.mode, "GOVERNANCE");
  // The chunks it reuses were first written by the run before; without extension they would be
  // locked short of this manifest by the seconds between the runs.
  ASSERT_GT(manifest_lock.retainUntil,
            LockOf(ObjectsOfPoint(first->manifest).front()).retainUntil - std::chrono::hours(12));
  const std::vector<std::string> objects = ObjectsOfPoint(second->manifest);
  EXPECT_EQ(objects.size(), kFiles + 1u);
  for (const std::string& key : objects) {
    s3client::ObjectRetention lock = LockOf(key);
    EXPECT_EQ(lock.mode, "GOVERNANCE") << key;
    EXPECT_GE(lock.retainUntil, manifest_lock.retainUntil) << key;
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
  // The service refuses to extend one chunk's lock, and to show its own.
  const std::vector<std::string> objects = ObjectsOfPoint(first->manifest);
  const std::string victim = objects.front();
  ASSERT_NE(victim.find("/chunks-files/"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(Deny("s3:*", kPrefix + victim));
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
  EXPECT_NE(why.find("bloqueo sin ampliar en 1 objeto del punto"), std::string::npos) << why;
  EXPECT_NE(why.find("AccessDenied"), std::string::npos) << why;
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
// finds their locked versions under the delete markers and stores them again, says so once, and
// its point reads whole (and is locked whole) without anyone removing the markers first.
TEST_F(LockedBucketRun, TheRunAfterADeleteWithoutVersionsStoresEveryHiddenObjectAgain) {
  ASSERT_FALSE(LockBucket("GOVERNANCE", 1));
  auto first = RunJob();
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto listed = s3_.client->ListObjectsV2(ctx_, bucket_name_, kPrefix, "");
  ASSERT_TRUE(listed.ok());
  const size_t objects = listed->objects.size();
  for (const s3client::ListedObject& o : listed->objects)
    ASSERT_FALSE(s3_.client->DeleteObject(ctx_, bucket_name_, o.key));

  auto second = RunJob();
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->status, "partial");
  const std::string& why = second->destinations[0].error;
  EXPECT_THAT(why, testing::StartsWith(fmt::format("esta copia encontró {} objetos ocultos tras marcas de borrado ({} "
                                                   "chunks, 1 punto, 1 parte de un punto y la identidad del destino: ",
                                                   objects, kFiles)));
  EXPECT_THAT(why, testing::EndsWith("El bucket conservó sus versiones buenas, y se han vuelto a guardar"));
  // Nothing read again from the tree: what was hidden is in sight again.
  EXPECT_EQ(second->destinations[0].chunksUploaded, 0);
  for (const s3client::ListedObject& o : listed->objects) {
    EXPECT_TRUE(s3_.client->HeadObject(ctx_, bucket_name_, o.key).ok()) << o.key;
  }
  for (const std::string& run : {first->manifest, second->manifest}) {
    const Time until = LockOf(run).retainUntil;
    for (const std::string& key : ObjectsOfPoint(run)) EXPECT_GE(LockOf(key).retainUntil, until) << key;
  }
  auto third = RunJob();
  ASSERT_TRUE(third.ok()) << third.error().text();
  EXPECT_EQ(third->status, "ok") << third->destinations[0].error;
}

// One object of each kind a run needs, "deleted" without its version id: the next run names it
// once, by kind, stores its locked version again, and the run after has nothing to say.
TEST_F(LockedBucketRun, EachKindOfObjectUnderADeleteMarkerIsToldAndStoredAgain) {
  ASSERT_FALSE(LockBucket("GOVERNANCE", 1));
  env_.KeyFile = dir_.Sub("work/wrapped.json");
  ASSERT_TRUE(api::Fn.CreateKeyring(env_.KeyFile, kMachine, "una passphrase", kCheapKeyring).ok());
  auto first = RunJob();
  ASSERT_TRUE(first.ok()) << first.error().text();
  std::string chunk, shard;
  for (const std::string& key : ObjectsOfPoint(first->manifest)) {
    (key.find("/chunks-files/") != std::string::npos ? chunk : shard) = key;
  }
  struct Case {
    std::string key;
    std::string kind;
  } cases[] = {{chunk, "1 chunk"},
               {shard, "1 parte de un punto"},
               {KeyFileCopyKey(kMachine), "la copia del fichero de claves"},
               {DestinationIdentityKey(kMachine), "la identidad del destino"},
               {first->manifest, "1 punto"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_FALSE(s3_.client->DeleteObject(ctx_, bucket_name_, kPrefix + c.key));
    auto next = RunJob();
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_EQ(next->status, "partial");
    EXPECT_EQ(next->destinations[0].error,
              "esta copia encontró 1 objeto oculto tras marcas de borrado (" + c.kind + ": " + c.key +
                  "): alguien con las claves de este destino lo borró o lo sobrescribió. El bucket conservó su versión "
                  "buena, y se ha vuelto a guardar");
    EXPECT_EQ(next->destinations[0].chunksUploaded, 0);
    EXPECT_TRUE(s3_.client->HeadObject(ctx_, bucket_name_, kPrefix + c.key).ok());
    auto after = RunJob();
    ASSERT_TRUE(after.ok()) << after.error().text();
    EXPECT_EQ(after->status, "ok") << after->destinations[0].error;
  }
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
  const s3client::ObjectRetention copy_at_first = LockOf(copy);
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
  auto versions = s3_.client->ListObjectVersions(ctx_, bucket_name_, kPrefix + copy, "", "");
  ASSERT_TRUE(versions.ok());
  EXPECT_EQ(versions->versions.size(), 1u);
  EXPECT_GT(LockOf(copy).retainUntil, copy_at_first.retainUntil);
}

// A run whose extensions are refused (credentials without the permission) leaves its point
// short of its manifest; the next run able to extend completes it, to that point's own date.
TEST_F(LockedBucketRun, LocksARunCouldNotExtendAreCompletedByALaterRun) {
  ASSERT_FALSE(LockBucket("GOVERNANCE", 1));
  ASSERT_NO_FATAL_FAILURE(Deny("s3:PutObjectRetention"));
  auto refused = RunJob();
  ASSERT_TRUE(refused.ok()) << refused.error().text();
  EXPECT_EQ(refused->status, "partial");
  EXPECT_THAT(refused->destinations[0].error, testing::HasSubstr("bloqueo sin ampliar en"));
  auto again = RunJob();  // refused again: both points wait
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->status, "partial");

  ASSERT_NO_FATAL_FAILURE(Deny(""));
  // f0's first content stays only in the older points: no later point extends its chunk.
  testutil::WriteFile(dir_.Sub("raiz/f0.bin"), AsText(testutil::PseudoRandomBytes(3000, 99)));
  auto able = RunJob();
  ASSERT_TRUE(able.ok()) << able.error().text();
  EXPECT_EQ(able->status, "ok") << able->destinations[0].error;
  for (const std::string& point : {refused->manifest, again->manifest, able->manifest}) {
    const Time until = LockOf(point).retainUntil;
    for (const std::string& key : ObjectsOfPoint(point)) EXPECT_GE(LockOf(key).retainUntil, until) << point << key;
  }
  log_.Clear();
  auto quiet = RunJob();
  ASSERT_TRUE(quiet.ok()) << quiet.error().text();
  EXPECT_EQ(LockLines(), 1) << "only the new point's locks are looked at once nothing is pending";
}

// The child side of the kill test: a run whose retention requests never get an answer, killed
// by its parent once the first is on its way (its manifest is stored by then). Skipped unless
// started by that test.
TEST_F(LockedBucketRun, KilledRunChild) {
  const char* dir = std::getenv("VEL_LOCK_KILL_DIR");
  if (dir == nullptr) GTEST_SKIP() << "started only by the kill test";
  const std::string base(dir);
  ASSERT_NO_FATAL_FAILURE(UseWorkDir(env_, base + "/work"));
  HoldingProxy proxy(
      s3_.cfg.endpoint.substr(s3_.cfg.endpoint.find("//") + 2),
      [](std::string_view method, std::string_view target) {
        return method == "PUT" && target.find("?retention") != std::string_view::npos;
      },
      [&] { testutil::WriteFile(base + "/held", ""); });
  Config c = Job(proxy.Endpoint());
  c.Root = base + "/raiz";
  (void)jobs::Run(ctx_, env_, c, false, nullptr);
  ADD_FAILURE() << "the run was meant to be killed before its end";
}

TEST_F(LockedBucketRun, ARunKilledBetweenItsManifestAndItsLocksIsCompletedByTheNext) {
  ASSERT_FALSE(LockBucket("GOVERNANCE", 1));
  std::vector<std::string> child_env = platform::CurrentEnvironment();
  platform::SetEnv(child_env, "VEL_LOCK_KILL_DIR", dir_.path());
  platform::SetEnv(child_env, "VEL_LOCK_KILL_BUCKET", bucket_name_);
  ASSERT_NO_FATAL_FAILURE(testutil::KillTestChildAt("LockedBucketRun.KilledRunChild", child_env, dir_.Sub("held")));
  auto st =
      api::Fn.NewS3(ctx_, {.endpoint = s3_.cfg.endpoint,
                           .region = s3_.cfg.region,
                           .bucket = bucket_name_,
                           .prefix = kPrefix,
                           .credentials = {s3_.cfg.credentials.accessKeyId, s3_.cfg.credentials.secretAccessKey, ""},
                           .use_path_style = true});
  ASSERT_TRUE(st.ok());
  auto killed = api::Fn.ListManifests(ctx_, **st, kMachine);
  ASSERT_TRUE(killed.ok()) << killed.error().text();
  ASSERT_EQ(killed->size(), 1u) << "the killed run stored its manifest";

  testutil::WriteFile(dir_.Sub("raiz/f0.bin"), AsText(testutil::PseudoRandomBytes(3000, 99)));
  auto next = RunJob();
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next->status, "ok") << next->destinations[0].error;
  const Time until = LockOf(killed->front()).retainUntil;
  for (const std::string& key : ObjectsOfPoint(killed->front())) EXPECT_GE(LockOf(key).retainUntil, until) << key;
}

// Someone with the credentials "deletes" one chunk, and another one under a marker has no version
// that opens (written over before it was hidden): the chunk index still holds both. The next run
// stores the first again from its locked version and the second from the tree, so its point reads
// whole from what the bucket shows.
TEST_F(LockedBucketRun, AChunkUnderADeleteMarkerIsStoredAgainByTheNextRun) {
  ASSERT_FALSE(LockBucket("GOVERNANCE", 1));
  auto first = RunJob();
  ASSERT_TRUE(first.ok()) << first.error().text();
  const std::vector<std::string> objects = ObjectsOfPoint(first->manifest);
  const std::string hidden = objects[0], lost = objects[1];
  ASSERT_NE(lost.find("/chunks-files/"), std::string::npos);
  auto versions = s3_.client->ListObjectVersions(ctx_, bucket_name_, kPrefix + lost, "", "");
  ASSERT_TRUE(versions.ok());
  ASSERT_EQ(versions->versions.size(), 1u);
  // Its only version is gone for good (these credentials may bypass the retention), with
  // something that does not open put there and hidden in turn.
  ASSERT_FALSE(s3_.client->DeleteObject(ctx_, bucket_name_, kPrefix + lost, versions->versions[0].versionId, true));
  ASSERT_TRUE(s3_.client->PutObject(ctx_, bucket_name_, kPrefix + lost, AsBytes("basura")).ok());
  for (const std::string& key : {hidden, lost}) {
    ASSERT_FALSE(s3_.client->DeleteObject(ctx_, bucket_name_, kPrefix + key));
  }

  log_.Clear();
  auto second = RunJob();
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->status, "partial");
  EXPECT_THAT(second->destinations[0].error,
              testing::StartsWith("esta copia encontró 1 objeto oculto tras marcas de borrado (1 chunk: " + hidden));
  EXPECT_EQ(second->destinations[0].chunksUploaded, 1);
  EXPECT_THAT(log_.All(), testing::Contains(testing::HasSubstr(
                              "1 chunk de nube oculto tras marcas de borrado sin ninguna versión que se abra")));
  const Time until = LockOf(second->manifest).retainUntil;
  for (const std::string& key : ObjectsOfPoint(second->manifest)) EXPECT_GE(LockOf(key).retainUntil, until) << key;
  log_.Clear();
  auto third = RunJob();  // the markers are no longer on top: nothing more to store
  ASSERT_TRUE(third.ok()) << third.error().text();
  EXPECT_EQ(third->status, "ok") << third->destinations[0].error;
  EXPECT_EQ(third->destinations[0].chunksUploaded, 0);
  EXPECT_THAT(log_.All(), testing::Not(testing::Contains(testing::HasSubstr("ocultos tras marcas de borrado"))));
}

// Delete markers on points, the job's and another's sharing the destination, are told and the
// points stored again, instead of the run quietly starting from an older one: each is in sight
// again for every computer.
TEST_F(LockedBucketRun, HiddenPointsAreToldAndStoredAgain) {
  ASSERT_FALSE(LockBucket("GOVERNANCE", 1));
  std::vector<std::string> points;
  for (int i = 0; i < 3; ++i) {
    auto run = RunJob();
    ASSERT_TRUE(run.ok()) << run.error().text();
    points.push_back(run->manifest);
  }
  env_.OwnPoints = {points[2], points[0]};  // the second belongs to another job
  for (const std::string& key : {points[1], points[2]}) {
    ASSERT_FALSE(s3_.client->DeleteObject(ctx_, bucket_name_, kPrefix + key));
  }
  auto next = RunJob();
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next->status, "partial");
  const std::string& why = next->destinations[0].error;
  EXPECT_THAT(why, testing::HasSubstr("2 objetos ocultos tras marcas de borrado (2 puntos: " + points[1] + ", " +
                                      points[2] + ")"));
  EXPECT_FALSE(next->destinations[0].degraded);
  for (const std::string& key : {points[1], points[2]}) {
    EXPECT_TRUE(s3_.client->HeadObject(ctx_, bucket_name_, kPrefix + key).ok()) << key;
  }
  // The job's newest point was its base again: nothing was read anew.
  EXPECT_EQ(next->filesReused, kFiles);
}

// Someone with the keys writes over a chunk (Object Lock lets a PUT add a version on top). A run
// that extends the point's locks extends the version the point uses, never the one on top: while
// the good version cannot be stored again (here a policy refuses the PUT), the good version itself;
// once it can, the copy stored again. Before, the locks went to the version written over it, and
// the good one stayed short of its date.
TEST_F(LockedBucketRun, AWriteOverAChunkNeverTakesItsLock) {
  ASSERT_FALSE(LockBucket("GOVERNANCE", 1));
  auto first = RunJob();
  ASSERT_TRUE(first.ok()) << first.error().text();
  std::string victim;
  for (const std::string& key : ObjectsOfPoint(first->manifest)) {
    if (key.find("/chunks-files/") != std::string::npos) victim = key;
  }
  auto listed = s3_.client->ListObjectVersions(ctx_, bucket_name_, kPrefix + victim, "", "");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->versions.size(), 1u);
  const std::string good = listed->versions[0].versionId;
  auto put = s3_.client->PutObject(ctx_, bucket_name_, kPrefix + victim, AsBytes("escrito encima"));
  ASSERT_TRUE(put.ok()) << put.error().text();
  const std::string junk = put->versionId;
  auto lock_of = [&](const std::string& version) {
    auto head = s3_.client->HeadObject(ctx_, bucket_name_, kPrefix + victim, version);
    EXPECT_TRUE(head.ok()) << head.error().text();
    return head.ok() ? head->retention.retainUntil : kZeroTime;
  };

  // A longer default: the next point's chunks must be extended past what the first run asked.
  ASSERT_FALSE(LockBucket("GOVERNANCE", 3));
  ASSERT_NO_FATAL_FAILURE(Deny("s3:PutObject", kPrefix + victim));
  auto second = RunJob();
  ASSERT_NO_FATAL_FAILURE(Deny(""));
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->status, "partial");
  EXPECT_THAT(second->destinations[0].error,
              testing::HasSubstr("1 objeto con su versión más reciente dañada o escrita encima (1 chunk: " + victim +
                                 "): alguien con las claves de este destino lo borró o lo sobrescribió. El bucket "
                                 "conservó su versión buena, pero no se pudo volver a guardar: "));
  const Time until = LockOf(second->manifest).retainUntil;
  EXPECT_GE(lock_of(good), until);
  EXPECT_LT(lock_of(junk), until);

  ASSERT_FALSE(LockBucket("GOVERNANCE", 5));
  auto third = RunJob();
  ASSERT_TRUE(third.ok()) << third.error().text();
  EXPECT_EQ(third->status, "partial");
  EXPECT_THAT(third->destinations[0].error, testing::HasSubstr("y se ha vuelto a guardar"));
  const Time third_until = LockOf(third->manifest).retainUntil;
  EXPECT_GE(LockOf(victim).retainUntil, third_until);  // the copy stored again
  EXPECT_LT(lock_of(junk), third_until);
  auto current = s3_.client->GetObject(ctx_, bucket_name_, kPrefix + victim);
  ASSERT_TRUE(current.ok());
  EXPECT_TRUE(env_.Box->Open(*current, store::IDFromKey(victim)).ok());
}

// A checking run mends a folder copy from the bucket: the manifest and a shard of an older point
// and a chunk that only that point names, each damaged or missing in the folder, are stored
// there again from the bucket's copies, and the older point restores from the folder alone.
TEST_F(LockedBucketRun, ACheckingRunMendsAFolderCopyFromTheBucket) {
  ASSERT_FALSE(LockBucket("GOVERNANCE", 1));
  Config job = Job();
  job.Destinations.push_back({.Type = "fs", .Path = dir_.Sub("carpeta")});
  testutil::WriteFile(dir_.Sub("raiz/viejo.txt"), "solo lo guarda el primer punto\n");
  auto old = jobs::Run(ctx_, env_, job, false, nullptr);
  ASSERT_TRUE(old.ok()) << old.error().text();
  ASSERT_EQ(::unlink(dir_.Sub("raiz/viejo.txt").c_str()), 0);
  auto later = jobs::Run(ctx_, env_, job, false, nullptr);
  ASSERT_TRUE(later.ok()) << later.error().text();

  api::StorePtr folder = *api::Fn.NewFS(dir_.Sub("carpeta"), {});
  auto m = api::Fn.LoadManifest(ctx_, *folder, *env_.Box, old->manifest);
  ASSERT_TRUE(m.ok() && !m->shards.empty());
  std::string chunk;
  ASSERT_FALSE(layout::Entries(*m, folder, env_.Box)->Walk(ctx_, "", [&](const layout::FileEntry& e) -> Error {
    if (e.path == "viejo.txt") chunk = *m->ChunkKey(e.chunkIds.at(0));
    return {};
  }));
  ASSERT_FALSE(chunk.empty());
  testutil::FlipBit(dir_.Sub("carpeta/" + old->manifest), -3);
  ASSERT_EQ(::unlink(dir_.Sub("carpeta/" + m->shards.front().key).c_str()), 0);
  testutil::FlipBit(dir_.Sub("carpeta/" + chunk), -3);

  // The first check, then the one whose turn reads the chunk.
  uint64_t chunk_turn = 0;
  while (!api::InSlice(store::IDFromKey(chunk), chunk_turn)) ++chunk_turn;
  std::set<std::string> mended;
  for (uint64_t turn : std::set<uint64_t>{0, chunk_turn}) {
    SCOPED_TRACE(turn);
    env_.CheckTurn = turn;
    auto checked = jobs::Run(ctx_, env_, job, true, nullptr);
    ASSERT_TRUE(checked.ok()) << checked.error().text();
    ASSERT_EQ(checked->scrubs.size(), 2u);
    EXPECT_TRUE(checked->scrubs[0].report->Problems.empty());
    for (const api::ScrubProblem& p : checked->scrubs[1].report->Problems) {
      EXPECT_THAT(p.Reason, testing::HasSubstr("; se ha vuelto a guardar desde nube")) << p.Key;
      mended.insert(p.Key);
    }
    EXPECT_EQ(checked->status, "partial");
    EXPECT_THAT(checked->destinations[1].error, testing::HasSubstr("desde otro destino"));
  }
  EXPECT_EQ(mended, (std::set<std::string>{old->manifest, m->shards.front().key, chunk}));
  auto healed = api::Fn.LoadManifest(ctx_, *folder, *env_.Box, old->manifest);
  ASSERT_TRUE(healed.ok()) << healed.error().text();
  const std::string out = dir_.Sub("restaurado");
  ASSERT_FALSE(api::Fn.RestoreWith(ctx_, folder, env_.Box, *healed, out, api::RestoreOptions{}));
  EXPECT_EQ(testutil::ReadFileOrDie(out + "/viejo.txt"), "solo lo guarda el primer punto\n");
}

// Where the check meets a chunk the bucket lost: in the slice of chunks its turn reads, or only
// in the sample of the new point.
struct LostChunkCase {
  const char* name;
  bool inTurn;
};
void PrintTo(const LostChunkCase& c, std::ostream* os) { *os << c.name; }

class LostChunkRun : public LockedBucketRun, public testing::WithParamInterface<LostChunkCase> {};

// A chunk the bucket lost is stored there again by a checking run from the folder that holds it,
// and kept until the date of the points that name it. Before, one the sample met only left the
// bucket's chunk index, and what the check stored again kept the bucket's default retention,
// which had been shortened since the points were written: it could be deleted for good long
// before them.
TEST_P(LostChunkRun, ACheckingRunStoresItAgainFromAnotherDestinationAndLocksItToItsPoints) {
  const LostChunkCase& c = GetParam();
  ASSERT_FALSE(LockBucket("GOVERNANCE", 30));
  Config job = Job();
  job.Destinations.push_back({.Type = "fs", .Path = dir_.Sub("carpeta")});
  auto first = jobs::Run(ctx_, env_, job, false, nullptr);
  ASSERT_TRUE(first.ok()) << first.error().text();
  const Time point_until = LockOf(first->manifest).retainUntil;
  ASSERT_FALSE(LockBucket("GOVERNANCE", 1));

  std::string victim;
  for (const std::string& key : ObjectsOfPoint(first->manifest)) {
    if (key.find("/chunks-files/") != std::string::npos) victim = key;
  }
  ASSERT_FALSE(victim.empty());
  uint64_t turn = 0;
  while (!api::InSlice(store::IDFromKey(victim), turn)) ++turn;
  env_.CheckTurn = c.inTurn ? turn : turn + 1;
  auto versions = s3_.client->ListObjectVersions(ctx_, bucket_name_, kPrefix + victim, "", "");
  ASSERT_TRUE(versions.ok()) << versions.error().text();
  for (const s3client::ObjectVersion& v : versions->versions) {
    ASSERT_FALSE(s3_.client->DeleteObject(ctx_, bucket_name_, v.key, v.versionId, true));
  }

  auto checked = jobs::Run(ctx_, env_, job, true, nullptr);
  ASSERT_TRUE(checked.ok()) << checked.error().text();
  EXPECT_EQ(checked->status, "partial");
  ASSERT_EQ(checked->scrubs.size(), 2u);
  ASSERT_TRUE(checked->scrubs[0].report);
  std::vector<std::string> told;
  for (const api::ScrubProblem& p : checked->scrubs[0].report->Problems) {
    if (p.Key == victim) told.push_back(p.Reason);
  }
  ASSERT_FALSE(told.empty());
  for (const std::string& reason : told) EXPECT_THAT(reason, testing::HasSubstr("; se ha vuelto a guardar desde fs:"));
  EXPECT_TRUE(checked->scrubs[1].report->Problems.empty());

  const s3client::ObjectRetention kept = LockOf(victim);
  EXPECT_EQ(kept.mode, "GOVERNANCE");
  EXPECT_GE(kept.retainUntil, point_until);
  // Stored again, it is trusted again: the next run stores nothing.
  auto next = RunJob();
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next->bytesUploaded, 0);
}

INSTANTIATE_TEST_SUITE_P(Check, LostChunkRun,
                         testing::Values(LostChunkCase{"in_turn", true}, LostChunkCase{"in_sample", false}),
                         [](const testing::TestParamInfo<LostChunkCase>& i) { return std::string(i.param.name); });

TEST_F(LockedBucketRun, ABucketWithoutDefaultRetentionIsLeftAlone) {
  auto run = RunJob();
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_EQ(run->status, "ok");
  EXPECT_EQ(LockLine(), "");
  EXPECT_EQ(LockOf(run->manifest).mode, "");
}

}  // namespace
}  // namespace vel::jobs

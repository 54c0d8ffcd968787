// A core whose destination is a bucket of the real S3 server (tools/testenv), for the tests of
// what someone holding the bucket's keys does behind the core's back: objects written over,
// hidden behind delete markers, kept as older versions. The tests skip when no server was
// started. Tests only.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/daemon/daemon_testing.h"
#include "engine/internal/s3client/s3env_test.h"

namespace vel::daemon {

class S3BucketTest : public CoreTest {
 protected:
  // A fixture that readies more calls this first and returns when IsSkipped().
  void SetUp() override {
    std::optional<s3client::TestServer> s3 = s3client::ConnectTestServer();
    if (!s3) GTEST_SKIP() << s3client::kNoServer;
    s3_ = *s3;
  }

  // A fresh bucket as bucket_, with Object Lock (so versioning) and a one-day GOVERNANCE default.
  void NewLockedBucket(const std::string& tag) {
    bucket_.emplace(s3_.client, tag, s3client::ObjectLockConfig{true, true, "GOVERNANCE", 1, 0});
    ASSERT_FALSE(bucket_->error()) << bucket_->error().text();
  }

  // A destination on `bucket` with the server's keys, its objects under `prefix` ("" for none).
  jobs::DestConfig DestOn(const std::string& bucket, const std::string& prefix) const {
    jobs::DestConfig d;
    d.Type = "s3";
    d.Endpoint = s3_.cfg.endpoint;
    d.Region = s3_.cfg.region;
    d.Bucket = bucket;
    d.Prefix = prefix;
    d.AccessKeyID = s3_.cfg.credentials.accessKeyId;
    d.SecretAccessKey = s3_.cfg.credentials.secretAccessKey;
    d.UsePathStyle = true;
    return d;
  }

  // A job that backs the folder "raiz" up to `dest`.
  jobs::Config JobTo(const jobs::DestConfig& dest) const {
    jobs::Config c;
    c.Root = tmp_.Sub("raiz");
    c.Destinations = {dest};
    return c;
  }

  // The keys of bucket_'s current objects under `prefix`, whole (the first page of the listing).
  std::vector<std::string> CurrentKeys(const std::string& prefix) {
    std::vector<std::string> keys;
    auto page = s3_.client->ListObjectsV2(kBg, bucket_->name(), prefix, "");
    EXPECT_TRUE(page.ok()) << page.error().text();
    if (page.ok()) {
      for (const s3client::ListedObject& o : page->objects) keys.push_back(o.key);
    }
    return keys;
  }

  // Restores `point` of `job` into `out` and waits for it to end: how it ended, or a state with
  // no status when the restore was refused.
  static RestoreState Restored(Daemon& d, const std::string& job, const std::string& point, const std::string& out) {
    Error refused = d.Restore(kBg, job, point, "", out);
    EXPECT_FALSE(refused) << refused.text();
    if (refused) return {};
    d.WaitBackground();
    auto st = d.Status(kBg);
    EXPECT_TRUE(st.ok());
    if (!st.ok()) return {};
    auto it = st->Restores.find(job);
    EXPECT_NE(it, st->Restores.end()) << job;
    return it != st->Restores.end() ? it->second : RestoreState{};
  }

  // Each of `rels` reads the same in `out` as in the folder "raiz".
  void ExpectAsInRoot(const std::string& out, std::initializer_list<const char*> rels) const {
    for (const char* rel : rels) {
      EXPECT_EQ(testutil::ReadFileOrDie(out + "/" + rel), testutil::ReadFileOrDie(tmp_.Sub("raiz/") + rel)) << rel;
    }
  }

  s3client::TestServer s3_;
  std::optional<s3client::TestBucket> bucket_;
};

}  // namespace vel::daemon

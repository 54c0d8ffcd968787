// The loopback S3 server that `./dev test` starts (tools/testenv), for tests that talk to a real
// one: its settings from the environment, and throwaway buckets with unique names. Tests only.
#pragma once

#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "engine/internal/s3client/client.h"
#include "platform/env.h"

namespace vel::s3client {

// The test server's settings, or nullopt when no server was started (the tests then skip).
inline std::optional<Config> TestServerConfig() {
  Config cfg;
  cfg.endpoint = platform::Getenv("VELATRA_TEST_S3_ENDPOINT");
  cfg.credentials.accessKeyId = platform::Getenv("VELATRA_TEST_S3_ACCESS_KEY");
  cfg.credentials.secretAccessKey = platform::Getenv("VELATRA_TEST_S3_SECRET_KEY");
  cfg.region = platform::Getenv("VELATRA_TEST_S3_REGION");
  if (cfg.endpoint.empty() || cfg.credentials.accessKeyId.empty()) return std::nullopt;
  cfg.usePathStyle = true;  // a loopback address has no bucket host names
  cfg.retryBaseDelay = std::chrono::milliseconds(10);
  return cfg;
}

inline constexpr const char* kNoServer = "no S3 test server (VELATRA_TEST_S3_ENDPOINT unset; run ./dev test)";

// The test server's settings and a client for it.
struct TestServer {
  Config cfg;
  ClientPtr client;
};

// The test server, or nullopt when none was started (the tests then skip). A client that
// cannot be made fails the calling test.
inline std::optional<TestServer> ConnectTestServer() {
  std::optional<Config> cfg = TestServerConfig();
  if (!cfg) return std::nullopt;
  Result<ClientPtr> client = NewClient(*cfg);
  if (!client.ok()) {
    ADD_FAILURE() << "s3 client: " << client.error().text();
    return std::nullopt;
  }
  return TestServer{*cfg, *client};
}

// A fresh bucket name: "vt-" + `tag` + random hex, valid for S3.
inline std::string UniqueBucketName(const std::string& tag) {
  static std::mt19937_64 gen{std::random_device{}()};
  static Mutex mu;
  MutexLock lock(mu);
  return fmt::format("vt-{}-{:012x}", tag, gen() & 0xffffffffffffULL).substr(0, 63);
}

// A bucket that lives as long as the object: created empty, emptied and removed at the end.
// With `lock`, the bucket has Object Lock and that configuration's default retention; versions
// kept under Object Lock cannot be removed, so such a bucket stays on the throwaway server.
class TestBucket {
 public:
  TestBucket(ClientPtr client, const std::string& tag, std::optional<ObjectLockConfig> lock = std::nullopt)
      : client_(std::move(client)), name_(UniqueBucketName(tag)), object_lock_(lock.has_value()) {
    error_ = client_->CreateBucket(Context::Background(), name_, object_lock_, "");
    if (!error_ && lock && lock->hasRetention) {
      error_ = client_->PutObjectLockConfiguration(Context::Background(), name_, *lock);
    }
  }
  ~TestBucket() {
    if (object_lock_) return;
    Context bg = Context::Background();
    std::string token;
    do {
      auto page = client_->ListObjectsV2(bg, name_, "", token);
      if (!page.ok()) return;
      for (const ListedObject& o : page->objects) (void)client_->DeleteObject(bg, name_, o.key);
      token = page->nextContinuationToken;
    } while (!token.empty());
    (void)client_->DeleteBucket(bg, name_);
  }
  TestBucket(const TestBucket&) = delete;
  TestBucket& operator=(const TestBucket&) = delete;

  const std::string& name() const { return name_; }
  const Error& error() const { return error_; }  // of the creation

 private:
  ClientPtr client_;
  std::string name_;
  bool object_lock_;
  Error error_;
};

}  // namespace vel::s3client

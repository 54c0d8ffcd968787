// A destination that stops answering while its points are listed, through a proxy in front of
// the real S3 server that lets the listing through and fails the reads of the manifests: every
// point says to try again later, the destination is not asked again in that listing, and a
// later listing asks it anew.
#include <atomic>
#include <set>

#include "agent/internal/daemon/daemon_testing.h"
#include "agent/internal/jobs/holdproxy_test.h"
#include "engine/internal/s3client/s3env_test.h"

namespace vel::daemon {
namespace {

using testing::HasSubstr;

// How the picked requests fail.
struct FailCase {
  const char* name;
  jobs::HoldingProxy::Picked how;
  const char* reason;  // in the points' notice
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class UnansweredTest : public CoreTest, public testing::WithParamInterface<FailCase> {
 protected:
  void SetUp() override {
    std::optional<s3client::TestServer> s3 = s3client::ConnectTestServer();
    if (!s3) GTEST_SKIP() << s3client::kNoServer;
    s3_ = *s3;
    bucket_.emplace(s3_.client, "sin-respuesta", s3client::ObjectLockConfig{true, true, "GOVERNANCE", 1, 0});
    ASSERT_FALSE(bucket_->error()) << bucket_->error().text();
    testutil::WriteFile(tmp_.Sub("raiz/notas.txt"), "lista de la compra\n");
  }
  jobs::Config Job(const std::string& endpoint) const {
    jobs::Config c;
    c.Root = tmp_.Sub("raiz");
    jobs::DestConfig d;
    d.ID = "nube";
    d.Type = "s3";
    d.Endpoint = endpoint;
    d.Region = s3_.cfg.region;
    d.Bucket = bucket_->name();
    d.Prefix = "copias";
    d.AccessKeyID = s3_.cfg.credentials.accessKeyId;
    d.SecretAccessKey = s3_.cfg.credentials.secretAccessKey;
    d.UsePathStyle = true;
    c.Destinations = {d};
    return c;
  }

  s3client::TestServer s3_;
  std::optional<s3client::TestBucket> bucket_;
};

// Before, with the only destination unreachable, every point's manifest was asked for with its
// retries in turn (about 7 s each: a year of daily points took some 45 minutes to list).
TEST_P(UnansweredTest, TheListingAsksADestinationThatDoesNotAnswerOnceAndSaysSo) {
  const FailCase& c = GetParam();
  std::atomic<bool> failing = false;
  Mutex mu;
  std::set<std::string> asked;  // the manifests whose reads failed
  jobs::HoldingProxy proxy(
      s3_.cfg.endpoint.substr(s3_.cfg.endpoint.find("//") + 2),
      [&](std::string_view method, std::string_view target) {
        const std::string_view path = target.substr(0, target.find('?'));
        if (!failing || method != "GET" || path.find("/manifests-files/") == std::string_view::npos ||
            !path.ends_with(".json")) {
          return false;
        }
        MutexLock lock(mu);
        asked.emplace(path);
        return true;
      },
      [] {}, c.how);
  Daemon& d = StartUnlocked({{"casa", Job(proxy.Endpoint())}});
  for (int i = 0; i < 3; ++i) {
    Error run = d.RunJob(kBg, "casa", clock_.Now());
    ASSERT_FALSE(run) << run.text();
    clock_.Advance(std::chrono::seconds(60));
  }
  auto saved = d.Points(kBg, "casa");
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  ASSERT_EQ(saved->size(), 3u);

  failing = true;
  auto points = d.Points(kBg, "casa");
  ASSERT_TRUE(points.ok()) << points.error().text();
  ASSERT_EQ(points->size(), 3u);
  for (size_t i = 0; i < points->size(); ++i) {
    const Point& p = (*points)[i];
    SCOPED_TRACE(p.Key);
    EXPECT_EQ(p.Key, (*saved)[i].Key);
    EXPECT_TRUE(p.Unreadable);
    EXPECT_THAT(p.Notice, HasSubstr("no se pudo leer de nube ("));
    EXPECT_THAT(p.Notice, HasSubstr(c.reason));
    EXPECT_THAT(p.Notice, testing::EndsWith("): vuelve a intentarlo más tarde"));
  }
  {
    MutexLock lock(mu);
    EXPECT_EQ(asked.size(), 1u);  // the first manifest; the other points did not ask again
  }

  // The next listing asks anew.
  failing = false;
  auto back = d.Points(kBg, "casa");
  ASSERT_TRUE(back.ok()) << back.error().text();
  ASSERT_EQ(back->size(), 3u);
  for (const Point& p : *back) {
    EXPECT_FALSE(p.Unreadable) << p.Key;
    EXPECT_EQ(p.Notice, "") << p.Key;
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, UnansweredTest,
                         testing::Values(FailCase{"cut", jobs::HoldingProxy::Picked::kCut, ""},
                                         FailCase{"refused", jobs::HoldingProxy::Picked::kRefused, "AccessDenied"}),
                         [](const testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vel::daemon

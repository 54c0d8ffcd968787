// A destination on a bucket with Object Lock whose objects were "deleted" without version ids:
// the versions stay behind delete markers, and the service says so instead of showing nothing.
#include "agent/internal/daemon/daemon_testing.h"
#include "engine/internal/s3client/s3env_test.h"

namespace vel::daemon {
namespace {

using testing::HasSubstr;

constexpr std::string_view kHidden =
    "el destino no muestra ninguna copia, pero el bucket guarda 1 copia oculta tras marcas de borrado";
constexpr std::string_view kWhatToDo = "quita esas marcas de borrado";

class HiddenPointsTest : public CoreTest {
 protected:
  void SetUp() override {
    std::optional<s3client::TestServer> s3 = s3client::ConnectTestServer();
    if (!s3) GTEST_SKIP() << s3client::kNoServer;
    s3_ = *s3;
    bucket_.emplace(s3_.client, "ocultas", s3client::ObjectLockConfig{true, true, "GOVERNANCE", 1, 0});
    ASSERT_FALSE(bucket_->error()) << bucket_->error().text();
    testutil::WriteFile(tmp_.Sub("raiz/notas.txt"), "lista de la compra\n");
  }
  jobs::DestConfig Dest() const {
    jobs::DestConfig d;
    d.Type = "s3";
    d.Endpoint = s3_.cfg.endpoint;
    d.Region = s3_.cfg.region;
    d.Bucket = bucket_->name();
    d.Prefix = "copias";
    d.AccessKeyID = s3_.cfg.credentials.accessKeyId;
    d.SecretAccessKey = s3_.cfg.credentials.secretAccessKey;
    d.UsePathStyle = true;
    return d;
  }
  jobs::Config Job() const {
    jobs::Config c;
    c.Root = tmp_.Sub("raiz");
    c.Destinations = {Dest()};
    return c;
  }
  // What a plain recursive delete does: every current object gets a delete marker on top.
  void DeleteEverythingWithoutVersions() {
    auto page = s3_.client->ListObjectsV2(kBg, bucket_->name(), "copias/", "");
    ASSERT_TRUE(page.ok()) << page.error().text();
    ASSERT_FALSE(page->objects.empty());
    for (const s3client::ListedObject& o : page->objects)
      ASSERT_FALSE(s3_.client->DeleteObject(kBg, bucket_->name(), o.key));
  }
  // Removes the delete markers under `prefix`, as the notice tells the user to.
  void RemoveMarkers(const std::string& prefix) {
    auto page = s3_.client->ListObjectVersions(kBg, bucket_->name(), prefix, "", "");
    ASSERT_TRUE(page.ok()) << page.error().text();
    for (const s3client::ObjectVersion& v : page->versions) {
      if (v.deleteMarker) {
        ASSERT_FALSE(s3_.client->DeleteObject(kBg, bucket_->name(), v.key, v.versionId));
      }
    }
  }

  s3client::TestServer s3_;
  std::optional<s3client::TestBucket> bucket_;  // under Object Lock
};

TEST_F(HiddenPointsTest, PointsListingAndCheckNameTheHiddenPointsAndTheWayBack) {
  Daemon& d = StartUnlocked({{"casa", Job()}});
  auto none = d.Points(kBg, "casa");
  ASSERT_TRUE(none.ok()) << none.error().text();  // a destination never written to is just empty
  EXPECT_TRUE(none->empty());

  ASSERT_FALSE(d.RunJob(kBg, "casa", clock_.Now()));
  auto points = d.Points(kBg, "casa");
  ASSERT_TRUE(points.ok()) << points.error().text();
  ASSERT_EQ(points->size(), 1u);
  EXPECT_THAT(d.ProbeDestination(kBg, Dest()).Detail, testing::Not(HasSubstr("atención")));

  DeleteEverythingWithoutVersions();
  auto hidden = d.Points(kBg, "casa");
  ASSERT_FALSE(hidden.ok());
  EXPECT_THAT(hidden.error().text(), HasSubstr(kHidden));
  EXPECT_THAT(hidden.error().text(), HasSubstr(kWhatToDo));
  ProbeResult check = d.ProbeDestination(kBg, Dest());
  EXPECT_TRUE(check.OK);
  EXPECT_THAT(check.Detail, HasSubstr("; atención: "));
  EXPECT_THAT(check.Detail, HasSubstr(kHidden));

  // Following the advice brings the point back, whole.
  RemoveMarkers("copias/");
  auto back = d.Points(kBg, "casa");
  ASSERT_TRUE(back.ok()) << back.error().text();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->front().Key, points->front().Key);
  ASSERT_FALSE(d.Restore(kBg, "casa", back->front().Key, "", tmp_.Sub("restaurado")));
  d.WaitBackground();
  EXPECT_EQ(testutil::ReadFileOrDie(tmp_.Sub("restaurado/notas.txt")), "lista de la compra\n");
}

// While locked in the key-file mode the machine is not known yet: the check looks at the points
// of every machine on the destination.
TEST_F(HiddenPointsTest, ALockedServiceChecksEveryMachinesPoints) {
  Daemon& d = StartUnlocked({{"casa", Job()}});
  ASSERT_FALSE(d.RunJob(kBg, "casa", clock_.Now()));
  DeleteEverythingWithoutVersions();

  Daemon& locked = Start();
  ASSERT_TRUE(locked.Locked());
  EXPECT_THAT(locked.ProbeDestination(kBg, Dest()).Detail, HasSubstr(kHidden));
}

}  // namespace
}  // namespace vel::daemon

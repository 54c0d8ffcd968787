// A destination on a bucket with Object Lock whose objects were "deleted" without version ids:
// the versions stay behind delete markers, and the service says so instead of showing nothing.
#include "agent/internal/daemon/s3bucket_test.h"

namespace vel::daemon {
namespace {

using testing::HasSubstr;

constexpr std::string_view kHidden =
    "el destino no muestra ninguna copia, pero el bucket guarda 1 copia oculta tras marcas de borrado";

class HiddenPointsTest : public S3BucketTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(S3BucketTest::SetUp());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(NewLockedBucket("ocultas"));
    testutil::WriteFile(tmp_.Sub("raiz/notas.txt"), "lista de la compra\n");
  }
  jobs::DestConfig Dest() const { return DestOn(bucket_->name(), "copias"); }
  jobs::Config Job() const { return JobTo(Dest()); }
  // What a plain recursive delete does: every current object gets a delete marker on top.
  void DeleteEverythingWithoutVersions() {
    std::vector<std::string> keys = CurrentKeys("copias/");
    ASSERT_FALSE(keys.empty());
    for (const std::string& key : keys) ASSERT_FALSE(s3_.client->DeleteObject(kBg, bucket_->name(), key));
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
};

TEST_F(HiddenPointsTest, PointsListingAndCheckNameTheHiddenPointsAndTheWayBack) {
  // "otra" shares the destination and has no run history of its own, as on a new computer.
  Daemon& d = StartUnlocked({{"casa", Job()}, {"otra", Job()}});
  auto none = d.Points(kBg, "casa");
  ASSERT_TRUE(none.ok()) << none.error().text();  // a destination never written to is just empty
  EXPECT_TRUE(none->empty());

  ASSERT_FALSE(d.RunJob(kBg, "casa", clock_.Now()));
  auto points = d.Points(kBg, "casa");
  ASSERT_TRUE(points.ok()) << points.error().text();
  ASSERT_EQ(points->size(), 1u);
  EXPECT_THAT(d.ProbeDestination(kBg, Dest()).Detail, testing::Not(HasSubstr("atención")));

  DeleteEverythingWithoutVersions();
  // The job that made the point still lists it, from under its marker, with what to do; so does
  // a job without its history (as on a new computer): the bucket's versions show it.
  for (const char* job : {"casa", "otra"}) {
    SCOPED_TRACE(job);
    auto listed = d.Points(kBg, job);
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().Key, points->front().Key);
    EXPECT_EQ(listed->front().Files, points->front().Files);
    EXPECT_THAT(listed->front().Notice, HasSubstr("punto oculto tras una marca de borrado"));
    EXPECT_THAT(listed->front().Notice, HasSubstr("quita esa marca de borrado"));
  }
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

// Points of the job's history that the destination no longer lists: one a delete marker hides is
// listed all the same and restores whole from under its markers (its chunk hidden too), and the
// restore says so; one deleted for good is listed as gone. Each notice says what to do.
TEST_F(HiddenPointsTest, ThePointsOfTheHistoryAreComparedAndAHiddenOneRestores) {
  Daemon& d = StartUnlocked({{"casa", Job()}});
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(d.RunJob(kBg, "casa", clock_.Now()));
  auto before = d.Points(kBg, "casa");
  ASSERT_TRUE(before.ok()) << before.error().text();
  ASSERT_EQ(before->size(), 3u);
  const std::string newest = before->at(0).Key, gone = before->at(1).Key;
  for (const Point& p : *before) EXPECT_EQ(p.Notice, "") << p.Key;

  const std::string b = bucket_->name();
  auto chunks = s3_.client->ListObjectsV2(kBg, b, "copias/equipo-prueba/chunks-files/", "");
  ASSERT_TRUE(chunks.ok()) << chunks.error().text();
  ASSERT_EQ(chunks->objects.size(), 1u);  // one small file: one chunk for all three points
  for (const std::string& key : {"copias/" + newest, chunks->objects[0].key}) {
    ASSERT_FALSE(s3_.client->DeleteObject(kBg, b, key)) << key;
  }
  // Deleted for good: its only version, with the bypass these credentials have.
  auto versions = s3_.client->ListObjectVersions(kBg, b, "copias/" + gone, "", "");
  ASSERT_TRUE(versions.ok()) << versions.error().text();
  for (const s3client::ObjectVersion& v : versions->versions) {
    if (v.key == "copias/" + gone) {
      ASSERT_FALSE(s3_.client->DeleteObject(kBg, b, v.key, v.versionId, true));
    }
  }

  auto after = d.Points(kBg, "casa");
  ASSERT_TRUE(after.ok()) << after.error().text();
  ASSERT_EQ(after->size(), 3u);
  EXPECT_EQ(after->at(0).Key, newest);
  EXPECT_EQ(after->at(0).Files, before->at(0).Files);
  EXPECT_THAT(after->at(0).Notice, HasSubstr("punto oculto tras una marca de borrado"));
  EXPECT_THAT(after->at(0).Notice, HasSubstr("quita esa marca de borrado"));
  EXPECT_EQ(after->at(1).Key, gone);
  EXPECT_THAT(after->at(1).Notice, HasSubstr("ningún destino del job guarda ya este punto"));
  EXPECT_EQ(after->at(2).Notice, "");

  RestoreState r = Restored(d, "casa", newest, tmp_.Sub("restaurado"));
  EXPECT_EQ(r.Status, "ok") << r.Error;
  EXPECT_THAT(r.Notice, HasSubstr("2 objetos (" + chunks->objects[0].key.substr(7) + ", " + newest + ")"));
  EXPECT_THAT(r.Notice, HasSubstr("quita esas marcas de borrado"));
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

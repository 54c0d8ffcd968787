// The Object Lock requests on objects, and version listings, as sent and as read back.
#include <gtest/gtest.h>

#include "base/testutil/testutil.h"
#include "engine/internal/s3client/client.h"
#include "engine/internal/s3client/fakes3_test.h"
#include "engine/internal/s3client/s3env_test.h"

namespace vel::s3client {
namespace {

// Checks the retention and version calls from both ends: the exact request the client sends, and
// what it makes of the answer. Most tests script a FakeS3, call it through the client built here
// and then look at the requests it recorded, while the last one talks to a real server and is
// skipped when there is none. Path-style addressing keeps the bucket in the path, which is why the
// expected targets begin with "/bkt". The FakeS3 must outlive the calls made through the client,
// since the client holds only its endpoint.
ClientPtr FakeClient(const FakeS3& fake) {
  Config cfg;
  cfg.endpoint = fake.Endpoint();
  cfg.credentials = {"AKIDFAKE", "fake-secret", ""};
  cfg.usePathStyle = true;
  cfg.retryBaseDelay = std::chrono::milliseconds(1);
  return *NewClient(std::move(cfg));
}

TEST(ObjectRetention, ExtensionIsSentAsS3WantsIt) {
  // A bare 200 is enough, because PutObjectRetention reads nothing from the answer's body.
  FakeS3 fake([](const SeenRequest&, int) { return Reply{200}; });
  // The nanoseconds are chosen so that rounding would show: 925.705 ms must go out as .925, while
  // rounding would give .926.
  const Time until = FromUnix(1'797'533'764, 925'705'034);
  ASSERT_FALSE(FakeClient(fake)->PutObjectRetention(Context::Background(), "bkt", "m/chunks-files/ab/cd/x",
                                                    {"COMPLIANCE", until}));
  ASSERT_EQ(fake.Count(), 1);
  // Requests() returns a temporary copy, so the request has to be copied out of it. A reference
  // would dangle after this statement.
  const SeenRequest r = fake.Requests().front();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/bkt/m/chunks-files/ab/cd/x?retention=");
  // The text is compared byte for byte, which also pins the order of the elements and the absence
  // of an XML declaration.
  EXPECT_EQ(r.body,
            "<Retention xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Mode>COMPLIANCE</Mode>"
            "<RetainUntilDate>2026-12-17T18:56:04.925Z</RetainUntilDate></Retention>");
  EXPECT_EQ(r.Header("content-md5"), ContentMD5(AsBytes(r.body)));  // AWS refuses the request without it
  // No way around a governance lock is ever asked for.
  EXPECT_EQ(r.Header("x-amz-bypass-governance-retention"), "");
}

// Each case runs against its own server. Fractions of a second survive in the ISO form, an HTTP
// date has none, and the empty case stands for an object without a lock.
TEST(ObjectRetention, HeadReadsTheLockInEitherDateForm) {
  struct Case {
    std::string header;
    Time want;
  };
  const Case cases[] = {
      {"2026-12-17T18:56:04.925705034Z", FromUnix(1'797'533'764, 925'705'034)},
      {"2026-12-17T18:56:04Z", FromUnix(1'797'533'764)},
      {"Thu, 17 Dec 2026 18:56:04 GMT", FromUnix(1'797'533'764)},
      {"", kZeroTime},
  };
  for (const Case& c : cases) {
    FakeS3 fake([&](const SeenRequest&, int) {
      Params h{{"last-modified", "Wed, 16 Dec 2026 18:56:04 GMT"}};
      // The unlocked case leaves both lock headers out instead of sending them empty, as S3 does
      // for an object without retention.
      if (!c.header.empty()) {
        h.emplace_back("x-amz-object-lock-mode", "GOVERNANCE");
        h.emplace_back("x-amz-object-lock-retain-until-date", c.header);
      }
      return Reply{200, "", h};
    });
    auto head = FakeClient(fake)->HeadObject(Context::Background(), "bkt", "k");
    ASSERT_TRUE(head.ok()) << head.error().text();
    EXPECT_EQ(head->retention.retainUntil, c.want) << c.header;
    EXPECT_EQ(head->retention.mode, c.header.empty() ? "" : "GOVERNANCE");
    // This is one day (86,400 s) before the lock date, so mixing up the two headers would be
    // noticed.
    EXPECT_EQ(head->lastModified, FromUnix(1'797'447'364));
  }
}

TEST(ObjectVersions, PagesOfVersionsMarkersAndRolledUpPrefixes) {
  FakeS3 fake([](const SeenRequest& r, int n) {
    // n counts the requests from 0, so the first gets a truncated page and later ones an empty
    // final page.
    if (n == 0) {
      return Reply{200,
                   "<ListVersionsResult><IsTruncated>true</IsTruncated><NextKeyMarker>p/b</NextKeyMarker>"
                   "<NextVersionIdMarker>v 2</NextVersionIdMarker>"
                   "<DeleteMarker><Key>p/a</Key><VersionId>m1</VersionId><IsLatest>true</IsLatest></DeleteMarker>"
                   "<Version><Key>p/a</Key><VersionId>v1</VersionId><IsLatest>false</IsLatest></Version>"
                   "<Version><Key>p/b</Key><VersionId>v 2</VersionId><IsLatest>true</IsLatest></Version>"
                   "<CommonPrefixes><Prefix>p/m1/</Prefix></CommonPrefixes></ListVersionsResult>"};
    }
    (void)r;
    return Reply{200, "<ListVersionsResult><IsTruncated>false</IsTruncated></ListVersionsResult>"};
  });
  ClientPtr c = FakeClient(fake);
  auto first = c->ListObjectVersions(Context::Background(), "bkt", "p/", "", "", "/");
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_EQ(first->versions.size(), 3u);
  // The marker precedes v1 of the same key in the answer and must stay in front of it.
  EXPECT_TRUE(first->versions[0].deleteMarker && first->versions[0].isLatest);
  EXPECT_EQ(first->versions[1].versionId, "v1");
  EXPECT_FALSE(first->versions[1].deleteMarker || first->versions[1].isLatest);
  EXPECT_EQ(first->versions[2].key, "p/b");
  EXPECT_EQ(first->commonPrefixes, std::vector<std::string>{"p/m1/"});
  EXPECT_EQ(first->nextKeyMarker, "p/b");
  // Both markers are handed back, as a key alone would not say which of its versions came last.
  auto last =
      c->ListObjectVersions(Context::Background(), "bkt", "p/", first->nextKeyMarker, first->nextVersionIdMarker);
  ASSERT_TRUE(last.ok());
  EXPECT_TRUE(last->versions.empty());
  EXPECT_EQ(last->nextKeyMarker, "");

  const std::vector<SeenRequest> seen = fake.Requests();
  // The parameters go out sorted by name, not in the order ListObjectVersions adds them, and the
  // slashes in their values are escaped.
  EXPECT_EQ(seen[0].target, "/bkt?delimiter=%2F&prefix=p%2F&versions=");
  // The space in "v 2" must travel as %20; a plus sign would not match the encoding that request
  // signing prescribes.
  EXPECT_EQ(seen[1].target, "/bkt?key-marker=p%2Fb&prefix=p%2F&version-id-marker=v%202&versions=");
}

// On the real server: a version hidden by a delete marker is still read and extended by its id,
// and a GOVERNANCE lock gives way only to a request that asks to bypass it.
TEST(ObjectVersions, RequestsByVersionIdReachWhatAMarkerHides) {
  std::optional<TestServer> s3 = ConnectTestServer();
  if (!s3) GTEST_SKIP() << kNoServer;
  const Context ctx = Context::Background();
  TestBucket plain(s3->client, "sinbloqueo");
  ASSERT_FALSE(plain.error()) << plain.error().text();
  auto none = s3->client->GetObjectLockConfiguration(ctx, plain.name());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(kErrNoObjectLockConfig)) << none.error().text();
  // A missing bucket must give a different error, or a caller would take it for a bucket that
  // merely has no lock.
  auto no_bucket = s3->client->GetObjectLockConfiguration(ctx, plain.name() + "-no");
  ASSERT_FALSE(no_bucket.ok());
  EXPECT_FALSE(no_bucket.error().Is(kErrNoObjectLockConfig)) << no_bucket.error().text();

  // New objects here get a default GOVERNANCE retention of 1 day and 0 years.
  TestBucket locked(s3->client, "versiones", ObjectLockConfig{true, true, "GOVERNANCE", 1, 0});
  ASSERT_FALSE(locked.error()) << locked.error().text();
  auto put = s3->client->PutObject(ctx, locked.name(), "k", AsBytes("guardado"));
  ASSERT_TRUE(put.ok()) << put.error().text();
  ASSERT_FALSE(s3->client->DeleteObject(ctx, locked.name(), "k"));  // a marker on top
  EXPECT_TRUE(s3->client->GetObject(ctx, locked.name(), "k").error().Is(kErrNoSuchKey));
  // Without a version id the request meets the delete marker, which cannot hold a retention.
  EXPECT_TRUE(
      s3->client->PutObjectRetention(ctx, locked.name(), "k", {"GOVERNANCE", SystemClock().Now()}).Is(kErrNotFound));

  auto hidden = s3->client->GetObject(ctx, locked.name(), "k", kMaxAnswerBytes, put->versionId);
  ASSERT_TRUE(hidden.ok()) << hidden.error().text();
  EXPECT_EQ(AsText(*hidden), "guardado");
  // Thirty hours reach past the default of one day, so this is a real extension, which needs no
  // bypass.
  const Time later = SystemClock().Now() + std::chrono::hours(30);
  ASSERT_FALSE(s3->client->PutObjectRetention(ctx, locked.name(), "k", {"GOVERNANCE", later}, put->versionId));
  auto head = s3->client->HeadObject(ctx, locked.name(), "k", put->versionId);
  ASSERT_TRUE(head.ok()) << head.error().text();
  // The date is sent in milliseconds, so it can come back slightly earlier than later; one second
  // of slack covers that.
  EXPECT_GE(head->retention.retainUntil, later - std::chrono::seconds(1));

  // The same deletion is tried without and then with the bypass, so that the flag alone accounts
  // for the different outcome.
  EXPECT_TRUE(s3->client->DeleteObject(ctx, locked.name(), "k", put->versionId).Is(kErrForbidden));
  ASSERT_FALSE(s3->client->DeleteObject(ctx, locked.name(), "k", put->versionId, /*bypassGovernance=*/true));
  EXPECT_FALSE(s3->client->HeadObject(ctx, locked.name(), "k", put->versionId).ok());
}

}  // namespace
}  // namespace vel::s3client

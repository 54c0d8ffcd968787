/*
 * Checks the bucket-name rules, key building, JSON form, probe, retention and version listings of
 * Admin, first against a scripted server and then against a real one. FakeS3 answers each request
 * through a function the test supplies and records what it saw, so tests can compare bodies,
 * headers and the number of requests; LockedBucketAnswer is the script that the creation and probe
 * tests share. The LockReal tests are skipped when no server is available, and get their Admin
 * through AdminFor, or through LockedBucket when they need a freshly created locked bucket.
 */
#include "engine/internal/s3lock/s3lock.h"

#include <gtest/gtest.h>

#include "base/testutil/testutil.h"
#include "engine/internal/s3client/fakes3_test.h"
#include "engine/internal/s3client/s3env_test.h"

namespace vel::s3lock {
namespace {

using s3client::FakeS3;
using s3client::Reply;
using s3client::SeenRequest;

TEST(ValidBucketName, RulesInOrder) {
  const std::string len = "el nombre del bucket debe tener entre 3 y 63 caracteres";
  const std::string caps = "el nombre del bucket no admite MAYÚSCULAS: solo minúsculas, números, guiones y puntos";
  // Takes the offending character already quoted, as Quote prints it, so the cases below also fix
  // how quotes and invalid bytes are escaped.
  auto ch = [](const std::string& q) {
    return "el nombre del bucket no admite el carácter " + q + ": solo minúsculas, números, guiones y puntos";
  };
  const std::string ends = "el nombre del bucket debe empezar y acabar en letra minúscula o número";
  const std::string seq = "el nombre del bucket no admite puntos y guiones seguidos";
  struct Case {
    std::string name, want;
  };
  // Names that break several rules show which one is told: length, then the first bad byte, then
  // the ends, then the sequences. The literal with \xff is split because the hex escape would
  // otherwise take the following "b" as one more digit.
  const Case cases[] = {
      {"a-b", ""},
      {"abc", ""},
      {"my.bucket-2024", ""},
      {std::string(63, 'a'), ""},
      {"ab", len},
      {std::string(64, 'a'), len},
      {"", len},
      {"A", len},  // length comes first
      {"Abc", caps},
      {"abC_", caps},  // the first offending byte decides
      {"a_b", ch("\"_\"")},
      {"ab_C", ch("\"_\"")},
      {"añb", ch("\"ñ\"")},
      {"a b", ch("\" \"")},
      {"a\"b", ch("\"\\\"\"")},
      {"a\xff"
       "b",
       ch("\"\\xff\"")},
      {"-ab", ends},
      {"ab.", ends},
      {".ab", ends},
      {"ab-", ends},
      {"a..b", seq},
      {"a.-b", seq},
      {"a-.b", seq},
      {"a--b", ""},
  };
  // A valid name gives an Error with empty text, so one comparison serves both outcomes. The
  // failure message prints the name escaped, since some hold bytes that are not text.
  for (const Case& c : cases) {
    Error e = ValidBucketName(c.name);
    EXPECT_EQ(e.text(), c.want) << testing::PrintToString(c.name);
  }
}

TEST(ProbeKey, ThePrefixAsAFolderThenProbe) {
  // Six bytes give twelve digits; the first, 0x01, shows that the leading zero of a byte is kept.
  const Bytes r = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab};
  const std::pair<std::string, std::string> cases[] = {
      {"", "probe/0123456789ab"},  // never a key that begins with "/"
      {"backups/", "backups/probe/0123456789ab"},
      {"backups/.x", "backups/.x/probe/0123456789ab"},
      {"copias/.velatra-probe", "copias/.velatra-probe/probe/0123456789ab"},
      {"a//", "a//probe/0123456789ab"},
  };
  for (const auto& [prefix, want] : cases) EXPECT_EQ(ProbeKey(prefix, r), want) << prefix;
  // A destination's checks go under its prefix as a folder, not glued to its last name.
  EXPECT_EQ(CheckPrefix(""), ".velatra-probe");
  EXPECT_EQ(CheckPrefix("pr"), "pr/.velatra-probe");
  EXPECT_EQ(CheckPrefix("pr/"), "pr/.velatra-probe");
}

TEST(ProbeReport, JsonKeysInOrderWithDeleteErrorOmittedWhenEmpty) {
  // Filled by position, in the order of ProbeReport's members; BypassAllowed is not given and
  // keeps its default, false, which leaves it out of the JSON.
  ProbeReport r{true, "GOVERNANCE", 14, true, "/probe/0123456789ab", ""};
  // Compares the encoded text and not parsed values, so a change in the order of the keys fails
  // too.
  EXPECT_EQ(json::Encode(ToJson(r)),
            R"({"versioningOn":true,"defaultMode":"GOVERNANCE","defaultDays":14,"deleteDenied":true,)"
            R"("probeKey":"/probe/0123456789ab"})");
  r.DeleteError = "s3 DeleteObject: HTTP 403 AccessDenied";
  EXPECT_EQ(json::Encode(ToJson(r)),
            R"({"versioningOn":true,"defaultMode":"GOVERNANCE","defaultDays":14,"deleteDenied":true,)"
            R"("probeKey":"/probe/0123456789ab","deleteError":"s3 DeleteObject: HTTP 403 AccessDenied"})");
  r.BypassAllowed = true;
  // Looks for the end of the text only: bypassAllowed must come right after deleteError and close
  // the object.
  EXPECT_NE(json::Encode(ToJson(r)).find(R"(AccessDenied","bypassAllowed":true})"), std::string::npos);
}

// Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
// returns one. A failed New gives null, which callers here use directly, so the settings passed
// must be valid. Path style keeps the bucket out of the host name, so requests go to the fake
// server's own address.
AdminPtr MustNew(const std::string& endpoint, const std::string& region, const std::string& bucket) {
  auto a = New(Context::Background(), {.endpoint = endpoint,
                                       .region = region,
                                       .bucket = bucket,
                                       .credentials = {"AKIDFAKE", "secret", ""},
                                       .use_path_style = true});
  EXPECT_TRUE(a.ok()) << a.error().text();
  return a.ok() ? *a : nullptr;
}

TEST(LocalRefusals, SendNoRequest) {
  // Answers 200 to whatever comes, so a check that let a request through would show in the final
  // count.
  FakeS3 fake([](const SeenRequest&, int) { return Reply{200}; });
  Context ctx = Context::Background();
  // Leaves out one required setting at a time: first the bucket, then the access key id.
  for (auto [bucket, ak] : {std::pair{"", "ak"}, std::pair{"b", ""}}) {
    auto a = New(
        ctx, {.endpoint = fake.Endpoint(), .bucket = bucket, .credentials = {ak, "sk", ""}, .use_path_style = true});
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().text(), "s3lock: bucket y credenciales son obligatorios");
  }
  EXPECT_TRUE(
      New(ctx, {.endpoint = fake.Endpoint(), .bucket = "-", .credentials = {"ak", "", ""}, .use_path_style = true})
          .ok());  // the secret is not checked
  // The missing scheme is found while the client is built, so New fails with the client's own text
  // and nothing is sent.
  auto bad = New(
      ctx, {.endpoint = "no-scheme.example", .bucket = "b", .credentials = {"ak", "sk", ""}, .use_path_style = true});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "s3: el endpoint \"no-scheme.example\" no es una URL http(s)");

  // The bucket name is valid here, so the refusals below come from the arguments of
  // SetDefaultRetention alone.
  AdminPtr a = MustNew(fake.Endpoint(), "", "bucket-ok");
  struct Case {
    Mode mode;
    int32_t days;
    bool confirmed;
    std::string want;
  };
  // Several rows break two rules at once to fix the order of the checks. The lower-case
  // "compliance" with confirmation shows that confirming does not make up for a misspelt mode.
  const Case cases[] = {
      {"GOVERNANCE", 0, false, "s3lock: days debe ser > 0"},
      {"COMPLIANCE", -5, true, "s3lock: days debe ser > 0"},
      {"governance", 0, false, "s3lock: days debe ser > 0"},  // days are checked first
      {"COMPLIANCE", 1, false, "s3lock: COMPLIANCE es irreversible; exige la confirmación explícita (doble opt-in)"},
      {"governance", 3, false, "s3lock: modo desconocido \"governance\""},
      {"compliance", 3, true, "s3lock: modo desconocido \"compliance\""},
      {"", 3, false, "s3lock: modo desconocido \"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(a->SetDefaultRetention(ctx, c.mode, c.days, c.confirmed).text(), c.want);

  // One name for each rule: too short, a capital, a foreign character, a bad first character and
  // two dots together.
  for (const char* name : {"ab", "Mayus", "a_b", "-ab", "a..b"}) {
    ProbeReport report;
    Error e = MustNew(fake.Endpoint(), "", name)->CreateLockedBucket(ctx, 7, report);
    EXPECT_EQ(e.text(), ValidBucketName(name).text()) << name;
    // Without this, two empty texts would match above and an accepted name would pass unnoticed.
    EXPECT_TRUE(e) << name;
  }
  // Covers the whole test, since the one fake server stood behind nearly all of the calls above.
  EXPECT_EQ(fake.Count(), 0);
}

// A scripted bucket with Object Lock: answers each request of a creation and a probe the way S3
// does, with the deletion's answer chosen by the test.
Reply LockedBucketAnswer(const SeenRequest& r, const std::string& versioning, const std::function<Reply()>& on_delete) {
  if (r.method == "GET" && r.target.find("?versioning") != std::string::npos) {
    return {200, "<VersioningConfiguration><Status>" + versioning + "</Status></VersioningConfiguration>"};
  }
  if (r.method == "GET" && r.target.find("?object-lock") != std::string::npos) {
    return {200,
            "<ObjectLockConfiguration><ObjectLockEnabled>Enabled</ObjectLockEnabled><Rule><DefaultRetention>"
            "<Mode>GOVERNANCE</Mode><Days>14</Days></DefaultRetention></Rule></ObjectLockConfiguration>"};
  }
  // Bucket creation and the retention setting are PUT requests as well; the "/probe/" in the path
  // picks out the object's write, and the others fall through to the plain 200 at the end.
  if (r.method == "PUT" && r.target.find("/probe/") != std::string::npos) {
    // The "+" and "/" are there on purpose: in a query they have to be escaped, and the creation
    // test expects this id back as ver%2B1%2Fx in the deletion.
    return {200, "", {{"x-amz-version-id", "ver+1/x"}}};
  }
  if (r.method == "DELETE") return on_delete();
  return {200};
}

TEST(CreateLockedBucket, SendsTheLocationConstraintOnlyToAWSOutsideUsEast1) {
  struct Case {
    std::string endpoint, region, wantBody;
  };
  const std::string eu =
      "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>eu-west-1"
      "</LocationConstraint></CreateBucketConfiguration>";
  // The constraint needs both an AWS host and a region other than us-east-1. The second row leaves
  // the region empty, which counts as us-east-1, and the last has a foreign host with the same
  // region as the first.
  const Case cases[] = {
      {"http://s3.eu-west-1.amazonaws.com", "eu-west-1", eu},
      {"http://s3.amazonaws.com", "", ""},
      {"http://s3.amazonaws.com", "us-east-1", ""},
      {"http://minio.example.test:9000", "eu-west-1", ""},
  };
  for (const Case& c : cases) {
    FakeS3 fake([](const SeenRequest& r, int) {
      return LockedBucketAnswer(r, "Enabled", [] { return FakeS3::Error(403, "AccessDenied", "Access Denied"); });
    });
    // The fake server is the proxy, so it receives requests for any host.
    testutil::ScopedEnv proxy("http_proxy", fake.Endpoint());
    // An exclusion list inherited from the environment could send these hosts past the proxy and
    // out to the network, so both spellings are overridden.
    testutil::ScopedEnv noproxy("no_proxy", "", true);
    testutil::ScopedEnv noproxy2("NO_PROXY", "", true);
    auto a = New(Context::Background(), {.endpoint = c.endpoint,
                                         .region = c.region,
                                         .bucket = "new-bucket",
                                         .credentials = {"AK", "SK", ""},
                                         .use_path_style = true});
    ASSERT_TRUE(a.ok());
    ProbeReport report;
    // An Error is true when something failed, so ASSERT_FALSE means success. The 0 days ask for
    // the default of 14.
    ASSERT_FALSE((*a)->CreateLockedBucket(Context::Background(), 0, report));
    auto seen = fake.Requests();
    // The indexes below follow the order of the calls: create the bucket, set the retention, read
    // versioning, read the lock configuration, write the probe object, delete it.
    ASSERT_EQ(seen.size(), 6u) << c.endpoint;
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].Header("x-amz-bucket-object-lock-enabled"), "true");
    EXPECT_EQ(seen[0].body, c.wantBody) << c.endpoint << " " << c.region;
    // The default retention: GOVERNANCE for 14 days when none is given, with its Content-MD5.
    EXPECT_NE(seen[1].body.find("<Mode>GOVERNANCE</Mode><Days>14</Days>"), std::string::npos) << seen[1].body;
    EXPECT_EQ(seen[1].Header("content-md5"), s3client::ContentMD5(AsBytes(seen[1].body)));
    EXPECT_EQ(seen[4].body, "velatra object-lock probe");
    EXPECT_EQ(seen[5].method, "DELETE");
    EXPECT_NE(seen[5].target.find("/new-bucket/.velatra-probe/probe/"), std::string::npos) << seen[5].target;
    EXPECT_NE(seen[5].target.find("?versionId=ver%2B1%2Fx"), std::string::npos) << seen[5].target;
    EXPECT_TRUE(report.DeleteDenied);
    EXPECT_TRUE(report.ProbeKey.starts_with(".velatra-probe/probe/"));
    // ".velatra-probe/probe/" has 14 + 7 = 21 characters, and the 6 random bytes add 12
    // hexadecimal digits.
    EXPECT_EQ(report.ProbeKey.size(), 21u + 12u);
  }
}

TEST(Probe, OnlyARefusalByTheServiceCountsAsDenied) {
  struct Case {
    std::string name;
    std::function<Reply()> onDelete;
    bool denied;
    std::string errorStart;
  };
  // Only the 403 counts as denied. The 503 and the 400 also leave the object in place, but they
  // say nothing about the lock, so they appear as error text with denied false.
  const Case cases[] = {
      {"locked version",
       [] { return FakeS3::Error(403, "AccessDenied", "Access Denied because object protected by object lock."); },
       true, "s3 DeleteObject: HTTP 403 AccessDenied: Access Denied because"},
      {"deleted", [] { return Reply{204}; }, false, ""},
      {"service failing", [] { return FakeS3::Error(503, "ServiceUnavailable", "down"); }, false,
       "s3 DeleteObject: HTTP 503 ServiceUnavailable: down"},
      {"bad request", [] { return FakeS3::Error(400, "InvalidArgument", "bad version"); }, false,
       "s3 DeleteObject: HTTP 400 InvalidArgument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "Suspended" instead of "Enabled" also checks that VersioningOn accepts just the exact
    // status.
    FakeS3 fake([&](const SeenRequest& r, int) { return LockedBucketAnswer(r, "Suspended", c.onDelete); });
    // Short backoffs, so that the failing service's retries take no time.
    s3client::Config cfg{.endpoint = fake.Endpoint(),
                         .credentials = {"AK", "SK", ""},
                         .usePathStyle = true,
                         .retryBaseDelay = std::chrono::milliseconds(1)};
    // Built from a client Config and not through New, because the retry delay is set there.
    Admin a(*s3client::NewClient(cfg), "bkt");
    ProbeReport report;
    // Probe succeeds in all four cases: what happened to the deletion is told in the report, not
    // as an error.
    ASSERT_FALSE(a.Probe(Context::Background(), "backups/", report));
    EXPECT_FALSE(report.VersioningOn);  // "Suspended" is not on
    EXPECT_EQ(report.DefaultMode, "GOVERNANCE");
    EXPECT_EQ(report.DefaultDays, 14);
    EXPECT_TRUE(report.ProbeKey.starts_with("backups/probe/")) << report.ProbeKey;
    EXPECT_EQ(report.DeleteDenied, c.denied);
    // Compares just the beginning, as the client may add more, such as a request id. An empty
    // start matches any text, so the "deleted" case depends on the next check, that both are empty
    // or neither is.
    EXPECT_TRUE(report.DeleteError.starts_with(c.errorStart)) << report.DeleteError;
    EXPECT_EQ(report.DeleteError.empty(), c.errorStart.empty());
  }
}

TEST(Probe, ADeletionCutShortIsNotADenial) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  FakeS3 fake([&, cancel = cancel](const SeenRequest& r, int) {
    // The context is cancelled only when the DELETE arrives, so versioning, retention and the
    // write have already been answered and the failure falls on the deletion itself.
    return LockedBucketAnswer(r, "Enabled", [&] {
      cancel();  // the run ends while the deletion waits for its answer
      // The server holds back its answer, which leaves the cancellation as what ends the request.
      return Reply{.stall = true};
    });
  });
  auto a = New(Context::Background(),
               {.endpoint = fake.Endpoint(), .bucket = "bkt", .credentials = {"AK", "SK", ""}, .use_path_style = true});
  ASSERT_TRUE(a.ok());
  ProbeReport report;
  // Probe still returns no error: the cut deletion goes into the report with the client's text and
  // without DeleteDenied.
  ASSERT_FALSE((*a)->Probe(ctx, "", report));
  EXPECT_FALSE(report.DeleteDenied);
  EXPECT_EQ(report.DeleteError, "s3 DeleteObject: context canceled");
}

// A version listing that comes back to a page it gave before would be asked for ever: both
// listings of Points stop there with the reason.
TEST(Points, AVersionListingThatRepeatsItsMarkersIsRefused) {
  // One body serves both listings: the group under CommonPrefixes is what the search for machines
  // reads, and the Version entry is what the walk of one machine's manifests reads. Its next
  // markers do not change, so the second answer points to where the first already did.
  const std::string page =
      "<ListVersionsResult><IsTruncated>true</IsTruncated><NextKeyMarker>copias/equipo/manifests-files/1.json"
      "</NextKeyMarker><NextVersionIdMarker>v1</NextVersionIdMarker><CommonPrefixes><Prefix>copias/equipo/"
      "</Prefix></CommonPrefixes><Version><Key>copias/equipo/manifests-files/1.json</Key><VersionId>v1</VersionId>"
      "<IsLatest>true</IsLatest></Version></ListVersionsResult>";
  // With an empty machine id Points stops in its listing of machines; with "equipo" it skips that
  // and stops in WalkStored.
  for (const std::string machine : {"", "equipo"}) {
    SCOPED_TRACE(machine.empty() ? "every machine" : "one machine");
    FakeS3 fake([&](const SeenRequest&, int) { return Reply{200, page}; });
    auto points = MustNew(fake.Endpoint(), "", "bkt")->Points(Context::Background(), "copias/", machine);
    ASSERT_FALSE(points.ok());
    EXPECT_TRUE(points.error().Is(s3client::kErrEndlessListing));
    EXPECT_EQ(points.error().text(),
              "s3 ListObjectVersions: el servidor repite la marca de continuación "
              "\"copias/equipo/manifests-files/1.json v1\" tras 2 páginas: el listado no terminaría nunca");
    // The first page's marker is new, so a second request is made; that answer repeats it and no
    // third one follows.
    EXPECT_EQ(fake.Count(), 2);
  }
}

TEST(Probe, AFailedWriteReturnsTheReportSoFar) {
  FakeS3 fake([](const SeenRequest& r, int) {
    // Refuses any PUT, which within Probe is the write of the probe object alone; the two readings
    // before it are answered as usual.
    if (r.method == "PUT") return FakeS3::Error(403, "AccessDenied", "no write");
    return LockedBucketAnswer(r, "Enabled", [] { return Reply{204}; });
  });
  auto a = New(Context::Background(),
               {.endpoint = fake.Endpoint(), .bucket = "bkt", .credentials = {"AK", "SK", ""}, .use_path_style = true});
  ProbeReport report;
  Error e = (*a)->Probe(Context::Background(), "p", report);
  EXPECT_EQ(e.text(), "probe: escribiendo la sonda: s3 PutObject: HTTP 403 AccessDenied: no write (request id fake-1)");
  // Versioning, retention and the key are filled in before the write, so they survive its failure.
  // DeleteDenied stays false although the write met a 403, because no deletion was tried.
  EXPECT_TRUE(report.VersioningOn);
  EXPECT_EQ(report.DefaultDays, 14);
  EXPECT_TRUE(report.ProbeKey.starts_with("p/probe/"));
  EXPECT_FALSE(report.DeleteDenied);
}

// Against the real S3 server (radosgw), with throwaway buckets only.
class LockReal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<s3client::TestServer> s3 = s3client::ConnectTestServer();
    // Skipping in SetUp keeps the test body from running, so the bodies can rely on s3_ being
    // filled.
    if (!s3) GTEST_SKIP() << s3client::kNoServer;
    s3_ = *s3;
  }
  AdminPtr AdminFor(const std::string& bucket) {
    auto a = New(ctx_, {.endpoint = s3_.cfg.endpoint,
                        .region = s3_.cfg.region,
                        .bucket = bucket,
                        .credentials = {s3_.cfg.credentials.accessKeyId, s3_.cfg.credentials.secretAccessKey, ""},
                        .use_path_style = true});
    EXPECT_TRUE(a.ok()) << a.error().text();
    return *a;
  }
  // A new bucket with Object Lock and GOVERNANCE retention of 14 days.
  AdminPtr LockedBucket(ProbeReport& report) {
    AdminPtr a = AdminFor(s3client::UniqueBucketName("lock"));
    Error e = a->CreateLockedBucket(ctx_, 0, report);
    EXPECT_FALSE(e) << e.text();
    return a;
  }
  s3client::TestServer s3_;
  Context ctx_ = Context::Background();
};

TEST_F(LockReal, CreateWithGovernanceThenReadItBackAndProbe) {
  ProbeReport report;
  AdminPtr a = LockedBucket(report);
  EXPECT_TRUE(report.VersioningOn);
  EXPECT_EQ(report.DefaultMode, "GOVERNANCE");
  EXPECT_EQ(report.DefaultDays, 14);
  EXPECT_TRUE(report.DeleteDenied) << report.DeleteError;
  // Compares the status and code only; what the server writes after them is its own affair.
  EXPECT_TRUE(report.DeleteError.starts_with("s3 DeleteObject: HTTP 403 AccessDenied")) << report.DeleteError;
  EXPECT_TRUE(report.ProbeKey.starts_with(".velatra-probe/probe/")) << report.ProbeKey;
  EXPECT_FALSE(report.BypassAllowed);  // not asked for

  auto retention = a->Config(ctx_);
  ASSERT_TRUE(retention.ok()) << retention.error().text();
  EXPECT_EQ(retention->mode, "GOVERNANCE");
  EXPECT_EQ(retention->days, 14);

  // The probe object's version survived the deletion attempt.
  auto head = s3_.client->HeadObject(ctx_, a->bucket(), report.ProbeKey);
  ASSERT_TRUE(head.ok()) << head.error().text();
  // The length of kProbeBody: 7 + 1 + 11 + 1 + 5 = 25 bytes.
  EXPECT_EQ(head->size, 25);
  EXPECT_EQ(AsText(*s3_.client->GetObject(ctx_, a->bucket(), report.ProbeKey)), "velatra object-lock probe");

  auto buckets = a->Buckets(ctx_);
  ASSERT_TRUE(buckets.ok()) << buckets.error().text();
  // The account may hold buckets of other tests, so the new one is searched for and the list is
  // not compared whole.
  EXPECT_NE(std::find(buckets->begin(), buckets->end(), a->bucket()), buckets->end());
}

TEST_F(LockReal, RetentionSetThenReadBackAndProbedUnderAPrefix) {
  ProbeReport created;
  AdminPtr a = LockedBucket(created);
  // Going from 14 days down to 3 is accepted because a bucket's default governs objects written
  // later; versions already locked keep their own date.
  ASSERT_FALSE(a->SetDefaultRetention(ctx_, "GOVERNANCE", 3, false));
  EXPECT_EQ(a->Config(ctx_)->days, 3);
  // One day is the least that SetDefaultRetention takes. The probe objects written below stay
  // locked until it ends, since COMPLIANCE cannot be bypassed.
  ASSERT_FALSE(a->SetDefaultRetention(ctx_, "COMPLIANCE", 1, true));
  auto retention = a->Config(ctx_);
  ASSERT_TRUE(retention.ok());
  EXPECT_EQ(retention->mode, "COMPLIANCE");
  EXPECT_EQ(retention->days, 1);

  // The first prefix already ends in "/" and the second does not; both must come out as folders
  // before "probe/".
  for (std::string prefix : {"backups/", "backups/.x"}) {
    ProbeReport report;
    ASSERT_FALSE(a->Probe(ctx_, prefix, report));
    std::string want = prefix == "backups/" ? "backups/probe/" : "backups/.x/probe/";
    EXPECT_TRUE(report.ProbeKey.starts_with(want)) << report.ProbeKey;
    EXPECT_EQ(report.DefaultMode, "COMPLIANCE");
    EXPECT_EQ(report.DefaultDays, 1);
    EXPECT_TRUE(report.DeleteDenied) << report.DeleteError;
  }
}

TEST_F(LockReal, RetentionInYearsReadsAsZeroDays) {
  ProbeReport created;
  AdminPtr a = LockedBucket(created);
  // Goes straight to the client because SetDefaultRetention takes days only; the last two numbers
  // are 0 days and 1 year.
  ASSERT_FALSE(s3_.client->PutObjectLockConfiguration(ctx_, a->bucket(), {true, true, "GOVERNANCE", 0, 1}));
  auto retention = a->Config(ctx_);
  ASSERT_TRUE(retention.ok()) << retention.error().text();
  EXPECT_EQ(retention->mode, "GOVERNANCE");
  EXPECT_EQ(retention->days, 0);
}

TEST_F(LockReal, BucketWithoutObjectLock) {
  s3client::TestBucket plain(s3_.client, "nolock");
  ASSERT_FALSE(plain.error()) << plain.error().text();
  AdminPtr a = AdminFor(plain.name());
  // No Object Lock configuration to read: the error comes as the client reports it, and the
  // service reads it as a bucket without Object Lock.
  auto retention = a->Config(ctx_);
  ASSERT_FALSE(retention.ok());
  EXPECT_TRUE(retention.error().text().starts_with("s3 GetObjectLockConfiguration: HTTP 404"))
      << retention.error().text();
  // Versioning can be read on this bucket, but the retention cannot, so Probe stops before it
  // resets the report or writes: the key stays empty and the bucket has no objects.
  ProbeReport report;
  Error e = a->Probe(ctx_, "copias/.velatra-probe", report);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.text().starts_with("s3 GetObjectLockConfiguration: HTTP 404")) << e.text();
  EXPECT_EQ(report.ProbeKey, "");
  EXPECT_TRUE(s3_.client->ListObjectsV2(ctx_, plain.name(), "", "")->objects.empty());  // nothing written
}

TEST_F(LockReal, ARefusedCreationCarriesTheComponentText) {
  auto other = New(ctx_, {.endpoint = s3_.cfg.endpoint,
                          .region = s3_.cfg.region,
                          .bucket = s3client::UniqueBucketName("refused"),
                          .credentials = {"AKIDUNKNOWN", "nope", ""},
                          .use_path_style = true});
  // New sends nothing, so an unknown access key is accepted here and refused at the first request,
  // the creation of the bucket.
  ASSERT_TRUE(other.ok());
  ProbeReport report;
  Error e = (*other)->CreateLockedBucket(ctx_, 1, report);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.text().starts_with("s3lock: creando el bucket: s3 CreateBucket: HTTP 403")) << e.text();
}

TEST_F(LockReal, WrongCredentialsComeAsTheClientReportsThem) {
  // Listing buckets names none, so "-" just fills the required setting. The access key is real and
  // the secret wrong, which gives a signature error and not an unknown key.
  auto a = New(ctx_, {.endpoint = s3_.cfg.endpoint,
                      .region = s3_.cfg.region,
                      .bucket = "-",
                      .credentials = {s3_.cfg.credentials.accessKeyId, "wrong", ""},
                      .use_path_style = true});
  ASSERT_TRUE(a.ok());
  auto buckets = (*a)->Buckets(ctx_);
  ASSERT_FALSE(buckets.ok());
  // Buckets passes the client's error on without a text of its own in front, unlike
  // CreateLockedBucket.
  EXPECT_TRUE(buckets.error().text().starts_with("s3 ListBuckets: HTTP 403 SignatureDoesNotMatch"))
      << buckets.error().text();
}

// A refused deletion proves protection only against credentials that cannot bypass it: the probe,
// when asked, tries the bypass on its own object and says when it worked.
TEST_F(LockReal, TheProbeFindsCredentialsThatCanBypassGovernance) {
  struct Case {
    std::string name, mode;
    bool denyBypass;  // a bucket policy refuses s3:BypassGovernanceRetention to everyone
    bool allowed;
  };
  // The same credentials run all three cases, so the difference lies in the bucket: a policy takes
  // the bypass away in the second, and in the third Probe does not try it because the mode is not
  // GOVERNANCE.
  const Case cases[] = {
      {"governance", "GOVERNANCE", false, true},
      {"governance without the permission", "GOVERNANCE", true, false},
      {"compliance", "COMPLIANCE", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s3client::TestBucket bucket(s3_.client, "bypass", s3client::ObjectLockConfig{true, true, c.mode, 1, 0});
    ASSERT_FALSE(bucket.error()) << bucket.error().text();
    if (c.denyBypass) {
      const std::string policy =
          fmt::format(R"({{"Version":"2012-10-17","Statement":[{{"Effect":"Deny","Principal":"*",)"
                      R"("Action":"s3:BypassGovernanceRetention","Resource":"arn:aws:s3:::{}/*"}}]}})",
                      bucket.name());
      auto set =
          s3_.client->Send(ctx_, {"PutBucketPolicy", "PUT", bucket.name(), "", {{"policy", ""}}, {}, AsBytes(policy)});
      ASSERT_TRUE(set.ok()) << set.error().text();
    }
    AdminPtr a = AdminFor(bucket.name());
    // Probed first without asking for the bypass: BypassAllowed must stay false even in the case
    // where it would have worked.
    ProbeReport plain;
    ASSERT_FALSE(a->Probe(ctx_, "copias/.velatra-probe", plain));
    EXPECT_TRUE(plain.DeleteDenied);
    EXPECT_FALSE(plain.BypassAllowed);

    ProbeReport report;
    // Writes a second object under a new random key, so the outcome does not depend on the one
    // left by the first probe.
    ASSERT_FALSE(a->Probe(ctx_, "copias/.velatra-probe", report, /*tryBypass=*/true));
    EXPECT_TRUE(report.DeleteDenied) << report.DeleteError;
    EXPECT_EQ(report.BypassAllowed, c.allowed);
    // Whatever the bypass deleted is gone; a locked probe stays.
    EXPECT_EQ(s3_.client->HeadObject(ctx_, bucket.name(), report.ProbeKey).ok(), !c.allowed);
  }
}

// What a deletion without a version id leaves on a versioned bucket, key by key: only the keys
// with a stored version under a delete marker are hidden; a key deleted and written again is
// shown, and a marker over nothing hides nothing.
TEST_F(LockReal, HiddenNamesTheKeysADeleteMarkerLiesOn) {
  // Object Lock brings versioning with it, and no default retention is given, so the objects below
  // are versioned but not locked.
  s3client::TestBucket bucket(s3_.client, "ocultas", s3client::ObjectLockConfig{.enabled = true});
  ASSERT_FALSE(bucket.error()) << bucket.error().text();
  AdminPtr a = AdminFor(bucket.name());
  enum Op { kPut, kDel };
  // Each key tells one history. "hidden-twice" has two versions under two markers and must be
  // named once, "back" has a version on top again, and "marker-alone" has no stored version. The
  // last key lies outside "c/", to show that the folder limits the search.
  const std::vector<std::pair<std::string, std::vector<Op>>> keys = {
      {"c/m/chunks-files/aa/shown", {kPut}},
      {"c/m/chunks-files/aa/hidden", {kPut, kDel}},
      {"c/m/chunks-files/ab/hidden-twice", {kPut, kPut, kDel, kDel}},
      {"c/m/chunks-files/ab/back", {kPut, kDel, kPut}},
      {"c/m/chunks-files/ab/marker-alone", {kDel}},
      {"c/m/manifests-files/100.json", {kPut}},
      {"c/m/manifests-files/200.json", {kPut, kDel}},
      {"c/m/manifests-files/200/000000.shard", {kPut, kDel}},
      {"c/m/manifests-files/300.json", {kPut}},
      {"otra/m/chunks-files/aa/hidden", {kPut, kDel}},
  };
  for (const auto& [key, ops] : keys) {
    for (Op op : ops) {
      if (op == kPut) {
        ASSERT_TRUE(s3_.client->PutObject(ctx_, bucket.name(), key, AsBytes(key)).ok()) << key;
      } else {
        // No version id is given, so the bucket keeps the object's versions and lays a delete
        // marker on top.
        ASSERT_FALSE(s3_.client->DeleteObject(ctx_, bucket.name(), key)) << key;
      }
    }
  }
  auto hidden = a->Hidden(ctx_, "c/m/chunks-files/");
  ASSERT_TRUE(hidden.ok()) << hidden.error().text();
  // The keys are full bucket keys in listing order, while Points below gives them without its
  // prefix "c/".
  EXPECT_EQ(*hidden, (std::vector<std::string>{"c/m/chunks-files/aa/hidden", "c/m/chunks-files/ab/hidden-twice"}));
  auto points = a->Points(ctx_, "c/", "m");
  ASSERT_TRUE(points.ok()) << points.error().text();
  // The manifests 100 and 300 are in sight and 200 is hidden. The shard under 200/ is hidden as
  // well but is not a point, so it does not raise the count.
  EXPECT_EQ(points->shown, 2);
  EXPECT_EQ(points->hidden, 1);
  EXPECT_EQ(points->hiddenKeys, std::vector<std::string>{"m/manifests-files/200.json"});
  EXPECT_EQ(*a->KeepsVersions(ctx_), true);

  // Created without Object Lock and never given versioning, so its status comes back empty and
  // KeepsVersions is false.
  s3client::TestBucket plain(s3_.client, "sinversiones");
  ASSERT_FALSE(plain.error()) << plain.error().text();
  EXPECT_EQ(*AdminFor(plain.name())->KeepsVersions(ctx_), false);
}

}  // namespace
}  // namespace vel::s3lock

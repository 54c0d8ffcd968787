// Runs against servers that misbehave: an S3 server that never ends its answers or its listing,
// or stops taking uploads, and a mail server that never says a word. Each run ends soon with a
// clear error (or, for the mail, goes on without it), and the next run against a sane server
// serves the job.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "agent/internal/jobs/fixture_test.h"
#include "agent/internal/jobs/runner.h"
#include "base/mutex.h"
#include "base/testutil/testutil.h"
#include "engine/internal/imap/testing/scripted_server.h"
#include "engine/internal/s3client/fakes3_test.h"
#include "engine/internal/s3client/s3env_test.h"

namespace vel::jobs {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

constexpr const char* kMachine = "equipo-hostil";
constexpr const char* kEmptyListing = "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>";

// A server that answers every upload 200 with `put_body` and every listing 200 with `listing`;
// every other request finds nothing.
s3client::FakeS3::Script Answering(std::string put_body, std::string listing) {
  return [put_body, listing](const s3client::SeenRequest& r, int) {
    if (r.method == "PUT") return s3client::Reply{200, put_body};
    if (r.method == "GET" && IsListing(r)) return s3client::Reply{200, listing};
    return s3client::FakeS3::Error(404, "NoSuchKey", "no");
  };
}

// A listing page that always has more to come, under the same marker.
std::string EndlessPage(int i) {
  return fmt::format(
      "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>otra</NextContinuationToken>"
      "<Contents><Key>{}/x{}</Key><Size>1</Size></Contents></ListBucketResult>",
      kMachine, i);
}

class HostilePeerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ReadyEnv(env_, kMachine, 0x61, dir_.Sub("work"), log_));
    for (int i = 0; i < 3; ++i) {
      testutil::WriteFile(dir_.Sub(fmt::format("raiz/f{}.bin", i)), AsText(testutil::PseudoRandomBytes(5000, i + 1)));
    }
  }

  Config Job(const std::string& endpoint, const std::string& bucket, const std::string& ak,
             const std::string& sk) const {
    Config c;
    c.Root = dir_.Sub("raiz");
    c.Workers = 2;
    c.Destinations = {{.Type = "s3",
                       .Endpoint = endpoint,
                       .Bucket = bucket,
                       .AccessKeyID = ak,
                       .SecretAccessKey = sk,
                       .UsePathStyle = true}};
    return c;
  }
  Config FakeJob(const s3client::FakeS3& fake) const { return Job(fake.Endpoint(), "bkt", "ak", "sk"); }
  // A job of the folder "raiz" to a folder destination, with the mail `account` beside it.
  Config MailJob(Account account) const {
    Config c = Job("", "", "", "");
    c.Destinations = {{.Type = "fs", .Path = dir_.Sub("copias")}};
    c.Mail = {std::move(account)};
    return c;
  }

  // Runs `c`, whose one mail account fails with `mail_error` within 30 s: the run goes on without
  // it, "partial" and with a point of `files` files. Call it within ASSERT_NO_FATAL_FAILURE.
  void RunWithFailingMail(const Config& c, const std::string& mail_error, int64_t& files) {
    const auto start = std::chrono::steady_clock::now();
    auto r = jobs::Run(Context::Background(), env_, c, false, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, "partial");
    ASSERT_EQ(r->mail.size(), 1u);
    EXPECT_EQ(r->mail[0].error, mail_error);
    EXPECT_FALSE(r->manifest.empty());
    files = r->files;
  }

  // After a hostile run: the same tree to a bucket of the real test server.
  void ExpectASaneServerServesTheNextRun() {
    std::optional<s3client::TestServer> s3 = s3client::ConnectTestServer();
    if (!s3) GTEST_SKIP() << s3client::kNoServer;
    s3client::TestBucket bucket(s3->client, "hostil");
    ASSERT_FALSE(bucket.error()) << bucket.error().text();
    auto r = jobs::Run(
        Context::Background(), env_,
        Job(s3->cfg.endpoint, bucket.name(), s3->cfg.credentials.accessKeyId, s3->cfg.credentials.secretAccessKey),
        false, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, "ok");
    EXPECT_EQ(r->files, 3);
  }

  TempDir dir_;
  Env env_;
  testutil::LogLines log_;
};

// Endless answers: a listing that always has more to come under the same marker, uploads
// answered by a body that never ends. The run stops at the first such answer it cannot do
// without, soon and with its reason.
TEST_F(HostilePeerRun, EndlessAnswersEndTheRunSoonWithTheirReason) {
  const std::string block(64 << 10, 'x');
  s3client::FakeS3 fake([&](const s3client::SeenRequest& r, int i) {
    if (r.method == "PUT") return s3client::Reply{.body = block, .endless = true};
    if (r.method == "GET" && IsListing(r)) return s3client::Reply{200, EndlessPage(i)};
    return s3client::FakeS3::Error(404, "NoSuchKey", "no");
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = jobs::Run(Context::Background(), env_, FakeJob(fake), false, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  ASSERT_FALSE(r.ok());
  // The listings stop at the marker they repeat; the run's second takes one page of one key,
  // and the first upload the run cannot do without gets an endless answer, refused at its bound.
  const std::string& text = r.error().text();
  EXPECT_TRUE(
      text.ends_with(fmt::format("store: put {}/destination.json: s3 PutObject: la respuesta pasa de {} "
                                 "bytes, lo más que admite esta petición",
                                 kMachine, s3client::kMaxAnswerBytes)))
      << text;
  EXPECT_LT(fake.Count(), 40);
  // Writing the destination's identity got an endless answer: refused at the bound of answers.
  EXPECT_TRUE(log_.HasPart(fmt::format("store: put {}/destination.json: s3 PutObject: la respuesta pasa de {} bytes",
                                       kMachine, s3client::kMaxAnswerBytes)));
  ExpectASaneServerServesTheNextRun();
}

// A server that answers every upload with success and keeps nothing: with a 200 whose body is an
// S3 error document, or with an empty 200. Its point was never saved, so the run is no success:
// it fails where the policy says so, and is "partial" with that destination degraded otherwise.
s3client::FakeS3::Script KeepsNothing(std::string put_body) { return Answering(std::move(put_body), kEmptyListing); }

TEST_F(HostilePeerRun, ADestinationThatKeepsNothingIsNoSavedPoint) {
  const std::string error_body = s3client::FakeS3::Error(500, "InternalError", "no se guardó nada").body;
  for (const std::string& put_body : {std::string(), error_body}) {
    SCOPED_TRACE(put_body.empty() ? "an empty 200" : "a 200 with an error document");
    s3client::FakeS3 fake(KeepsNothing(put_body));

    // Alone, or first under the primary policy: the run fails.
    auto alone = jobs::Run(Context::Background(), env_, FakeJob(fake), false, nullptr);
    ASSERT_FALSE(alone.ok()) << "status " << alone->status;
    if (put_body.empty()) {
      EXPECT_TRUE(alone.error().text().ends_with("el punto no quedó guardado allí")) << alone.error().text();
    }

    // Second, beside a folder: the point is on the folder, and the run says the other failed.
    Config two = FakeJob(fake);
    two.Destinations.insert(two.Destinations.begin(), {.Type = "fs", .Path = dir_.Sub("usb")});
    auto r = jobs::Run(Context::Background(), env_, two, false, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, "partial");
    ASSERT_EQ(r->destinations.size(), 2u);
    EXPECT_FALSE(r->destinations[0].degraded);
    EXPECT_TRUE(r->destinations[1].degraded);
    EXPECT_FALSE(r->destinations[1].error.empty());
    if (put_body.empty()) {
      EXPECT_EQ(r->destinations[1].error, "el destino no guarda el manifiesto " + r->manifest +
                                              " que se le acaba de enviar: el punto no quedó guardado allí");
    }

    // Under "all", any destination without the point fails the run.
    two.Policy = "all";
    EXPECT_FALSE(jobs::Run(Context::Background(), env_, two, false, nullptr).ok());
  }
}

// A page of 1,000 keys of 1,000 bytes each under `prefix`, with more to come after it.
std::string LongKeysPage(const std::string& prefix, int page) {
  std::string xml = fmt::format(
      "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>p{}</NextContinuationToken>", page + 1);
  for (int k = 0; k < 1000; ++k) {
    xml += fmt::format("<Contents><Key>{}{:04}{}</Key><Size>1</Size></Contents>", prefix, k, std::string(996, 'k'));
  }
  return xml + "</ListBucketResult>";
}

// The query value `name` of a request target, "" when it has none.
std::string QueryValue(const std::string& target, const std::string& name) {
  size_t at = target.find(name + "=");
  if (at == std::string::npos) return "";
  size_t end = target.find('&', at);
  return target.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
}

// A listing of 100 MB of long keys is read as it comes: the run's memory does not grow with it
// (before, every listed key was held until the listing ended), and the run is served.
TEST_F(HostilePeerRun, AListingOfLongKeysIsReadAsItComes) {
  constexpr int kPages = 100;
  Mutex mu;
  std::set<std::string> stored;  // the targets of the uploads, which a HEAD then finds
  s3client::FakeS3 fake([&](const s3client::SeenRequest& r, int) {
    if (r.method == "PUT") {
      MutexLock lock(mu);
      stored.insert(r.target);
      return s3client::Reply{200};
    }
    if (r.method == "HEAD") {
      MutexLock lock(mu);
      if (stored.contains(r.target)) return s3client::Reply{200};
    }
    if (r.method == "GET" && IsListing(r)) {
      // One key is asked for when a point's second is looked up: none is there.
      if (QueryValue(r.target, "max-keys") == "1") {
        return s3client::Reply{200, kEmptyListing};
      }
      const std::string token = QueryValue(r.target, "continuation-token");
      const int page = token.empty() ? 0 : std::stoi(token.substr(1));
      std::string prefix = QueryValue(r.target, "prefix");
      for (size_t pos; (pos = prefix.find("%2F")) != std::string::npos;) prefix.replace(pos, 3, "/");
      if (page + 1 == kPages) {
        return s3client::Reply{200, kEmptyListing};
      }
      return s3client::Reply{200, LongKeysPage(prefix, page)};
    }
    return s3client::FakeS3::Error(404, "NoSuchKey", "no");
  });
  const bool measured = testutil::ResetPeakRss();
  const int64_t before = testutil::PeakRss();
  auto r = jobs::Run(Context::Background(), env_, FakeJob(fake), false, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, "ok") << json::Encode(ToJson(*r));
  EXPECT_EQ(r->files, 3);
  EXPECT_GT(fake.Count(), kPages);
  if (measured) {
    EXPECT_LT(testutil::PeakRss() - before, int64_t{64} << 20);
  }
}

// A listing answered 200 with an <Error> document, or with something that is no listing, is no
// empty listing: the run fails with the server's words instead of storing everything again
// and saying "ok".
TEST_F(HostilePeerRun, AListingThatSaysNothingFailsTheRun) {
  struct Case {
    std::string name;
    std::string body;
    std::string text;  // the end of the run's error
  } cases[] = {
      {"an error document", s3client::FakeS3::Error(200, "AccessDenied", "Access Denied").body,
       "s3 ListObjectsV2: HTTP 200 AccessDenied: Access Denied (request id fake-1)"},
      {"a web page", "<html><body>inicia sesión en la red</body></html>",
       "s3 ListObjectsV2: la respuesta no es un ListBucketResult sino \"html\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s3client::FakeS3 fake(Answering("", c.body));
    auto r = jobs::Run(Context::Background(), env_, FakeJob(fake), false, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().text().ends_with(c.text)) << r.error().text();
  }
}

// A mail server that answers the download of a folder with untagged lines for ever: the
// account fails soon, at the bound of an answer's lines, and the files are backed up all the
// same (before, the run stayed "running" for good, mail going first).
TEST_F(HostilePeerRun, AMailServerThatNeverEndsItsAnswerFailsItsAccountSoon) {
  imap::testing::ScriptedServer endless("* OK ready\r\n",
                                        {{"LOGIN", "$TAG OK\r\n"},
                                         {"EXAMINE", "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n$TAG OK\r\n"},
                                         {.expect = "UID FETCH", .repeat = "* OK todavía no\r\n"}});
  int64_t files = 0;
  ASSERT_NO_FATAL_FAILURE(RunWithFailingMail(
      MailJob({.Name = "personal", .Host = endless.address(), .Username = "ana", .Folders = {"INBOX"}}),
      "mailsync: carpeta \"INBOX\": imap: la respuesta a UID FETCH pasa de 100006 líneas", files));
  EXPECT_GE(files, 3);  // the three files, beside the mail folders made before the download failed
}

// A server that stops taking uploads: cancelling the run ends it at once, with the uploads in
// flight abandoned, and the next run (against a sane server) takes the job up again.
TEST_F(HostilePeerRun, CancellingARunWhoseUploadsHangEndsItAtOnce) {
  std::atomic<int> uploads{0};
  s3client::FakeS3 fake(StallChunkUploads(uploads));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run =
      std::async(std::launch::async, [&, ctx = ctx] { return jobs::Run(ctx, env_, FakeJob(fake), false, nullptr); });
  while (uploads == 0) {
    ASSERT_NE(run.wait_for(5ms), std::future_status::ready) << "the run ended before it uploaded";
  }
  const auto cancelled = std::chrono::steady_clock::now();
  cancel();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 5s);
  auto r = run.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrKind::kCancelled)) << r.error().text();
  ExpectASaneServerServesTheNextRun();
}

// A mail server that takes the connection and never answers: the account fails with its
// reason once the stall timeout has passed, and the files of the job are backed up all the same.
TEST_F(HostilePeerRun, ASilentMailServerFailsItsAccountAndTheFilesAreStillBackedUp) {
  imap::testing::ScriptedServer silent("", {});
  api::Override quick(&api::Table::SyncMail, [](const Context& ctx, const std::string& dir, const Logger& log,
                                                const api::Account& account, api::SyncReport& report) {
    return mailsync::SyncWithin(ctx, dir, log, account, report, {.stall = 1s});
  });
  int64_t files = 0;
  ASSERT_NO_FATAL_FAILURE(RunWithFailingMail(
      MailJob({.Name = "personal", .Host = silent.address(), .Username = "ana"}),
      fmt::format("mailsync: conectando a {}: imap: el servidor no respondió en 1 s", silent.address()), files));
  EXPECT_EQ(files, 3);
}

}  // namespace
}  // namespace vel::jobs

#include "engine/internal/s3client/client.h"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "base/testutil/testutil.h"
#include "engine/internal/redact/redact.h"
#include "engine/internal/s3client/fakes3_test.h"
#include "engine/internal/s3client/s3env_test.h"

namespace vel::s3client {
namespace {

using namespace std::chrono_literals;

Config FakeConfig(const FakeS3& fake) {
  Config cfg;
  cfg.endpoint = fake.Endpoint();
  cfg.credentials = {"AKIDFAKE", "fake-secret", ""};
  cfg.usePathStyle = true;
  cfg.retryBaseDelay = 1ms;
  return cfg;
}

ClientPtr MustClient(Config cfg) {
  auto c = NewClient(std::move(cfg));
  EXPECT_TRUE(c.ok()) << c.error().text();
  return c.ok() ? *c : nullptr;
}

// The path and the decoded query of a request target.
std::pair<std::string, Params> SplitTarget(const std::string& target) {
  auto q = target.find('?');
  Params query;
  if (q != std::string::npos) {
    for (const std::string& part : Split(target.substr(q + 1), '&')) {
      auto eq = part.find('=');
      auto decode = [](std::string_view s) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
          if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
          } else {
            out += s[i];
          }
        }
        return out;
      };
      query.emplace_back(decode(part.substr(0, eq)), eq == std::string::npos ? "" : decode(part.substr(eq + 1)));
    }
  }
  return {target.substr(0, q), query};
}

// Signs the request again from what actually arrived: a mismatch between the path that was
// signed and the path that was sent (normalised "//", other encodings) shows here.
void ExpectSignatureMatches(const SeenRequest& seen, const Credentials& creds, const std::string& region) {
  std::string auth = seen.Header("authorization");
  auto sh = auth.find("SignedHeaders=");
  ASSERT_NE(sh, std::string::npos) << auth;
  std::string names = auth.substr(sh + 14, auth.find(',', sh) - sh - 14);
  ToSign ts;
  ts.method = seen.method;
  std::tie(ts.path, ts.query) = SplitTarget(seen.target);
  for (const std::string& n : Split(names, ';')) ts.headers.emplace_back(n, seen.Header(n));
  ts.payloadHash = seen.Header("x-amz-content-sha256");
  EXPECT_EQ(ts.payloadHash, Sha256Hex(AsBytes(seen.body)));
  EXPECT_EQ(Authorization(creds, region, "s3", seen.Header("x-amz-date"), ts), auth);
}

TEST(FakeServer, ServerErrorsAreRetriedUpToFiveAttempts) {
  FakeS3 fake([](const SeenRequest&, int i) {
    return i < 4 ? FakeS3::Error(503, "SlowDown", "Please reduce your request rate.") : Reply{200, "payload"};
  });
  ClientPtr c = MustClient(FakeConfig(fake));
  auto got = c->GetObject(Context::Background(), "bkt", "k");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(AsText(*got), "payload");
  EXPECT_EQ(fake.Count(), 5);
}

TEST(FakeServer, FiveServerErrorsFailWithTheLastAnswer) {
  FakeS3 fake(
      [](const SeenRequest&, int) { return FakeS3::Error(503, "SlowDown", "Please reduce your request rate."); });
  ClientPtr c = MustClient(FakeConfig(fake));
  auto got = c->PutObject(Context::Background(), "bkt", "k", AsBytes("data"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(fake.Count(), 5);
  EXPECT_EQ(got.error().text(),
            "s3 PutObject: HTTP 503 SlowDown: Please reduce your request rate. (request id fake-1) (tras 5 intentos)");
  for (const SeenRequest& r : fake.Requests()) EXPECT_EQ(r.body, "data");  // the body is sent again each time
}

TEST(FakeServer, ClientErrorsAreNotRetriedAndCarryTheirIdentity) {
  struct Case {
    Reply reply;
    Error identity;
    ErrKind kind;
  };
  const Case cases[] = {
      {FakeS3::Error(403, "AccessDenied", "Access Denied"), kErrAccessDenied, ErrKind::kPermission},
      {FakeS3::Error(403, "SignatureDoesNotMatch", "bad"), kErrForbidden, ErrKind::kPermission},
      {FakeS3::Error(404, "NoSuchKey", "The specified key does not exist."), kErrNoSuchKey, ErrKind::kNotFound},
      {FakeS3::Error(404, "NoSuchBucket", "The specified bucket does not exist"), kErrNotFound, ErrKind::kNotFound},
      {FakeS3::Error(400, "InvalidArgument", "nope"), Error(), ErrKind::kOther},
  };
  for (const Case& tc : cases) {
    FakeS3 fake([&](const SeenRequest&, int) { return tc.reply; });
    ClientPtr c = MustClient(FakeConfig(fake));
    auto got = c->GetObject(Context::Background(), "bkt", "k");
    ASSERT_FALSE(got.ok());
    SCOPED_TRACE(got.error().text());
    EXPECT_EQ(fake.Count(), 1);
    if (tc.identity) {
      EXPECT_TRUE(got.error().Is(tc.identity));
    }
    EXPECT_EQ(got.error().kind(), tc.kind);
    EXPECT_FALSE(got.error().Is(kErrNoSuchKey) && tc.identity != kErrNoSuchKey);
  }
}

TEST(FakeServer, HeadWithoutBodyStillMapsNotFound) {
  FakeS3 fake([](const SeenRequest&, int) { return Reply{404}; });
  ClientPtr c = MustClient(FakeConfig(fake));
  auto got = c->HeadObject(Context::Background(), "bkt", "k");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(kErrNotFound));
  EXPECT_EQ(got.error().text(), "s3 HeadObject: HTTP 404");
}

// A HEAD refusal has no body to name its reason: the client asks again as a one-byte GET, or
// reads the clock skew off the server's Date header.
TEST(FakeServer, HeadRefusalsNameTheirReason) {
  const Time now = FromUnix(1797446400);  // 2026-12-17 00:00:00 UTC
  auto date = [](Time t) -> std::string {
    return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", fmt::gmtime(std::chrono::system_clock::to_time_t(t)));
  };
  struct Case {
    const char* name;
    Reply reply;  // the answer to both requests (HEAD gets no body)
    std::string want;
    int requests;
  };
  const Case cases[] = {
      {"wrong secret",
       FakeS3::Error(403, "SignatureDoesNotMatch", "The request signature we calculated does not match"),
       "s3 HeadObject: HTTP 403 SignatureDoesNotMatch: la clave secreta no corresponde a la clave de acceso", 2},
      {"unknown key", FakeS3::Error(403, "InvalidAccessKeyId", "x"),
       "s3 HeadObject: HTTP 403 InvalidAccessKeyId: el servidor no conoce la clave de acceso", 2},
      {"skew named by the GET", FakeS3::Error(403, "RequestTimeTooSkewed", "x"),
       "s3 HeadObject: HTTP 403 RequestTimeTooSkewed: la hora de este equipo no coincide con la del servidor: corrige "
       "la hora del equipo",
       2},
      {"no reason but the Date header", Reply{403, "", {{"Date", date(now - std::chrono::minutes(20))}}},
       "s3 HeadObject: HTTP 403: el reloj de este equipo va 20 minutos adelantado respecto al del servidor: corrige la "
       "hora del equipo",
       2},
      {"skew named and measured",
       Reply{403, FakeS3::Error(403, "RequestTimeTooSkewed", "x").body, {{"Date", date(now + std::chrono::hours(3))}}},
       "s3 HeadObject: HTTP 403 RequestTimeTooSkewed: el reloj de este equipo va 3 horas atrasado respecto al del "
       "servidor: corrige la hora del equipo",
       2},
      {"an access refusal keeps the server's words", FakeS3::Error(403, "AccessDenied", "Access Denied"),
       "s3 HeadObject: HTTP 403 AccessDenied: Access Denied", 2},
      {"a clock within the allowed skew is no reason", Reply{403, "", {{"Date", date(now - std::chrono::minutes(5))}}},
       "s3 HeadObject: HTTP 403", 2},
      {"not found needs no reason", Reply{404, "", {{"Date", date(now - std::chrono::hours(1))}}},
       "s3 HeadObject: HTTP 404", 1},
      {"only a 403 is put down to the clock", Reply{400, "", {{"Date", date(now - std::chrono::hours(1))}}},
       "s3 HeadObject: HTTP 400", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeS3 fake([&](const SeenRequest&, int) { return c.reply; });
    FakeClock clock(now);
    Config cfg = FakeConfig(fake);
    cfg.clock = &clock;
    auto got = MustClient(cfg)->HeadObject(Context::Background(), "bkt", "k");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_EQ(got.error().Is(kErrForbidden), c.reply.status == 403);
    auto seen = fake.Requests();
    ASSERT_EQ(seen.size(), static_cast<size_t>(c.requests));
    if (c.requests == 2) {
      EXPECT_EQ(seen[1].method, "GET");
      EXPECT_EQ(seen[1].target, "/bkt/k");
      EXPECT_EQ(seen[1].Header("range"), "bytes=0-0");
      ExpectSignatureMatches(seen[1], cfg.credentials, "us-east-1");
    }
  }
}

TEST(FakeServer, CancellingAStalledAnswerReturnsAtOnce) {
  FakeS3 fake([](const SeenRequest&, int) { return Reply{.stall = true}; });
  ClientPtr c = MustClient(FakeConfig(fake));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto pending = std::async(std::launch::async, [&, ctx = ctx] { return c->GetObject(ctx, "bkt", "k"); });
  while (fake.Count() == 0) std::this_thread::sleep_for(5ms);
  cancel();
  // Far longer than the wake-up needs; only a transfer that ignores the cancellation waits it out.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto got = pending.get();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(kErrCanceled)) << got.error().text();
  EXPECT_EQ(fake.Count(), 1);
}

// A client whose limits are short enough for a test to meet them all.
Config ImpatientConfig(const FakeS3& fake) {
  Config cfg = FakeConfig(fake);
  cfg.maxAttempts = 2;
  cfg.stallTimeout = 1s;
  cfg.requestBaseTime = 1s;
  cfg.floorBytesPerSecond = 1024;
  return cfg;
}

// A hostile or broken server's answers: each ends with a clear error, soon, holding no more
// memory than its request admits, and only a stall is tried again (the others would come back
// the same).
TEST(HostileServer, EachBadAnswerEndsSoonWithAClearError) {
  using Call = std::function<Error(const Client&)>;
  const Call get = [](const Client& c) { return c.GetObject(Context::Background(), "bkt", "k", 1 << 20).error(); };
  const Call list = [](const Client& c) { return c.ListObjectsV2(Context::Background(), "bkt", "", "").error(); };
  const Call put = [](const Client& c) {
    return c.PutObject(Context::Background(), "bkt", "k", AsBytes(std::string(1024, 'p'))).error();
  };
  const std::string block(64 << 10, 'x');
  struct Case {
    std::string name;
    Call call;
    Reply reply;
    std::string text;
    int requests;
  } cases[] = {
      {"an endless object", get, Reply{.body = block, .endless = true},
       "s3 GetObject: la respuesta pasa de 1048576 bytes, lo más que admite esta petición", 1},
      {"an object announced larger than its bound", get, Reply{.body = "x", .announce = uint64_t{1} << 40},
       "s3 GetObject: la respuesta pasa de 1048576 bytes, lo más que admite esta petición", 1},
      {"an endless listing", list, Reply{.body = "<ListBucketResult>" + block, .endless = true},
       fmt::format("s3 ListObjectsV2: la respuesta pasa de {} bytes, lo más que admite esta petición", kMaxAnswerBytes),
       1},
      {"an object that trickles in", get, Reply{.body = std::string(1024, 'x'), .drip = 20ms},
       "s3 GetObject: la petición no terminó en 2 s, el plazo que le da su tamaño", 1},
      {"an object that stops half-way", get, Reply{.body = std::string(4096, 'x'), .stallAfter = 100},
       "s3 GetObject: el servidor dejó de responder: ningún byte en 1 s (tras 2 intentos)", 2},
      {"an upload never answered", put, Reply{.stall = true},
       "s3 PutObject: el servidor dejó de responder: ningún byte en 1 s (tras 2 intentos)", 2},
      // The deadline grows with what comes, never with what the server says will come: 15 MB
      // announced would otherwise have earned this drip some four hours.
      {"a listing announced at 15 MB that trickles in", list,
       Reply{.body = "<ListBucketResult>" + std::string(2000, ' '), .drip = 20ms, .announce = 15'000'000},
       "s3 ListObjectsV2: la petición no terminó en 2 s, el plazo que le da su tamaño", 1},
      // A 200 whose body is the service's <Error> document failed all the same.
      {"an upload answered 200 with an error document", put, Reply{200, FakeS3::Error(200, "NoSuchBucket", "x").body},
       "s3 PutObject: HTTP 200 NoSuchBucket: el bucket no existe (request id fake-1)", 1},
      {"a listing answered 200 with an error document", list,
       Reply{200, FakeS3::Error(200, "AccessDenied", "Access Denied").body},
       "s3 ListObjectsV2: HTTP 200 AccessDenied: Access Denied (request id fake-1)", 1},
      {"a 200 error document that is worth another try", list, Reply{200, FakeS3::Error(200, "SlowDown", "").body},
       "s3 ListObjectsV2: HTTP 200 SlowDown (request id fake-1) (tras 2 intentos)", 2},
      {"a listing that is no listing", list, Reply{200, "<html><body>portal cautivo</body></html>"},
       "s3 ListObjectsV2: la respuesta no es un ListBucketResult sino \"html\"", 1},
      {"a listing that is no XML", list, Reply{200, "portal cautivo"},
       "s3 ListObjectsV2: respuesta XML inválida: No document element found", 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeS3 fake([&](const SeenRequest&, int) { return tc.reply; });
    ClientPtr c = MustClient(ImpatientConfig(fake));
    const bool measured = testutil::ResetPeakRss();
    const int64_t before = testutil::PeakRss();
    const auto start = std::chrono::steady_clock::now();
    Error e = tc.call(*c);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(e.text(), tc.text);
    EXPECT_EQ(fake.Count(), tc.requests);
    if (measured) {
      EXPECT_LT(testutil::PeakRss() - before, int64_t{64} << 20);
    }
  }
}

// An object's content is never read as the service's words: an object that holds an <Error>
// document is an object like any other.
TEST(FakeServer, AnObjectHoldingAnErrorDocumentIsItsContent) {
  const std::string doc = FakeS3::Error(200, "NoSuchKey", "x").body;
  FakeS3 fake([&](const SeenRequest&, int) { return Reply{200, doc}; });
  auto got = MustClient(FakeConfig(fake))->GetObject(Context::Background(), "bkt", "k");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(AsText(*got), doc);
}

TEST(HostileServer, ASlowButSteadyAnswerHasTheTimeItsSizeEarns) {
  const std::string body(1500, 'y');
  FakeS3 fake([&](const SeenRequest&, int) { return Reply{.body = body, .drip = 2ms}; });
  Config cfg = ImpatientConfig(fake);
  // 1 s + 1,500 bytes at 32 B/s: some 48 s for an answer of 3 s (more on a loaded machine),
  // never 5 s without a byte.
  cfg.floorBytesPerSecond = 32;
  cfg.stallTimeout = 5s;
  const auto start = std::chrono::steady_clock::now();
  auto got = MustClient(cfg)->GetObject(Context::Background(), "bkt", "k");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_GT(std::chrono::steady_clock::now() - start, cfg.requestBaseTime);
  EXPECT_EQ(AsText(*got), body);
  EXPECT_EQ(fake.Count(), 1);
}

TEST(ListingGuard, RefusesARepeatedMarkerAndAnEndlessListing) {
  ListingGuard cycle("ListObjectsV2");
  EXPECT_FALSE(cycle.Page("a", 1000));
  EXPECT_FALSE(cycle.Page("b", 1000));
  Error again = cycle.Page("a", 1000);
  EXPECT_TRUE(again.Is(kErrEndlessListing));
  EXPECT_EQ(again.text(),
            "s3 ListObjectsV2: el servidor repite la marca de continuación \"a\" tras 3 páginas: el listado no "
            "terminaría nunca");

  ListingGuard endless("ListObjectsV2");
  Error e;
  int64_t pages = 0;
  while (!e && pages < kMaxListingPages + 1) e = endless.Page(fmt::format("t{}", pages++), 1000);
  EXPECT_TRUE(e.Is(kErrEndlessListing));
  EXPECT_EQ(pages, kMaxListingObjects / 1000);
  EXPECT_EQ(e.text(), fmt::format("s3 ListObjectsV2: el listado sigue tras {} páginas y {} objetos, más de los que "
                                  "guarda ningún destino",
                                  pages, kMaxListingObjects));

  ListingGuard last("ListObjectsV2");
  EXPECT_FALSE(last.Page("", 0));  // the last page needs no marker
}

TEST(FakeServer, AServerThatIsNotThereIsToldAtOnceAndOneThatAnsweredIsRetried) {
  // A port that nobody listens on once `gone` is over; it answered while it was there.
  int port;
  Config cfg;
  cfg.credentials = {"AK", "SK", ""};
  cfg.usePathStyle = true;
  cfg.retryBaseDelay = 1ms;
  ClientPtr answered;
  {
    FakeS3 gone([](const SeenRequest&, int) { return Reply{200, "hola"}; });
    port = std::stoi(gone.Endpoint().substr(gone.Endpoint().rfind(':') + 1));
    cfg.endpoint = gone.Endpoint();
    answered = MustClient(cfg);
    ASSERT_TRUE(answered->GetObject(Context::Background(), "bkt", "k").ok());
  }
  struct Case {
    std::string name, endpoint, starts;
    bool retried;
  };
  const Case cases[] = {
      {"refused from the first request", fmt::format("http://127.0.0.1:{}", port),
       "s3 GetObject: Couldn't connect to server", false},
      {"unknown host", "http://velatra-sin-servidor.invalid", "s3 GetObject: Couldn't resolve host name", false},
      // A server that answered and then refuses may be restarting: that is worth the retries.
      {"refused after an answer", "", "s3 GetObject: Couldn't connect to server", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config here = cfg;
    here.endpoint = c.endpoint;
    ClientPtr client = c.endpoint.empty() ? answered : MustClient(here);
    auto got = client->GetObject(Context::Background(), "bkt", "k");
    ASSERT_FALSE(got.ok());
    const std::string& text = got.error().text();
    EXPECT_TRUE(text.starts_with(c.starts)) << text;
    EXPECT_EQ(text.ends_with("(tras 5 intentos)"), c.retried) << text;
    EXPECT_EQ(text.find("intentos") == std::string::npos, !c.retried) << text;
  }
}

TEST(FakeServer, RequestsAreSignedAsSentWithChecksums) {
  FakeS3 fake([](const SeenRequest& r, int) {
    if (r.method == "GET") return Reply{200, "<ListBucketResult></ListBucketResult>"};
    return Reply{200, "", {{"x-amz-version-id", "v1"}, {"ETag", "\"e\""}}};
  });
  Config cfg = FakeConfig(fake);
  cfg.credentials.sessionToken = "token/+=";
  cfg.region = "eu-south-2";
  ClientPtr c = MustClient(cfg);
  const std::string body = "contenido";
  auto put = c->PutObject(Context::Background(), "bkt", "a b/c+d/ñ//x/./y", AsBytes(body));
  ASSERT_TRUE(put.ok()) << put.error().text();
  EXPECT_EQ(put->versionId, "v1");
  EXPECT_EQ(put->etag, "\"e\"");
  ASSERT_TRUE(c->ListObjectsV2(Context::Background(), "bkt", "a b+ñ/", "tok/=+", 3).ok());

  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/bkt/a%20b/c%2Bd/%C3%B1//x/./y");  // no path normalisation
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].Header("content-md5"), ContentMD5(AsBytes(body)));
  EXPECT_EQ(seen[0].Header("x-amz-security-token"), "token/+=");
  EXPECT_EQ(seen[0].Header("content-type"), "");
  EXPECT_NE(seen[0].Header("authorization").find("/eu-south-2/s3/aws4_request"), std::string::npos);
  EXPECT_NE(seen[0].Header("authorization").find("content-md5;"), std::string::npos);
  EXPECT_EQ(seen[1].target, "/bkt?continuation-token=tok%2F%3D%2B&list-type=2&max-keys=3&prefix=a%20b%2B%C3%B1%2F");
  for (const SeenRequest& r : seen) ExpectSignatureMatches(r, cfg.credentials, "eu-south-2");
}

TEST(FakeServer, ObjectLockConfigurationIsSentWithContentMD5AndParsed) {
  FakeS3 fake([](const SeenRequest& r, int) {
    if (r.method == "GET") {
      return Reply{200,
                   "<ObjectLockConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><ObjectLockEnabled>"
                   "Enabled</ObjectLockEnabled><Rule><DefaultRetention><Mode>COMPLIANCE</Mode><Years>2</Years>"
                   "</DefaultRetention></Rule></ObjectLockConfiguration>"};
    }
    return Reply{200};
  });
  ClientPtr c = MustClient(FakeConfig(fake));
  ObjectLockConfig want{true, true, "GOVERNANCE", 14, 0};
  ASSERT_FALSE(c->PutObjectLockConfiguration(Context::Background(), "bkt", want));
  auto got = c->GetObjectLockConfiguration(Context::Background(), "bkt");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(got->enabled);
  EXPECT_TRUE(got->hasRetention);
  EXPECT_EQ(got->mode, "COMPLIANCE");
  EXPECT_EQ(got->days, 0);
  EXPECT_EQ(got->years, 2);

  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/bkt?object-lock=");
  EXPECT_EQ(seen[0].body,
            "<ObjectLockConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><ObjectLockEnabled>Enabled"
            "</ObjectLockEnabled><Rule><DefaultRetention><Mode>GOVERNANCE</Mode><Days>14</Days></DefaultRetention>"
            "</Rule></ObjectLockConfiguration>");
  EXPECT_EQ(seen[0].Header("content-md5"), ContentMD5(AsBytes(seen[0].body)));
  ExpectSignatureMatches(seen[0], FakeConfig(fake).credentials, "us-east-1");
}

TEST(FakeServer, CreateBucketSendsObjectLockAndLocationConstraint) {
  FakeS3 fake([](const SeenRequest&, int) { return Reply{200}; });
  ClientPtr c = MustClient(FakeConfig(fake));
  ASSERT_FALSE(c->CreateBucket(Context::Background(), "bkt", true, "eu-west-1"));
  ASSERT_FALSE(c->CreateBucket(Context::Background(), "plain", false, ""));
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/bkt");
  EXPECT_EQ(seen[0].Header("x-amz-bucket-object-lock-enabled"), "true");
  EXPECT_EQ(seen[0].body,
            "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>"
            "eu-west-1</LocationConstraint></CreateBucketConfiguration>");
  EXPECT_EQ(seen[0].Header("content-md5"), ContentMD5(AsBytes(seen[0].body)));
  EXPECT_EQ(seen[1].Header("x-amz-bucket-object-lock-enabled"), "");
  EXPECT_EQ(seen[1].body, "");
}

// Virtual-host addressing names the bucket in the host: seen through the fake server acting as
// the HTTP proxy, which receives the full URL.
TEST(FakeServer, VirtualHostAndDefaultEndpointAddressing) {
  FakeS3 fake([](const SeenRequest&, int) { return Reply{200, "x"}; });
  testutil::ScopedEnv proxy("http_proxy", fake.Endpoint());
  testutil::ScopedEnv noproxy("no_proxy", "", true);
  testutil::ScopedEnv noproxy2("NO_PROXY", "", true);
  Config cfg;
  cfg.endpoint = "http://s3.example.test:9000/base/";
  cfg.credentials = {"AK", "SK", ""};
  ClientPtr c = MustClient(cfg);
  EXPECT_FALSE(c->IsAWS());
  ASSERT_TRUE(c->GetObject(Context::Background(), "bkt", "k//a b").ok());
  ASSERT_TRUE(c->ListBuckets(Context::Background()).error().text().find("XML") != std::string::npos);
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "http://bkt.s3.example.test:9000/base/k//a%20b");
  EXPECT_EQ(seen[0].Header("host"), "bkt.s3.example.test:9000");
  EXPECT_EQ(seen[1].target, "http://s3.example.test:9000/base/");
  for (const SeenRequest& r : seen) {
    SeenRequest local = r;
    local.target = r.target.substr(r.target.find('/', 7));
    ExpectSignatureMatches(local, cfg.credentials, "us-east-1");
  }
}

// Under an IP address, a one-label name or an mDNS name no bucket host name resolves, and a
// bucket that is no DNS name cannot be one: those go in the path without being asked to.
TEST(FakeServer, PathStyleWhereTheBucketCannotBeASubdomain) {
  // An https request asks the proxy for a tunnel to its host, which is refused at once.
  FakeS3 fake([](const SeenRequest& r, int) { return r.method == "CONNECT" ? Reply{403} : Reply{200, "x"}; });
  testutil::ScopedEnv proxy("http_proxy", fake.Endpoint());
  testutil::ScopedEnv sproxy("https_proxy", fake.Endpoint());
  testutil::ScopedEnv noproxy("no_proxy", "", true);
  testutil::ScopedEnv noproxy2("NO_PROXY", "", true);
  struct Case {
    std::string endpoint, bucket, want;  // `want`: the request target the proxy sees
  };
  const Case cases[] = {
      {"http://192.168.1.20:9000", "copias-portatil", "http://192.168.1.20:9000/copias-portatil/k"},
      {"http://[fd00::20]:9000/", "copias-portatil", "http://[fd00::20]:9000/copias-portatil/k"},
      {"http://nas:9000", "copias", "http://nas:9000/copias/k"},
      {"http://localhost:9000/s3", "copias", "http://localhost:9000/s3/copias/k"},
      {"http://nas.local:9000", "copias", "http://nas.local:9000/copias/k"},
      {"http://s3.example.test:9000", "Copias_Portatil", "http://s3.example.test:9000/Copias_Portatil/k"},
      {"http://s3.example.test:9000", "copias.portatil", "http://copias.portatil.s3.example.test:9000/k"},
      {"http://s3.example.test:9000", "copias", "http://copias.s3.example.test:9000/k"},
      // Over https a dotted bucket would not match the server's wildcard certificate.
      {"https://s3.example.test", "copias.portatil", "s3.example.test:443"},
      {"https://s3.example.test", "copias", "copias.s3.example.test:443"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.endpoint = c.endpoint;
    cfg.credentials = {"AK", "SK", ""};
    cfg.maxAttempts = 1;
    (void)MustClient(cfg)->GetObject(Context::Background(), c.bucket, "k");
    auto seen = fake.Requests();
    ASSERT_FALSE(seen.empty()) << c.endpoint;
    EXPECT_EQ(seen.back().target, c.want) << c.endpoint << " " << c.bucket;
  }
}

TEST(ParseEndpoint, AcceptsHttpUrlsOnly) {
  struct Case {
    std::string endpoint;
    bool ok;
    std::string host, basePath;
    bool aws;
  };
  const Case cases[] = {
      {"", true, "s3.eu-west-3.amazonaws.com", "", true},
      {"https://s3.eu-central-1.wasabisys.com", true, "s3.eu-central-1.wasabisys.com", "", false},
      {"http://127.0.0.1:7480/", true, "127.0.0.1:7480", "", false},
      {"HTTPS://s3.us-west-2.amazonaws.com", true, "s3.us-west-2.amazonaws.com", "", true},
      {"https://s3.amazonaws.com:443/x/y//", true, "s3.amazonaws.com:443", "/x/y", true},
      {"https://[::1]:9000", true, "[::1]:9000", "", false},
      {"https://amazonaws.com.evil.test", true, "amazonaws.com.evil.test", "", false},
      {"s3.example.com", false},
      {"ftp://s3.example.com", false},
      {"http://", false},
      {"http://user@host", false},
      {"https://ana:secreta@s3.example.com/x", false},
      {"http://a b", false},
  };
  for (const Case& c : cases) {
    auto ep = ParseEndpoint(c.endpoint, "eu-west-3");
    ASSERT_EQ(ep.ok(), c.ok) << c.endpoint;
    if (!c.ok) {
      // A password written into the URL is never shown back.
      EXPECT_EQ(ep.error().text(),
                "s3: el endpoint " + Quote(redact::RedactURLUser(c.endpoint)) + " no es una URL http(s)");
      EXPECT_EQ(ep.error().text().find("secreta"), std::string::npos);
      continue;
    }
    EXPECT_EQ(ep->host, c.host) << c.endpoint;
    EXPECT_EQ(ep->basePath, c.basePath) << c.endpoint;
    EXPECT_EQ(ep->isAWS, c.aws) << c.endpoint;
  }
}

TEST(NewClient, RegionDefaultsToUsEast1) {
  auto c = NewClient(Config{.credentials = {"a", "b", ""}});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->region(), "us-east-1");
  EXPECT_TRUE((*c)->IsAWS());
}

TEST(AmzDate, FormatsUTC) {
  EXPECT_EQ(AmzDate(FromUnix(1369353600)), "20130524T000000Z");
  EXPECT_EQ(AmzDate(FromUnix(1709251199)), "20240229T235959Z");
}

// Against the real S3 server of the test environment.
class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<TestServer> s3 = ConnectTestServer();
    if (!s3) GTEST_SKIP() << kNoServer;
    s3_ = *s3;
  }
  TestServer s3_;
  Context ctx_ = Context::Background();
};

TEST_F(RealServer, ObjectsRoundTripWithAwkwardKeysAndPagedListing) {
  TestBucket bucket(s3_.client, "client");
  ASSERT_FALSE(bucket.error()) << bucket.error().text();
  // In byte order, as the listing gives them.
  const std::vector<std::string> keys = {"a b", "c+d", "dir//double", "p/./q", "z", "ñandú/pájaro"};
  for (const std::string& k : keys) {
    auto put = s3_.client->PutObject(ctx_, bucket.name(), k, AsBytes("v:" + k));
    ASSERT_TRUE(put.ok()) << k << ": " << put.error().text();
  }
  for (const std::string& k : keys) {
    auto got = s3_.client->GetObject(ctx_, bucket.name(), k);
    ASSERT_TRUE(got.ok()) << k << ": " << got.error().text();
    EXPECT_EQ(AsText(*got), "v:" + k);
    auto head = s3_.client->HeadObject(ctx_, bucket.name(), k);
    ASSERT_TRUE(head.ok()) << k << ": " << head.error().text();
    EXPECT_EQ(head->size, static_cast<int64_t>(k.size() + 2));
  }
  std::vector<std::string> listed;
  std::string token;
  int pages = 0;
  do {
    auto page = s3_.client->ListObjectsV2(ctx_, bucket.name(), "", token, 2);
    ASSERT_TRUE(page.ok()) << page.error().text();
    for (const ListedObject& o : page->objects) {
      listed.push_back(o.key);
      EXPECT_NE(o.lastModified, kZeroTime);
    }
    token = page->nextContinuationToken;
    ++pages;
  } while (!token.empty());
  EXPECT_EQ(listed, keys);
  EXPECT_GE(pages, 3);

  auto missing = s3_.client->GetObject(ctx_, bucket.name(), "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kErrNoSuchKey)) << missing.error().text();
  auto head = s3_.client->HeadObject(ctx_, bucket.name(), "absent");
  ASSERT_FALSE(head.ok());
  EXPECT_TRUE(head.error().Is(kErrNotFound)) << head.error().text();

  ASSERT_FALSE(s3_.client->DeleteObject(ctx_, bucket.name(), "z"));
  EXPECT_TRUE(s3_.client->GetObject(ctx_, bucket.name(), "z").error().Is(kErrNoSuchKey));
}

TEST_F(RealServer, WrongCredentialsFailClearlyWithoutRetries) {
  for (Credentials creds : {Credentials{s3_.cfg.credentials.accessKeyId, "wrong-secret", ""},
                            Credentials{"AKIDUNKNOWN", s3_.cfg.credentials.secretAccessKey, ""}}) {
    Config bad = s3_.cfg;
    bad.credentials = creds;
    auto got = MustClient(bad)->ListBuckets(ctx_);
    ASSERT_FALSE(got.ok());
    const std::string& text = got.error().text();
    EXPECT_TRUE(got.error().Is(kErrForbidden)) << text;
    EXPECT_TRUE(text.starts_with("s3 ListBuckets: HTTP 403 ")) << text;
    EXPECT_TRUE(text.find("SignatureDoesNotMatch") != std::string::npos ||
                text.find("InvalidAccessKeyId") != std::string::npos)
        << text;
    EXPECT_EQ(text.find("intentos"), std::string::npos) << text;
  }
}

// A self-hosted server named by its address, as people set up a NAS: no path-style flag needed.
TEST_F(RealServer, EndpointByAddressWorksWithoutThePathStyleFlag) {
  const std::string port = s3_.cfg.endpoint.substr(s3_.cfg.endpoint.rfind(':') + 1);
  for (const std::string& endpoint : {"http://127.0.0.1:" + port, "http://localhost:" + port}) {
    SCOPED_TRACE(endpoint);
    Config cfg = s3_.cfg;
    cfg.endpoint = endpoint;
    cfg.usePathStyle = false;
    cfg.maxAttempts = 1;
    ClientPtr c = MustClient(cfg);
    TestBucket bucket(c, "byip");
    ASSERT_FALSE(bucket.error()) << bucket.error().text();
    ASSERT_TRUE(c->PutObject(ctx_, bucket.name(), "m/x", AsBytes("hola")).ok());
    auto got = c->GetObject(ctx_, bucket.name(), "m/x");
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(AsText(*got), "hola");
    EXPECT_TRUE(c->HeadObject(ctx_, bucket.name(), "m/x").ok());
    auto page = c->ListObjectsV2(ctx_, bucket.name(), "m/", "");
    ASSERT_TRUE(page.ok()) << page.error().text();
    ASSERT_EQ(page->objects.size(), 1u);
    EXPECT_EQ(page->objects[0].key, "m/x");
  }
}

TEST_F(RealServer, HeadRefusalsShowTheirReason) {
  TestBucket bucket(s3_.client, "head");
  ASSERT_FALSE(bucket.error()) << bucket.error().text();
  ASSERT_TRUE(s3_.client->PutObject(ctx_, bucket.name(), "k", AsBytes("v")).ok());
  FakeClock ahead(SystemClock().Now() + std::chrono::minutes(20));
  FakeClock behind(SystemClock().Now() - std::chrono::minutes(20));
  struct Case {
    const char* name;
    Credentials creds;
    const Clock* clock;
    std::string want;
  };
  const Case cases[] = {
      {"wrong secret",
       {s3_.cfg.credentials.accessKeyId, "wrong-secret", ""},
       nullptr,
       "SignatureDoesNotMatch: la clave secreta no corresponde a la clave de acceso"},
      {"unknown key",
       {"AKIDUNKNOWN", s3_.cfg.credentials.secretAccessKey, ""},
       nullptr,
       "InvalidAccessKeyId: el servidor no conoce la clave de acceso"},
      {"clock 20 minutes ahead", s3_.cfg.credentials, &ahead,
       "RequestTimeTooSkewed: el reloj de este equipo va 20 minutos adelantado respecto al del servidor"},
      {"clock 20 minutes behind", s3_.cfg.credentials, &behind,
       "RequestTimeTooSkewed: el reloj de este equipo va 20 minutos atrasado respecto al del servidor"},
  };
  for (const Case& c : cases) {
    Config cfg = s3_.cfg;
    cfg.credentials = c.creds;
    cfg.clock = c.clock;
    auto got = MustClient(cfg)->HeadObject(ctx_, bucket.name(), "k");
    ASSERT_FALSE(got.ok()) << c.name;
    const std::string& text = got.error().text();
    EXPECT_TRUE(text.starts_with("s3 HeadObject: HTTP 403 " + c.want)) << c.name << ": " << text;
    EXPECT_TRUE(got.error().Is(kErrForbidden)) << c.name;
  }
}

TEST_F(RealServer, OneClientServesManyThreads) {
  TestBucket bucket(s3_.client, "threads");
  ASSERT_FALSE(bucket.error()) << bucket.error().text();
  std::vector<std::thread> threads;
  std::vector<Error> errors(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10 && !errors[t]; ++i) {
        std::string key = fmt::format("t{}/{}", t, i);
        Bytes body = testutil::PseudoRandomBytes(1000 + t * 100 + i, t * 100 + i);
        errors[t] = s3_.client->PutObject(ctx_, bucket.name(), key, body).error();
        if (errors[t]) break;
        auto got = s3_.client->GetObject(ctx_, bucket.name(), key);
        if (!got.ok())
          errors[t] = got.error();
        else if (*got != body)
          errors[t] = Error::New("contenido distinto en " + key);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const Error& e : errors) EXPECT_FALSE(e) << e.text();
}

TEST_F(RealServer, BucketAdministrationRequests) {
  TestBucket bucket(s3_.client, "admin");
  ASSERT_FALSE(bucket.error()) << bucket.error().text();
  auto names = s3_.client->ListBuckets(ctx_);
  ASSERT_TRUE(names.ok()) << names.error().text();
  EXPECT_NE(std::find(names->begin(), names->end(), bucket.name()), names->end());
  auto status = s3_.client->GetBucketVersioning(ctx_, bucket.name());
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(*status, "");
  ASSERT_FALSE(s3_.client->PutBucketVersioning(ctx_, bucket.name(), "Suspended"));
  EXPECT_EQ(*s3_.client->GetBucketVersioning(ctx_, bucket.name()), "Suspended");
  // A bucket without Object Lock has no configuration to read.
  auto lock = s3_.client->GetObjectLockConfiguration(ctx_, bucket.name());
  ASSERT_FALSE(lock.ok());
  EXPECT_TRUE(lock.error().Is(kErrNotFound)) << lock.error().text();
}

}  // namespace
}  // namespace vel::s3client

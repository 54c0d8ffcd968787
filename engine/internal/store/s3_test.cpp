#include "engine/internal/store/s3.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/mutex.h"
#include "engine/internal/s3client/fakes3_test.h"
#include "engine/internal/s3client/s3env_test.h"
#include "engine/internal/store/limits.h"

namespace vel::store {
namespace {

using s3client::ClientPtr;
using s3client::TestBucket;

TEST(NewS3, RefusesMissingSettingsBeforeContactingTheService) {
  s3client::FakeS3 fake([](const s3client::SeenRequest&, int) { return s3client::Reply{500}; });
  Context ctx = Context::Background();
  struct Case {
    std::string bucket, ak, sk;
  };
  for (const Case& c : {Case{"", "ak", "sk"}, Case{"b", "", "sk"}, Case{"b", "ak", ""}}) {
    auto s = NewS3(
        ctx,
        {.endpoint = fake.Endpoint(), .bucket = c.bucket, .credentials = {c.ak, c.sk, ""}, .use_path_style = true});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "store: s3 requiere bucket y credenciales");
  }
  auto bad = NewS3(ctx, {.endpoint = "s3.example.com", .bucket = "b", .credentials = {"ak", "sk", ""}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "store: config s3: s3: el endpoint \"s3.example.com\" no es una URL http(s)");

  auto ok = NewS3(ctx, {.endpoint = fake.Endpoint(),
                        .bucket = "b",
                        .prefix = "backups",
                        .credentials = {"ak", "sk", ""},
                        .use_path_style = true});
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ((*ok)->prefix(), "backups/");
  EXPECT_EQ(fake.Count(), 0);
}

TEST(S3Store, SendsPlainPutsAndWrapsFailuresWithTheStoreKey) {
  s3client::FakeS3 fake([](const s3client::SeenRequest& r, int) {
    if (r.method == "PUT") return s3client::Reply{200};
    return s3client::FakeS3::Error(403, "AccessDenied", "Access Denied");
  });
  auto s = NewS3(Context::Background(), {.endpoint = fake.Endpoint(),
                                         .region = "eu-west-1",
                                         .bucket = "bkt",
                                         .prefix = "pre/",
                                         .credentials = {"ak", "sk", "tok"},
                                         .use_path_style = true});
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Put(Context::Background(), "m/x", AsBytes("sealed")));
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/bkt/pre/m/x");
  for (const char* h :
       {"content-type", "x-amz-storage-class", "x-amz-server-side-encryption", "x-amz-object-lock-mode",
        "x-amz-object-lock-retain-until-date", "x-amz-checksum-crc32", "x-amz-sdk-checksum-algorithm"}) {
    EXPECT_EQ(seen[0].Header(h), "") << h;
  }
  EXPECT_NE(seen[0].Header("content-md5"), "");

  auto got = (*s)->Get(Context::Background(), "m/x");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "store: get m/x: s3 GetObject: HTTP 403 AccessDenied: Access Denied (request id fake-1)");
  auto exists = (*s)->Exists(Context::Background(), "m/x");
  ASSERT_FALSE(exists.ok());
  EXPECT_TRUE(exists.error().text().starts_with("store: head m/x: s3 HeadObject: HTTP 403")) << exists.error().text();
  auto list = (*s)->List(Context::Background(), "m/");
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(list.error().text().starts_with("store: list m/: s3 ListObjectsV2: HTTP 403")) << list.error().text();
}

// A listing page as ListObjectsV2 answers it, with one key and, when `next` is set, more to come.
std::string ListPage(const std::string& key, const std::string& next) {
  std::string more = next.empty()
                         ? "<IsTruncated>false</IsTruncated>"
                         : "<IsTruncated>true</IsTruncated><NextContinuationToken>" + next + "</NextContinuationToken>";
  return "<ListBucketResult>" + more + "<Contents><Key>" + key + "</Key><Size>1</Size></Contents></ListBucketResult>";
}

// A server whose listing always has more to come is stopped at the first marker it repeats,
// instead of being asked for ever while the keys pile up.
TEST(S3Store, AListingThatComesBackToAMarkerIsRefused) {
  struct Case {
    std::string name;
    std::vector<std::string> markers;  // the marker of each page, the last one repeating
    int requests;
  } cases[] = {
      {"the same marker each time", {"t", "t"}, 2},
      {"two markers in turn", {"a", "b", "a"}, 3},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    size_t page = 0;  // of the listing in progress: one without a marker starts anew
    s3client::FakeS3 fake([&](const s3client::SeenRequest& r, int) {
      if (r.target.find("continuation-token") == std::string::npos) page = 0;
      const std::string& next = tc.markers[std::min(page, tc.markers.size() - 1)];
      ++page;
      return s3client::Reply{200, ListPage(fmt::format("m/k{}", page), next)};
    });
    auto s =
        NewS3(Context::Background(),
              {.endpoint = fake.Endpoint(), .bucket = "bkt", .credentials = {"ak", "sk", ""}, .use_path_style = true});
    ASSERT_TRUE(s.ok());
    // Every way this store lists follows the same guard: the keys, the keys by batch, and the
    // top folders a new computer looks for machines in.
    const std::string refusal = fmt::format(
        "s3 ListObjectsV2: el servidor repite la marca de continuación \"{}\" tras {} páginas: el listado no "
        "terminaría nunca",
        tc.markers.back(), tc.requests);
    int requests = 0;
    auto expect_refused = [&](const Error& e, const std::string& listed_prefix) {
      EXPECT_TRUE(e.Is(s3client::kErrEndlessListing));
      EXPECT_EQ(e.text(), "store: list " + listed_prefix + ": " + refusal);
      requests += tc.requests;
      EXPECT_EQ(fake.Count(), requests);
    };
    auto listed = (*s)->List(Context::Background(), "m/");
    ASSERT_FALSE(listed.ok());
    expect_refused(listed.error(), "m/");
    int batches = 0;
    expect_refused((*s)->ListEach(Context::Background(), "m/",
                                  [&](std::vector<ObjectInfo>&) -> Error {
                                    ++batches;
                                    return {};
                                  }),
                   "m/");
    EXPECT_EQ(batches, tc.requests - 1);  // each page as it came, up to the one that repeats
    auto folders = TopFolders(Context::Background(), **s);
    ASSERT_FALSE(folders.ok());
    expect_refused(folders.error(), "");
  }
}

// Whether a second is taken needs one key, not the whole listing: one request of at most one key,
// however many pages the server would have, and only a key under the prefix counts.
TEST(S3Store, AnyKeyUnderAPrefixIsOneRequestOfOneKey) {
  std::string key;
  s3client::FakeS3 fake([&](const s3client::SeenRequest&, int i) {
    return s3client::Reply{200, ListPage(key, fmt::format("pagina-{}", i + 1))};
  });
  auto s = NewS3(Context::Background(), {.endpoint = fake.Endpoint(),
                                         .bucket = "bkt",
                                         .prefix = "pre",
                                         .credentials = {"ak", "sk", ""},
                                         .use_path_style = true});
  ASSERT_TRUE(s.ok());
  key = "pre/m/manifests-files/17/shard-0";
  auto taken = (*s)->AnyWithPrefix(Context::Background(), "m/manifests-files/17/");
  ASSERT_TRUE(taken.ok()) << taken.error().text();
  EXPECT_TRUE(*taken);
  key = "pre/m/otra-cosa";  // a server that ignores the prefix
  auto free = (*s)->AnyWithPrefix(Context::Background(), "m/manifests-files/18/");
  ASSERT_TRUE(free.ok()) << free.error().text();
  EXPECT_FALSE(*free);
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const s3client::SeenRequest& r : seen) {
    EXPECT_NE(r.target.find("max-keys=1"), std::string::npos) << r.target;
    EXPECT_EQ(r.target.find("continuation-token"), std::string::npos) << r.target;
  }
}

// A listing is handed over page by page as it comes, so that a long one is never held whole.
TEST(S3Store, AListingIsHandedOverPageByPage) {
  constexpr int kPages = 5;
  s3client::FakeS3 fake([&](const s3client::SeenRequest&, int i) {
    return s3client::Reply{200, ListPage(fmt::format("m/k{}", i), i + 1 < kPages ? fmt::format("t{}", i) : "")};
  });
  auto s =
      NewS3(Context::Background(),
            {.endpoint = fake.Endpoint(), .bucket = "bkt", .credentials = {"ak", "sk", ""}, .use_path_style = true});
  ASSERT_TRUE(s.ok());
  std::vector<std::string> keys;
  Error e = (*s)->ListEach(Context::Background(), "m/", [&](std::vector<ObjectInfo>& batch) -> Error {
    EXPECT_EQ(batch.size(), 1u);
    // This page's request is the last one sent so far.
    EXPECT_EQ(fake.Count(), static_cast<int>(keys.size()) + 1);
    for (const ObjectInfo& o : batch) keys.push_back(o.Key);
    return keys.size() == 3 ? Error::New("basta") : Error();
  });
  EXPECT_EQ(e.text(), "basta");
  EXPECT_EQ(keys, (std::vector<std::string>{"m/k0", "m/k1", "m/k2"}));
  EXPECT_EQ(fake.Count(), 3);
}

// Each kind of object has its own bound: what is too large for a chunk is a fair size for a
// manifest, and a chunk larger than any sealed chunk is damaged, refused before its bytes come.
TEST(S3Store, AnObjectLargerThanAnyOfItsKindIsDamaged) {
  const std::string chunk_key = "m/chunks-files/ab/cd/abcd" + std::string(60, '0');
  const std::string big(MaxChunkObjectBytes() + 1, 'z');
  s3client::FakeS3 fake([&](const s3client::SeenRequest&, int) { return s3client::Reply{200, big}; });
  auto s =
      NewS3(Context::Background(),
            {.endpoint = fake.Endpoint(), .bucket = "bkt", .credentials = {"ak", "sk", ""}, .use_path_style = true});
  ASSERT_TRUE(s.ok());
  auto chunk = (*s)->Get(Context::Background(), chunk_key);
  ASSERT_FALSE(chunk.ok());
  EXPECT_TRUE(chunk.error().Is(ErrKind::kCorrupt));
  EXPECT_EQ(chunk.error().text(),
            fmt::format("store: get {}: s3 GetObject: la respuesta pasa de {} bytes, lo más que admite esta petición",
                        chunk_key, MaxChunkObjectBytes()));
  auto manifest = (*s)->Get(Context::Background(), "m/manifests-files/1700000000.json");
  ASSERT_TRUE(manifest.ok()) << manifest.error().text();
  EXPECT_EQ(manifest->size(), big.size());
  EXPECT_EQ(fake.Count(), 2);
  EXPECT_EQ(MaxObjectBytes("m/manifests-files/1700000000/00001.json"), kMaxMetaObjectBytes);
  EXPECT_EQ(MaxObjectBytes(chunk_key.substr(chunk_key.rfind('/') + 1)), MaxChunkObjectBytes());
}

// Background uploads: one caller's Puts are all in flight at once, and a waiter learns of the
// stored objects only once the service has answered for every one of them.
TEST(S3Background, OneCallerKeepsManyRequestsInFlight) {
  constexpr int kUploads = 6;
  Mutex mu;
  CondVar cv;
  int arrived = 0, answered = 0;
  s3client::FakeS3 fake([&](const s3client::SeenRequest& r, int) {
    if (r.method != "PUT") return s3client::Reply{404};
    MutexLock lock(mu);
    ++arrived;
    cv.NotifyAll();
    // No answer until every upload is in flight: a store that sent them one at a time would
    // only get here after the wait ran out.
    bool all = cv.WaitFor(mu, std::chrono::seconds(20), [&]() VEL_REQUIRES(mu) { return arrived >= kUploads; });
    ++answered;
    return all ? s3client::Reply{200} : s3client::FakeS3::Error(403, "AccessDenied", "one at a time");
  });
  auto s =
      NewS3(Context::Background(),
            {.endpoint = fake.Endpoint(), .bucket = "bkt", .credentials = {"ak", "sk", ""}, .use_path_style = true});
  ASSERT_TRUE(s.ok());
  (*s)->UploadInBackground(kUploads, Context::Background());
  const Context bg = Context::Background();
  std::atomic<int> notified{0};
  std::atomic<int> answered_at_notice{-1};
  for (int i = 0; i < kUploads; ++i) {
    ASSERT_FALSE((*s)->Put(bg, fmt::format("k{}", i), AsBytes(fmt::format("v{}", i))));
    // Served from memory while on its way.
    EXPECT_EQ(AsText(*(*s)->Get(bg, fmt::format("k{}", i))), fmt::format("v{}", i));
    EXPECT_TRUE(*(*s)->Exists(bg, fmt::format("k{}", i)));
  }
  (*s)->AfterSync([&](const Error& e) {
    EXPECT_FALSE(e) << e.text();
    MutexLock lock(mu);
    answered_at_notice = answered;
    notified++;
  });
  ASSERT_FALSE((*s)->Sync());
  EXPECT_EQ(fake.Count(), kUploads);  // nothing was asked of the service but the uploads
  for (int i = 0; i < 100 && notified == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(answered_at_notice, kUploads);
  // With nothing in flight a waiter is served at once.
  bool now = false;
  (*s)->AfterSync([&](const Error&) { now = true; });
  EXPECT_TRUE(now);
}

// A failed background upload reaches the waiters, every later Sync and the next Put.
TEST(S3Background, AFailedUploadFailsTheWaitersAndWhatComesAfter) {
  s3client::FakeS3 fake([](const s3client::SeenRequest& r, int) {
    if (r.target.find("bad") != std::string::npos) return s3client::FakeS3::Error(403, "AccessDenied", "no");
    return s3client::Reply{200};
  });
  auto s =
      NewS3(Context::Background(),
            {.endpoint = fake.Endpoint(), .bucket = "bkt", .credentials = {"ak", "sk", ""}, .use_path_style = true});
  ASSERT_TRUE(s.ok());
  (*s)->UploadInBackground(4, Context::Background());
  const Context bg = Context::Background();
  ASSERT_FALSE((*s)->Put(bg, "good", AsBytes("1")));
  ASSERT_FALSE((*s)->Put(bg, "bad", AsBytes("2")));
  std::promise<std::string> waited;
  (*s)->AfterSync([&](const Error& e) { waited.set_value(e.text()); });
  Error synced = (*s)->Sync();
  EXPECT_TRUE(synced.text().starts_with("store: put bad: s3 PutObject: HTTP 403 AccessDenied")) << synced.text();
  EXPECT_EQ(waited.get_future().get(), synced.text());
  EXPECT_EQ((*s)->Put(bg, "later", AsBytes("3")).text(), synced.text());
  EXPECT_EQ((*s)->Sync().text(), synced.text());
}

// Cancelling the run that owns the uploads ends the ones in flight at once and fails those
// still queued: nothing waits for a server that stopped answering.
TEST(S3Background, TheRunsCancellationEndsUploadsInFlight) {
  s3client::FakeS3 fake([](const s3client::SeenRequest&, int) { return s3client::Reply{.stall = true}; });
  auto [run, cancel] = WithCancel(Context::Background());
  const auto start = std::chrono::steady_clock::now();
  {
    auto s =
        NewS3(Context::Background(),
              {.endpoint = fake.Endpoint(), .bucket = "bkt", .credentials = {"ak", "sk", ""}, .use_path_style = true});
    ASSERT_TRUE(s.ok());
    (*s)->UploadInBackground(2, run);
    const Context bg = Context::Background();
    for (int i = 0; i < 4; ++i) ASSERT_FALSE((*s)->Put(bg, fmt::format("k{}", i), AsBytes("v")));
    while (fake.Count() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
    Error synced = (*s)->Sync();
    EXPECT_TRUE(synced.Is(ErrKind::kCancelled)) << synced.text();
    EXPECT_TRUE(synced.text().starts_with("store: put k")) << synced.text();
    EXPECT_TRUE((*s)->Put(bg, "later", AsBytes("v")).Is(ErrKind::kCancelled));
  }  // the store's end waits for nothing more
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(fake.Count(), 2);  // the queued two were never sent
}

class S3StoreReal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<s3client::TestServer> s3 = s3client::ConnectTestServer();
    if (!s3) GTEST_SKIP() << s3client::kNoServer;
    client_ = s3->client;
    bucket_ = std::make_unique<TestBucket>(client_, "s3store");
    ASSERT_FALSE(bucket_->error()) << bucket_->error().text();
  }
  ClientPtr client_;
  std::unique_ptr<TestBucket> bucket_;
  Context ctx_ = Context::Background();
};

TEST_F(S3StoreReal, PrefixIsAddedOnWriteAndCutOnList) {
  S3 s(client_, bucket_->name(), "backups");
  ASSERT_FALSE(s.Put(ctx_, "m/x", AsBytes("x")));
  ASSERT_TRUE(client_->HeadObject(ctx_, bucket_->name(), "backups/m/x").ok());
  // An object outside the prefix is never listed; one under it without the store's own
  // prefix cannot happen, since the listing asks for the prefix.
  ASSERT_TRUE(client_->PutObject(ctx_, bucket_->name(), "other/y", AsBytes("y")).ok());
  EXPECT_EQ(*s.List(ctx_, "m/"), std::vector<std::string>{"m/x"});
  EXPECT_EQ(*s.List(ctx_, ""), std::vector<std::string>{"m/x"});
  auto infos = s.ListInfo(ctx_, "");
  ASSERT_TRUE(infos.ok());
  ASSERT_EQ(infos->size(), 1u);
  EXPECT_EQ((*infos)[0].Key, "m/x");
  EXPECT_EQ((*infos)[0].Size, 1);
}

TEST_F(S3StoreReal, KeysAreTakenLiterallyDoubleSlashIncluded) {
  S3 s(client_, bucket_->name(), "");
  ASSERT_FALSE(s.Put(ctx_, "a//b", AsBytes("double")));
  ASSERT_FALSE(s.Put(ctx_, "a/b", AsBytes("single")));
  ASSERT_FALSE(s.Put(ctx_, "/lead", AsBytes("lead")));
  EXPECT_EQ(AsText(*s.Get(ctx_, "a//b")), "double");
  EXPECT_EQ(AsText(*s.Get(ctx_, "a/b")), "single");
  EXPECT_EQ(AsText(*s.Get(ctx_, "/lead")), "lead");
  EXPECT_EQ(*s.List(ctx_, ""), (std::vector<std::string>{"/lead", "a//b", "a/b"}));
}

TEST_F(S3StoreReal, ListingManyPagesReturnsEverything) {
  S3 s(client_, bucket_->name(), "p/", 2);
  std::vector<std::string> keys;
  for (int i = 0; i < 11; ++i) keys.push_back(fmt::format("k{:02}", i));
  for (const std::string& k : keys) ASSERT_FALSE(s.Put(ctx_, k, AsBytes(k)));
  EXPECT_EQ(*s.List(ctx_, ""), keys);
  EXPECT_EQ(*s.List(ctx_, "k1"), (std::vector<std::string>{"k10"}));
}

TEST_F(S3StoreReal, BackgroundUploadsAreStoredOnceSynced) {
  S3 s(client_, bucket_->name(), "bg/");
  s.UploadInBackground(8, Context::Background());
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) {
    keys.push_back(fmt::format("m/{:02}", i));
    ASSERT_FALSE(s.Put(ctx_, keys.back(), AsBytes(keys.back())));
  }
  EXPECT_EQ(*s.List(ctx_, "m/"), keys);
  ASSERT_FALSE(s.Sync());
  for (const std::string& k : keys) {
    auto got = client_->GetObject(ctx_, bucket_->name(), "bg/" + k);
    ASSERT_TRUE(got.ok()) << k << ": " << got.error().text();
    EXPECT_EQ(AsText(*got), k);
  }
}

// On a versioned bucket a deletion without a version id only lays a delete marker on the key: a
// reader that asks for it gets the newest version stored under the marker, and hears which keys
// it read that way. Nothing else changes: a key shown, one never stored and one with only a
// marker read as before.
TEST_F(S3StoreReal, AReaderLooksUnderDeleteMarkers) {
  TestBucket versioned(client_, "marcas", s3client::ObjectLockConfig{.enabled = true});
  ASSERT_FALSE(versioned.error()) << versioned.error().text();
  const std::string b = versioned.name();
  for (const char* body : {"primera", "segunda"}) ASSERT_TRUE(client_->PutObject(ctx_, b, "p/k", AsBytes(body)).ok());
  ASSERT_TRUE(client_->PutObject(ctx_, b, "p/k2", AsBytes("otra clave")).ok());
  for (const char* key : {"p/k", "p/k", "p/k2", "p/solo-marca"}) ASSERT_FALSE(client_->DeleteObject(ctx_, b, key));
  ASSERT_TRUE(client_->PutObject(ctx_, b, "p/visible", AsBytes("visible")).ok());

  S3 plain(client_, b, "p/");
  EXPECT_TRUE(plain.Get(ctx_, "k").error().Is(kErrNotFound));
  EXPECT_TRUE(plain.ReadFromUnderMarkers().empty());

  S3 reader(client_, b, "p/");
  reader.ReadUnderMarkers();
  auto k = reader.Get(ctx_, "k");
  ASSERT_TRUE(k.ok()) << k.error().text();
  EXPECT_EQ(AsText(*k), "segunda");
  EXPECT_EQ(AsText(*reader.Get(ctx_, "visible")), "visible");
  for (const char* key : {"solo-marca", "nunca"}) {
    auto got = reader.Get(ctx_, key);
    EXPECT_TRUE(!got.ok() && got.error().Is(kErrNotFound)) << key;
  }
  EXPECT_EQ(reader.ReadFromUnderMarkers(), std::vector<std::string>{"k"});
  EXPECT_EQ(*reader.List(ctx_, ""), std::vector<std::string>{"visible"});  // listings show what the bucket shows
}

// A reader that only takes certain bytes (a sealed object that opens under its key) gets the
// newest version it takes, past versions written over it and past delete markers, and the store
// remembers which version that was and why; on a bucket without versions, or for a key with no
// version taken, the failure of the current bytes stands.
TEST_F(S3StoreReal, AReaderTakesTheNewestVersionItAccepts) {
  TestBucket versioned(client_, "versiones", s3client::ObjectLockConfig{.enabled = true});
  ASSERT_FALSE(versioned.error()) << versioned.error().text();
  const std::string b = versioned.name();
  auto put = [&](const char* key, const char* body) {
    auto r = client_->PutObject(ctx_, b, std::string("p/") + key, AsBytes(body));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? r->versionId : std::string();
  };
  const std::string good = put("k", "bueno:1");
  put("k", "basura");
  put("k", "basura otra vez");
  const std::string hidden_good = put("h", "bueno:2");
  put("h", "basura");
  ASSERT_FALSE(client_->DeleteObject(ctx_, b, "p/h"));
  put("bien", "bueno:3");
  put("mal", "basura");

  const std::function<Result<std::string>(Bytes)> open = [](Bytes bytes) -> Result<std::string> {
    std::string text(AsText(bytes));
    if (!text.starts_with("bueno:")) return Error::New("no abre", ErrKind::kCorrupt);
    return text;
  };
  for (bool reader : {false, true}) {
    SCOPED_TRACE(reader);
    S3 s(client_, b, "p/");
    if (reader) s.ReadUnderMarkers();
    EXPECT_EQ(*GetOpened<std::string>(ctx_, s, "k", open), "bueno:1");
    EXPECT_EQ(*GetOpened<std::string>(ctx_, s, "h", open), "bueno:2");
    EXPECT_EQ(*GetOpened<std::string>(ctx_, s, "bien", open), "bueno:3");
    auto mal = GetOpened<std::string>(ctx_, s, "mal", open);
    EXPECT_EQ(mal.error().text(), "no abre");
    auto nunca = GetOpened<std::string>(ctx_, s, "nunca", open);
    EXPECT_TRUE(nunca.error().Is(kErrNotFound));
    EXPECT_EQ(s.Recovered(), (std::vector<RecoveredObject>{{"h", hidden_good, true, true}, {"k", good, false, true}}));
    EXPECT_EQ(s.ReadFromUnderMarkers(), std::vector<std::string>{"h"});
  }

  // Stored again, the good version is the current one.
  S3 s(client_, b, "p/");
  auto stored = s.RestoreVersion(ctx_, "k", good);
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  EXPECT_EQ(stored->size, 7);
  EXPECT_NE(stored->versionId, good);
  EXPECT_EQ(AsText(*s.Get(ctx_, "k")), "bueno:1");

  // Without versions, only the current bytes count.
  S3 plain(client_, bucket_->name(), "q/");
  ASSERT_FALSE(plain.Put(ctx_, "x", AsBytes("basura")));
  EXPECT_EQ(GetOpened<std::string>(ctx_, plain, "x", open).error().text(), "no abre");
  EXPECT_TRUE(plain.Recovered().empty());
}

TEST_F(S3StoreReal, WrongSecretIsAClearError) {
  auto cfg = s3client::TestServerConfig();
  auto s = NewS3(ctx_, {.endpoint = cfg->endpoint,
                        .region = cfg->region,
                        .bucket = bucket_->name(),
                        .credentials = {cfg->credentials.accessKeyId, "wrong", ""},
                        .use_path_style = true});
  ASSERT_TRUE(s.ok());
  Error e = (*s)->Put(ctx_, "k", AsBytes("v"));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.text().starts_with("store: put k: s3 PutObject: HTTP 403 SignatureDoesNotMatch")) << e.text();
  EXPECT_TRUE(e.Is(ErrKind::kPermission));
}

}  // namespace
}  // namespace vel::store

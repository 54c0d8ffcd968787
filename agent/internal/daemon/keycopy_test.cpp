// The key file's copy on destinations, on a versioned bucket of the real S3 server, and the
// new-computer path it serves: the copy and the recovery key restore everything.
#include <pugixml.hpp>

#include "agent/internal/daemon/s3bucket_test.h"

namespace vel::daemon {
namespace {

class KeyCopyTest : public S3BucketTest {
 protected:
  jobs::Config Job(const std::string& bucket) const { return JobTo(DestOn(bucket, "")); }

  // Every stored version of the object `key`, oldest or newest first as the server lists them.
  std::vector<std::string> Versions(const std::string& bucket, const std::string& key) {
    s3client::Request req{.op = "ListObjectVersions", .method = "GET", .bucket = bucket};
    req.query = {{"prefix", key}, {"versions", ""}};
    auto res = s3_.client->Send(Context::Background(), req);
    EXPECT_TRUE(res.ok()) << res.error().text();
    std::vector<std::string> bodies;
    if (!res.ok()) return bodies;
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_buffer(res->body.data(), res->body.size()));
    for (pugi::xml_node v : doc.child("ListVersionsResult").children("Version")) {
      if (std::string(v.child_value("Key")) != key) continue;
      s3client::Request get{.op = "GetObject", .method = "GET", .bucket = bucket, .key = key};
      get.query = {{"versionId", v.child_value("VersionId")}};
      auto body = s3_.client->Send(Context::Background(), get);
      EXPECT_TRUE(body.ok()) << body.error().text();
      if (body.ok()) bodies.emplace_back(AsText(body->body));
    }
    return bodies;
  }
};

TEST_F(KeyCopyTest, NoVersionOfTheCopyHoldsThePassphraseAndItRestoresOnANewComputer) {
  s3client::TestBucket bucket(s3_.client, "keycopy");
  ASSERT_FALSE(bucket.error()) << bucket.error().text();
  ASSERT_FALSE(s3_.client->PutBucketVersioning(kBg, bucket.name(), "Enabled"));
  testutil::WriteFile(tmp_.Sub("raiz/carta.txt"), "querida familia\n");
  testutil::WriteFile(tmp_.Sub("raiz/fotos/mar.raw"), AsText(testutil::PseudoRandomBytes(300000, 9)));
  const jobs::Config job = Job(bucket.name());

  Daemon& d = Start(StartArgs{.jobs = {{"casa", job}}});
  auto setup = d.Setup("primera passphrase");
  ASSERT_TRUE(setup.ok()) << setup.error().text();
  ASSERT_FALSE(d.RunJob(kBg, "casa", FromUnix(1'780'000'000)));
  ASSERT_FALSE(d.ChangePassphrase("segunda passphrase"));
  testutil::WriteFile(tmp_.Sub("raiz/carta.txt"), "querida familia, otra vez\n");
  ASSERT_FALSE(d.RunJob(kBg, "casa", FromUnix(1'780'000'100)));

  const std::string copy_key = setup->MachineID + "/keyring/wrapped.json";
  std::vector<std::string> versions = Versions(bucket.name(), copy_key);
  ASSERT_FALSE(versions.empty());
  for (const std::string& v : versions) {
    EXPECT_EQ(v.find("passphrase"), std::string::npos) << v;
    EXPECT_NE(v.find("\"recovery\""), std::string::npos) << v;
  }

  // A new computer: the copy in an empty work folder, unlocked with the recovery key only.
  const std::string new_work = tmp_.Sub("nuevo");
  testutil::WriteFile(new_work + "/wrapped.json", versions.back());
  auto start = [&] {
    auto nd = Daemon::New(logs_.AsLogger(), "", "", "", new_work, "", false, {{"casa", job}}, Opts());
    EXPECT_TRUE(nd.ok()) << nd.error().text();
    return nd.ok() ? *nd : nullptr;
  };
  std::shared_ptr<Daemon> fresh = start();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->Locked());
  EXPECT_TRUE(fresh->Unlock("segunda passphrase").Is(api::kErrWrongPassphrase));
  ASSERT_FALSE(fresh->Unlock(setup->RecoveryKey));
  auto points = fresh->Points(kBg, "casa");
  ASSERT_TRUE(points.ok()) << points.error().text();
  ASSERT_EQ(points->size(), 2u);
  const std::string out = tmp_.Sub("recuperado");
  ASSERT_FALSE(fresh->Restore(kBg, "casa", points->front().Key, "", out));
  fresh->WaitBackground();
  ExpectAsInRoot(out, {"carta.txt", "fotos/mar.raw"});

  // Then a passphrase of the new computer's own, which opens it after a restart.
  ASSERT_FALSE(fresh->ChangePassphrase("passphrase nueva"));
  fresh->Close();
  fresh = start();
  ASSERT_TRUE(fresh);
  ASSERT_FALSE(fresh->Unlock("passphrase nueva"));
  EXPECT_FALSE(fresh->Locked());
  fresh->Close();
}

}  // namespace
}  // namespace vel::daemon

// Destination checks, bucket administration, account linking and mail detection.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/internal/daemon/daemon_testing.h"
#include "engine/internal/s3client/s3env_test.h"

namespace vel::daemon {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using namespace std::chrono_literals;

using S3LockSig = Result<api::AdminPtr>(const Context&, const api::S3Settings&);

// Whether a process still runs (a zombie waiting for its reaper does not).
bool Alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Whether a process is gone within a few seconds (a killed process takes a moment to end).
bool Ends(int pid) {
  for (int i = 0; i < 500 && Alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !Alive(pid);
}

std::vector<int> PidsIn(const std::string& path, const std::string& tag = "") {
  std::vector<int> pids;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string word;
    int pid = 0;
    if (tag.empty() ? static_cast<bool>(ls >> pid) : (ls >> word >> pid && word == tag)) pids.push_back(pid);
  }
  return pids;
}

class DestTest : public CoreTest {
 protected:
  jobs::DestConfig Folder(const std::string& path) {
    jobs::DestConfig d;
    d.Type = "fs";
    d.Path = path;
    return d;
  }
  jobs::DestConfig Bridge(const std::string& folder, double throttle = 0) {
    jobs::DestConfig d;
    d.Type = "bridge";
    d.Sidecar = REMOTE_TESTBRIDGE;
    d.Remote = folder;
    d.ThrottleMbps = throttle;
    return d;
  }
};

TEST_F(DestTest, FolderChecks) {
  Daemon& d = Start();  // checks work while locked
  const std::string dest = tmp_.Sub("destino");
  ProbeResult ok = d.ProbeDestination(kBg, Folder(dest));
  EXPECT_TRUE(ok.OK);
  EXPECT_FALSE(ok.Immutable);
  EXPECT_EQ(ok.Detail, "lectura y escritura correctas");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dest + "/.velatra-probe")) {
    left.push_back(e.path().filename());
    EXPECT_EQ(testutil::ReadFileOrDie(e.path()), "probe");
  }
  ASSERT_EQ(left.size(), 1u);
  EXPECT_THAT(left[0], testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));

  testutil::WriteFile(tmp_.Sub("fichero"), "no soy carpeta");
  ProbeResult blocked = d.ProbeDestination(kBg, Folder(tmp_.Sub("fichero/dentro")));
  EXPECT_FALSE(blocked.OK);
  EXPECT_FALSE(blocked.Detail.empty());

  struct Case {
    jobs::DestConfig dest;
    std::string want;
  };
  jobs::DestConfig unknown;
  unknown.Type = "ftp";
  const Case refused[] = {
      {Folder(""), "falta la carpeta del destino"},
      {Folder("copias"), "la carpeta del destino debe ser una ruta absoluta: \"copias\""},
      {unknown, "jobs: tipo de destino desconocido \"ftp\""},
  };
  for (const auto& c : refused) {
    ProbeResult r = d.ProbeDestination(kBg, c.dest);
    EXPECT_FALSE(r.OK);
    EXPECT_FALSE(r.Immutable);
    EXPECT_EQ(r.Detail, c.want);
  }
  EXPECT_FALSE(platform::Exists(Work() + "/copias"));
  EXPECT_FALSE(platform::Exists("copias"));
}

TEST_F(DestTest, BridgeCheckLeavesNoChildRunning) {
  const std::string log = tmp_.Sub("bridge.log");
  testutil::ScopedEnv tb_log("TB_LOG", log);
  Daemon& d = Start();
  for (double throttle : {0.0, 2.0}) {
    ProbeResult r = d.ProbeDestination(kBg, Bridge(tmp_.Sub("remoto"), throttle));
    EXPECT_TRUE(r.OK) << r.Detail;
  }
  auto pids = PidsIn(log, "start");
  ASSERT_EQ(pids.size(), 2u);
  for (int pid : pids) EXPECT_FALSE(Alive(pid)) << pid;
}

TEST_F(DestTest, SilentBridgeTimesOut) {
  const std::string log = tmp_.Sub("bridge.log");
  testutil::ScopedEnv tb_log("TB_LOG", log);
  testutil::ScopedEnv hang("TB_HANG_ON", "2");  // answers the ping, then nothing
  Options o = Opts();
  o.limits.ProbeLimit = 2s;  // room for the child to start and answer the ping on a loaded machine
  Daemon& d = StartWith(StartArgs(), o);
  ProbeResult r = d.ProbeDestination(kBg, Bridge(tmp_.Sub("remoto")));
  EXPECT_FALSE(r.OK);
  EXPECT_THAT(r.Detail, StartsWith("no se puede escribir: "));
  EXPECT_THAT(r.Detail, HasSubstr(kErrDeadlineExceeded.text()));
  for (int pid : PidsIn(log, "start")) EXPECT_FALSE(Alive(pid)) << pid;
}

TEST_F(DestTest, LocalRefusalsSendNoRequest) {
  Daemon& d = Start();
  int clients = 0;
  api::Override<S3LockSig> count(&api::Table::NewS3Lock,
                                 [&](const Context&, const api::S3Settings&) -> Result<api::AdminPtr> {
                                   ++clients;
                                   return Error::New("no debería haberse pedido");
                                 });
  const S3Creds creds{"http://127.0.0.1:9", "", "clave", "secreto", true};
  struct Case {
    std::string name;
    Error got;
    std::string want;
  };
  auto created = [&](std::string bucket, std::string mode, bool confirmed) {
    auto r = d.CreateLockedBucket(kBg, bucket, 14, mode, confirmed, creds);
    return r.ok() ? Error() : r.error();
  };
  auto retained = [&](int32_t days, std::string mode, bool confirmed) {
    auto r = d.SetBucketRetention(kBg, "b", days, mode, confirmed, creds);
    return r.ok() ? Error() : r.error();
  };
  const Case cases[] = {
      {"no bucket", created("", "", false), "falta el nombre del bucket"},
      {"bad mode", created("b", "Governance", false), "modo desconocido \"Governance\""},
      {"unconfirmed", created("b", "compliance", false), "COMPLIANCE es irreversible: exige la confirmación explícita"},
      {"zero days", retained(0, "governance", false), "los días de retención deben ser > 0"},
      {"negative days", retained(-4, "", false), "los días de retención deben ser > 0"},
      {"mode before days", retained(0, "otro", false), "modo desconocido \"otro\""},
      {"unconfirmed retention", retained(5, "compliance", false),
       "COMPLIANCE es irreversible: exige la confirmación explícita"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.text(), c.want) << c.name;
  EXPECT_EQ(clients, 0);
}

TEST_F(DestTest, ClientFailuresReachTheCaller) {
  Daemon& d = Start();
  const S3Creds no_key{"http://127.0.0.1:9", "", "", "", true};
  auto buckets = d.ListBuckets(kBg, no_key);
  ASSERT_FALSE(buckets.ok());
  EXPECT_EQ(buckets.error().text(), "s3lock: bucket y credenciales son obligatorios");
  LockStatus s = d.BucketLockStatus(kBg, "b", no_key);
  EXPECT_FALSE(s.Supported);
  EXPECT_EQ(s.Detail, "s3lock: bucket y credenciales son obligatorios");
  EXPECT_EQ(json::Encode(ToJson(s)),
            R"({"supported":false,"detail":"s3lock: bucket y credenciales son obligatorios"})");
}

class S3Test : public DestTest {
 protected:
  void SetUp() override {
    cfg_ = s3client::TestServerConfig();
    if (!cfg_) GTEST_SKIP() << s3client::kNoServer;
    creds_ =
        S3Creds{cfg_->endpoint, cfg_->region, cfg_->credentials.accessKeyId, cfg_->credentials.secretAccessKey, true};
  }
  jobs::DestConfig S3Dest(const std::string& bucket, const std::string& prefix) {
    jobs::DestConfig d;
    d.Type = "s3";
    d.Endpoint = creds_.Endpoint;
    d.Region = creds_.Region;
    d.Bucket = bucket;
    d.Prefix = prefix;
    d.AccessKeyID = creds_.AccessKeyID;
    d.SecretAccessKey = creds_.SecretAccessKey;
    d.UsePathStyle = true;
    return d;
  }
  s3client::ClientPtr Client() {
    auto c = s3client::NewClient(*cfg_);
    EXPECT_TRUE(c.ok());
    return *c;
  }

  std::optional<s3client::Config> cfg_;
  S3Creds creds_;
};

TEST_F(S3Test, PlainBucketIsWritableButNotImmutable) {
  Daemon& d = Start();
  s3client::TestBucket bucket(Client(), "daemon-plain");
  ASSERT_FALSE(bucket.error()) << bucket.error().text();
  ProbeResult r = d.ProbeDestination(kBg, S3Dest(bucket.name(), "copias/"));
  EXPECT_TRUE(r.OK) << r.Detail;
  EXPECT_FALSE(r.Immutable);
  EXPECT_EQ(r.Detail, "escribible, pero NO inmutable (sin Object Lock verificado)");
  auto page = Client()->ListObjectsV2(kBg, bucket.name(), "copias/.velatra-probe/", "");
  ASSERT_TRUE(page.ok()) << page.error().text();
  ASSERT_FALSE(page->objects.empty());

  LockStatus s = d.BucketLockStatus(kBg, bucket.name(), creds_);
  EXPECT_FALSE(s.Supported);
  EXPECT_EQ(s.Detail,
            "este bucket no tiene Object Lock (solo se habilita al crearlo): las copias ahí serían borrables");

  auto names = d.ListBuckets(kBg, creds_);
  ASSERT_TRUE(names.ok()) << names.error().text();
  EXPECT_THAT(*names, testing::Contains(bucket.name()));
}

TEST_F(S3Test, LockedBucketLifecycle) {
  Daemon& d = Start();
  const std::string name = s3client::UniqueBucketName("daemon-lock");
  auto made = d.CreateLockedBucket(kBg, name, 1, "", false, creds_);
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_TRUE(made->VersioningOn);
  EXPECT_EQ(made->DefaultMode, "GOVERNANCE");
  EXPECT_EQ(made->DefaultDays, 1);
  EXPECT_TRUE(made->DeleteDenied);

  LockStatus s = d.BucketLockStatus(kBg, name, creds_);
  EXPECT_TRUE(s.Supported);
  EXPECT_EQ(s.Mode, "GOVERNANCE");
  EXPECT_EQ(s.Days, 1);
  EXPECT_EQ(s.Detail, "retención por defecto GOVERNANCE de 1 día");

  auto set = d.SetBucketRetention(kBg, name, 2, "governance", false, creds_);
  ASSERT_TRUE(set.ok()) << set.error().text();
  EXPECT_EQ(set->DefaultDays, 2);
  EXPECT_THAT(set->ProbeKey, StartsWith(".velatra-probe/probe/"));
  EXPECT_THAT(made->ProbeKey, StartsWith(".velatra-probe/probe/"));

  const std::string strict = s3client::UniqueBucketName("daemon-comp");
  auto compliance = d.CreateLockedBucket(kBg, strict, 1, "compliance", true, creds_);
  ASSERT_TRUE(compliance.ok()) << compliance.error().text();
  EXPECT_EQ(compliance->DefaultMode, "COMPLIANCE");
  EXPECT_EQ(d.BucketLockStatus(kBg, strict, creds_).Mode, "COMPLIANCE");
}

// "inmutable" only when the destination's own credentials cannot undo the lock: GOVERNANCE gives
// way to credentials allowed to bypass it, which the check finds by trying on its own probe.
TEST_F(S3Test, TheCheckCallsImmutableOnlyWhatTheKeysCannotUndo) {
  struct Case {
    std::string name, mode;
    bool denyBypass;  // a bucket policy refuses s3:BypassGovernanceRetention
    std::string prefix, probeFolder;
    bool immutable;
    std::string detail;
  };
  const std::string warning =
      "escribible, pero NO inmutable: estas credenciales pueden saltarse la retención GOVERNANCE y borrar las "
      "copias bloqueadas";
  const Case cases[] = {
      {"governance", "GOVERNANCE", false, "pr", "pr/.velatra-probe/probe/", false, warning},
      {"governance without bypass", "GOVERNANCE", true, "", ".velatra-probe/probe/", true,
       "inmutable: el borrado está denegado por Object Lock"},
      {"compliance", "COMPLIANCE", false, "pr/", "pr/.velatra-probe/probe/", true,
       "inmutable: el borrado está denegado por Object Lock"},
  };
  Daemon& d = Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s3client::TestBucket bucket(Client(), "check", s3client::ObjectLockConfig{true, true, c.mode, 1, 0});
    ASSERT_FALSE(bucket.error()) << bucket.error().text();
    if (c.denyBypass) {
      const std::string policy =
          fmt::format(R"({{"Version":"2012-10-17","Statement":[{{"Effect":"Deny","Principal":"*",)"
                      R"("Action":"s3:BypassGovernanceRetention","Resource":"arn:aws:s3:::{}/*"}}]}})",
                      bucket.name());
      auto set =
          Client()->Send(kBg, {"PutBucketPolicy", "PUT", bucket.name(), "", {{"policy", ""}}, {}, AsBytes(policy)});
      ASSERT_TRUE(set.ok()) << set.error().text();
    }
    ProbeResult r = d.ProbeDestination(kBg, S3Dest(bucket.name(), c.prefix));
    EXPECT_TRUE(r.OK) << r.Detail;
    EXPECT_EQ(r.Immutable, c.immutable);
    EXPECT_THAT(r.Detail, StartsWith(c.detail));
    // The lock probe lies in the destination's check folder, whatever the prefix looks like.
    auto versions = Client()->ListObjectVersions(kBg, bucket.name(), "", "", "");
    ASSERT_TRUE(versions.ok()) << versions.error().text();
    int probes = 0;
    for (const s3client::ObjectVersion& v : versions->versions) {
      if (v.key.find("/probe/") == std::string::npos && !v.key.starts_with("probe/")) continue;
      EXPECT_THAT(v.key, StartsWith(c.probeFolder));
      ++probes;
    }
    // What the bypass could delete is gone.
    EXPECT_EQ(probes, c.immutable ? 1 : 0);
  }
}

// The lock status tells a bucket without Object Lock from a bucket it could not ask.
TEST_F(S3Test, TheLockStatusNamesAFailureToReadIt) {
  Daemon& d = Start();
  s3client::TestBucket bucket(Client(), "status", s3client::ObjectLockConfig{true, true, "GOVERNANCE", 1, 0});
  ASSERT_FALSE(bucket.error()) << bucket.error().text();
  S3Creds wrong_secret = creds_;
  wrong_secret.SecretAccessKey = "no-es-la-clave";
  struct Case {
    std::string name, bucket;
    S3Creds creds;
    std::string detail;
  };
  const Case cases[] = {
      {"wrong secret", bucket.name(), wrong_secret,
       "no se pudo leer la configuración de Object Lock del bucket: s3 GetObjectLockConfiguration: HTTP 403 "
       "SignatureDoesNotMatch: la clave secreta no corresponde a la clave de acceso"},
      {"no such bucket", bucket.name() + "-no", creds_,
       "no se pudo leer la configuración de Object Lock del bucket: s3 GetObjectLockConfiguration: HTTP 404 "
       "NoSuchBucket: el bucket no existe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockStatus s = d.BucketLockStatus(kBg, c.bucket, c.creds);
    EXPECT_FALSE(s.Supported);
    EXPECT_THAT(s.Detail, StartsWith(c.detail));
  }
  EXPECT_TRUE(d.BucketLockStatus(kBg, bucket.name(), creds_).Supported);
}

// Fake bridge programs for account linking.
class OAuthTest : public CoreTest {
 protected:
  Daemon& StartWithBridge(const std::string& body, std::chrono::nanoseconds limit = std::chrono::minutes(5)) {
    const std::string path = tmp_.Sub("velatra-remote");
    testutil::WriteFile(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    Options o = Opts();
    o.authorizeProgram = path;
    o.limits.OAuthLimit = limit;
    return StartWith(StartArgs(), o);
  }
  Result<std::map<std::string, std::string>> Connect(Daemon& d, const std::string& provider = "drive") {
    return d.OAuthConnect(kBg, provider);
  }
};

TEST_F(OAuthTest, GoodAnswerWithSortedKeys) {
  testutil::ScopedEnv id("VELATRA_OAUTH_DRIVE_CLIENT_ID", "cliente-del-entorno");
  Daemon& d = StartWithBridge(
      "[ \"$1\" = --authorize ] && [ \"$2\" = drive ] || exit 9\n"
      "echo 'abre el navegador' >&2\n"
      "printf '{\"token\":\"tok\",\"driveType\":\"personal\",\"clientId\":\"%s\",\"clientSecret\":\"s\"}' "
      "\"$VELATRA_OAUTH_DRIVE_CLIENT_ID\"\n");
  auto got = Connect(d);
  ASSERT_TRUE(got.ok()) << got.error().text();
  std::vector<std::string> keys;
  for (const auto& [k, v] : *got) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"clientId", "clientSecret", "driveType", "token"}));
  EXPECT_EQ(got->at("token"), "tok");
  EXPECT_EQ(got->at("clientId"), "cliente-del-entorno");
  for (const auto& line : logs_.All()) EXPECT_THAT(line, testing::Not(HasSubstr("tok")));
}

TEST_F(OAuthTest, BadAnswers) {
  struct Case {
    std::string name, body, want;
    bool prefix;
  };
  const Case cases[] = {
      {"empty token", "echo '{\"token\":\"\",\"driveId\":\"x\"}'", "el flujo OAuth terminó sin token", false},
      {"no token", "echo '{\"driveId\":\"x\"}'", "el flujo OAuth terminó sin token", false},
      {"number", "echo '{\"token\":5}'", "respuesta ilegible del sidecar: ", true},
      {"not json", "echo 'listo'", "respuesta ilegible del sidecar: ", true},
      {"a list", "echo '[\"tok\"]'", "respuesta ilegible del sidecar: ", true},
      {"two objects", "echo '{\"token\":\"a\"}{\"token\":\"b\"}'", "respuesta ilegible del sidecar: ", true},
      {"exit 1", "echo '{\"token\":\"tok\"}'; exit 1", "flujo OAuth de drive: exit status 1", false},
  };
  for (const auto& c : cases) {
    Daemon& d = StartWithBridge(c.body + "\n");
    auto got = Connect(d);
    ASSERT_FALSE(got.ok()) << c.name;
    if (c.prefix) {
      EXPECT_THAT(got.error().text(), StartsWith(c.want)) << c.name;
    } else {
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
  }
}

TEST_F(OAuthTest, UnknownProviderRunsNothing) {
  const std::string marker = tmp_.Sub("ran");
  Daemon& d = StartWithBridge("touch " + marker + "\necho '{\"token\":\"t\"}'\n");
  for (const char* p : {"gdrive", "Drive", "", "sftp"}) {
    auto got = Connect(d, p);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), fmt::format("proveedor {} sin flujo OAuth", Quote(p)));
  }
  EXPECT_FALSE(platform::Exists(marker));
  for (const char* p : {"drive", "onedrive", "dropbox"}) EXPECT_TRUE(Connect(d, p).ok()) << p;
}

TEST_F(OAuthTest, MissingProgram) {
  Options o = Opts();
  o.authorizeProgram = tmp_.Sub("no-existe");
  Daemon& d = StartWith(StartArgs(), o);
  auto got = d.OAuthConnect(kBg, "dropbox");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().text(), StartsWith("flujo OAuth de dropbox: "));
}

// A child that never answers, with a helper of its own in its process group.
std::string SlowBridge(const std::string& pids) {
  return "echo $$ > " + pids + "\nsleep 30 &\necho $! >> " + pids + "\nwait\n";
}

void WaitForPids(const std::string& path, size_t n) {
  while (PidsIn(path).size() < n) std::this_thread::sleep_for(5ms);
}

TEST_F(OAuthTest, TooSlowEndsTheWholeGroup) {
  const std::string pids = tmp_.Sub("pids");
  std::vector<int> all;
  // A slow build can reach a short limit before the bridge wrote both its ids: again with a
  // longer limit, until the limit ends a bridge that has its helper.
  for (std::chrono::milliseconds limit = 300ms; all.size() < 2; limit *= 2) {
    ASSERT_LT(limit, 1min);
    testutil::RemoveAll(pids);
    Daemon& d = StartWithBridge(SlowBridge(pids), limit);
    auto got = Connect(d);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "flujo OAuth de drive: " + kErrDeadlineExceeded.text());
    all = PidsIn(pids);
  }
  for (int pid : all) EXPECT_TRUE(Ends(pid)) << pid;
}

TEST_F(OAuthTest, RequestGoneEndsTheWholeGroup) {
  const std::string pids = tmp_.Sub("pids");
  Daemon& d = StartWithBridge(SlowBridge(pids));
  auto [ctx, cancel] = WithCancel(kBg);
  std::thread gone([&, cancel = cancel] {
    WaitForPids(pids, 2);
    cancel();
  });
  auto got = d.OAuthConnect(ctx, "onedrive");
  gone.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "flujo OAuth de onedrive: " + kErrCanceled.text());
  for (int pid : PidsIn(pids)) EXPECT_TRUE(Ends(pid)) << pid;
}

TEST_F(DestTest, MailDetectionUsesTheHomeFolder) {
  Daemon& d = Start();
  testutil::ScopedEnv home("HOME", tmp_.Sub("casa"));
  EXPECT_TRUE(d.DetectMail().empty());
  ASSERT_FALSE(platform::MkdirAll(tmp_.Sub("casa/.thunderbird")));
  auto found = d.DetectMail();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Kind, "thunderbird");
  EXPECT_EQ(found[0].Path, tmp_.Sub("casa/.thunderbird"));
}

}  // namespace
}  // namespace vel::daemon

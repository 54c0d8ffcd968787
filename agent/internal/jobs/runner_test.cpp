#include "agent/internal/jobs/runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "agent/internal/jobs/fixture_test.h"
#include "base/testutil/testutil.h"
#include "engine/internal/layout/keys.h"
#include "engine/internal/layout/source.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/fsmeta.h"
#include "platform/powercutfs_test.h"
#include "platform/process.h"

namespace vel::jobs {
namespace {

using testutil::TempDir;

// Argon2id at a test's cost; the format does not depend on it.
const api::KeyFileOptions kCheapKeyring{keyring::Argon2Cost{1, 64, 4}, {}};

TEST(DestID, NamesEachKindOfDestination) {
  struct Case {
    DestConfig d;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{.ID = "mio", .Type = "fs", .Path = "/mnt/usb"}, "mio"},
      {{.Type = "fs", .Path = "/mnt/usb"}, "fs:/mnt/usb"},
      {{.Type = "fs"}, "fs:"},
      {{.Type = "bridge", .Remote = "nube:copias", .Protocol = "sftp", .Host = "h"}, "bridge:nube:copias"},
      {{.Type = "bridge", .Protocol = "sftp", .Host = "nas", .User = "ana", .RemotePath = "copias"},
       "sftp:ana@nas/copias"},
      {{.Type = "bridge", .Protocol = "webdav", .Host = "https://dav"}, "webdav:@https://dav/"},
      {{.Type = "s3", .Endpoint = "http://127.0.0.1:9000", .Bucket = "b", .Prefix = "p/"},
       "s3:http://127.0.0.1:9000/b/p/"},
      {{.Type = "s3", .Bucket = "b"}, "s3:/b/"},
      {{.Type = "FS", .Path = "/mnt/usb"}, "s3://"},  // types are exact: anything else reads as S3
  };
  for (const Case& c : cases) EXPECT_EQ(DestId(c.d), c.want) << json::Encode(ToJson(c.d));
}

TEST(DestID, ShownFormHidesTheSecretsOfAConnectionString) {
  DestConfig d{.Type = "bridge", .Remote = ":webdav,url='https://u:p@dav',pass='x':/c"};
  EXPECT_EQ(ShownID(d), "bridge::webdav,url=…,pass=…:…");
  d.ID = "dav";
  EXPECT_EQ(ShownID(d), "dav");
  EXPECT_EQ(ShownID({.Type = "fs", .Path = "/x"}), "fs:/x");
  EXPECT_EQ(ShownID({.Type = "bridge", .Remote = "nube:copias/2024"}), "bridge:nube:copias/2024");
  // A user and password written into an S3 endpoint.
  DestConfig s3{.Type = "s3", .Endpoint = "http://ana:secreta@nas:9000", .Bucket = "b", .Prefix = "p/"};
  EXPECT_EQ(ShownID(s3), "s3:http://…@nas:9000/b/p/");
  EXPECT_EQ(DestId(s3), "s3:http://ana:secreta@nas:9000/b/p/");  // the index's name stays as it was
}

// What a run says of an S3 destination whose endpoint holds a password never shows it.
TEST(RunRefusal, AnEndpointsPasswordIsNeverShownBack) {
  Env env;
  Config c;
  c.Root = "/nada";
  c.Destinations = {{.Type = "s3",
                     .Endpoint = "http://ana:secreta@127.0.0.1:1",
                     .Bucket = "b",
                     .AccessKeyID = "ak",
                     .SecretAccessKey = "sk"}};
  auto r = jobs::Run(Context::Background(), env, c, false, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "destino s3:http://…@127.0.0.1:1/b/: store: config s3: s3: el endpoint \"http://…@127.0.0.1:1\" no es una "
            "URL http(s)");
}

TEST(OpenStoreTest, ByTypeWithPacingAndAnUnknownType) {
  TempDir dir;
  Context ctx = Context::Background();
  auto plain = OpenStore(ctx, {.Type = "fs", .Path = dir.Sub("a")});
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(dynamic_cast<api::Throttled*>(plain->get()), nullptr);
  EXPECT_FALSE(platform::Exists(dir.Sub("a")));  // made by its first write

  auto paced = OpenStore(ctx, {.Type = "fs", .Path = dir.Sub("b"), .ThrottleMbps = 2.5});
  ASSERT_TRUE(paced.ok()) << paced.error().text();
  auto* throttled = dynamic_cast<api::Throttled*>(paced->get());
  ASSERT_NE(throttled, nullptr);
  EXPECT_EQ(throttled->MBps(), 2.5);

  auto unknown = OpenStore(ctx, {.Type = "ftp", .Path = dir.Sub("c")});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "jobs: tipo de destino desconocido \"ftp\"");

  auto s3 = OpenStore(ctx, {.Type = "s3", .Bucket = "b"});
  ASSERT_FALSE(s3.ok());  // the constructor's own error, unchanged
  EXPECT_TRUE(s3.error().Is(store::kErrS3Settings)) << s3.error().text();
}

bool ProcessGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Notes the child process of each bridge that the runner opens; the bridges themselves are real.
struct BridgeChildren {
  std::vector<int> pids;
  api::Override<vel::Result<std::unique_ptr<api::RemoteStore>>(api::RemoteOptions, const Context&)> spy{
      &api::Table::NewRemote, [this, real = api::Fn.NewRemote](api::RemoteOptions o, const Context& c) {
        auto st = real(std::move(o), c);
        if (st.ok()) pids.push_back((*st)->ChildPid());
        return st;
      }};
};

TEST(OpenStoreTest, APacedBridgeStoreStillEndsItsChild) {
  TempDir dir;
  DestConfig d{.Type = "bridge", .Remote = dir.path(), .Sidecar = REMOTE_TESTBRIDGE, .ThrottleMbps = 100};
  auto st = OpenStore(Context::Background(), d);
  ASSERT_TRUE(st.ok()) << st.error().text();
  auto* throttled = dynamic_cast<api::Throttled*>(st->get());
  ASSERT_NE(throttled, nullptr);
  auto* bridge = dynamic_cast<api::RemoteStore*>(throttled->inner().get());
  ASSERT_NE(bridge, nullptr);
  int pid = bridge->ChildPid();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(ProcessGone(pid));
  CloseStore(*st);
  EXPECT_TRUE(ProcessGone(pid));
}

TEST(OpenStoreTest, AnS3DestinationsSettingsReachTheStoreEachInItsPlace) {
  std::vector<api::S3Settings> seen;
  api::Override spy(&api::Table::NewS3, [&](const Context&, const api::S3Settings& s) -> vel::Result<api::S3Ptr> {
    seen.push_back(s);
    return Error::New("s3 de prueba");
  });
  DestConfig d{.Type = "s3",
               .Endpoint = "https://s3.example.com",
               .Region = "eu-south-2",
               .Bucket = "copias",
               .Prefix = "equipo",
               .AccessKeyID = "AKID",
               .SecretAccessKey = "secreto",
               .SessionToken = "sesion",
               .UsePathStyle = true};
  auto st = OpenStore(Context::Background(), d);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "s3 de prueba");
  ASSERT_EQ(seen.size(), 1u);
  const api::S3Settings& s = seen[0];
  EXPECT_EQ(s.endpoint, "https://s3.example.com");
  EXPECT_EQ(s.region, "eu-south-2");
  EXPECT_EQ(s.bucket, "copias");
  EXPECT_EQ(s.prefix, "equipo");
  EXPECT_EQ(s.credentials.accessKeyId, "AKID");
  EXPECT_EQ(s.credentials.secretAccessKey, "secreto");
  EXPECT_EQ(s.credentials.sessionToken, "sesion");
  EXPECT_TRUE(s.use_path_style);
}

TEST(OpenStoreTest, ABridgeDestinationsSettingsReachTheStoreUnderTheirOwnNames) {
  std::vector<api::RemoteOptions> seen;
  api::Override spy(&api::Table::NewRemote,
                    [&](api::RemoteOptions o, const Context&) -> vel::Result<std::unique_ptr<api::RemoteStore>> {
                      seen.push_back(std::move(o));
                      return Error::New("puente de prueba");
                    });
  DestConfig d{.Type = "bridge",
               .Remote = "nube:copias",
               .BridgeConfig = "/etc/rclone.conf",
               .Protocol = "onedrive",
               .DriveID = "d1",
               .DriveType = "business",
               .OAuthClientID = "cid",
               .OAuthClientSecret = "csecret",
               .Host = "h",
               .Port = 2222,
               .User = "ana",
               .Pass = "token",
               .RemotePath = "carpeta"};
  auto st = OpenStore(Context::Background(), d);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "puente de prueba");  // the constructor's error, unchanged
  d.Sidecar = "/opt/puente";
  (void)OpenStore(Context::Background(), d);
  ASSERT_EQ(seen.size(), 2u);
  const api::RemoteOptions& o = seen[0];
  EXPECT_EQ(o.Sidecar, DefaultSidecar());
  EXPECT_EQ(seen[1].Sidecar, "/opt/puente");
  EXPECT_EQ(o.Remote, "nube:copias");
  EXPECT_EQ(o.Protocol, "onedrive");
  EXPECT_EQ(o.Host, "h");
  EXPECT_EQ(o.Port, 2222);
  EXPECT_EQ(o.User, "ana");
  EXPECT_EQ(o.Pass, "token");
  EXPECT_EQ(o.Path, "carpeta");
  EXPECT_EQ(o.DriveID, "d1");
  EXPECT_EQ(o.DriveType, "business");
  EXPECT_EQ(o.OAuthClientID, "cid");
  EXPECT_EQ(o.OAuthClientSecret, "csecret");
  EXPECT_EQ(o.BridgeConfig, "/etc/rclone.conf");
  // The store's own defaults: three restarts, and the child's notices go nowhere.
  EXPECT_EQ(o.MaxRestarts, 0);
  EXPECT_FALSE(o.Log);
}

TEST(DefaultSidecarTest, IsTheBridgeProgramBesideTheRunningExecutable) {
  EXPECT_EQ(DefaultSidecar(), platform::JoinPath(platform::ExecutableDir(), "velatra-remote"));
  EXPECT_EQ(DefaultSidecar().front(), '/');
}

TEST(DefaultSidecarTest, BareNameWhenTheExecutableFolderIsUnknown) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/velatra", "/opt/velatra/velatra-remote"},
      {"/", "/velatra-remote"},
      {".", "velatra-remote"},  // the platform's answer when /proc/self/exe cannot be read
      {"", "velatra-remote"},
  };
  for (const auto& [dir, want] : cases) EXPECT_EQ(DefaultSidecar(dir), want) << Quote(dir);
}

TEST(DefaultSidecarTest, ABareNameIsFoundInTheSearchPath) {
  TempDir bin;
  std::filesystem::create_symlink(REMOTE_TESTBRIDGE, bin.Sub("velatra-remote"));
  testutil::ScopedEnv path("PATH", bin.path());
  TempDir dest;
  auto st = OpenStore(Context::Background(), {.Type = "bridge", .Remote = dest.path(), .Sidecar = "velatra-remote"});
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_FALSE((*st)->Put(Context::Background(), "k", AsBytes(std::string("v"))));
  CloseStore(*st);
  EXPECT_TRUE(platform::Exists(platform::JoinPath(dest.path(), "k")));
}

// A chunk sink whose every upload fails, to interrupt a backup run after its walk.
class FailingSink final : public store::ChunkSink {
 public:
  vel::Result<int64_t> Put(const Context&, const std::string&, ByteView) override {
    return Error::New("sink: disco lleno");
  }
};

// A port on the loopback address where nothing listens.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class RunTest : public ::testing::Test {
 protected:
  static constexpr const char* kMachine = "equipo-prueba";

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ReadyEnv(env_, kMachine, 0x41, dir_.Sub("work"), log_));
    env_.RunClock = &after_writes_;
    testutil::WriteFile(Root() + "/notas.txt", "lista de la compra\n");
    testutil::WriteFile(Root() + "/fotos/playa.raw", AsText(testutil::PseudoRandomBytes(200000, 5)));
    testutil::WriteFile(Root() + "/fotos/vacío", "");
  }

  std::string Root() const { return dir_.Sub("raiz"); }
  DestConfig Folder(const std::string& name) const { return {.Type = "fs", .Path = dir_.Sub(name)}; }
  Config Job(std::vector<DestConfig> dests) const {
    Config c;
    c.Root = Root();
    c.Destinations = std::move(dests);
    c.Workers = 2;
    return c;
  }
  vel::Result<Result> RunJob(const Config& c, bool scrub = false) {
    return jobs::Run(Context::Background(), env_, c, scrub, nullptr);
  }

  api::StorePtr StoreAt(const std::string& name) { return *api::Fn.NewFS(dir_.Sub(name), {}); }
  std::set<std::string> ChunkKeys(const std::string& name) {
    auto keys = StoreAt(name)->List(ctx_, layout::ChunkPrefix(kMachine));
    EXPECT_TRUE(keys.ok());
    return {keys->begin(), keys->end()};
  }
  // The object keys of every chunk the point refers to.
  std::set<std::string> ChunksOfPoint(const std::string& name, const std::string& manifest_key) {
    api::StorePtr st = StoreAt(name);
    auto m = api::Fn.LoadManifest(ctx_, *st, *env_.Box, manifest_key);
    EXPECT_TRUE(m.ok()) << m.error().text();
    std::set<std::string> keys;
    EXPECT_FALSE(layout::Entries(*m, st, env_.Box)->Walk(ctx_, "", [&](const layout::FileEntry& e) -> Error {
      for (const std::string& id : e.chunkIds) keys.insert(*m->ChunkKey(id));
      return {};
    }));
    return keys;
  }
  // Restores the point from the destination folder `name` and compares it with the root.
  void ExpectRestores(const std::string& name, const std::string& manifest_key) {
    api::StorePtr st = StoreAt(name);
    auto m = api::Fn.LoadManifest(ctx_, *st, *env_.Box, manifest_key);
    ASSERT_TRUE(m.ok()) << m.error().text();
    std::string out = dir_.Sub("restaurado-" + name);
    ASSERT_FALSE(api::Fn.RestoreWith(ctx_, st, env_.Box, *m, out, api::RestoreOptions{}));
    for (const char* rel : {"notas.txt", "fotos/playa.raw", "fotos/vacío"}) {
      EXPECT_EQ(testutil::ReadFileOrDie(out + "/" + rel), testutil::ReadFileOrDie(Root() + "/" + rel)) << rel;
    }
  }

  TempDir dir_;
  Context ctx_ = Context::Background();
  // Runs begin well after the test wrote its files (their change times are now), so their
  // entries are not racy: only the tests of racy entries run at the real time.
  FakeClock after_writes_{SystemClock().Now() + std::chrono::hours(1)};
  Env env_;
  testutil::LogLines log_;
};

// What a folder destination holds on disk: the keys of the objects in place, the count of
// objects still pending under a temporary name, the writers' leases and the bytes of it all.
struct OnDisk {
  std::set<std::string> keys;
  int pending = 0;
  int leases = 0;
  int64_t bytes = 0;
};
OnDisk FilesOf(const std::string& root) {
  namespace fs = std::filesystem;
  OnDisk out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    out.bytes += static_cast<int64_t>(e.file_size());
    if (e.path().parent_path().filename() == store::kLeaseFolder) {
      if (e.path().filename() != store::kWalkedMark) out.leases++;  // else the mark of a sweep's walk
    } else if (e.path().extension() == ".tmp") {
      out.pending++;
    } else {
      out.keys.insert(e.path().lexically_relative(root).generic_string());
    }
  }
  return out;
}

TEST_F(RunTest, FolderDestinationsGetChunksAndShardsInPlaceBeforeTheManifestAndEverythingByTheEnd) {
  env_.KeyFile = dir_.Sub("work/wrapped.json");
  ASSERT_TRUE(api::Fn.CreateKeyring(env_.KeyFile, kMachine, "una passphrase", kCheapKeyring).ok());
  const std::vector<std::string> names = {"uno", "dos"};
  std::vector<OnDisk> before, after, checked;
  auto real_save = api::Fn.SaveManifest;
  api::Override spy(&api::Table::SaveManifest, [&](const Context& c, api::Store& st, const api::Box& box,
                                                   std::string_view machine, const api::Manifest& m) {
    for (const std::string& n : names) before.push_back(FilesOf(dir_.Sub(n)));
    auto key = real_save(c, st, box, machine, m);
    for (const std::string& n : names) after.push_back(FilesOf(dir_.Sub(n)));
    return key;
  });
  // The check of the new point comes after the run's last sync and before its report.
  auto real_scrub = api::Fn.Scrub;
  api::Override at_check(&api::Table::Scrub, [&](const Context& c, api::StorePtr st, api::BoxPtr box,
                                                 const api::Manifest& m, const api::ScrubOptions& o) {
    for (const std::string& n : names) checked.push_back(FilesOf(dir_.Sub(n)));
    return real_scrub(c, std::move(st), std::move(box), m, o);
  });
  auto r = RunJob(Job({Folder("uno"), Folder("dos")}), /*scrub=*/true);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, "ok");
  ASSERT_EQ(before.size(), 2u);
  // Each destination's point is checked, the first one first.
  ASSERT_EQ(checked.size(), 4u);
  const std::string shard = layout::ShardKey(kMachine, layout::ManifestTime(kMachine, r->manifest), 0);

  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    std::set<std::string> wanted = ChunksOfPoint(names[i], r->manifest);
    ASSERT_FALSE(wanted.empty());
    // When the manifest is written, what it names is already in place: nothing is pending.
    EXPECT_EQ(before[i].pending, 0);
    EXPECT_TRUE(before[i].keys.contains(shard));
    for (const std::string& chunk : wanted) EXPECT_TRUE(before[i].keys.contains(chunk)) << chunk;
    EXPECT_TRUE(before[i].keys.contains(DestinationIdentityKey(kMachine)));
    // The manifest itself waits for a sync of its own; a reader of the folder does not see it.
    EXPECT_EQ(after[i].pending, 1);
    EXPECT_FALSE(after[i].keys.contains(r->manifest));

    // The manifest is in place before the run goes on to anything else.
    EXPECT_EQ(checked[i].pending, 0);
    EXPECT_TRUE(checked[i].keys.contains(r->manifest));
    // The run reports only once every object, the key file's copy included, is in place.
    OnDisk end = FilesOf(dir_.Sub(names[i]));
    EXPECT_EQ(end.pending, 0);
    EXPECT_EQ(end.leases, 0);
    EXPECT_TRUE(end.keys.contains(r->manifest));
    EXPECT_TRUE(end.keys.contains(KeyFileCopyKey(kMachine)));
    ExpectRestores(names[i], r->manifest);
  }
}

TEST_F(RunTest, NeedsARootAndADestination) {
  for (Config c : {Job({}), Job({Folder("d")})}) {
    if (!c.Destinations.empty()) c.Root.clear();
    auto r = RunJob(c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "jobs: el job necesita root y al menos un destino");
  }
  EXPECT_FALSE(platform::Exists(dir_.Sub("d")));
}

TEST_F(RunTest, TwoFoldersBothReceiveEveryChunkAndThePointRestoresFromEither) {
  auto r = RunJob(Job({Folder("uno"), Folder("dos")}), /*scrub=*/true);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, "ok");
  EXPECT_FALSE(r->resumed);
  EXPECT_EQ(r->files, 4);
  EXPECT_EQ(r->bytesRead, 200000 + 19);
  EXPECT_EQ(layout::ManifestTime(kMachine, r->manifest) > 0, true) << r->manifest;
  ASSERT_EQ(r->destinations.size(), 2u);
  EXPECT_EQ(r->destinations[0].id, "fs:" + dir_.Sub("uno"));
  EXPECT_EQ(r->destinations[1].id, "fs:" + dir_.Sub("dos"));
  EXPECT_GT(r->destinations[1].chunksUploaded, 0);
  ASSERT_TRUE(r->scrub);
  EXPECT_TRUE(r->scrub->Healthy());
  EXPECT_EQ(r->scrub->FilesChecked, 2);

  std::set<std::string> wanted = ChunksOfPoint("uno", r->manifest);
  EXPECT_EQ(wanted.size(), 2u);
  EXPECT_EQ(ChunkKeys("uno"), wanted);
  EXPECT_EQ(ChunkKeys("dos"), wanted);
  ExpectRestores("uno", r->manifest);
  ExpectRestores("dos", r->manifest);

  json::Value v = ToJson(*r);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "manifest", "files", "filesReused", "bytesRead", "bytesUploaded",
                                            "skipped", "destinations", "scrub", "scrubs"}));
  // Each copy is checked with a sample of its own.
  ASSERT_EQ(r->scrubs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(r->scrubs[i].id, r->destinations[i].id);
    ASSERT_TRUE(r->scrubs[i].report);
    EXPECT_TRUE(r->scrubs[i].report->Healthy());
    EXPECT_EQ(r->scrubs[i].report->FilesChecked, 2);
  }
  EXPECT_EQ(json::Encode(v["scrubs"][1]["id"]), json::Encode(json::Value(r->destinations[1].id)));
  EXPECT_TRUE(
      log_.HasPart("jobs: índice de fs:" + dir_.Sub("uno") + " reconstruido por listado (0 chunks ya presentes)"));
  EXPECT_TRUE(log_.HasPart("jobs: fs:" + dir_.Sub("dos") + " sin punto anterior que aprovechar: se copia completo"));

  // A second run reuses every file, lists no destination again, and uploads nothing.
  log_.Clear();
  auto again = RunJob(Job({Folder("uno"), Folder("dos")}));
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->filesReused, 3);
  EXPECT_EQ(again->bytesUploaded, 0);
  EXPECT_NE(again->manifest, r->manifest);
  EXPECT_FALSE(log_.HasPart("reconstruido por listado"));
  EXPECT_FALSE(log_.HasPart("se copia completo"));
}

TEST_F(RunTest, WorkersAndPolicyDefaults) {
  auto real_fanout = api::Fn.NewFanout;
  api::Policy policy{};
  int workers = 0;
  api::Override spy_fanout(&api::Table::NewFanout, [&](api::BoxPtr box, api::Policy p, std::vector<api::Dest> d) {
    policy = p;
    return real_fanout(std::move(box), p, std::move(d));
  });
  api::Override spy_backup(&api::Table::Backup,
                           [&](const Context&, api::StorePtr, api::BoxPtr, const std::string&, Time,
                               const api::Options& o) -> vel::Result<api::BackupResult> {
                             workers = o.Workers;
                             return Error::New("parada de prueba");
                           });
  const std::vector<std::pair<int, int>> worker_cases = {{0, 8}, {-3, 8}, {2, 2}};
  for (auto [given, want] : worker_cases) {
    Config c = Job({Folder("d")});
    c.Workers = given;
    auto r = RunJob(c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "parada de prueba");
    EXPECT_EQ(workers, want) << given;
  }
  const std::vector<std::pair<std::string, api::Policy>> policy_cases = {{"all", api::Policy::kAll},
                                                                         {"any", api::Policy::kAny},
                                                                         {"All", api::Policy::kPrimary},
                                                                         {"", api::Policy::kPrimary},
                                                                         {"primary", api::Policy::kPrimary}};
  for (const auto& [given, want] : policy_cases) {
    Config c = Job({Folder("d")});
    c.Policy = given;
    ASSERT_FALSE(RunJob(c).ok());
    EXPECT_EQ(policy, want) << given;
  }
}

TEST_F(RunTest, UnknownTypeNamesTheDestination) {
  Config c = Job({{.Type = "FS", .Path = dir_.Sub("e")}, Folder("d")});
  auto r = RunJob(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "destino s3://: jobs: tipo de destino desconocido \"FS\"");
}

TEST_F(RunTest, TheSecondOfThreeFailingToOpenClosesTheFirstAndTouchesNothingElse) {
  BridgeChildren bridges;
  testutil::WriteFile(dir_.Sub("fichero"), "no soy una carpeta");
  DestConfig bridge{.Type = "bridge", .Remote = dir_.Sub("puente"), .Sidecar = REMOTE_TESTBRIDGE};
  DestConfig broken = Folder("fichero/dentro");
  Config c = Job({bridge, broken, Folder("tres")});
  c.Policy = "all";
  auto r = RunJob(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("destino fs:" + dir_.Sub("fichero/dentro") + ": ", 0), 0u) << r.error().text();
  ASSERT_EQ(bridges.pids.size(), 1u);
  EXPECT_TRUE(ProcessGone(bridges.pids[0]));
  EXPECT_FALSE(platform::Exists(dir_.Sub("tres")));
  EXPECT_FALSE(platform::Exists(dir_.Sub("puente/" + DestinationIdentityKey(kMachine))));
}

// A destination that cannot be opened is a failed destination under the job's policy: where
// the policy lets the run go on, the reachable one receives a whole point.
TEST_F(RunTest, AnUnreachableDestinationFailsUnderTheJobsPolicy) {
  testutil::WriteFile(dir_.Sub("fichero"), "no soy una carpeta");
  const DestConfig unreachable = Folder("fichero/dentro");
  const std::string unreachable_error = "destino fs:" + dir_.Sub("fichero/dentro") + ": ";
  struct Case {
    std::string policy;
    bool unreachableFirst;
    bool runs;  // else the run fails naming the unreachable destination
  };
  const std::vector<Case> cases = {
      {"", false, true},    {"", true, false},    {"all", false, false},
      {"all", true, false}, {"any", false, true}, {"any", true, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(fmt::format("policy \"{}\", unreachable first: {}", k.policy, k.unreachableFirst));
    const std::string name = fmt::format("sano{}", i);
    Config c =
        Job(k.unreachableFirst ? std::vector{unreachable, Folder(name)} : std::vector{Folder(name), unreachable});
    c.Policy = k.policy;
    log_.Clear();
    auto r = RunJob(c);
    if (!k.runs) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text().rfind(unreachable_error, 0), 0u) << r.error().text();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, "partial");
    ASSERT_EQ(r->destinations.size(), 2u);
    const api::DestReport& bad = r->destinations[k.unreachableFirst ? 0 : 1];
    const api::DestReport& good = r->destinations[k.unreachableFirst ? 1 : 0];
    EXPECT_EQ(bad.id, "fs:" + dir_.Sub("fichero/dentro"));
    EXPECT_TRUE(bad.degraded);
    EXPECT_FALSE(bad.error.empty());
    EXPECT_EQ(good.id, "fs:" + dir_.Sub(name));
    EXPECT_FALSE(good.degraded);
    EXPECT_GT(good.chunksUploaded, 0);
    EXPECT_TRUE(log_.HasPart("jobs: " + unreachable_error));
    ExpectRestores(name, r->manifest);
  }

  // Under "any" the run ends only when no destination can be opened.
  Config none = Job({unreachable, Folder("fichero/otro")});
  none.Policy = "any";
  auto r = RunJob(none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("destino fs:" + dir_.Sub("fichero/otro") + ": ", 0), 0u) << r.error().text();
}

// A folder destination that holds a point of the job and is not there (its disk unplugged, the
// mount folder gone or left empty) fails under the job's policy and nothing is written there:
// not the root, not a lease, not a new copy. Once the disk is back the next run works.
TEST_F(RunTest, AFolderDestinationThatIsNotThereIsNotMadeAnew) {
  const std::string disk = dir_.Sub("usb"), away = dir_.Sub("usb-fuera");
  auto first = RunJob(Job({Folder("usb"), Folder("interno")}));
  ASSERT_TRUE(first.ok()) << first.error().text();
  env_.PointDestinations = {"fs:" + disk, "fs:" + dir_.Sub("interno")};
  const std::string expected = "destino fs:" + disk + ": destino no disponible: " + disk;

  for (bool empty_folder : {false, true}) {
    SCOPED_TRACE(empty_folder ? "carpeta vacía en su lugar" : "carpeta ausente");
    ASSERT_EQ(::rename(disk.c_str(), away.c_str()), 0);
    if (empty_folder) {
      ASSERT_FALSE(platform::MkdirAll(disk));
    }

    // The first destination ends the run under the primary policy, which the text tells, with
    // where to change it; under "any" the other gets it.
    auto r = RunJob(Job({Folder("usb"), Folder("interno")}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().rfind(expected, 0), 0u) << r.error().text();
    EXPECT_NE(r.error().text().find("; no se copió a los demás destinos porque el primero es el principal"),
              std::string::npos)
        << r.error().text();
    EXPECT_NE(r.error().text().find("(\"policy\") ha de ser \"any\""), std::string::npos) << r.error().text();
    Config any = Job({Folder("usb"), Folder("interno")});
    any.Policy = "any";
    log_.Clear();
    r = RunJob(any);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, "partial");
    EXPECT_TRUE(r->destinations[0].degraded);
    EXPECT_EQ(r->destinations[0].error.rfind("destino no disponible: " + disk, 0), 0u) << r->destinations[0].error;
    EXPECT_TRUE(log_.HasPart("jobs: " + expected));
    ExpectRestores("interno", r->manifest);

    EXPECT_EQ(platform::Exists(disk), empty_folder);
    if (empty_folder) {
      EXPECT_TRUE(std::filesystem::is_empty(disk));
    }
    if (empty_folder) testutil::RemoveAll(disk);
    ASSERT_EQ(::rename(away.c_str(), disk.c_str()), 0);
  }

  auto back = RunJob(Job({Folder("usb"), Folder("interno")}));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->status, "ok");
  ExpectRestores("usb", back->manifest);
}

// A folder destination whose identity the service keeps (a point saved there, or the computer
// recovered from it without any run) is recognised by the identity of its copy: another disk of
// this machine's copies found at its path is refused and left as it was, a missing one is never
// made anew, and what the run could not recognise is named for the user to declare a new disk.
TEST_F(RunTest, AFolderDestinationIsRecognisedByTheIdentityOfItsCopy) {
  DestinationFindings findings;
  env_.Findings = &findings;
  const std::string usb = dir_.Sub("usb"), shown = "fs:" + usb;
  auto first = RunJob(Job({Folder("usb")}));
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_EQ(findings.identities.count(shown), 1u);
  const std::string identity = findings.identities[shown];
  env_.Identities = {{shown, identity}};
  ASSERT_TRUE(RunJob(Job({Folder("otro")})).ok());  // another destination of this machine

  // The other destination's disk where this one mounts: refused, nothing written into it.
  ASSERT_FALSE(platform::Rename(usb, dir_.Sub("usb-fuera")));
  ASSERT_FALSE(platform::Rename(dir_.Sub("otro"), usb));
  const std::vector<std::string> before = *StoreAt("usb")->List(ctx_, "");
  findings = {};
  auto r = RunJob(Job({Folder("usb")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "destino " + shown + ": destino no disponible: en " + usb +
                                  " hay otro disco de copias de este equipo, no el de este destino: conecta el disco "
                                  "de este destino; no se escribe nada allí");
  EXPECT_EQ(*StoreAt("usb")->List(ctx_, ""), before);
  EXPECT_TRUE(findings.unrecognized.empty());
  EXPECT_TRUE(findings.identities.empty());
  ASSERT_FALSE(platform::Rename(usb, dir_.Sub("otro")));
  ASSERT_FALSE(platform::Rename(dir_.Sub("usb-fuera"), usb));
  auto back = RunJob(Job({Folder("usb")}));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(findings.identities[shown], identity);

  // Known without any run (a recovered computer) and unplugged: not made anew, and named.
  env_.Identities = {{shown, ""}};
  ASSERT_FALSE(platform::Rename(usb, dir_.Sub("usb-fuera")));
  findings = {};
  r = RunJob(Job({Folder("usb")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "destino " + shown + ": destino no disponible: " + usb +
                                  " no existe (¿disco desconectado?); no se escribe nada allí");
  EXPECT_FALSE(platform::Exists(usb));
  EXPECT_EQ(findings.unrecognized, std::vector<std::string>{shown});

  // Declared a new disk by the user: the run starts a whole copy at the path.
  env_.StartAnew = {shown};
  findings = {};
  auto fresh = RunJob(Job({Folder("usb")}));
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  EXPECT_EQ(fresh->status, "ok");
  ExpectRestores("usb", fresh->manifest);
  ASSERT_EQ(findings.identities.count(shown), 1u);
  EXPECT_NE(findings.identities[shown], identity);
}

// What is in the place of a destination's identity but is not one (a FIFO, a device, bytes that
// do not open) is told as damage: the disk is there, and nothing replaces the damaged mark.
TEST_F(RunTest, ADamagedIdentityIsToldAsDamageNotAsAnUnpluggedDisk) {
  DestinationFindings findings;
  env_.Findings = &findings;
  ASSERT_TRUE(RunJob(Job({Folder("usb")})).ok());
  const std::string shown = "fs:" + dir_.Sub("usb");
  env_.PointDestinations = {shown};
  const std::string mark = dir_.Sub("usb/") + DestinationIdentityKey(kMachine);
  struct Case {
    const char* name;
    std::function<Error()> make;
  };
  const Case cases[] = {
      {"fifo", [&] { return platform::MakeSpecial(mark, platform::FileKind::kFifo, 0600, 0); }},
      {"device", [&] { return platform::MakeSpecial(mark, platform::FileKind::kCharDevice, 0600, makedev(1, 3)); }},
      {"bytes that do not open", [&] { return platform::WriteFileAtomic(mark, AsBytes("TCBK basura")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(platform::RemoveFile(mark));
    if (Error e = c.make()) {
      ADD_FAILURE() << "no se pudo crear: " << e.text();
      continue;
    }
    findings = {};
    auto r = RunJob(Job({Folder("usb")}));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find(dir_.Sub("usb") + " tiene dañado el fichero que identifica el disco de copias"),
              std::string::npos)
        << r.error().text();
    EXPECT_EQ(r.error().text().find("desconectado"), std::string::npos) << r.error().text();
    EXPECT_EQ(findings.unrecognized, std::vector<std::string>{shown});
    auto meta = platform::StatFile(mark);
    ASSERT_TRUE(meta.ok());
  }
}

// Unmounts on every way out of a test.
struct MountGuard {
  std::string path;
  ~MountGuard() {
    if (!path.empty()) (void)::umount(path.c_str());
  }
};

// A new, empty drive mounted at a known destination's path is taken for what it is: it gets a
// whole copy and the run says so. The bare folder an unplugged drive leaves behind is not one.
TEST_F(RunTest, AnEmptyDriveMountedAtTheDestinationGetsAWholeCopy) {
  DestinationFindings findings;
  env_.Findings = &findings;
  const std::string usb = dir_.Sub("usb"), shown = "fs:" + usb;
  ASSERT_TRUE(RunJob(Job({Folder("usb")})).ok());
  env_.Identities = findings.identities;
  env_.PointDestinations = {shown};
  ASSERT_FALSE(platform::Rename(usb, dir_.Sub("usb-viejo")));
  ASSERT_FALSE(platform::MkdirAll(usb, 0755));

  findings = {};
  auto bare = RunJob(Job({Folder("usb")}));
  ASSERT_FALSE(bare.ok());
  EXPECT_NE(bare.error().text().find("no guarda las copias de este equipo (¿disco desconectado?)"), std::string::npos)
      << bare.error().text();
  EXPECT_EQ(findings.unrecognized, std::vector<std::string>{shown});
  EXPECT_TRUE(std::filesystem::is_empty(usb));

  MountGuard mounted;
  if (::mount("none", usb.c_str(), "tmpfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "no se puede montar un tmpfs aquí: " << std::strerror(errno);
  }
  mounted.path = usb;
  ASSERT_FALSE(platform::MkdirAll(usb + "/lost+found", 0700));  // as a new ext4 comes
  findings = {};
  log_.Clear();
  auto fresh = RunJob(Job({Folder("usb")}));
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  EXPECT_EQ(fresh->status, "ok");
  ASSERT_EQ(fresh->destinations.size(), 1u);
  EXPECT_FALSE(fresh->destinations[0].degraded);
  EXPECT_EQ(fresh->destinations[0].error, "disco nuevo: se empezó en él una copia completa");
  EXPECT_TRUE(log_.HasPart("jobs: " + shown + ": disco nuevo en " + usb + ": se empieza en él una copia completa"));
  ExpectRestores("usb", fresh->manifest);
  EXPECT_NE(findings.identities[shown], env_.Identities[shown]);
}

TEST_F(RunTest, APacedBridgeDestinationHasItsChildEndedWithTheRun) {
  BridgeChildren bridges;
  DestConfig bridge{.Type = "bridge", .Remote = dir_.Sub("puente"), .Sidecar = REMOTE_TESTBRIDGE, .ThrottleMbps = 500};
  auto r = RunJob(Job({Folder("d"), bridge}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, "ok");
  ASSERT_EQ(bridges.pids.size(), 1u);
  EXPECT_TRUE(ProcessGone(bridges.pids[0]));
  EXPECT_EQ(ChunkKeys("puente"), ChunkKeys("d"));
}

TEST_F(RunTest, DuplicateIdsAreRefusedBeforeAnythingIsOpenedOrRead) {
  int mail_reads = 0;
  api::Override no_mail(&api::Table::SyncMail,
                        [&](const Context&, const std::string&, const Logger&, const api::Account&, api::SyncReport&) {
                          ++mail_reads;
                          return Error();
                        });
  Config c = Job({Folder("d"), Folder("d")});
  c.Mail = {{.Name = "personal", .Host = "127.0.0.1:1"}};
  auto r = RunJob(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "fanout: destino duplicado \"fs:" + dir_.Sub("d") + "\"");
  EXPECT_EQ(mail_reads, 0);
  EXPECT_FALSE(platform::Exists(dir_.Sub("d")));
}

TEST_F(RunTest, AResumedRunIsDatedWhenItsOwnWalkBeganAndRelistsItsDestinations) {
  ASSERT_TRUE(RunJob(Job({Folder("d")})).ok());
  testutil::WriteFile(Root() + "/nuevo.txt", "añadido después\n");

  // The interrupted attempt started an hour ago and failed on its first upload.
  const Time first = FromUnix(UnixSeconds(SystemClock().Now()) - 3600);
  {
    auto real_backup = api::Fn.Backup;
    api::Override cut(&api::Table::Backup, [&](const Context& ctx, api::StorePtr st, api::BoxPtr box,
                                               const std::string& root, Time, const api::Options& o) {
      api::Options failing = o;
      failing.Sink = std::make_shared<FailingSink>();
      return real_backup(ctx, std::move(st), std::move(box), root, first, failing);
    });
    auto cut_short = RunJob(Job({Folder("d")}));
    ASSERT_FALSE(cut_short.ok());
  }

  log_.Clear();
  const int64_t resumed_at = UnixSeconds(after_writes_.Now());
  auto r = RunJob(Job({Folder("d")}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->resumed);
  // The point holds the tree as the resumed walk found it ("nuevo.txt" included): it is not
  // dated an hour back, before the state it holds.
  const int64_t dated = layout::ManifestTime(kMachine, r->manifest);
  EXPECT_GE(dated, resumed_at);
  EXPECT_LT(dated, resumed_at + 60);
  auto m = api::Fn.LoadManifest(ctx_, *StoreAt("d"), *env_.Box, r->manifest);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->createdAtUnix, dated);
  EXPECT_TRUE(m->mixedInstants);
  auto shards = StoreAt("d")->List(ctx_, layout::ShardPrefix(kMachine, dated));
  ASSERT_TRUE(shards.ok());
  EXPECT_EQ(shards->size(), 1u);
  EXPECT_TRUE(log_.HasPart("jobs: reanudando el run de " + FormatRFC3339(first) + " ("));
  // The index held entries, but a resumed run lists the destination again.
  EXPECT_TRUE(
      log_.HasPart("jobs: índice de fs:" + dir_.Sub("d") + " reconstruido por listado (2 chunks ya presentes)"));
  EXPECT_EQ(json::Encode(ToJson(*r)).find("\"resumed\":true") != std::string::npos, true);
  ExpectRestores("d", r->manifest);
}

TEST_F(RunTest, MailToAClosedPortMakesThePartialStatusAndTheBackupGoesOn) {
  Config c = Job({Folder("d")});
  c.Mail = {{.Name = "personal", .Host = "127.0.0.1:" + std::to_string(ClosedPort())}};
  auto r = RunJob(c);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, "partial");
  ASSERT_EQ(r->mail.size(), 1u);
  EXPECT_EQ(r->mail[0].account, "personal");
  EXPECT_FALSE(r->mail[0].error.empty());
  EXPECT_FALSE(r->mail[0].report);
  EXPECT_FALSE(r->manifest.empty());
  EXPECT_EQ(json::Encode(ToJson(r->mail[0])),
            R"({"account":"personal","error":)" + json::Encode(json::Value(r->mail[0].error)) + "}");
}

TEST_F(RunTest, ScrubProblemsMakePartialAndAScrubErrorLeavesOk) {
  api::ScrubResult answer;
  bool called = false;
  api::Override fake(&api::Table::Scrub,
                     [&](const Context&, api::StorePtr, api::BoxPtr, const api::Manifest&, const api::ScrubOptions& o) {
                       called = true;
                       EXPECT_EQ(o.SampleChunks, 0);
                       EXPECT_EQ(o.SampleFiles, 0);
                       EXPECT_EQ(o.Seed, 0u);
                       EXPECT_TRUE(o.Log);
                       return answer;
                     });

  answer.report = api::ScrubReport{};
  answer.report->Problems = {{"k", "el contenido no corresponde al id"}};
  auto problems = RunJob(Job({Folder("d")}), /*scrub=*/true);
  ASSERT_TRUE(problems.ok()) << problems.error().text();
  EXPECT_EQ(problems->status, "partial");
  ASSERT_TRUE(problems->scrub);
  EXPECT_EQ(problems->scrub->Problems.size(), 1u);
  EXPECT_TRUE(problems->scrubError.empty());

  answer = api::ScrubResult{api::ScrubReport{}, kErrCanceled};
  auto failed = RunJob(Job({Folder("d")}), /*scrub=*/true);
  ASSERT_TRUE(failed.ok()) << failed.error().text();
  EXPECT_EQ(failed->status, "ok");
  EXPECT_FALSE(failed->scrub);
  EXPECT_EQ(failed->scrubError, "context canceled");
  EXPECT_TRUE(log_.HasPart("jobs: scrub falló: context canceled"));
  EXPECT_NE(json::Encode(ToJson(*failed)).find(R"("scrubError":"context canceled")"), std::string::npos);

  called = false;
  ASSERT_TRUE(RunJob(Job({Folder("d")}), /*scrub=*/false).ok());
  EXPECT_FALSE(called);
}

TEST_F(RunTest, TheKeyFileCopyOnEveryHealthyDestinationHoldsTheRecoveryWrapAlone) {
  const api::KeyFileOptions& cheap = kCheapKeyring;
  env_.KeyFile = dir_.Sub("work/wrapped.json");
  auto created = api::Fn.CreateKeyring(env_.KeyFile, kMachine, "una passphrase", cheap);
  ASSERT_TRUE(created.ok()) << created.error().text();
  const std::string copy = "/" + KeyFileCopyKey(kMachine);
  EXPECT_EQ(copy, "/equipo-prueba/keyring/wrapped.json");
  // "dos" holds a copy with both wraps, as earlier versions wrote it: it is replaced.
  testutil::WriteFile(dir_.Sub("dos") + copy, testutil::ReadFileOrDie(env_.KeyFile));
  // A file where the copy's folder should be: that destination cannot take the copy.
  testutil::WriteFile(dir_.Sub("tres/") + std::string(kMachine) + "/keyring", "estorbo");

  auto expect_recovery_only = [&](const std::string& name) {
    SCOPED_TRACE(name);
    const std::string text = testutil::ReadFileOrDie(dir_.Sub(name) + copy);
    EXPECT_EQ(text.find("passphrase"), std::string::npos) << text;
    auto file = api::Fn.LoadKeyring(dir_.Sub(name) + copy);
    ASSERT_TRUE(file.ok()) << file.error().text();
    EXPECT_EQ(file->MachineID, kMachine);
    ASSERT_EQ(file->Wraps.size(), 1u);
    EXPECT_EQ(file->Wraps[0].Label, "recovery");
    auto master = file->Unlock(created->recoveryKey, cheap);
    ASSERT_TRUE(master.ok()) << master.error().text();
    EXPECT_EQ(*master, created->master);
    EXPECT_TRUE(file->Unlock("una passphrase", cheap).error().Is(api::kErrWrongPassphrase));
  };

  auto r = RunJob(Job({Folder("uno"), Folder("dos"), Folder("tres")}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  expect_recovery_only("uno");
  expect_recovery_only("dos");
  EXPECT_TRUE(log_.HasPart("jobs: copia del fichero de claves en fs:" + dir_.Sub("tres") + " falló: "));
  // A new computer could not recover from "tres": the run says so, naming it.
  EXPECT_EQ(r->status, "partial");
  ASSERT_EQ(r->destinations.size(), 3u);
  EXPECT_TRUE(r->destinations[0].error.empty());
  EXPECT_FALSE(r->destinations[2].degraded);
  EXPECT_TRUE(r->destinations[2].error.starts_with(
      "la copia de la clave no se pudo guardar en este destino, y sin ella un equipo nuevo no podría recuperar desde "
      "aquí las copias de este equipo (se reintenta en la próxima copia): "))
      << r->destinations[2].error;

  // A passphrase change leaves the copy as it is: it never held the passphrase wrap.
  auto file = api::Fn.LoadKeyring(env_.KeyFile);
  ASSERT_TRUE(file.ok());
  ASSERT_FALSE(file->ChangePassphrase(env_.KeyFile, created->master, "otra passphrase", cheap));
  const std::string before = testutil::ReadFileOrDie(dir_.Sub("uno") + copy);
  ASSERT_TRUE(RunJob(Job({Folder("uno")})).ok());
  EXPECT_EQ(testutil::ReadFileOrDie(dir_.Sub("uno") + copy), before);
  expect_recovery_only("uno");

  // A key file that cannot be read is not copied, and the run goes on, "partial": each
  // destination says whether it still holds an earlier copy.
  testutil::WriteFile(env_.KeyFile, "{roto");
  log_.Clear();
  auto broken = RunJob(Job({Folder("uno"), Folder("cinco")}));
  ASSERT_TRUE(broken.ok()) << broken.error().text();
  EXPECT_FALSE(platform::Exists(dir_.Sub("cinco") + copy));
  EXPECT_EQ(testutil::ReadFileOrDie(dir_.Sub("uno") + copy), before);
  EXPECT_TRUE(log_.HasPart("jobs: no se pudo leer el fichero de claves para copiarlo a los destinos: "));
  EXPECT_EQ(broken->status, "partial");
  ASSERT_EQ(broken->destinations.size(), 2u);
  EXPECT_TRUE(broken->destinations[0].error.starts_with(
      "no se pudo leer el fichero de claves de este equipo, así que la copia de la clave que ya hay en este destino "
      "no se ha podido poner al día (se reintenta en la próxima copia): "))
      << broken->destinations[0].error;
  EXPECT_TRUE(broken->destinations[1].error.starts_with(
      "no se pudo leer el fichero de claves de este equipo, así que este destino sigue sin copia de la clave, y sin "
      "ella un equipo nuevo no podría recuperar desde aquí las copias de este equipo (se reintenta en la próxima "
      "copia): "))
      << broken->destinations[1].error;

  // Without a key file (keys from the configuration) nothing is copied.
  env_.KeyFile.clear();
  ASSERT_TRUE(RunJob(Job({Folder("cuatro")})).ok());
  EXPECT_FALSE(platform::Exists(dir_.Sub("cuatro") + copy));
}

TEST_F(RunTest, ADifferentPlaceUnderTheSameIdStartsFromAnEmptyIndex) {
  auto first = RunJob(Job({Folder("usb")}));
  ASSERT_TRUE(first.ok()) << first.error().text();
  const std::string identity_key = DestinationIdentityKey(kMachine);
  auto sealed = StoreAt("usb")->Get(ctx_, identity_key);
  ASSERT_TRUE(sealed.ok()) << sealed.error().text();
  EXPECT_TRUE(env_.Box->Open(*sealed, identity_key).ok());  // sealed, never in clear
  std::set<std::string> chunks = ChunkKeys("usb");
  ASSERT_FALSE(chunks.empty());

  // Another drive mounted at the same path: same destination id, none of the chunks.
  ASSERT_FALSE(platform::Rename(dir_.Sub("usb"), dir_.Sub("usb-lunes")));
  auto second = RunJob(Job({Folder("usb")}));
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->status, "ok");
  EXPECT_EQ(ChunkKeys("usb"), chunks);
  EXPECT_NE(*StoreAt("usb")->Get(ctx_, identity_key), *sealed);
  ExpectRestores("usb", second->manifest);

  // The first drive comes back: its own rows are still right for it.
  log_.Clear();
  ASSERT_FALSE(platform::Rename(dir_.Sub("usb"), dir_.Sub("usb-martes")));
  ASSERT_FALSE(platform::Rename(dir_.Sub("usb-lunes"), dir_.Sub("usb")));
  auto third = RunJob(Job({Folder("usb")}));
  ASSERT_TRUE(third.ok()) << third.error().text();
  EXPECT_FALSE(log_.HasPart("reconstruido por listado"));
  ExpectRestores("usb", third->manifest);
}

// Every chunk the point names, read back from the destination folder `name` on its own: it
// downloads, opens and holds the content its identifier says.
void ExpectEveryChunkWhole(const std::string& root, const api::BoxPtr& box, const std::string& manifest_key) {
  api::StorePtr st = *api::Fn.NewFS(root, {});
  const Context ctx = Context::Background();
  auto m = api::Fn.LoadManifest(ctx, *st, *box, manifest_key);
  ASSERT_TRUE(m.ok()) << m.error().text();
  int chunks = 0;
  EXPECT_FALSE(layout::Entries(*m, st, box)->Walk(ctx, "", [&](const layout::FileEntry& e) -> Error {
    for (const std::string& id : e.chunkIds) {
      ++chunks;
      auto sealed = st->Get(ctx, *m->ChunkKey(id));
      EXPECT_TRUE(sealed.ok()) << e.path << ": " << sealed.error().text();
      if (!sealed.ok()) continue;
      auto plain = box->Open(*sealed, id);
      EXPECT_TRUE(plain.ok()) << e.path << ": " << plain.error().text();
      if (plain.ok()) {
        EXPECT_EQ(box->ChunkID(*plain), id) << e.path;
      }
    }
    return {};
  }));
  EXPECT_GT(chunks, 0);
}

// Chunks deleted, cut and altered at the first destination (which the check of a scrubbing run
// samples) and deleted at the second (which only its listing shows): the scrubbing run drops
// them from the index, and the next run reads the files that name them and stores them again.
// The keys of the problems a check stored again from another destination.
std::set<std::string> Mended(const std::optional<api::ScrubReport>& report) {
  std::set<std::string> keys;
  if (!report) return keys;
  for (const api::ScrubProblem& p : report->Problems) {
    if (p.Reason.find("; se ha vuelto a guardar desde ") != std::string::npos) keys.insert(p.Key);
  }
  return keys;
}

TEST_F(RunTest, ChunksFoundMissingOrDamagedAreStoredAgainByTheNextRun) {
  for (int i = 0; i < 4; ++i) {
    testutil::WriteFile(Root() + fmt::format("/docs/parte-{}.txt", i), fmt::format("contenido de la parte {}\n", i));
  }
  const Config job = Job({Folder("d"), Folder("e")});
  auto first = RunJob(job);
  ASSERT_TRUE(first.ok()) << first.error().text();
  std::vector<std::string> chunks;
  for (const std::string& key : ChunksOfPoint("d", first->manifest)) chunks.push_back(key);
  ASSERT_GE(chunks.size(), 6u);
  // The first chunk is lost on both; each of the others is whole on the other destination.
  ASSERT_EQ(::unlink(dir_.Sub("d/" + chunks[0]).c_str()), 0);
  ASSERT_EQ(::unlink(dir_.Sub("e/" + chunks[0]).c_str()), 0);
  ASSERT_EQ(::truncate(dir_.Sub("d/" + chunks[1]).c_str(), 20), 0);
  testutil::FlipBit(dir_.Sub("d/" + chunks[2]), -5);
  ASSERT_EQ(::unlink(dir_.Sub("e/" + chunks[3]).c_str()), 0);

  // The run itself still reuses the files; its check stores again from the other destination
  // what one holds whole, and drops the chunk that neither does.
  log_.Clear();
  auto scrubbed = RunJob(job, /*scrub=*/true);
  ASSERT_TRUE(scrubbed.ok()) << scrubbed.error().text();
  EXPECT_EQ(scrubbed->status, "partial");
  ASSERT_TRUE(scrubbed->scrub);
  ASSERT_EQ(scrubbed->scrubs.size(), 2u);
  EXPECT_EQ(scrubbed->scrub->Damaged, std::set<std::string>{store::IDFromKey(chunks[0])});
  EXPECT_EQ(Mended(scrubbed->scrubs[0].report), (std::set<std::string>{chunks[1], chunks[2]}));
  EXPECT_EQ(Mended(scrubbed->scrubs[1].report), std::set<std::string>{chunks[3]});
  EXPECT_TRUE(log_.HasPart("jobs: 1 chunks ausentes o dañados en fs:" + dir_.Sub("d") + " salen del índice"));
  EXPECT_TRUE(log_.HasPart("jobs: 1 chunks ausentes o dañados en fs:" + dir_.Sub("e") + " salen del índice"));

  log_.Clear();
  auto healed = RunJob(job);
  ASSERT_TRUE(healed.ok()) << healed.error().text();
  EXPECT_EQ(healed->status, "ok");
  EXPECT_LT(healed->filesReused, healed->files);
  EXPECT_GT(healed->bytesUploaded, 0);
  for (const std::string name : {"d", "e"}) {
    SCOPED_TRACE(name);
    ExpectEveryChunkWhole(dir_.Sub(name), env_.Box, healed->manifest);
    ExpectRestores(name, healed->manifest);
    for (int i = 0; i < 4; ++i) {
      const std::string rel = fmt::format("/docs/parte-{}.txt", i);
      EXPECT_EQ(testutil::ReadFileOrDie(dir_.Sub("restaurado-" + name) + rel), testutil::ReadFileOrDie(Root() + rel));
    }
    // Stored again, the chunks are trusted again.
    api::StorePtr st = StoreAt(name);
    auto index_id = IndexID(ctx_, *st, *env_.Box, kMachine, Folder(name));
    ASSERT_TRUE(index_id.ok()) << index_id.error().text();
    EXPECT_TRUE(env_.Index->Dropped(ctx_, *index_id)->empty());
  }

  // Healthy again, a later scrubbing run drops nothing and reuses every file.
  log_.Clear();
  auto later = RunJob(job, /*scrub=*/true);
  ASSERT_TRUE(later.ok()) << later.error().text();
  EXPECT_EQ(later->status, "ok");
  EXPECT_EQ(later->bytesUploaded, 0);
  EXPECT_FALSE(log_.HasPart("salen del índice"));
}

// A checking run reads every point the destinations keep, not only a sample of the new one: a
// manifest or shard that one destination lacks or holds damaged is stored again there from a
// destination where it is whole, and the run says so.
TEST_F(RunTest, ACheckingRunMendsTheManifestsAndShardsOfEveryKeptPointFromAnotherDestination) {
  const Config job = Job({Folder("d"), Folder("e"), Folder("f")});
  std::vector<std::string> points;
  for (int i = 0; i < 5; ++i) {
    testutil::WriteFile(Root() + "/notas.txt", fmt::format("lista número {}\n", i));
    auto r = RunJob(job);
    ASSERT_TRUE(r.ok()) << r.error().text();
    points.push_back(r->manifest);
  }
  auto first_shard = [&](const std::string& point) {
    auto m = api::Fn.LoadManifest(ctx_, *StoreAt("e"), *env_.Box, point);
    EXPECT_TRUE(m.ok() && !m->shards.empty());
    return m.ok() && !m->shards.empty() ? m->shards.front().key : std::string("?");
  };
  // Four of the five points damaged on the first destination, each a way of its own.
  testutil::FlipBit(dir_.Sub("d/" + points[0]), -3);
  ASSERT_EQ(::truncate(dir_.Sub("d/" + points[1]).c_str(), 10), 0);
  ASSERT_EQ(::unlink(dir_.Sub("d/" + first_shard(points[2])).c_str()), 0);
  testutil::FlipBit(dir_.Sub("d/" + first_shard(points[3])), -3);

  auto checked = RunJob(job, /*scrub=*/true);
  ASSERT_TRUE(checked.ok()) << checked.error().text();
  EXPECT_EQ(checked->status, "partial");
  const std::string& told = checked->destinations[0].error;
  EXPECT_NE(told.find("la verificación encontró 4 objetos ausentes o dañados (2 puntos y 2 partes de puntos: "),
            std::string::npos)
      << told;
  EXPECT_NE(told.find(", y se han vuelto a guardar desde otro destino"), std::string::npos) << told;
  EXPECT_TRUE(checked->destinations[1].error.empty()) << checked->destinations[1].error;
  EXPECT_TRUE(checked->destinations[2].error.empty()) << checked->destinations[2].error;
  ASSERT_EQ(checked->scrubs.size(), 3u);
  EXPECT_EQ(Mended(checked->scrubs[0].report),
            (std::set<std::string>{points[0], points[1], first_shard(points[2]), first_shard(points[3])}));
  EXPECT_TRUE(checked->scrubs[1].report->Problems.empty());
  EXPECT_TRUE(checked->scrubs[2].report->Problems.empty());
  // Every point is whole again on the first destination alone.
  for (const std::string& point : points) {
    SCOPED_TRACE(point);
    ExpectEveryChunkWhole(dir_.Sub("d"), env_.Box, point);
  }

  auto later = RunJob(job, /*scrub=*/true);
  ASSERT_TRUE(later.ok()) << later.error().text();
  EXPECT_EQ(later->status, "ok");
  EXPECT_TRUE(later->destinations[0].error.empty()) << later->destinations[0].error;
}

// What no destination holds whole cannot be mended: each destination's report names it and the
// point it leaves damaged, and its check counts the problem.
TEST_F(RunTest, APointDamagedOnEveryDestinationIsToldOnEach) {
  const Config job = Job({Folder("d"), Folder("e")});
  auto first = RunJob(job);
  ASSERT_TRUE(first.ok()) << first.error().text();
  for (const char* dest : {"d", "e"}) testutil::FlipBit(dir_.Sub(std::string(dest) + "/" + first->manifest), -3);

  auto checked = RunJob(job, /*scrub=*/true);
  ASSERT_TRUE(checked.ok()) << checked.error().text();
  EXPECT_EQ(checked->status, "partial");
  ASSERT_EQ(checked->scrubs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string& told = checked->destinations[i].error;
    EXPECT_NE(told.find("la verificación encontró 1 objeto ausente o dañado (1 punto: " + first->manifest + ")"),
              std::string::npos)
        << told;
    EXPECT_NE(told.find("no se pudo volver a guardar. 1 punto no se puede restaurar entero desde este destino"),
              std::string::npos)
        << told;
    ASSERT_TRUE(checked->scrubs[i].report);
    ASSERT_EQ(checked->scrubs[i].report->Problems.size(), 1u);
    EXPECT_EQ(checked->scrubs[i].report->Problems[0].Key, first->manifest);
    EXPECT_NE(checked->scrubs[i].report->Problems[0].Reason.find("; ningún otro destino lo tiene bien"),
              std::string::npos);
  }
}

// Chunks that only older points name are read by the checks in turns: each checking run reads
// the slice of the identifiers its turn names, so that kChunkSlices checking runs in a row read
// every stored chunk once, and what one destination holds damaged is stored again from another.
TEST_F(RunTest, ChecksInTurnsReadEveryStoredChunkAndMendEachFromAnotherDestination) {
  for (int i = 0; i < 24; ++i) {
    testutil::WriteFile(Root() + fmt::format("/viejo/parte-{}.txt", i), fmt::format("parte antigua {}\n", i));
  }
  const Config job = Job({Folder("d"), Folder("e")});
  auto old = RunJob(job);
  ASSERT_TRUE(old.ok()) << old.error().text();
  std::set<std::string> all_old = ChunksOfPoint("e", old->manifest);
  // Gone from the folder: only the old point names their chunks, and no later sample meets them.
  std::filesystem::remove_all(Root() + "/viejo");
  auto now = RunJob(job);
  ASSERT_TRUE(now.ok()) << now.error().text();
  for (const std::string& key : ChunksOfPoint("e", now->manifest)) all_old.erase(key);
  ASSERT_GE(all_old.size(), 20u);
  std::set<std::string> damaged;
  for (const std::string& key : all_old) {
    if (damaged.size() == 20) break;
    if (damaged.size() % 2 == 0) {
      ASSERT_EQ(::unlink(dir_.Sub("e/" + key).c_str()), 0);
    } else {
      testutil::FlipBit(dir_.Sub("e/" + key), -5);
    }
    damaged.insert(key);
  }

  std::set<std::string> found;
  for (uint64_t turn = 0; turn < api::kChunkSlices; ++turn) {
    SCOPED_TRACE(turn);
    env_.CheckTurn = turn;
    auto checked = RunJob(job, /*scrub=*/true);
    ASSERT_TRUE(checked.ok()) << checked.error().text();
    ASSERT_EQ(checked->scrubs.size(), 2u);
    std::set<std::string> due;
    for (const std::string& key : damaged) {
      if (api::InSlice(api::IDFromKey(key), turn)) due.insert(key);
    }
    EXPECT_EQ(Mended(checked->scrubs[1].report), due);
    EXPECT_EQ(checked->status, due.empty() ? "ok" : "partial");
    EXPECT_TRUE(checked->scrubs[0].report->Problems.empty());
    found.insert(due.begin(), due.end());
  }
  EXPECT_EQ(found, damaged);
  ExpectEveryChunkWhole(dir_.Sub("e"), env_.Box, old->manifest);
}

// The child side of the SIGKILL test: a run of the parent's job, slowed down so that the parent
// can kill it halfway through its upload. Skipped unless started by that test.
TEST_F(RunTest, KilledRunChild) {
  const char* dir = std::getenv("VEL_JOBS_KILL_DIR");
  if (dir == nullptr) GTEST_SKIP() << "started only by the SIGKILL test";
  const std::string base(dir);
  ASSERT_NO_FATAL_FAILURE(UseWorkDir(env_, base + "/work"));
  Config c;
  c.Root = base + "/raiz";
  c.Destinations = {{.Type = "fs", .Path = base + "/d"}};
  c.Workers = 2;
  std::atomic<bool> told{false};
  auto slow = [&](const api::Progress& p) {
    if (p.ChunksProcessed >= 150 && !told.exchange(true)) testutil::WriteFile(base + "/halfway", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  };
  (void)jobs::Run(Context::Background(), env_, c, false, slow);
  ADD_FAILURE() << "the run was meant to be killed before its end";
}

// A run killed before its grouped syncs leaves its chunks under temporary names; the next run
// takes them away, so the destination ends as large as after one uninterrupted run.
TEST_F(RunTest, AKilledRunsTemporaryFilesGoWithTheNextRun) {
  for (int i = 0; i < 400; ++i) {
    testutil::WriteFile(Root() + fmt::format("/lote/{:03}.bin", i),
                        AsText(testutil::PseudoRandomBytes(16384, 100 + i)));
  }
  std::vector<std::string> child_env = platform::CurrentEnvironment();
  platform::SetEnv(child_env, "VEL_JOBS_KILL_DIR", dir_.path());
  ASSERT_NO_FATAL_FAILURE(testutil::KillTestChildAt("RunTest.KilledRunChild", child_env, dir_.Sub("halfway")));
  OnDisk killed = FilesOf(dir_.Sub("d"));
  EXPECT_GT(killed.pending, 50);
  EXPECT_EQ(killed.leases, 1);

  auto resumed = RunJob(Job({Folder("d")}));
  ASSERT_TRUE(resumed.ok()) << resumed.error().text();
  EXPECT_TRUE(resumed->resumed);
  EXPECT_TRUE(log_.HasPart(fmt::format("jobs: {} ficheros temporales de copias interrumpidas quitados de fs:{}",
                                       killed.pending, dir_.Sub("d"))));
  OnDisk after = FilesOf(dir_.Sub("d"));
  EXPECT_EQ(after.pending, 0);
  EXPECT_EQ(after.leases, 0);
  ExpectRestores("d", resumed->manifest);

  auto whole = RunJob(Job({Folder("limpio")}));
  ASSERT_TRUE(whole.ok()) << whole.error().text();
  const int64_t uninterrupted = FilesOf(dir_.Sub("limpio")).bytes;
  EXPECT_NEAR(static_cast<double>(after.bytes), static_cast<double>(uninterrupted), 0.03 * uninterrupted);
}

TEST_F(RunTest, ConnectionStringSecretsStayOutOfLogsErrorsAndReports) {
  const std::string remote = ":sftp,host='nas',user='ana',pass='s3cr3t':/copias";
  const std::string shown = "bridge::sftp,host=…,user=…,pass=…:…";
  // The bridge program stand-in serves a folder whatever connection string it is given.
  std::string sidecar = dir_.Sub("sidecar.sh");
  testutil::WriteFile(sidecar, fmt::format("#!/bin/sh\nexec '{}' --remote '{}'\n", REMOTE_TESTBRIDGE, dir_.Sub("nas")));
  ASSERT_EQ(::chmod(sidecar.c_str(), 0755), 0);
  DestConfig bridge{.Type = "bridge", .Remote = remote, .Sidecar = sidecar};

  auto ok = RunJob(Job({Folder("d"), bridge}));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  ASSERT_EQ(ok->destinations.size(), 2u);
  EXPECT_EQ(ok->destinations[1].id, shown);
  EXPECT_EQ(json::Encode(ToJson(*ok)).find("s3cr3t"), std::string::npos);
  EXPECT_TRUE(log_.HasPart("jobs: índice de " + shown + " reconstruido por listado"));

  // A failing upload under the "all" policy: the fan-out names the destination in its error.
  testutil::RemoveAll(dir_.Sub("nas"));
  testutil::WriteFile(
      dir_.Sub("nas/") + layout::ChunkPrefix(kMachine).substr(0, layout::ChunkPrefix(kMachine).size() - 1),
      "un fichero donde van los chunks");
  testutil::WriteFile(Root() + "/otro.txt", "cambio");
  Config all = Job({Folder("d2"), bridge});
  all.Policy = "all";
  auto failed = RunJob(all);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().text().find("fanout: destino " + shown + ": "), std::string::npos) << failed.error().text();

  bridge.Sidecar = dir_.Sub("no-existe");
  Config unreachable = Job({Folder("d3"), bridge});
  unreachable.Policy = "all";
  auto unopened = RunJob(unreachable);
  ASSERT_FALSE(unopened.ok());
  EXPECT_EQ(unopened.error().text().rfind("destino " + shown + ": ", 0), 0u) << unopened.error().text();

  // Under the primary policy the run goes on, and the report names it in its shown form only.
  auto degraded = RunJob(Job({Folder("d4"), bridge}));
  ASSERT_TRUE(degraded.ok()) << degraded.error().text();
  ASSERT_EQ(degraded->destinations.size(), 2u);
  EXPECT_EQ(degraded->destinations[1].id, shown);
  EXPECT_TRUE(degraded->destinations[1].degraded);
  EXPECT_EQ(json::Encode(ToJson(*degraded)).find("s3cr3t"), std::string::npos);

  for (const std::string& text : {failed.error().text(), unopened.error().text()}) {
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_EQ(text.find("'nas'"), std::string::npos) << text;
  }
  for (const std::string& line : log_.All()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

// --- change detection -------------------------------------------------------------------------

// Sets the modification (and access) time of `path` itself to the nanosecond.
void SetTimes(const std::string& path, struct timespec t) {
  struct timespec ts[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Changes that leave a file's size and modification time as they were, each in a folder of its
// own, made between two runs of the job: the job's newest point must hold every file as the
// source has it (content, mode, owner, attributes), and only the untouched files are taken over.
TEST_F(RunTest, TheNewestPointHoldsEveryChangeThatKeptSizeAndTime) {
  const std::string base = Root() + "/casos/";
  const struct timespec kept { 1600000000, 123456789 };
  auto put = [&](const std::string& rel, std::string_view content) {
    std::filesystem::create_directories(std::filesystem::path(base + rel).parent_path());
    testutil::WriteFile(base + rel, content);
    SetTimes(base + rel, kept);
  };
  struct Case {
    const char* name;
    std::function<void()> before;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"rewritten in place, time put back (cp -p, touch -r, taggers)", [&] { put("en-sitio", "contenido A"); },
       [&] {
         testutil::WriteFile(base + "en-sitio", "contenido B");
         SetTimes(base + "en-sitio", kept);
       }},
      {"deleted and made again with the old date (tar x, encrypted containers)",
       [&] { put("recreado", "contenido A"); },
       [&] {
         ASSERT_EQ(::unlink((base + "recreado").c_str()), 0);
         put("recreado", "contenido B");
       }},
      {"two folders swapped",
       [&] {
         put("x/f", "contenido X");
         put("y/f", "contenido Y");
       },
       [&] {
         ASSERT_EQ(::rename((base + "x").c_str(), (base + "t").c_str()), 0);
         ASSERT_EQ(::rename((base + "y").c_str(), (base + "x").c_str()), 0);
         ASSERT_EQ(::rename((base + "t").c_str(), (base + "y").c_str()), 0);
       }},
      {"ln -f b a",
       [&] {
         put("a", "contenido A");
         put("b", "contenido B");
       },
       [&] {
         ASSERT_EQ(::link((base + "b").c_str(), (base + "a.nuevo").c_str()), 0);
         ASSERT_EQ(::rename((base + "a.nuevo").c_str(), (base + "a").c_str()), 0);
       }},
      {"mode, owner and attributes", [&] { put("permisos", "lo mismo"); },
       [&] {
         ASSERT_EQ(::chmod((base + "permisos").c_str(), 0600), 0);
         if (::geteuid() == 0) {
           ASSERT_EQ(::lchown((base + "permisos").c_str(), 1234, 5678), 0);
         }
         (void)::lsetxattr((base + "permisos").c_str(), "user.velatra", "x", 1, 0);  // where kept
       }},
      {"untouched", [&] { put("igual", "sin cambios"); }, [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
  }
  auto first = RunJob(Job({Folder("d")}));
  ASSERT_TRUE(first.ok()) << first.error().text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
  }
  env_.OwnPoints = {first->manifest};
  auto second = RunJob(Job({Folder("d")}));
  ASSERT_TRUE(second.ok()) << second.error().text();
  // notas.txt, fotos/playa.raw, fotos/vacío and casos/igual; every changed file is read again.
  EXPECT_EQ(second->filesReused, 4);

  api::StorePtr st = StoreAt("d");
  auto newest = api::Fn.LatestManifest(ctx_, *st, *env_.Box, kMachine);
  ASSERT_TRUE(newest.ok() && newest->manifest);
  EXPECT_EQ(newest->key, second->manifest);
  std::map<std::string, layout::FileEntry> entries;
  ASSERT_FALSE(layout::Entries(*newest->manifest, st, env_.Box)->Walk(ctx_, "", [&](const layout::FileEntry& e) {
    entries[e.path] = e;
    return Error();
  }));
  const std::string out = dir_.Sub("restaurado");
  ASSERT_FALSE(api::Fn.RestoreWith(ctx_, st, env_.Box, *newest->manifest, out, api::RestoreOptions{}));
  int checked = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(Root())) {
    if (!f.is_regular_file()) continue;
    const std::string rel = f.path().lexically_relative(Root()).generic_string();
    SCOPED_TRACE(rel);
    ASSERT_EQ(entries.count(rel), 1u);
    const layout::FileEntry& e = entries.at(rel);
    EXPECT_EQ(testutil::ReadFileOrDie(out + "/" + rel), testutil::ReadFileOrDie(f.path().string()));
    struct stat sb {};
    ASSERT_EQ(::lstat(f.path().c_str(), &sb), 0);
    EXPECT_EQ(e.unixMode, static_cast<uint32_t>(sb.st_mode));
    EXPECT_EQ(e.mode, static_cast<uint32_t>(sb.st_mode & 0777));
    EXPECT_EQ(std::make_pair(e.uid, e.gid), std::make_pair(sb.st_uid, sb.st_gid));
    auto dir = platform::OpenDir(f.path().parent_path().string());
    ASSERT_TRUE(dir.ok());
    auto xattrs = platform::ReadXattrsAt(dir->get(), f.path().filename().string());
    ASSERT_TRUE(xattrs.ok());
    EXPECT_EQ(e.xattrs, *xattrs);
    ++checked;
  }
  EXPECT_EQ(checked, 3 + 8);
}

// Two jobs share a destination: a run starts from its own job's newest point, and takes the
// destination's newest (here the other job's) only when its job has none.
TEST_F(RunTest, ARunStartsFromItsOwnJobsNewestPoint) {
  auto own = RunJob(Job({Folder("d")}));
  ASSERT_TRUE(own.ok()) << own.error().text();
  Config other = Job({Folder("d")});
  other.Root = dir_.Sub("otra-raiz");
  testutil::WriteFile(other.Root + "/otro.txt", "del otro job");
  auto others = RunJob(other);
  ASSERT_TRUE(others.ok()) << others.error().text();

  struct Case {
    const char* name;
    std::vector<std::string> ownPoints;
    int64_t reused;
    bool noBase;
  } cases[] = {
      {"its own newest point, though another job's is newer", {own->manifest}, 3, false},
      {"its points are all elsewhere: no base", {layout::ManifestKey(kMachine, 1)}, 0, true},
      {"no point of its own: the destination's newest", {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.OwnPoints = c.ownPoints;
    log_.Clear();
    auto r = RunJob(Job({Folder("d")}));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->filesReused, c.reused);
    EXPECT_EQ(log_.HasPart("se copia completo"), c.noBase);
    // This job's run of the next case must not find its own new point the newest on "d".
    auto again = RunJob(other);
    ASSERT_TRUE(again.ok()) << again.error().text();
  }
}

// A point made while the clock ran a few minutes ahead stays on the destination and later points
// still sort above it, so it does not stay the newest for restores and as every run's base. A
// name far in the future sets no date: neither an unsealed file planted under it nor a real point
// of a clock that ran a day ahead.
TEST_F(RunTest, ANewPointSortsAboveTheNewestRealPointUpToATolerance) {
  const int64_t now = UnixSeconds(after_writes_.Now());
  struct Case {
    const char* what;
    int64_t at;
    bool sealed;
    int64_t wantAtLeast, wantBelow;
  } cases[] = {
      {"sellado, minutos por delante", now + 300, true, now + 301, now + 400},
      {"sellado, un día por delante", now + 86400, true, now, now + 100},
      {"plantado sin sellar", 2100000000, false, now, now + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = fmt::format("d-{}", c.at);
    api::StorePtr st = StoreAt(name);
    if (c.sealed) {
      api::Manifest early;
      early.version = 1;
      early.createdAtUnix = c.at;
      early.chunkPrefix = layout::ChunkPrefix(kMachine);
      ASSERT_TRUE(api::Fn.SaveManifest(ctx_, *st, *env_.Box, kMachine, early).ok());
    } else {
      ASSERT_FALSE(st->Put(ctx_, layout::ManifestKey(kMachine, c.at), AsBytes(std::string("{\"version\":1}"))));
    }

    auto r = RunJob(Job({Folder(name)}));
    ASSERT_TRUE(r.ok()) << r.error().text();
    const int64_t t = layout::ManifestTime(kMachine, r->manifest);
    EXPECT_GE(t, c.wantAtLeast);
    EXPECT_LT(t, c.wantBelow);
    if (c.at < now + 600) {
      auto newest = api::Fn.LatestManifest(ctx_, *st, *env_.Box, kMachine);
      ASSERT_TRUE(newest.ok());
      EXPECT_EQ(newest->key, r->manifest);
    }
  }
}

// The power goes at every sync a run to a folder destination makes (and once after it reported):
// a point the run reported restores, and the next run on what the cut left completes and restores.
TEST_F(RunTest, APowerCutAtAnySyncOfARunLosesNoReportedPointAndTheNextRunCompletes) {
  env_.KeyFile = dir_.Sub("work/wrapped.json");
  ASSERT_TRUE(api::Fn.CreateKeyring(env_.KeyFile, kMachine, "una passphrase", kCheapKeyring).ok());
  auto restores = [&](const std::string& name, const std::string& manifest_key, const std::string& out) {
    api::StorePtr st = StoreAt(name);
    auto m = api::Fn.LoadManifest(ctx_, *st, *env_.Box, manifest_key);
    ASSERT_TRUE(m.ok()) << m.error().text();
    ASSERT_FALSE(api::Fn.RestoreWith(ctx_, st, env_.Box, *m, dir_.Sub(out), api::RestoreOptions{}));
    for (const char* rel : {"notas.txt", "fotos/playa.raw", "fotos/vacío"}) {
      EXPECT_EQ(testutil::ReadFileOrDie(dir_.Sub(out) + "/" + rel), testutil::ReadFileOrDie(Root() + "/" + rel)) << rel;
    }
  };
  using Entries = platform::testing::PowerCutFS::Entries;
  for (Entries entries : {Entries::kLost, Entries::kKept}) {
    int syncs = 0;
    for (int cut = 1; cut < 500; ++cut) {
      SCOPED_TRACE(
          fmt::format("cut at sync {}, unsynced entries {}", cut, entries == Entries::kKept ? "kept" : "lost"));
      const std::string name = fmt::format("destino-{}-{}", cut, static_cast<int>(entries));
      platform::testing::PowerCutFS files(entries);
      files.CutAtSync(cut);
      vel::Result<Result> r = Error();
      {
        api::Override on_cut_files(&api::Table::NewFS, [&](const std::string& root, api::FSOptions o) {
          o.fs = &files;
          return store::NewFS(root, o);
        });
        r = RunJob(Job({Folder(name)}));
      }
      bool cut_after_report = !files.cut();
      if (cut_after_report) files.CutNow();
      bool reported = r.ok() && !r->manifest.empty();
      if (reported) restores(name, r->manifest, name + "-primero");
      if (cut_after_report) {
        ASSERT_TRUE(reported) << (r.ok() ? r->status : r.error().text());
      }

      auto next = RunJob(Job({Folder(name)}));
      ASSERT_TRUE(next.ok()) << next.error().text();
      EXPECT_EQ(next->status, "ok");
      restores(name, next->manifest, name + "-siguiente");
      if (cut_after_report) {
        syncs = files.syncs();
        break;
      }
    }
    EXPECT_GE(syncs, 3);
  }
}

}  // namespace
}  // namespace vel::jobs

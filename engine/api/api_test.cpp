#include "engine/api/api.h"

#include <gtest/gtest.h>

#include "base/testutil/testutil.h"
#include "engine/internal/s3client/s3env_test.h"

namespace vel::api {
namespace {

// Whether `slot` still holds exactly the engine function `fn`.
template <class Sig, class F>
bool Holds(const std::function<Sig>& slot, F* fn) {
  F* const* held = slot.template target<F*>();
  return held != nullptr && *held == fn;
}

TEST(ApiTable, EverySlotStartsAtItsEngineOperation) {
  const Table& t = Fn;
  EXPECT_TRUE(Holds(t.NewBox, &cryptobox::Box::New));
  EXPECT_TRUE(Holds(t.DeriveMachineKeys, &cryptobox::DeriveMachineKeys));
  EXPECT_TRUE(Holds(t.NewFS, &store::NewFS));
  EXPECT_TRUE(Holds(t.OpenChunkIndex, &chunkindex::Index::Open));
  EXPECT_TRUE(Holds(t.NewRemote, &remote::New));
  EXPECT_TRUE(Holds(t.NewS3, &store::NewS3));
  EXPECT_TRUE(Holds(t.SummarizeSkips, &exclude::SummarizeSkips));
  EXPECT_TRUE(Holds(t.Backup, &filebackup::Backup));
  EXPECT_TRUE(Holds(t.RestoreWith, &restore::RestoreWith));
  EXPECT_TRUE(Holds(t.NewShardWriter, &layout::NewShardWriter));
  EXPECT_TRUE(Holds(t.Checkpoint, &filebackup::Checkpoint));
  EXPECT_TRUE(Holds(t.BuildPrevIndex, &previndex::Build));
  EXPECT_TRUE(Holds(t.NewFanout, &fanout::Sink::New));
  EXPECT_TRUE(Holds(t.ChunkPrefix, &layout::ChunkPrefix));
  EXPECT_TRUE(Holds(t.ListManifests, &layout::ListManifests));
  EXPECT_TRUE(Holds(t.LoadManifest, &layout::LoadManifest));
  EXPECT_TRUE(Holds(t.SaveManifest, &layout::SaveManifest));
  EXPECT_TRUE(Holds(t.LatestManifest, &layout::LatestManifest));
  EXPECT_TRUE(Holds(t.CreateKeyring, &keyring::Create));
  EXPECT_TRUE(Holds(t.LoadKeyring, &keyring::Load));
  EXPECT_TRUE(Holds(t.StoreInOSKeychain, &keyring::StoreInOSKeychain));
  EXPECT_TRUE(Holds(t.UnlockWithOSKeychain, &keyring::UnlockWithOSKeychain));
  EXPECT_TRUE(Holds(t.SyncMail, &mailsync::Sync));
  EXPECT_TRUE(Holds(t.DetectMailSources, &mailsync::DetectSources));
  EXPECT_TRUE(Holds(t.NewS3Lock, &s3lock::New));
}

TEST(ApiTable, ReplacingASlotChangesTheNextCallUntilTheOverrideEnds) {
  EXPECT_EQ(Fn.ChunkPrefix("m1"), layout::ChunkPrefix("m1"));
  {
    int calls = 0;
    Override fake(&Table::ChunkPrefix, [&calls](std::string_view machine) {
      ++calls;
      return "otro/" + std::string(machine) + "/";
    });
    EXPECT_EQ(Fn.ChunkPrefix("m1"), "otro/m1/");
    EXPECT_EQ(calls, 1);
    {
      Override inner(&Table::ChunkPrefix, [](std::string_view) { return std::string("interior/"); });
      EXPECT_EQ(Fn.ChunkPrefix("m1"), "interior/");
    }
    EXPECT_EQ(Fn.ChunkPrefix("m1"), "otro/m1/");
  }
  EXPECT_EQ(Fn.ChunkPrefix("m1"), layout::ChunkPrefix("m1"));
  EXPECT_TRUE(Holds(Fn.ChunkPrefix, &layout::ChunkPrefix));
}

TEST(ApiTable, AReplacedFailureReachesTheCaller) {
  testutil::TempDir dir;
  Override broken(&Table::NewFS, [](const std::string&, FSOptions) -> Result<FSPtr> {
    return Error::New("store: disco retirado");
  });
  auto st = Fn.NewFS(dir.Sub("d"), {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "store: disco retirado");
}

TEST(ApiValues, AreTheEngineComponentsOwn) {
  EXPECT_EQ(&ErrNotFound, &store::ErrNotFound);
  EXPECT_EQ(&ErrNoKeychain, &keyring::ErrNoKeychain);
  EXPECT_EQ(&ErrNoKeyring, &keyring::ErrNoKeyring);
  EXPECT_EQ(&ErrWrongPassphrase, &keyring::ErrWrongPassphrase);
  EXPECT_EQ(ErrNotFound.text(), "store: objeto no encontrado");
  EXPECT_EQ(ErrNoKeychain.text(), "keyring: el llavero del sistema no está disponible en este SO");
  EXPECT_EQ(ErrNoKeyring.text(), "keyring: no existe (equipo sin configurar)");
  EXPECT_EQ(ErrWrongPassphrase.text(), "keyring: la passphrase o clave de recuperación no es correcta");
  EXPECT_EQ(DefaultParams, (cdc::Params{1 << 20, 4 << 20, 8 << 20}));

  // Errors the engine returns match the re-exported values and the other way round.
  testutil::TempDir dir;
  auto kf = Fn.LoadKeyring(dir.Sub("wrapped.json"));
  ASSERT_FALSE(kf.ok());
  EXPECT_TRUE(kf.error().Is(ErrNoKeyring));
  auto keychain = Fn.UnlockWithOSKeychain(KeyFile{});
  ASSERT_FALSE(keychain.ok());
  EXPECT_TRUE(keychain.error().Is(ErrNoKeychain));
  EXPECT_TRUE(Wrapf(ErrWrongPassphrase, "x: {}", ErrWrongPassphrase).Is(keyring::ErrWrongPassphrase));
}

// A missing object, read through each kind of store the service opens, wrapped the way callers
// wrap it, still tests as api::ErrNotFound.
void ExpectMissIsNotFound(Store& st) {
  Context ctx = Context::Background();
  auto got = st.Get(ctx, "m1/manifests-files/1700000000.json");
  ASSERT_FALSE(got.ok());
  Error wrapped = Wrapf(got.error(), "punto {}: {}", 1700000000, got.error());
  EXPECT_TRUE(wrapped.Is(ErrNotFound)) << wrapped.text();
  auto exists = st.Exists(ctx, "m1/manifests-files/1700000000.json");
  ASSERT_TRUE(exists.ok()) << exists.error().text();
  EXPECT_FALSE(*exists);
}

TEST(ApiNotFound, FolderStore) {
  testutil::TempDir dir;
  auto st = Fn.NewFS(dir.Sub("dest"), {});
  ASSERT_TRUE(st.ok()) << st.error().text();
  ExpectMissIsNotFound(**st);
}

TEST(ApiNotFound, S3Store) {
  std::optional<s3client::Config> cfg = s3client::TestServerConfig();
  if (!cfg) GTEST_SKIP() << s3client::kNoServer;
  auto client = s3client::NewClient(*cfg);
  ASSERT_TRUE(client.ok()) << client.error().text();
  s3client::TestBucket bucket(*client, "api");
  ASSERT_FALSE(bucket.error()) << bucket.error().text();
  auto st = Fn.NewS3(Context::Background(), cfg->endpoint, cfg->region, bucket.name(), "copias/",
                     cfg->credentials.accessKeyId, cfg->credentials.secretAccessKey, "", true);
  ASSERT_TRUE(st.ok()) << st.error().text();
  ExpectMissIsNotFound(**st);
}

TEST(ApiNotFound, BridgeStore) {
  testutil::TempDir dir;
  RemoteOptions opts;
  opts.Sidecar = REMOTE_TESTBRIDGE;
  opts.Remote = dir.path();
  auto st = Fn.NewRemote(opts, Context::Background());
  ASSERT_TRUE(st.ok()) << st.error().text();
  ExpectMissIsNotFound(**st);
  EXPECT_FALSE((*st)->Close());
}

}  // namespace
}  // namespace vel::api

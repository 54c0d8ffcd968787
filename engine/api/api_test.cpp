/*
 * Checks the engine's public table from the caller's side: first that its slots hold the engine's
 * own functions and can be swapped and put back, then that the re-exported errors and sizes are
 * those of the components. A shared helper puts the same missing-object question to a folder, an
 * S3 and a bridge-backed store. The last test chains real calls, each fed by what earlier ones
 * returned, from a new key file to a verified point. The tests share the global Fn, so an Override
 * has to end within the test that made it.
 */
#include "engine/api/api.h"

#include <gtest/gtest.h>

#include "base/testutil/testutil.h"
#include "engine/internal/s3client/s3env_test.h"
#include "platform/files.h"

namespace vel::api {
namespace {

// Whether `slot` still holds exactly the engine function `fn`.
template <class Sig, class F>
bool Holds(const std::function<Sig>& slot, F* fn) {
  // target gives a pointer only when the stored callable has exactly the type F*, and null
  // otherwise. A slot that holds a lambda, even one that forwards to fn, therefore counts as not
  // holding it.
  F* const* held = slot.template target<F*>();
  return held != nullptr && *held == fn;
}

// Nothing here walks the table by itself: a slot added to Table goes unchecked until it gets its
// own line.
TEST(ApiTable, EverySlotStartsAtItsEngineOperation) {
  const Table& t = Fn;
  EXPECT_TRUE(Holds(t.NewBox, &cryptobox::Box::New));
  EXPECT_TRUE(Holds(t.DeriveMachineKeys, &cryptobox::DeriveMachineKeys));
  EXPECT_TRUE(Holds(t.NewFS, &store::NewFS));
  EXPECT_TRUE(Holds(t.OpenChunkIndex, &chunkindex::Index::Open));
  EXPECT_TRUE(Holds(t.NewRemote, &remote::New));
  EXPECT_TRUE(Holds(t.NewS3, &store::NewS3));
  // The table takes this function through filebackup, while the comparison names it through
  // exclude. It holds only as long as both names denote one function.
  EXPECT_TRUE(Holds(t.SummarizeSkips, &exclude::SummarizeSkips));
  EXPECT_TRUE(Holds(t.Backup, &filebackup::Backup));
  EXPECT_TRUE(Holds(t.RestoreWith, &restore::RestoreWith));
  EXPECT_TRUE(Holds(t.NewShardWriter, &layout::NewShardWriter));
  EXPECT_TRUE(Holds(t.Checkpoint, &filebackup::Checkpoint));
  EXPECT_TRUE(Holds(t.BuildPrevIndex, &previndex::Open));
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
  EXPECT_TRUE(Holds(t.Scrub, &scrub::Run));
}

TEST(ApiTable, ReplacingASlotChangesTheNextCallUntilTheOverrideEnds) {
  EXPECT_EQ(Fn.ChunkPrefix("m1"), layout::ChunkPrefix("m1"));
  {
    int calls = 0;
    // The lambda keeps a reference to calls, so the counter is declared first and outlives the
    // override that may still call it. The signature is deduced from the slot alone, which lets a
    // plain lambda be passed as the second argument.
    Override fake(&Table::ChunkPrefix, [&calls](std::string_view machine) {
      ++calls;
      return "otro/" + std::string(machine) + "/";
    });
    EXPECT_EQ(Fn.ChunkPrefix("m1"), "otro/m1/");
    EXPECT_EQ(calls, 1);
    {
      // Overrides of one slot nest like a stack: inner saves the outer lambda, not the engine
      // function, and puts that back when its block closes. Ending them in another order would
      // leave the wrong function in the slot.
      Override inner(&Table::ChunkPrefix, [](std::string_view) { return std::string("interior/"); });
      EXPECT_EQ(Fn.ChunkPrefix("m1"), "interior/");
    }
    EXPECT_EQ(Fn.ChunkPrefix("m1"), "otro/m1/");
  }
  EXPECT_EQ(Fn.ChunkPrefix("m1"), layout::ChunkPrefix("m1"));
  // An equal result could also come from a wrapper; this asks for the original function pointer
  // itself, which the outer override had moved out and must have moved back.
  EXPECT_TRUE(Holds(Fn.ChunkPrefix, &layout::ChunkPrefix));
}

TEST(ApiTable, AReplacedFailureReachesTheCaller) {
  testutil::TempDir dir;
  Override broken(&Table::NewFS,
                  [](const std::string&, FSOptions) -> Result<FSPtr> { return Error::New("store: disco retirado"); });
  auto st = Fn.NewFS(dir.Sub("d"), {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "store: disco retirado");
}

TEST(ApiValues, AreTheEngineComponentsOwn) {
  // Comparing addresses proves that the names are references to one object. A copy with the same
  // text would fail here.
  EXPECT_EQ(&kErrNotFound, &store::kErrNotFound);
  EXPECT_EQ(&kErrNoKeychain, &keyring::kErrNoKeychain);
  EXPECT_EQ(&kErrNoKeyring, &keyring::kErrNoKeyring);
  EXPECT_EQ(&kErrWrongPassphrase, &keyring::kErrWrongPassphrase);
  EXPECT_EQ(kErrNotFound.text(), "store: objeto no encontrado");
  EXPECT_EQ(kErrNoKeychain.text(), "keyring: el llavero del sistema no está disponible en este SO");
  EXPECT_EQ(kErrNoKeyring.text(), "keyring: no existe (equipo sin configurar)");
  EXPECT_EQ(kErrWrongPassphrase.text(), "keyring: la passphrase o clave de recuperación no es correcta");
  EXPECT_EQ(kDefaultParams, (cdc::Params{1 << 20, 4 << 20, 8 << 20}));

  // Errors the engine returns match the re-exported values and the other way round.
  testutil::TempDir dir;
  // The temporary directory is new and nothing has written wrapped.json, so loading has to report
  // an absent key file.
  auto kf = Fn.LoadKeyring(dir.Sub("wrapped.json"));
  ASSERT_FALSE(kf.ok());
  EXPECT_TRUE(kf.error().Is(kErrNoKeyring));
  // A desktop session's D-Bus is found through these two variables. They are overridden before the
  // keychain call so that the outcome does not depend on whether the machine running the test has
  // a keychain service.
  testutil::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "", true), no_runtime("XDG_RUNTIME_DIR", "", true);
  auto keychain = Fn.UnlockWithOSKeychain(dir.Sub("wrapped.json"), KeyFile{}, {});
  ASSERT_FALSE(keychain.ok());
  EXPECT_TRUE(keychain.error().Is(kErrNoKeychain));
  EXPECT_TRUE(Wrap(kErrWrongPassphrase, "x").Is(keyring::kErrWrongPassphrase));
}

// A missing object, read through each kind of store the service opens, wrapped the way callers
// wrap it, still tests as api::kErrNotFound.
void ExpectMissIsNotFound(Store& st) {
  Context ctx = Context::Background();
  auto got = st.Get(ctx, "m1/manifests-files/1700000000.json");
  // A fatal assertion in a helper leaves only the helper. The calling test goes on, so BridgeStore
  // still reaches its Close.
  ASSERT_FALSE(got.ok());
  Error wrapped = Wrap(got.error(), "punto {}", 1700000000);
  EXPECT_TRUE(wrapped.Is(kErrNotFound)) << wrapped.text();
  // Absence is an answer for Exists, not a failure: the result is ok and holds false, where Get
  // returns an error for the same key.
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
  // Without a configured test server the test is skipped, not failed, so a pass of the suite may
  // not include S3.
  std::optional<s3client::Config> cfg = s3client::TestServerConfig();
  if (!cfg) GTEST_SKIP() << s3client::kNoServer;
  auto client = s3client::NewClient(*cfg);
  ASSERT_TRUE(client.ok()) << client.error().text();
  // A constructor cannot return an error, hence the separate check. The bucket is declared before
  // the store, so the store is destroyed first.
  s3client::TestBucket bucket(*client, "api");
  ASSERT_FALSE(bucket.error()) << bucket.error().text();
  // Path style puts the bucket name in the URL path instead of the host name, so the server needs
  // no DNS name per bucket.
  auto st = Fn.NewS3(Context::Background(),
                     {.endpoint = cfg->endpoint,
                      .region = cfg->region,
                      .bucket = bucket.name(),
                      .prefix = "copias/",
                      .credentials = {cfg->credentials.accessKeyId, cfg->credentials.secretAccessKey, ""},
                      .use_path_style = true});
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
  // An Error converts to true when it carries a failure, so EXPECT_FALSE here means that closing
  // succeeded.
  EXPECT_FALSE((*st)->Close());
}

}  // namespace
}  // namespace vel::api

namespace vel::api {
namespace {

// The whole path of the service through the public face alone: keys from a key file, a folder
// destination, a backup run, the point listed, loaded, browsed, restored and verified.
TEST(ApiEndToEnd, BackUpBrowseRestoreAndScrubAFolderTree) {
  Context ctx = Context::Background();
  testutil::TempDir dir;
  const std::string machine = "equipo-1";
  KeyFileOptions cheap;
  cheap.cost = {1, 64, 1};

  ASSERT_FALSE(platform::MkdirAll(dir.Sub("work")));
  auto created = Fn.CreateKeyring(dir.Sub("work/wrapped.json"), machine, "una passphrase larga", cheap);
  ASSERT_TRUE(created.ok()) << created.error().text();
  auto file = Fn.LoadKeyring(dir.Sub("work/wrapped.json"));
  ASSERT_TRUE(file.ok()) << file.error().text();
  auto master = file->Unlock("una passphrase larga", cheap);
  ASSERT_TRUE(master.ok()) << master.error().text();
  EXPECT_EQ(*master, created->master);
  // The failure must be recognisable by identity, since callers tell a wrong passphrase from other
  // errors with Is.
  EXPECT_TRUE(file->Unlock("otra", cheap).error().Is(kErrWrongPassphrase));
  auto keys = Fn.DeriveMachineKeys(*master, machine);
  ASSERT_TRUE(keys.ok()) << keys.error().text();
  auto box = Fn.NewBox(keys->dataKey, keys->idKey);
  ASSERT_TRUE(box.ok()) << box.error().text();

  testutil::WriteFile(dir.Sub("root/notas.txt"), "primera línea\n");
  testutil::WriteFile(dir.Sub("root/fotos/playa.raw"), AsText(testutil::PseudoRandomBytes(300000, 3)));
  testutil::WriteFile(dir.Sub("root/fotos/vacío"), "");
  auto fs = Fn.NewFS(dir.Sub("dest"), {});
  ASSERT_TRUE(fs.ok()) << fs.error().text();
  StorePtr st = *fs;

  // The same second goes to the shard writer and to the backup run, and is later expected back as
  // the manifest's createdAtUnix.
  const int64_t start = 1700000123;
  Options opts;
  opts.ChunkPrefix = Fn.ChunkPrefix(machine);
  opts.ChunkShard = layout::kChunkShard;
  opts.WorkDir = dir.Sub("work");
  opts.Workers = 2;
  opts.Writer = Fn.NewShardWriter(st, *box, machine, start);
  auto run = Fn.Backup(ctx, st, *box, dir.Sub("root"), FromUnix(start), opts);
  ASSERT_TRUE(run.ok()) << run.error().text();
  // The root folder itself is not counted.
  EXPECT_EQ(run->stats.FilesTotal, 4);  // two files, the empty one and the folder
  // The run only hands back its manifest; saving it is a separate step, and the listing below must
  // then hold exactly the key returned here. The run takes the shared pointers, while the manifest
  // calls take references, hence *st and **box.
  auto key = Fn.SaveManifest(ctx, *st, **box, machine, run->manifest);
  ASSERT_TRUE(key.ok()) << key.error().text();

  auto keys_listed = Fn.ListManifests(ctx, *st, machine);
  ASSERT_TRUE(keys_listed.ok()) << keys_listed.error().text();
  ASSERT_EQ(*keys_listed, std::vector<std::string>{*key});
  auto m = Fn.LoadManifest(ctx, *st, **box, *key);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->FileCount(), 4);
  EXPECT_EQ(m->createdAtUnix, start);
  auto latest = Fn.LatestManifest(ctx, *st, **box, machine);
  ASSERT_TRUE(latest.ok() && latest->manifest) << latest.error().text();
  EXPECT_EQ(latest->key, *key);

  // An empty folder name asks for the top of the point. Only direct children come back: two
  // entries, although the point holds four.
  auto top = FileBrowseList(ctx, st, *box, *m, "");
  ASSERT_TRUE(top.ok()) << top.error().text();
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].Name, "fotos");
  EXPECT_TRUE((*top)[0].IsDir);
  EXPECT_EQ((*top)[1].Name, "notas.txt");
  // The size is in bytes, not characters: the í takes two in UTF-8, so 7 + 1 + 6 and the newline
  // make 15.
  EXPECT_EQ((*top)[1].Size, 15);
  auto photos = FileBrowseList(ctx, st, *box, *m, "fotos");
  ASSERT_TRUE(photos.ok()) << photos.error().text();
  ASSERT_EQ(photos->size(), 2u);
  EXPECT_EQ((*photos)[0].Name, "playa.raw");
  EXPECT_EQ((*photos)[0].Size, 300000);

  ASSERT_FALSE(Fn.RestoreWith(ctx, st, *box, *m, dir.Sub("out"), RestoreOptions{}));
  EXPECT_EQ(testutil::ReadFileOrDie(dir.Sub("out/notas.txt")), "primera línea\n");
  EXPECT_EQ(testutil::ReadFileOrDie(dir.Sub("out/fotos/playa.raw")), AsText(testutil::PseudoRandomBytes(300000, 3)));
  EXPECT_EQ(testutil::ReadFileOrDie(dir.Sub("out/fotos/vacío")), "");
  RestoreOptions one_folder;
  one_folder.Folder = "fotos";
  ASSERT_FALSE(Fn.RestoreWith(ctx, st, *box, *m, dir.Sub("solo-fotos"), one_folder));
  // Restoring one folder keeps its path below the output folder: the file lands in
  // solo-fotos/fotos, not directly in solo-fotos.
  EXPECT_TRUE(platform::Exists(dir.Sub("solo-fotos/fotos/playa.raw")));
  EXPECT_FALSE(platform::Exists(dir.Sub("solo-fotos/notas.txt")));

  ScrubResult scrub = Fn.Scrub(ctx, st, *box, *m, ScrubOptions{});
  // The result carries an error and a report side by side, so both are checked before the report
  // is read.
  ASSERT_FALSE(scrub.error) << scrub.error.text();
  ASSERT_TRUE(scrub.report);
  EXPECT_TRUE(scrub.report->Healthy());
  // Only the two files with content count here, against four entries in the manifest; their bytes
  // add up to 300015.
  EXPECT_EQ(scrub.report->FilesChecked, 2);
  EXPECT_EQ(scrub.report->FilesBytes, 300000 + 15);
}

}  // namespace
}  // namespace vel::api

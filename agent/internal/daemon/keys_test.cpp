// Construction, lock states, setup, unlock, passphrase change and start-over.
#include <cstdlib>

#include "agent/internal/daemon/daemon_testing.h"
#include "base/sqlite.h"
#include "platform/fsmeta.h"

namespace vel::daemon {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

class KeysTest : public CoreTest {};

// Each refused row spoils one value and leaves the other two good, so the prefix of the error
// tells which check stopped the start.
TEST_F(KeysTest, ConfigurationKeyMatrix) {
  struct Case {
    const char* name;
    std::string machineId, dataKeyHex, idKeyHex;
    std::string wantPrefix;  // "" = starts
  };
  const std::string short_key(32, 'c');  // 16 bytes
  // "zz" takes the place of two digits, so the length stays right and only the characters are
  // wrong; dropping one digit leaves 63, an odd count. The short and the empty key are valid hex
  // and get as far as the length check.
  const Case cases[] = {
      {"no machine id", "", kDataKeyHex, kIdKeyHex, "daemon: machineId es obligatorio con claves en la config"},
      {"data key not hex", "m", "zz" + kDataKeyHex.substr(2), kIdKeyHex, "dataKeyHex: "},
      {"data key odd length", "m", kDataKeyHex.substr(1), kIdKeyHex, "dataKeyHex: "},
      {"id key not hex", "m", kDataKeyHex, "xyz", "idKeyHex: "},
      {"short data key", "m", short_key, kIdKeyHex, "cryptobox: la clave debe tener 32 bytes"},
      {"short id key", "m", kDataKeyHex, short_key, "cryptobox: la clave debe tener 32 bytes"},
      {"empty id key", "m", kDataKeyHex, "", "cryptobox: la clave debe tener 32 bytes"},
      {"good keys", "m", kDataKeyHex, kIdKeyHex, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = TryStart({c.machineId, c.dataKeyHex, c.idKeyHex}, Opts());
    if (c.wantPrefix.empty()) {
      ASSERT_TRUE(d.ok()) << d.error().text();
      (*d)->Close();
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_THAT(d.error().text(), StartsWith(c.wantPrefix));
      // Nothing is opened before the keys are checked.
      EXPECT_FALSE(platform::Exists(Work() + "/state.db"));
    }
  }
}

TEST_F(KeysTest, EmptyWorkFolderIsRefused) {
  auto d = Daemon::New(nullptr, "", "", "", "", "", false, {}, Opts());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(), "daemon: workDir es obligatorio");
}

TEST_F(KeysTest, ConfigurationKeysStartUnlockedAndRefuseKeyOperations) {
  Daemon& d = StartUnlocked();
  EXPECT_FALSE(d.Locked());
  EXPECT_TRUE(d.Configured());
  auto setup = d.Setup("una passphrase larga");
  ASSERT_FALSE(setup.ok());
  EXPECT_EQ(setup.error().text(), "el equipo ya está configurado y desbloqueado");
  EXPECT_EQ(d.ChangePassphrase("otra passphrase").text(),
            "el equipo está bloqueado: desbloquéalo antes de cambiar la passphrase");
  EXPECT_EQ(d.StartOver("EMPEZAR DE CERO").text(),
            "el equipo está desbloqueado: empezar de cero es solo para un acceso perdido");
  // An Error is true when it holds a failure, so this expects success: unlocking what is already
  // open accepts any text.
  EXPECT_FALSE(d.Unlock("lo que sea"));
  // The refused Setup must not leave a key file behind, or a later start could take the machine
  // for one set up by passphrase.
  EXPECT_FALSE(platform::Exists(Work() + "/wrapped.json"));
  auto st = d.Status(kBg);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->MachineID, "equipo-prueba");
}

TEST_F(KeysTest, FirstStartWaitsForSetup) {
  Daemon& d = Start();
  EXPECT_TRUE(logs_.Has("daemon: sin configurar: esperando el setup de la UI"));
  // Locked and Configured are separate answers: a fresh folder is locked with nothing to unlock,
  // while a restart after Setup is locked and configured.
  EXPECT_FALSE(d.Configured());
  EXPECT_TRUE(d.Locked());
  auto runs = d.Status(kBg);
  ASSERT_TRUE(runs.ok());
  EXPECT_EQ(runs->MachineID, "");
}

TEST_F(KeysTest, SetupUnlockAndChangePassphrase) {
  Daemon& d = Start();
  // Seven characters, one below the minimum; the eight of the next Setup are just enough.
  auto too_short = d.Setup("1234567");
  ASSERT_FALSE(too_short.ok());
  EXPECT_EQ(too_short.error().text(), "keyring: la passphrase debe tener al menos 8 caracteres");
  EXPECT_FALSE(platform::Exists(Work() + "/wrapped.json"));

  auto made = d.Setup("12345678");
  ASSERT_TRUE(made.ok()) << made.error().text();
  // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  EXPECT_THAT(made->MachineID,
              testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_FALSE(made->RecoveryKey.empty());
  EXPECT_FALSE(d.Locked());
  EXPECT_TRUE(d.Configured());
  EXPECT_TRUE(logs_.Has("daemon: desbloqueado (equipo " + made->MachineID + ")"));
  // No keychain on this platform: only logged.
  EXPECT_TRUE(logs_.HasPrefix("daemon: llavero del sistema no disponible: "));
  auto again = d.Setup("12345678");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "el equipo ya está configurado y desbloqueado");
  const std::string recovery = made->RecoveryKey;
  const std::string id = made->MachineID;

  // A restart finds the key file and stays locked.
  logs_.Clear();
  Daemon& d2 = Start();
  EXPECT_TRUE(d2.Locked());
  EXPECT_TRUE(d2.Configured());
  EXPECT_TRUE(logs_.Has(
      "daemon: bloqueado: hay keyring, falta el unlock de la UI (llavero: keyring: el llavero del sistema no está "
      "disponible en este SO)"));
  auto setup_again = d2.Setup("12345678");
  // Refused for another reason than above: this service is locked, and a Setup here would
  // overwrite the only key file that opens the existing points.
  ASSERT_FALSE(setup_again.ok());
  EXPECT_THAT(setup_again.error().text(), StartsWith("keyring: ya existe "));
  EXPECT_EQ(d2.Unlock("equivocada").text(), "keyring: la passphrase o clave de recuperación no es correcta");
  EXPECT_TRUE(d2.Locked());

  // The recovery key works like the passphrase.
  ASSERT_FALSE(d2.Unlock(recovery));
  EXPECT_FALSE(d2.Locked());
  EXPECT_FALSE(d2.Unlock("cualquier cosa"));  // already unlocked
  auto st = d2.Status(kBg);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->MachineID, id);

  EXPECT_EQ(d2.ChangePassphrase("corta").text(), "keyring: la passphrase debe tener al menos 8 caracteres");
  // The service was opened with the recovery key, so a forgotten passphrase can be replaced
  // without knowing it.
  ASSERT_FALSE(d2.ChangePassphrase("la nueva passphrase"));

  StartArgs quiet;
  quiet.noOsKeychain = true;
  logs_.Clear();
  Daemon& d3 = Start(quiet);
  EXPECT_TRUE(logs_.Has("daemon: bloqueado: hay keyring, falta el unlock de la UI"));
  // The passphrase from Setup stops working after the change, while the recovery key, tried on d4,
  // goes on opening the same key file.
  EXPECT_EQ(d3.Unlock("12345678").text(), "keyring: la passphrase o clave de recuperación no es correcta");
  ASSERT_FALSE(d3.Unlock("la nueva passphrase"));
  // Checked after the unlock, because that is when the keychain line was logged in the first part
  // of this test.
  EXPECT_FALSE(logs_.HasPrefix("daemon: llavero del sistema"));
  Daemon& d4 = Start(quiet);
  ASSERT_FALSE(d4.Unlock(recovery));
}

TEST_F(KeysTest, UnlockWithoutKeyFile) {
  Daemon& d = Start();
  // Without a key file the answer is not the wrong-passphrase one, so the user is not sent to try
  // others.
  EXPECT_EQ(d.Unlock("12345678").text(), "keyring: no existe (equipo sin configurar)");
}

// Setup makes up an identity only when the configuration gives none.
TEST_F(KeysTest, SetupKeepsTheConfiguredMachineId) {
  StartArgs a;
  a.machineId = "mi-equipo";
  Daemon& d = Start(a);
  auto made = d.Setup("12345678");
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(made->MachineID, "mi-equipo");
}

// The one test with the real Argon2id cost: what the service does outside tests.
TEST_F(KeysTest, RealCostSetupAndUnlock) {
  Options o = Opts();
  // Both starts take these options, so making the key file and opening it each pay the full cost.
  o.keyring = {};
  StartArgs a;
  a.noOsKeychain = true;
  auto made = StartWith(a, o).Setup("una passphrase de verdad");
  ASSERT_TRUE(made.ok()) << made.error().text();
  Daemon& d = StartWith(a, o);
  ASSERT_TRUE(d.Locked());
  ASSERT_FALSE(d.Unlock("una passphrase de verdad"));
  EXPECT_FALSE(d.Locked());
}

TEST_F(KeysTest, StaleRunsAreClosedAtStart) {
  {
    // A run started straight in the database and never finished is what a killed service leaves.
    // The database is closed again before the daemon opens it.
    auto db = OpenState();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->StartRun(kBg, "job", FromUnix(1'700'000'000)).ok());
    ASSERT_FALSE(db->Close());
  }
  Daemon& d = Start();
  EXPECT_TRUE(logs_.Has("daemon: 1 runs quedaron a medias en el arranque anterior (se reanudarán por checkpoint)"));
  // A limit of 0 still returns the run, so it does not mean "none".
  auto runs = d.Runs(kBg, 0);
  ASSERT_TRUE(runs.ok());
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].Status, "error");
  // The second start must find nothing to close: the first one has stored the run as an error, not
  // just reported it.
  logs_.Clear();
  Start();
  EXPECT_FALSE(logs_.HasPrefix("daemon: 1 runs"));
}

TEST_F(KeysTest, ConfigurationJobsAreWrittenAsTheyAre) {
  Daemon& d = Start();
  ASSERT_FALSE(d.UpsertJob(kBg, "casa", FolderJob("/home", "/copias")));
  {
    auto db = OpenState();
    // Times written behind the service's back, 86,400 seconds (one day) apart. The first must come
    // back as LastFired once the configuration has rewritten the job.
    ASSERT_FALSE(db->SetSchedule(kBg, "casa", FromUnix(1'700'000'000), FromUnix(1'700'086'400)));
    ASSERT_FALSE(db->Close());
  }
  StartArgs a;
  // Same id as the stored job but another root: the configuration wins for the settings, and the
  // schedule is left alone.
  a.jobs["casa"] = FolderJob("/otra", "/copias");
  a.jobs["sin-destino"].Root = "/x";  // refused only later, by the runner
  Daemon& d2 = Start(a);
  auto casa = d2.JobConfig(kBg, "casa");
  ASSERT_TRUE(casa.ok());
  EXPECT_EQ(casa->Root, "/otra");
  auto bare = d2.JobConfig(kBg, "sin-destino");
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->Destinations.empty());
  auto st = d2.Status(kBg);
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st->Jobs.size(), 2u);
  EXPECT_EQ(st->Jobs[0].ID, "casa");
  EXPECT_EQ(st->Jobs[0].LastFired, FromUnix(1'700'000'000));  // times kept
}

// Files that lie in a work folder after a while of use.
void FillWorkFolder(const std::string& work) {
  for (const char* name : {"config.json", "velatrad.lock", "velatrad.log", "velatrad.log.old",
                           "velatra-run-0123456789abcdef.db", "velatra-prev-0123456789abcdef.db"}) {
    testutil::WriteFile(work + "/" + name, name);
  }
  testutil::WriteFile(work + "/carpeta/dentro", "x");
}

TEST_F(KeysTest, StartOverArchivesTheRightFiles) {
  ASSERT_TRUE(Start().Setup("12345678").ok());
  ASSERT_FALSE(d_->UpsertJob(kBg, "casa", FolderJob("/home", "/copias")));
  ASSERT_TRUE(OpenState()->StartRun(kBg, "casa", FromUnix(1'700'000'000)).ok());
  FillWorkFolder(Work());
  // The daemon that ran Setup is unlocked and would refuse; a new start on the same folder is
  // locked, as StartOver requires.
  Daemon& d = Start();
  ASSERT_TRUE(d.Locked());

  // The phrase is compared as typed: neither lower case nor a space before or after it is
  // forgiven.
  for (const char* wrong : {"empezar de cero", " EMPEZAR DE CERO", "EMPEZAR DE CERO "}) {
    EXPECT_EQ(d.StartOver(wrong).text(), "para empezar de cero hay que escribir exactamente \"EMPEZAR DE CERO\"");
  }
  ASSERT_FALSE(d.StartOver("EMPEZAR DE CERO"));

  LocalTime t = ToLocal(clock_.Now());
  // The folder name comes from the test clock in local time, padded with zeros: 9:07:02 ends in
  // 090702. Computing it here needs the clock to stay within the same second.
  const std::string archive = Work() + fmt::format("/perdido-{:04}-{:02}-{:02}-{:02}{:02}{:02}", t.year, t.month, t.day,
                                                   t.hour, t.minute, t.second);
  EXPECT_TRUE(
      logs_.Has("daemon: acceso perdido: estado archivado en " + archive + "; el equipo queda como recién instalado"));
  for (const char* moved : {"wrapped.json", "state.db", "chunkindex.db", "velatrad.log.old",
                            "velatra-run-0123456789abcdef.db", "velatra-prev-0123456789abcdef.db"}) {
    EXPECT_TRUE(platform::Exists(archive + "/" + moved)) << moved;
  }
  // The configuration, the lock and the current log belong to the service that goes on running,
  // and subfolders are not touched.
  for (const char* kept : {"config.json", "velatrad.lock", "velatrad.log", "carpeta/dentro"}) {
    EXPECT_TRUE(platform::Exists(Work() + "/" + kept)) << kept;
    EXPECT_FALSE(platform::Exists(archive + "/" + kept)) << kept;
  }
  EXPECT_FALSE(platform::Exists(Work() + "/wrapped.json"));
  EXPECT_FALSE(d.Configured());
  EXPECT_TRUE(d.Locked());
  auto st = d.Status(kBg);
  // Status and Runs answer without error, so new, empty databases were opened after the old ones
  // were moved.
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_TRUE(st->Jobs.empty());
  EXPECT_EQ(st->MachineID, "");
  auto runs = d.Runs(kBg, 0);
  ASSERT_TRUE(runs.ok());
  EXPECT_TRUE(runs->empty());

  // A new setup on the fresh state works, with a new identity.
  auto made = d.Setup("87654321");
  ASSERT_TRUE(made.ok()) << made.error().text();

  // A second start-over in the same second never writes into the first archive.
  const std::string first_key_file = testutil::ReadFileOrDie(archive + "/wrapped.json");
  // Setup left the service unlocked, so it takes another start to get back to the locked state.
  Daemon& again = Start();
  ASSERT_FALSE(again.StartOver("EMPEZAR DE CERO"));
  EXPECT_EQ(testutil::ReadFileOrDie(archive + "/wrapped.json"), first_key_file);
  // The name is taken by the first archive, so the second gets the suffix -2. The two key files
  // differ because each came from its own Setup.
  EXPECT_TRUE(platform::Exists(archive + "-2/wrapped.json"));
  EXPECT_NE(testutil::ReadFileOrDie(archive + "-2/wrapped.json"), first_key_file);
}

// A start-over that fails once the databases are closed puts them back, so the service goes on.
TEST_F(KeysTest, FailedStartOverReopensTheDatabases) {
  ASSERT_TRUE(Start().Setup("12345678").ok());
  ASSERT_FALSE(d_->UpsertJob(kBg, "casa", FolderJob("/home", "/copias")));
  Daemon& d = Start();
  // The name fits the run files that a start-over archives, so the move is sure to try it.
  const std::string stuck = Work() + "/velatra-run-ffffffffffffffff.db";
  testutil::WriteFile(stuck, "x");
  // An immutable file cannot be renamed, which makes the archiving fail halfway. Setting the
  // attribute needs privileges and a file system that supports it, hence the skip.
  if (std::system(("chattr +i " + stuck + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no immutable files here (chattr)";
  }
  // The attribute is removed right after the call and before the assertions: a failed ASSERT
  // returns at once and would leave a file that the cleanup cannot delete.
  Error e = d.StartOver("EMPEZAR DE CERO");
  (void)std::system(("chattr -i " + stuck).c_str());
  ASSERT_TRUE(e);
  EXPECT_THAT(e.text(), StartsWith("archivando velatra-run-ffffffffffffffff.db: "));
  // What was archived before the failure is back in place, and the databases work again.
  EXPECT_TRUE(d.Configured());
  EXPECT_TRUE(platform::Exists(Work() + "/state.db"));
  // The job stored before the attempt can be read, so these are the old databases and not fresh
  // ones; the UpsertJob below shows that they take writes too.
  auto job = d.JobConfig(kBg, "casa");
  ASSERT_TRUE(job.ok()) << job.error().text();
  EXPECT_FALSE(d.UpsertJob(kBg, "otro", FolderJob("/x", "/y")));
  // The key file is back with its content, since the original passphrase opens it.
  ASSERT_FALSE(d.Unlock("12345678"));
}

TEST_F(KeysTest, StartOverNeedsTheLockedState) {
  Daemon& d = StartUnlocked();
  // The phrase is the right one, so only the unlocked state can be the cause of the refusal.
  EXPECT_EQ(d.StartOver("EMPEZAR DE CERO").text(),
            "el equipo está desbloqueado: empezar de cero es solo para un acceso perdido");
}

TEST_F(KeysTest, ClosedDatabasesGiveErrorsNotCrashes) {
  Daemon& d = Start();
  d.Close();
  EXPECT_FALSE(d.Status(kBg).ok());
  // True means that the write came back with an error.
  EXPECT_TRUE(d.UpsertJob(kBg, "a", FolderJob("/a", "/b")));
}

}  // namespace
}  // namespace vel::daemon

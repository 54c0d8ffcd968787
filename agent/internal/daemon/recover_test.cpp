// A new computer takes over a lost one from the recovery key and one destination that other
// computers wrote.
#include <algorithm>
#include <cctype>

#include "agent/internal/daemon/daemon_testing.h"
#include "engine/internal/s3client/fakes3_test.h"
#include "platform/fsmeta.h"

namespace vel::daemon {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

class RecoverTest : public CoreTest {
 protected:
  // A computer of its own (work folder `name`) that sets itself up and backs `root` up to the
  // shared folder destination once; its identity and recovery key.
  struct OldComputer {
    std::string machineId;
    std::string recoveryKey;
  };
  OldComputer BackUpElsewhere(const std::string& name, const std::string& root, int64_t second) {
    auto old = Daemon::New(logs_.AsLogger(), "", "", "", tmp_.Sub(name), "", true, {{"casa", FolderJob(root, Dest())}},
                           Opts());
    EXPECT_TRUE(old.ok()) << old.error().text();
    if (!old.ok()) return {};
    auto setup = (*old)->Setup("passphrase del viejo");
    EXPECT_TRUE(setup.ok()) << setup.error().text();
    EXPECT_FALSE((*old)->RunJob(kBg, "casa", FromUnix(second)));
    (*old)->Close();
    return setup.ok() ? OldComputer{setup->MachineID, setup->RecoveryKey} : OldComputer{};
  }

  std::string Dest() { return tmp_.Sub("disco"); }
  jobs::DestConfig DestConfig() {
    jobs::DestConfig d;
    d.Type = "fs";
    d.Path = Dest();
    d.ID = "disco";
    return d;
  }

  void WriteTree() {
    testutil::WriteFile(tmp_.Sub("raiz/carta.txt"), "querida familia\n");
    testutil::WriteFile(tmp_.Sub("raiz/fotos/mar.raw"), AsText(testutil::PseudoRandomBytes(300000, 9)));
    testutil::WriteFile(tmp_.Sub("otra/otra.txt"), "de otro equipo\n");
  }
};

TEST_F(RecoverTest, ANewComputerTakesOverOneOfTheMachinesOfADestination) {
  WriteTree();
  OldComputer lost = BackUpElsewhere("perdido", tmp_.Sub("raiz"), 1'780'000'000);
  OldComputer other = BackUpElsewhere("vecino", tmp_.Sub("otra"), 1'780'000'050);
  ASSERT_FALSE(lost.machineId.empty());
  ASSERT_FALSE(other.machineId.empty());

  Daemon& d = Start();
  auto machines = d.RecoverableMachines(kBg, DestConfig());
  ASSERT_TRUE(machines.ok()) << machines.error().text();
  ASSERT_EQ(machines->size(), 2u);
  Time lost_newest{};
  for (const RecoverableMachine& m : *machines) {
    EXPECT_EQ(m.Points, 1) << m.MachineID;
    EXPECT_NE(m.Newest, kZeroTime) << m.MachineID;
    if (m.MachineID == lost.machineId) lost_newest = m.Newest;
  }
  EXPECT_TRUE(d.Locked());

  // The other machine's recovery key does not open the lost one's copy.
  auto wrong = d.Recover(kBg, DestConfig(), lost.machineId, other.recoveryKey, "passphrase nueva");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().Is(api::kErrWrongPassphrase)) << wrong.error().text();
  EXPECT_TRUE(d.Locked());
  EXPECT_FALSE(d.Configured());

  // The key as typed from paper: lower case, blanks for dashes.
  std::string typed = lost.recoveryKey;
  for (char& c : typed) c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto got = d.Recover(kBg, DestConfig(), lost.machineId, typed, "passphrase nueva");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->MachineID, lost.machineId);
  EXPECT_EQ(got->Job, "disco");
  EXPECT_FALSE(d.Locked());
  EXPECT_TRUE(d.Configured());

  // The destination is a job that never runs by itself, and the lost machine's points restore.
  auto job = d.JobConfig(kBg, "disco");
  ASSERT_TRUE(job.ok()) << job.error().text();
  EXPECT_TRUE(job->Root.empty());
  EXPECT_TRUE(job->Schedule.Manual());
  auto points = d.Points(kBg, "disco");
  ASSERT_TRUE(points.ok()) << points.error().text();
  ASSERT_EQ(points->size(), 1u);
  EXPECT_EQ(points->front().CreatedAt, lost_newest);
  const std::string out = tmp_.Sub("recuperado");
  ASSERT_FALSE(d.Restore(kBg, "disco", points->front().Key, "", out));
  d.WaitBackground();
  for (const char* rel : {"carta.txt", "fotos/mar.raw"}) {
    EXPECT_EQ(testutil::ReadFileOrDie(out + "/" + rel), testutil::ReadFileOrDie(tmp_.Sub("raiz/") + rel)) << rel;
  }
  EXPECT_FALSE(platform::Exists(out + "/otra.txt"));

  // It is shown as a job to restore from, and "Copiar ahora" or a pass never runs it: nothing
  // failed, there is nothing to copy yet.
  auto shown = d.Status(kBg);
  ASSERT_TRUE(shown.ok());
  ASSERT_EQ(shown->Jobs.size(), 1u);
  EXPECT_TRUE(shown->Jobs[0].RestoreOnly);
  EXPECT_EQ(ToJson(shown->Jobs[0])["restoreOnly"], true);
  EXPECT_EQ(d.RunJob(kBg, "disco", FromUnix(1'780'000'100)).text(),
            "esta copia solo sirve para recuperar lo que ya hay en su destino: elige qué carpeta copiar a partir de "
            "ahora para que se ejecute");
  ASSERT_FALSE(d.TickOnce(kBg, FromUnix(1'790'000'000)));
  EXPECT_TRUE(d.Runs(kBg, 10)->empty());
  EXPECT_TRUE(d.Status(kBg)->Jobs[0].LastRun.empty());
  // Once it has a folder, it runs like any other job, on from where the lost machine stopped.
  jobs::Config given = *job;
  given.Root = tmp_.Sub("raiz");
  ASSERT_FALSE(d.UpsertJob(kBg, "disco", given));
  EXPECT_FALSE(d.Status(kBg)->Jobs[0].RestoreOnly);
  ASSERT_FALSE(d.RunJob(kBg, "disco", FromUnix(1'780'000'200)));
  EXPECT_EQ(d.Status(kBg)->Jobs[0].LastRun, "ok");

  // The key file holds the new passphrase and the same recovery key; a restart opens with either.
  auto file = api::Fn.LoadKeyring(Work() + "/wrapped.json");
  ASSERT_TRUE(file.ok()) << file.error().text();
  EXPECT_EQ(file->MachineID, lost.machineId);
  ASSERT_EQ(file->Wraps.size(), 2u);
  EXPECT_EQ(file->Wraps[0].Label, "passphrase");
  EXPECT_EQ(file->Wraps[1].Label, "recovery");
  for (const std::string& secret : {std::string("passphrase nueva"), lost.recoveryKey}) {
    Daemon& again = Start();
    EXPECT_TRUE(again.Locked());
    EXPECT_TRUE(again.Unlock("passphrase del viejo").Is(api::kErrWrongPassphrase));
    ASSERT_FALSE(again.Unlock(secret));
    auto st = again.Status(kBg);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->MachineID, lost.machineId);
  }

  // A computer that has keys takes over nothing.
  auto twice = d_->Recover(kBg, DestConfig(), lost.machineId, lost.recoveryKey, "passphrase nueva");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().text(), "el equipo ya está configurado y desbloqueado");
}

TEST_F(RecoverTest, RefusalsLeaveTheComputerAsItWas) {
  WriteTree();
  OldComputer lost = BackUpElsewhere("perdido", tmp_.Sub("raiz"), 1'780'000'000);
  ASSERT_FALSE(lost.machineId.empty());
  // A copy planted under a machine of its own with the lost machine's identity inside.
  const std::string copy = testutil::ReadFileOrDie(Dest() + "/" + lost.machineId + "/keyring/wrapped.json");
  testutil::WriteFile(Dest() + "/impostor/keyring/wrapped.json", copy);
  testutil::WriteFile(Dest() + "/roto/keyring/wrapped.json", "{\"version\": 1, \"wraps\": 3}");

  struct Case {
    const char* name;
    std::string machineId;
    std::string passphrase;
    std::string want;  // the start of the error
  };
  const Case cases[] = {
      {"short passphrase", lost.machineId, "1234567", "keyring: la passphrase debe tener al menos 8 caracteres"},
      {"path in the identity", "../" + lost.machineId, "passphrase nueva", "identidad de equipo no válida: "},
      {"probe folder", ".velatra-probe", "passphrase nueva", "identidad de equipo no válida: "},
      {"no identity", "", "passphrase nueva", "identidad de equipo no válida: "},
      {"no copy there", "nadie", "passphrase nueva",
       "en este destino no hay copia del fichero de claves del equipo nadie"},
      {"copy of another machine", "impostor", "passphrase nueva",
       "la copia del fichero de claves de impostor es de otro"},
      {"damaged copy", "roto", "passphrase nueva",
       "la copia del fichero de claves del equipo roto en este destino está dañada"},
  };
  Daemon& d = Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = d.Recover(kBg, DestConfig(), c.machineId, lost.recoveryKey, c.passphrase);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().text(), StartsWith(c.want));
    EXPECT_TRUE(d.Locked());
    EXPECT_FALSE(platform::Exists(Work() + "/wrapped.json"));
  }
  auto jobs = d.Status(kBg);
  ASSERT_TRUE(jobs.ok());
  EXPECT_TRUE(jobs->Jobs.empty());

  // The listing names only folders with a key-file copy, the impostor among them: the identity
  // inside is what recovery checks.
  auto machines = d.RecoverableMachines(kBg, DestConfig());
  ASSERT_TRUE(machines.ok()) << machines.error().text();
  std::vector<std::string> ids;
  for (const RecoverableMachine& m : *machines) ids.push_back(m.MachineID);
  std::vector<std::string> want = {lost.machineId, "impostor", "roto"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
}

// The destination a new computer recovered from holds the machine's points. Once its job is given
// a root, a run never makes it anew while its disk is unplugged, never writes into another disk
// of the machine's copies found in its place, and carries on once the disk is back; a disk the
// service cannot tell from an unplugged one is taken as new only when the user says so.
TEST_F(RecoverTest, TheRecoveredDestinationIsRecognisedByItsCopy) {
  WriteTree();
  OldComputer lost = BackUpElsewhere("perdido", tmp_.Sub("raiz"), 1'780'000'000);
  ASSERT_FALSE(lost.machineId.empty());
  Daemon& d = Start();
  ASSERT_TRUE(d.Recover(kBg, DestConfig(), lost.machineId, lost.recoveryKey, "passphrase nueva").ok());
  auto cfg = d.JobConfig(kBg, "disco");
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  cfg->Root = tmp_.Sub("raiz");
  ASSERT_FALSE(d.UpsertJob(kBg, "disco", *cfg));
  auto last_run = [&] {
    auto runs = d.Runs(kBg, 1);
    EXPECT_TRUE(runs.ok() && runs->size() == 1);
    return runs.ok() && !runs->empty() ? runs->front() : state::RunRow{};
  };
  auto point_count = [&](const std::string& dest) {
    auto st = api::Fn.NewFS(dest, {});
    auto keys = api::Fn.ListManifests(kBg, **st, lost.machineId);
    return keys.ok() ? keys->size() : size_t{0};
  };

  // Unplugged: nothing is made at its path, and the run names it for the page.
  const std::string away = tmp_.Sub("disco-fuera");
  ASSERT_FALSE(platform::Rename(Dest(), away));
  Error unplugged = d.RunJob(kBg, "disco", clock_.Now());
  EXPECT_THAT(unplugged.text(), HasSubstr(Dest() + " no existe (¿disco desconectado?)"));
  EXPECT_FALSE(platform::Exists(Dest()));
  state::RunRow run = last_run();
  EXPECT_EQ(run.Status, "error");
  EXPECT_THAT(run.Detail, HasSubstr("\"unrecognized\":[\"disco\"]"));

  // Another disk of this machine's copies in its place (another job's): refused and untouched.
  ASSERT_FALSE(d.UpsertJob(kBg, "otra", FolderJob(tmp_.Sub("otra"), tmp_.Sub("disco2"))));
  ASSERT_FALSE(d.RunJob(kBg, "otra", clock_.Now()));
  ASSERT_FALSE(platform::Rename(tmp_.Sub("disco2"), Dest()));
  Error other = d.RunJob(kBg, "disco", clock_.Now());
  EXPECT_THAT(other.text(), HasSubstr("en " + Dest() + " hay otro disco de copias de este equipo"));
  EXPECT_EQ(point_count(Dest()), 1u);
  EXPECT_THAT(last_run().Detail, Not(HasSubstr("unrecognized")));
  ASSERT_FALSE(platform::Rename(Dest(), tmp_.Sub("disco2")));

  // Plugged back: the machine's copy carries on there.
  ASSERT_FALSE(platform::Rename(away, Dest()));
  ASSERT_FALSE(d.RunJob(kBg, "disco", clock_.Now()));
  EXPECT_EQ(last_run().Status, "ok");
  EXPECT_EQ(point_count(Dest()), 2u);

  // A plain empty folder in its place may be the folder an unplugged disk leaves: refused until
  // the user declares it a new disk; then it gets a whole copy and is this destination's.
  ASSERT_FALSE(platform::Rename(Dest(), away));
  ASSERT_FALSE(platform::MkdirAll(Dest(), 0755));
  EXPECT_THAT(d.RunJob(kBg, "disco", clock_.Now()).text(), HasSubstr("no guarda las copias de este equipo"));
  EXPECT_THAT(last_run().Detail, HasSubstr("\"unrecognized\":[\"disco\"]"));
  EXPECT_THAT(d.TakeAsNewDisk(kBg, "disco", "fs:" + Dest()).text(),
              HasSubstr("el job disco no tiene el destino de carpeta"));
  ASSERT_FALSE(d.TakeAsNewDisk(kBg, "disco", "disco"));
  ASSERT_FALSE(d.RunJob(kBg, "disco", clock_.Now()));
  EXPECT_EQ(last_run().Status, "ok");
  EXPECT_EQ(point_count(Dest()), 1u);
  ASSERT_FALSE(d.RunJob(kBg, "disco", clock_.Now()));
  EXPECT_EQ(point_count(Dest()), 2u);
  ASSERT_FALSE(platform::Rename(Dest(), tmp_.Sub("disco-nuevo")));
  ASSERT_FALSE(platform::Rename(away, Dest()));
  EXPECT_THAT(d.RunJob(kBg, "disco", clock_.Now()).text(), HasSubstr("hay otro disco de copias de este equipo"));
}

// A server that answers the search for machines with the same continuation token for ever is
// refused at the token it repeats: the search answers at once instead of never.
TEST_F(RecoverTest, TheSearchForMachinesStopsAtARepeatedListingMarker) {
  // The machines are looked for in the version listing, where a delete marker hides nothing.
  s3client::FakeS3 fake([](const s3client::SeenRequest&, int) {
    return s3client::Reply{200,
                           "<ListVersionsResult><IsTruncated>true</IsTruncated><NextKeyMarker>otra</NextKeyMarker>"
                           "<NextVersionIdMarker>v</NextVersionIdMarker><CommonPrefixes><Prefix>equipo/</Prefix>"
                           "</CommonPrefixes></ListVersionsResult>"};
  });
  Daemon& d = Start();
  jobs::DestConfig dest{.Type = "s3",
                        .Endpoint = fake.Endpoint(),
                        .Bucket = "bkt",
                        .AccessKeyID = "ak",
                        .SecretAccessKey = "sk",
                        .UsePathStyle = true};
  auto machines = d.RecoverableMachines(kBg, dest);
  ASSERT_FALSE(machines.ok());
  EXPECT_TRUE(machines.error().Is(s3client::kErrEndlessListing)) << machines.error().text();
  EXPECT_EQ(fake.Count(), 2);
}

// Whoever can write to a destination can plant a key-file copy with wraps of their own: only the
// recovery wrap of a copy is ever tried, and keys that open a copy but not the machine's points
// are refused before anything is written.
TEST_F(RecoverTest, OnlyTheRecoveryWrapOfACopyOpensIt) {
  WriteTree();
  OldComputer lost = BackUpElsewhere("perdido", tmp_.Sub("raiz"), 1'780'000'000);
  ASSERT_FALSE(lost.machineId.empty());
  const std::string copy_path = Dest() + "/" + lost.machineId + "/keyring/wrapped.json";

  // A copy of a planted master under a known passphrase, with the lost machine's identity.
  const std::string planted = tmp_.Sub("plantado.json");
  auto made = api::Fn.CreateKeyring(planted, lost.machineId, "conocida por el intruso", kFastKeyring);
  ASSERT_TRUE(made.ok()) << made.error().text();
  testutil::WriteFile(copy_path, testutil::ReadFileOrDie(planted));
  Daemon& d = Start();
  auto by_passphrase = d.Recover(kBg, DestConfig(), lost.machineId, "conocida por el intruso", "passphrase nueva");
  ASSERT_FALSE(by_passphrase.ok());
  EXPECT_TRUE(by_passphrase.error().Is(api::kErrWrongPassphrase)) << by_passphrase.error().text();

  // Its recovery wrap opens with its own recovery key, but that master does not open the points.
  auto by_planted_key = d.Recover(kBg, DestConfig(), lost.machineId, made->recoveryKey, "passphrase nueva");
  ASSERT_FALSE(by_planted_key.ok());
  EXPECT_THAT(by_planted_key.error().text(),
              StartsWith("la clave de recuperación abre la copia del fichero de claves, pero no los puntos"));
  EXPECT_TRUE(d.Locked());
  EXPECT_FALSE(platform::Exists(Work() + "/wrapped.json"));
}

// A copy damaged on the destination (one character of its sealed key changed) is told from a
// recovery key that is not the machine's: before, both read "la passphrase o clave de
// recuperación no es correcta", and a user holding the right kit was told it was wrong. A copy
// written before copies carried their check cannot tell the two apart, and says so.
TEST_F(RecoverTest, ADamagedCopyIsToldFromAWrongKey) {
  WriteTree();
  OldComputer lost = BackUpElsewhere("perdido", tmp_.Sub("raiz"), 1'780'000'000);
  ASSERT_FALSE(lost.machineId.empty());
  const std::string copy_path = Dest() + "/" + lost.machineId + "/keyring/wrapped.json";
  const std::string intact = testutil::ReadFileOrDie(copy_path);
  Daemon& d = Start();

  auto wrong = d.Recover(kBg, DestConfig(), lost.machineId, "00000-00000-00000-00000-00000-00000-00000-00000",
                         "passphrase nueva");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), api::kErrWrongPassphrase.text());

  // One base64 character of the sealed key changed.
  std::string damaged = intact;
  const size_t sealed = damaged.find("\"sealed\": \"");
  ASSERT_NE(sealed, std::string::npos);
  char& c = damaged[sealed + 20];
  c = c == 'A' ? 'B' : 'A';
  testutil::WriteFile(copy_path, damaged);
  auto right_key = d.Recover(kBg, DestConfig(), lost.machineId, lost.recoveryKey, "passphrase nueva");
  ASSERT_FALSE(right_key.ok());
  EXPECT_EQ(right_key.error().text(),
            "la copia del fichero de claves del equipo " + lost.machineId +
                " en este destino está dañada, así que no se puede saber si la clave de recuperación es correcta: "
                "prueba a recuperar desde otro destino de este equipo");
  EXPECT_TRUE(d.Locked());

  // A copy without its check, damaged the same way.
  auto parsed = json::Parse(damaged);
  ASSERT_TRUE(parsed.ok());
  parsed->erase("check");
  testutil::WriteFile(copy_path, json::EncodeIndent(*parsed));
  auto unchecked = d.Recover(kBg, DestConfig(), lost.machineId, lost.recoveryKey, "passphrase nueva");
  ASSERT_FALSE(unchecked.ok());
  EXPECT_TRUE(unchecked.error().Is(api::kErrWrongPassphrase));
  EXPECT_THAT(unchecked.error().text(), HasSubstr("o no es la clave de este equipo, o esa copia está dañada"));

  // The intact copy opens with the right key.
  testutil::WriteFile(copy_path, intact);
  auto got = d.Recover(kBg, DestConfig(), lost.machineId, lost.recoveryKey, "passphrase nueva");
  ASSERT_TRUE(got.ok()) << got.error().text();
}

}  // namespace
}  // namespace vel::daemon

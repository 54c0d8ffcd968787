// A new computer takes over a lost one: the machines whose backups a destination holds, and the
// recovery of one of them from the key-file copy that every finished run leaves on its
// destinations, opened with the recovery key.
#include <algorithm>
#include <set>

#include "agent/internal/daemon/daemon.h"
#include "agent/internal/daemon/wipe.h"
#include "agent/internal/jobs/runner.h"

namespace vel::daemon {
namespace {

// The job a recovered destination becomes when it has no name of its own.
constexpr std::string_view kRecoveredJob = "recuperada";
// How many of the newest points are tried before the recovered keys count as not opening them.
constexpr size_t kPointsTried = 3;

// A machine identity names a folder at the destination's top: one plain path segment. Folders
// whose name starts with "." hold the destination checks' objects, never a machine.
bool IsMachineFolder(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The name of the new job: the destination's own, else "recuperada", with " 2", " 3"... after it
// when a job already has it.
std::string FreeJobName(const std::string& base, const std::vector<state::JobRow>& rows) {
  std::set<std::string> taken;
  for (const state::JobRow& row : rows) taken.insert(row.ID);
  std::string name = base;
  for (int n = 2; taken.count(name) != 0; ++n) name = fmt::format("{} {}", base, n);
  return name;
}

// How many versions of a key-file copy are tried with the recovery key (each costs a key
// derivation of a second or so): the current one and what a few writes over it left below.
constexpr int kCopiesTried = 3;

}  // namespace

Result<Daemon::OpenedCopy> Daemon::OpenKeyFileCopy(const Context& ctx, api::Store& st, const std::string& machine_id,
                                                   const std::string& recovery_key) {
  // What the versions tried were, for the answer when none opens.
  bool damaged = false, intact = false, unchecked = false, other_machine = false;
  std::string other_id;
  int tried = 0;
  auto open = [&](Bytes text) -> Result<OpenedCopy> {
    Result<api::ReadCopy> read = api::ParseRecoveryCopy(AsText(text));
    if (!read.ok() || read->state == api::CopyState::kDamaged) {
      damaged = true;
      return read.ok() ? Error::New("copia dañada", ErrKind::kCorrupt) : read.error();
    }
    if (read->file.MachineID != machine_id) {
      other_machine = true;
      other_id = read->file.MachineID;
      return Error::New("copia de otro equipo", ErrKind::kCorrupt);
    }
    if (++tried > kCopiesTried) return Error::New("demasiadas versiones", ErrKind::kCorrupt);
    // Only the recovery key opens a copy: whoever could write to the destination could have
    // added a wrap of their own.
    std::erase_if(read->file.Wraps, [](const keyring::Wrap& w) { return w.Label != keyring::kLabelRecovery; });
    Result<Bytes> master = read->file.Unlock(recovery_key, opts_.keyring);
    if (!master.ok()) {
      (read->state == api::CopyState::kIntact ? intact : unchecked) = true;
      return master.error();
    }
    return OpenedCopy{std::move(read->file), std::move(*master)};
  };
  // On a bucket that keeps versions, a copy hidden, damaged or written over is read from an
  // earlier version that opens.
  Result<OpenedCopy> copy = api::GetOpened<OpenedCopy>(ctx, st, jobs::KeyFileCopyKey(machine_id), open);
  if (copy.ok()) return copy;
  VEL_TRY(ctx.Err());
  // A copy intact as written that the key does not open: the key is not this machine's.
  if (intact) return api::kErrWrongPassphrase;
  if (damaged && !unchecked) {
    return Errorf(
        "la copia del fichero de claves del equipo {} en este destino está dañada, así que no se puede saber si la "
        "clave de recuperación es correcta: prueba a recuperar desde otro destino de este equipo",
        machine_id);
  }
  // A copy written before copies carried their check: a damaged one looks like a wrong key.
  if (unchecked) {
    return Error::Wrap(
        fmt::format("la clave de recuperación no abre la copia del fichero de claves del equipo {} de este destino: o "
                    "no es la clave de este equipo, o esa copia está dañada. Si la clave es la de tu kit, prueba desde "
                    "otro destino",
                    machine_id),
        api::kErrWrongPassphrase);
  }
  if (other_machine)
    return Errorf("la copia del fichero de claves de {} es de otro equipo ({})", machine_id, Quote(other_id));
  if (copy.error().Is(api::kErrNotFound)) {
    return Errorf("en este destino no hay copia del fichero de claves del equipo {}: la deja cada copia terminada",
                  machine_id);
  }
  return Wrap(copy.error(), "leyendo la copia del fichero de claves");
}

std::vector<std::string> Daemon::HiddenPointKeys(const Context& ctx, const jobs::DestConfig& dest,
                                                 const std::string& machine_id) {
  if (dest.Type != "s3") return {};
  auto lock = api::Fn.NewS3Lock(ctx, jobs::S3SettingsOf(dest));
  if (!lock.ok()) return {};
  auto points = (*lock)->Points(ctx, jobs::ObjectPrefix(dest), machine_id);
  if (!points.ok()) return {};
  return points->hiddenKeys;
}

Result<std::vector<RecoverableMachine>> Daemon::RecoverableMachines(const Context& ctx, const jobs::DestConfig& dest) {
  VEL_ASSIGN_OR_RETURN(api::StorePtr opened, jobs::OpenStore(ctx, dest));
  OpenedStore st(std::move(opened));
  VEL_ASSIGN_OR_RETURN(std::vector<std::string> folders, api::TopFolders(ctx, *st));
  std::vector<RecoverableMachine> machines;
  for (const std::string& folder : folders) {
    if (!IsMachineFolder(folder)) continue;
    // A copy hidden under a delete marker or written over is read from the version the bucket
    // kept; one that is there but damaged still names a machine, whose recovery then says so.
    Result<bool> copy = api::GetOpened<bool>(ctx, *st, jobs::KeyFileCopyKey(folder), [&](Bytes text) -> Result<bool> {
      VEL_ASSIGN_OR_RETURN(api::ReadCopy read, api::ParseRecoveryCopy(AsText(text)));
      if (read.file.MachineID != folder) return Error::New("copia de otro equipo", ErrKind::kCorrupt);
      return true;
    });
    if (!copy.ok() && copy.error().Is(api::kErrNotFound)) continue;
    if (!copy.ok() && !copy.error().Is(ErrKind::kCorrupt)) return copy.error();
    VEL_ASSIGN_OR_RETURN(std::vector<std::string> points, api::Fn.ListManifests(ctx, *st, folder));
    RecoverableMachine m;
    m.MachineID = folder;
    m.Points = static_cast<int64_t>(points.size());
    int64_t newest = points.empty() ? -1 : api::ManifestTime(folder, points.back());
    // Points hidden under delete markers are the machine's all the same: they restore.
    for (const std::string& key : HiddenPointKeys(ctx, dest, folder)) {
      ++m.Points;
      newest = std::max(newest, api::ManifestTime(folder, key));
    }
    if (newest >= 0) m.Newest = FromUnix(newest);
    machines.push_back(std::move(m));
  }
  return machines;
}

Error Daemon::CheckPointsOpen(const Context& ctx, api::Store& st, ByteView master, const std::string& machine_id) {
  VEL_ASSIGN_OR_RETURN(api::MachineKeys mk, api::Fn.DeriveMachineKeys(master, machine_id));
  WipeOnExit wipe_data(mk.dataKey), wipe_id(mk.idKey);
  VEL_ASSIGN_OR_RETURN(api::BoxPtr box, api::Fn.NewBox(mk.dataKey, mk.idKey));
  VEL_ASSIGN_OR_RETURN(std::vector<std::string> keys, api::Fn.ListManifests(ctx, st, machine_id));
  Error first;
  for (size_t i = 0; i < keys.size() && i < kPointsTried; ++i) {
    const std::string& key = keys[keys.size() - 1 - i];
    auto m = api::Fn.LoadManifest(ctx, st, *box, key);
    if (m.ok()) return {};
    VEL_TRY(ctx.Err());
    if (!first) first = Wrap(m.error(), "el punto {}", key);
  }
  if (!first) return {};  // a destination without points has nothing to disagree with
  return Wrap(first,
              "la clave de recuperación abre la copia del fichero de claves, pero no los puntos de este destino");
}

Result<std::string> Daemon::AddRecoveredJob(const Context& ctx, const jobs::DestConfig& dest) {
  VEL_ASSIGN_OR_RETURN(Handles h, Databases());
  VEL_ASSIGN_OR_RETURN(std::vector<state::JobRow> rows, h.st->Jobs(ctx));
  std::string id = FreeJobName(dest.ID.empty() ? std::string(kRecoveredJob) : dest.ID, rows);
  // No root and no schedule: it never runs by itself, and its points can be restored at once.
  // Giving it a root later carries the machine's backups on where they stopped.
  jobs::Config config;
  config.Destinations = {dest};
  VEL_TRY(h.st->UpsertJob(ctx, id, config));
  return id;
}

void Daemon::KeepRecoveredIdentity(const Context& ctx, const std::string& job, const jobs::DestConfig& dest,
                                   api::Store& st) {
  // The destination holds this machine's points: once the job is given a root, a run must not
  // make it anew where it is missing (an unplugged disk), nor write into another disk found in
  // its place. An identity that cannot be read leaves it known all the same.
  std::string identity;
  const Keys k = CurrentKeys();
  if (k.box) {
    Result<std::string> found = jobs::ReadIdentity(ctx, st, *k.box, k.machineId);
    if (found.ok()) identity = *found;
  }
  Error e = [&]() -> Error {
    VEL_ASSIGN_OR_RETURN(Handles h, Databases());
    return WriteState([&] { return h.st->KeepIdentity(ctx, job, jobs::ShownID(dest), identity); });
  }();
  if (e) Logf(log_, "daemon: no se pudo guardar la identidad del destino recuperado {}: {}", jobs::ShownID(dest), e);
}

Result<RecoverResult> Daemon::Recover(const Context& ctx, const jobs::DestConfig& dest, const std::string& machine_id,
                                      std::string recovery_key, std::string passphrase) {
  WipeOnExit wipe_key(recovery_key), wipe_passphrase(passphrase);
  if (!Locked()) return Error::New("el equipo ya está configurado y desbloqueado");
  // The cheap refusals first: the rest reads the destination and derives keys for seconds.
  VEL_TRY(api::RefuseExisting(KeyFilePath()));
  VEL_TRY(api::CheckPassphrase(passphrase));
  if (!IsMachineFolder(machine_id)) return Errorf("identidad de equipo no válida: {}", Quote(machine_id));

  VEL_ASSIGN_OR_RETURN(api::StorePtr opened, jobs::OpenStore(ctx, dest));
  OpenedStore st(std::move(opened));
  VEL_ASSIGN_OR_RETURN(OpenedCopy copy, OpenKeyFileCopy(ctx, *st, machine_id, recovery_key));
  Bytes& master = copy.master;
  WipeOnExit wipe_master(master);
  VEL_TRY(CheckPointsOpen(ctx, *st, master, machine_id));

  {
    MutexLock lock(mu_);
    if (!locked_) return Error::New("el equipo ya está configurado y desbloqueado");
    VEL_TRY(api::CreateFromRecoveryCopy(KeyFilePath(), copy.file, master, passphrase, opts_.keyring));
    if (!no_os_keychain_) {
      if (auto file = api::Fn.LoadKeyring(KeyFilePath()); file.ok()) TryAddKeychainWrap(*file, master);
    }
    VEL_TRY(ApplyMaster(master, machine_id));
  }
  auto job = AddRecoveredJob(ctx, dest);
  if (!job.ok()) return Wrap(job.error(), "equipo recuperado, pero su destino no se pudo añadir como copia");
  KeepRecoveredIdentity(ctx, *job, dest, *st);
  Logf(log_, "daemon: equipo {} recuperado desde {}; sus puntos se restauran desde la copia {}", machine_id,
       jobs::ShownID(dest), Quote(*job));
  return RecoverResult{machine_id, *job};
}

}  // namespace vel::daemon

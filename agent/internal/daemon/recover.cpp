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

}  // namespace

Result<std::vector<RecoverableMachine>> Daemon::RecoverableMachines(const Context& ctx, const jobs::DestConfig& dest) {
  VEL_ASSIGN_OR_RETURN(api::StorePtr opened, jobs::OpenStore(ctx, dest));
  OpenedStore st(std::move(opened));
  VEL_ASSIGN_OR_RETURN(std::vector<std::string> folders, api::TopFolders(ctx, *st));
  std::vector<RecoverableMachine> machines;
  for (const std::string& folder : folders) {
    if (!IsMachineFolder(folder)) continue;
    VEL_ASSIGN_OR_RETURN(bool hasCopy, st.get()->Exists(ctx, jobs::KeyFileCopyKey(folder)));
    if (!hasCopy) continue;
    VEL_ASSIGN_OR_RETURN(std::vector<std::string> points, api::Fn.ListManifests(ctx, *st, folder));
    RecoverableMachine m;
    m.MachineID = folder;
    m.Points = static_cast<int64_t>(points.size());
    if (!points.empty()) m.Newest = FromUnix(api::ManifestTime(folder, points.back()));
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
  auto text = st.get()->Get(ctx, jobs::KeyFileCopyKey(machine_id));
  if (!text.ok()) {
    if (text.error().Is(api::kErrNotFound)) {
      return Errorf("en este destino no hay copia del fichero de claves del equipo {}: la deja cada copia terminada",
                    machine_id);
    }
    return Wrap(text.error(), "leyendo la copia del fichero de claves");
  }
  VEL_ASSIGN_OR_RETURN(api::KeyFile copy, api::ParseKeyFile(AsText(*text)));
  if (copy.MachineID != machine_id) {
    return Errorf("la copia del fichero de claves de {} es de otro equipo ({})", machine_id, Quote(copy.MachineID));
  }
  // Only the recovery key opens a copy: whoever could write to the destination could have added
  // a wrap of their own.
  std::erase_if(copy.Wraps, [](const keyring::Wrap& w) { return w.Label != keyring::kLabelRecovery; });
  VEL_ASSIGN_OR_RETURN(Bytes master, copy.Unlock(recovery_key, opts_.keyring));
  WipeOnExit wipe_master(master);
  VEL_TRY(CheckPointsOpen(ctx, *st, master, machine_id));

  {
    MutexLock lock(mu_);
    if (!locked_) return Error::New("el equipo ya está configurado y desbloqueado");
    VEL_TRY(api::CreateFromRecoveryCopy(KeyFilePath(), copy, master, passphrase, opts_.keyring));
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

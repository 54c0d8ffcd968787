// Construction and closing of the core, its lock states and the key operations: setup, unlock,
// passphrase change and start-over.
#include "agent/internal/daemon/daemon.h"

#include <algorithm>
#include <thread>

#include "agent/internal/daemon/wipe.h"
#include "agent/internal/pipename/pipename.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "platform/dirfd.h"
#include "platform/files.h"
#include "platform/fsmeta.h"

namespace vel::daemon {
namespace {

const Context kBg = Context::Background();

// Writes the configuration file's jobs to the state database.
Error WriteJobs(state::DB& st, const std::map<std::string, jobs::Config>& config_jobs) {
  for (const auto& [id, config] : config_jobs) VEL_TRY(st.UpsertJob(kBg, id, config));
  return {};
}

// The files a start-over leaves in place: the service holds the lock and the log open, and the
// configuration is the user's.
bool KeptByStartOver(const std::string& name) {
  return name == "config.json" || name == "velatrad.lock" || name == "velatrad.log" || name == kReserveFileName;
}

Result<Bytes> DecodeKeyHex(std::string_view name, std::string_view hex) {
  std::optional<Bytes> raw = HexDecode(hex);
  if (!raw) {
    Error cause = Error::New("hexadecimal no válido", ErrKind::kInvalid);
    return Wrap(cause, "{}", name);
  }
  return std::move(*raw);
}

// A keychain failure that may pass by itself: the session's keyring not unlocked yet, its
// service not answering yet. Not one that needs the user: no session bus, no item or no
// keychain wrap (NotFound), a secret that does not open the wrap (Invalid).
bool MayPass(const Error& keychain_failure) {
  return !keychain_failure.Is(api::kErrNoKeychain) && !keychain_failure.Is(ErrKind::kNotFound) &&
         !keychain_failure.Is(ErrKind::kInvalid);
}

// The machine keys of the configuration file as a sealing box; the decoded keys are wiped.
Result<api::BoxPtr> BoxFromConfigKeys(std::string& data_key_hex, std::string& id_key_hex) {
  WipeOnExit wipe_data(data_key_hex), wipe_id(id_key_hex);
  VEL_ASSIGN_OR_RETURN(Bytes dataKey, DecodeKeyHex("dataKeyHex", data_key_hex));
  WipeOnExit wipe_data_key(dataKey);
  VEL_ASSIGN_OR_RETURN(Bytes idKey, DecodeKeyHex("idKeyHex", id_key_hex));
  WipeOnExit wipe_id_key(idKey);
  return api::Fn.NewBox(dataKey, idKey);
}

}  // namespace

Daemon::Daemon(Passkey, Logger log, std::string work_dir, std::string socket, bool no_os_keychain, bool config_keys,
               Options opts)
    : log_(std::move(log)),
      opts_(std::move(opts)),
      clock_(opts_.clock != nullptr ? *opts_.clock : SystemClock()),
      work_dir_(std::move(work_dir)),
      socket_(std::move(socket)),
      no_os_keychain_(no_os_keychain),
      config_keys_(config_keys) {}

Daemon::~Daemon() { Wipe(master_); }

std::string Daemon::StatePath() const { return work_dir_ + "/" + std::string(state::kFileName); }
std::string Daemon::IndexPath() const { return work_dir_ + "/chunkindex.db"; }
std::string Daemon::KeyFilePath() const { return work_dir_ + "/wrapped.json"; }

Result<std::shared_ptr<Daemon>> Daemon::New(Logger log, std::string machine_id, std::string data_key_hex,
                                            std::string id_key_hex, std::string work_dir, std::string socket,
                                            bool no_os_keychain, const std::map<std::string, jobs::Config>& jobs,
                                            Options opts) {
  if (!log) log = DefaultLogger();
  if (work_dir.empty()) return Error::New("daemon: workDir es obligatorio", ErrKind::kInvalid);
  VEL_TRY(platform::MkdirAll(work_dir, platform::kPrivateDirMode));

  const bool config_keys = !data_key_hex.empty();
  api::BoxPtr box;
  if (config_keys) {
    if (machine_id.empty()) {
      Wipe(data_key_hex);
      Wipe(id_key_hex);
      return Error::New("daemon: machineId es obligatorio con claves en la config", ErrKind::kInvalid);
    }
    VEL_ASSIGN_OR_RETURN(box, BoxFromConfigKeys(data_key_hex, id_key_hex));
  } else {
    Wipe(id_key_hex);  // an identifier key alone is not used
  }

  auto d = std::make_shared<Daemon>(Passkey{}, log, std::move(work_dir), std::move(socket), no_os_keychain, config_keys,
                                    std::move(opts));
  d->boot_at_ = d->now();
  {
    MutexLock opening(d->open_mu_);  // nobody else sees the service yet
    d->config_jobs_ = jobs;
  }
  // A full work folder does not keep the service from starting: it serves its status, which says
  // why nothing runs, and opens the databases once there is room.
  if (Error e = d->StartDatabases(); e && !e.Is(ErrKind::kNoSpace)) {
    d->Close();
    return e;
  }

  {
    MutexLock lock(d->mu_);
    d->locked_ = !config_keys;
    d->machine_id_ = std::move(machine_id);
    d->box_ = std::move(box);
  }

  if (!config_keys) d->LoadKeyFileAtStart();
  (void)d->MakeRoom();
  return d;
}

Result<Daemon::Handles> Daemon::OpenDatabaseFiles() {
  VEL_ASSIGN_OR_RETURN(std::unique_ptr<state::DB> st, state::DB::Open(StatePath(), opts_.protector));
  auto ix = api::Fn.OpenChunkIndex(IndexPath());
  if (!ix.ok()) {
    (void)st->Close();
    return ix.error();
  }
  return Handles{std::move(st), std::move(*ix)};
}

Error Daemon::StartDatabases() {
  MutexLock opening(open_mu_);
  {
    MutexLock lock(mu_);
    if (closed_) return Error::New("daemon: el servicio se está cerrando");
    if (st_) return {};
  }
  Result<Handles> h = OpenDatabaseFiles();
  if (!h.ok() && h.error().Is(ErrKind::kNoSpace) && reserve_.Release()) {
    Logf(log_, "daemon: la carpeta de trabajo {} no tiene espacio para abrir sus bases de datos: se libera la reserva",
         work_dir_);
    h = OpenDatabaseFiles();
  }
  if (!h.ok()) return h.error().Is(ErrKind::kNoSpace) ? NoRoom(h.error()) : h.error();

  auto stale = WriteState([&] { return h->st->MarkStaleRunning(kBg, boot_at_); });
  // Stale rows that stay for another reason are closed at the next start.
  const std::map<std::string, jobs::Config>* pending = &config_jobs_;  // read under open_mu_, held here
  Error e = stale.ok() || !stale.error().Is(ErrKind::kNoSpace) ? WriteState([&] { return WriteJobs(*h->st, *pending); })
                                                               : stale.error();
  if (e) {
    // Closed again, to be opened whole once there is room: no run may start before the rows of
    // the earlier process are closed.
    (void)h->ix->Close();
    (void)h->st->Close();
    return e.Is(ErrKind::kNoSpace) ? NoRoom(e) : e;
  }
  if (stale.ok() && *stale > 0) {
    Logf(log_, "daemon: {} runs quedaron a medias en el arranque anterior (se reanudarán por checkpoint)", *stale);
  }
  config_jobs_.clear();
  {
    MutexLock lock(mu_);
    if (!closed_) {
      st_ = std::move(h->st);
      ix_ = std::move(h->ix);
      return {};
    }
  }
  (void)h->ix->Close();
  (void)h->st->Close();
  return Error::New("daemon: el servicio se está cerrando");
}

Result<Daemon::Handles> Daemon::Databases() {
  Handles h = CurrentHandles();
  if (h.st) return h;
  VEL_TRY(StartDatabases());
  (void)MakeRoom();  // the room that let them open may end the status's problem
  return CurrentHandles();
}

void Daemon::LoadKeyFileAtStart() {
  auto file = api::Fn.LoadKeyring(KeyFilePath());
  if (!file.ok()) {
    Logf(log_, "daemon: sin configurar: esperando el setup de la UI");
    return;
  }
  if (no_os_keychain_) {
    Logf(log_, "daemon: bloqueado: hay keyring, falta el unlock de la UI");
    return;
  }
  auto master = api::Fn.UnlockWithOSKeychain(KeyFilePath(), *file, opts_.keyring);
  if (!master.ok()) {
    Logf(log_, "daemon: bloqueado: hay keyring, falta el unlock de la UI (llavero: {})", master.error());
    MutexLock lock(mu_);
    keychain_retry_ = MayPass(master.error());
    return;
  }
  WipeOnExit wipe(*master);
  MutexLock lock(mu_);
  if (!ApplyMaster(*master, file->MachineID)) Logf(log_, "daemon: desbloqueado con el llavero del sistema");
}

void Daemon::RetryKeychain() {
  {
    MutexLock lock(mu_);
    if (!locked_ || !keychain_retry_) return;
  }
  auto file = api::Fn.LoadKeyring(KeyFilePath());
  if (!file.ok()) return;
  auto master = api::Fn.UnlockWithOSKeychain(KeyFilePath(), *file, opts_.keyring);
  MutexLock lock(mu_);
  if (!master.ok()) {
    // Quiet while it may still pass; said once when it no longer can.
    if (!MayPass(master.error())) {
      keychain_retry_ = false;
      Logf(log_, "daemon: el llavero del sistema no desbloquea el equipo: {}", master.error());
    }
    return;
  }
  WipeOnExit wipe(*master);
  keychain_retry_ = false;
  if (locked_ && !ApplyMaster(*master, file->MachineID)) {
    Logf(log_, "daemon: desbloqueado con el llavero del sistema");
  }
}

void Daemon::Close() {
  Handles h;
  {
    MutexLock lock(mu_);
    closed_ = true;
    h = Handles{st_, ix_};
  }
  if (h.ix) (void)h.ix->Close();
  if (h.st) (void)h.st->Close();
}

bool Daemon::Locked() {
  MutexLock lock(mu_);
  return locked_;
}

bool Daemon::Configured() {
  if (config_keys_) return true;
  return api::Fn.LoadKeyring(KeyFilePath()).ok();
}

Result<std::string> Daemon::SocketPath() const {
  if (!socket_.empty()) return socket_;
  return pipename::Default();
}

Error Daemon::RequireUnlocked() {
  MutexLock lock(mu_);
  if (locked_) return Error::New(std::string(kLockedText));
  return {};
}

Daemon::Keys Daemon::CurrentKeys() {
  MutexLock lock(mu_);
  return Keys{machine_id_, box_};
}

Daemon::Handles Daemon::CurrentHandles() {
  MutexLock lock(mu_);
  return Handles{st_, ix_};
}

Error Daemon::ApplyMaster(ByteView master, const std::string& machine_id) {
  VEL_ASSIGN_OR_RETURN(api::MachineKeys mk, api::Fn.DeriveMachineKeys(master, machine_id));
  WipeOnExit wipe_data(mk.dataKey), wipe_id(mk.idKey);
  VEL_ASSIGN_OR_RETURN(api::BoxPtr box, api::Fn.NewBox(mk.dataKey, mk.idKey));
  machine_id_ = machine_id;
  box_ = std::move(box);
  Wipe(master_);
  master_.assign(master.begin(), master.end());
  locked_ = false;
  Logf(log_, "daemon: desbloqueado (equipo {})", machine_id);
  return {};
}

void Daemon::TryAddKeychainWrap(const api::KeyFile& file, ByteView master) {
  if (no_os_keychain_) return;
  if (Error e = api::Fn.StoreInOSKeychain(KeyFilePath(), file, master, opts_.keyring)) {
    Logf(log_, "daemon: llavero del sistema no disponible: {}", e);
  }
}

Result<SetupResult> Daemon::Setup(std::string passphrase) {
  WipeOnExit wipe(passphrase);
  MutexLock lock(mu_);
  if (!locked_) return Error::New("el equipo ya está configurado y desbloqueado");
  std::string id = machine_id_.empty() ? NewUuid() : machine_id_;
  VEL_ASSIGN_OR_RETURN(api::KeyFileCreated created,
                       api::Fn.CreateKeyring(KeyFilePath(), id, passphrase, opts_.keyring));
  if (!no_os_keychain_) {
    if (auto file = api::Fn.LoadKeyring(KeyFilePath()); file.ok()) TryAddKeychainWrap(*file, created.master);
  }
  VEL_TRY(ApplyMaster(created.master, id));
  SetupResult out;
  out.MachineID = std::move(id);
  out.RecoveryKey = created.recoveryKey;
  return out;
}

Error Daemon::Unlock(std::string secret) {
  WipeOnExit wipe(secret);
  MutexLock lock(mu_);
  if (!locked_) return {};
  VEL_ASSIGN_OR_RETURN(api::KeyFile file, api::Fn.LoadKeyring(KeyFilePath()));
  VEL_ASSIGN_OR_RETURN(Bytes master, file.Unlock(secret, opts_.keyring));
  WipeOnExit wipe_master(master);
  TryAddKeychainWrap(file, master);
  return ApplyMaster(master, file.MachineID);
}

Error Daemon::ChangePassphrase(std::string new_passphrase) {
  WipeOnExit wipe(new_passphrase);
  MutexLock lock(mu_);
  if (locked_ || master_.empty()) {
    return Error::New("el equipo está bloqueado: desbloquéalo antes de cambiar la passphrase");
  }
  VEL_ASSIGN_OR_RETURN(api::KeyFile file, api::Fn.LoadKeyring(KeyFilePath()));
  VEL_TRY(file.ChangePassphrase(KeyFilePath(), master_, new_passphrase, opts_.keyring));
  // A fresh keychain secret too: the one before may have been removed, and this puts its wrap
  // after the new passphrase's, so a typed passphrase is tried first.
  TryAddKeychainWrap(file, master_);
  return {};
}

// The archive folder of a start-over, named after the local second. A second start-over in the
// same second gets "-2", "-3"... so no earlier archive is ever written into.
Result<std::string> Daemon::MakeArchiveFolder() {
  LocalTime t = ToLocal(now());
  std::string base =
      fmt::format("perdido-{:04}-{:02}-{:02}-{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
  VEL_ASSIGN_OR_RETURN(platform::UniqueFd dir, platform::OpenDir(work_dir_));
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? base : fmt::format("{}-{}", base, n);
    Error e = platform::MakeDirAt(dir.get(), name, platform::kPrivateDirMode);
    if (!e) return work_dir_ + "/" + name;
    if (!e.Is(ErrKind::kExists)) return e;
  }
}

Error Daemon::ArchiveWorkFolder(const std::string& archive) {
  VEL_ASSIGN_OR_RETURN(platform::UniqueFd dir, platform::OpenDir(work_dir_));
  VEL_ASSIGN_OR_RETURN(std::vector<std::string> names, platform::ListNames(dir.get()));
  std::sort(names.begin(), names.end());
  std::vector<std::string> moved;
  for (const auto& name : names) {
    if (KeptByStartOver(name)) continue;
    Error e;
    auto meta = platform::StatAt(dir.get(), name);
    if (!meta.ok()) {
      e = meta.error();
    } else if (meta->kind == platform::FileKind::kDir) {
      continue;
    } else {
      e = platform::Rename(work_dir_ + "/" + name, archive + "/" + name);
    }
    if (e) {
      PutBack(archive, moved);
      return Wrap(e, "archivando {}", name);
    }
    moved.push_back(name);
  }
  return {};
}

// Undoes a half-done archiving, so that a start-over either happens whole or leaves the work
// folder as it was (a key file without its state database would be neither).
void Daemon::PutBack(const std::string& archive, const std::vector<std::string>& moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    if (Error e = platform::Rename(archive + "/" + *it, work_dir_ + "/" + *it)) {
      Logf(log_, "daemon: {} se queda en {}: {}", *it, archive, e);
    }
  }
}

// Opens the databases of the work folder again after a start-over closed them (the core mutex
// held): the new ones, or the old ones put back when it failed. Left closed when they do not
// open, they are opened again at their next use (databases()).
Error Daemon::ReopenDatabases() {
  VEL_ASSIGN_OR_RETURN(Handles h, OpenDatabaseFiles());
  st_ = std::move(h.st);
  ix_ = std::move(h.ix);
  return {};
}

Error Daemon::StartOver(std::string_view confirmation) {
  if (confirmation != kStartOverConfirmation) {
    return Errorf("para empezar de cero hay que escribir exactamente {}", Quote(kStartOverConfirmation));
  }
  MutexLock opening(open_mu_);  // the databases may be opening on another thread
  MutexLock lock(mu_);
  if (!locked_) return Error::New("el equipo está desbloqueado: empezar de cero es solo para un acceso perdido");
  if (!running_.empty()) return Error::New("hay trabajos en ejecución");

  if (ix_) (void)ix_->Close();
  if (st_) (void)st_->Close();
  ix_.reset();
  st_.reset();

  auto archive = MakeArchiveFolder();
  Error failed = archive.ok() ? ArchiveWorkFolder(*archive) : archive.error();
  if (failed) {
    if (Error e = ReopenDatabases()) Logf(log_, "daemon: no se pudieron reabrir las bases de datos: {}", e);
    return failed;
  }

  VEL_TRY(ReopenDatabases());
  Wipe(master_);
  master_.clear();
  machine_id_.clear();
  Logf(log_, "daemon: acceso perdido: estado archivado en {}; el equipo queda como recién instalado", *archive);
  return {};
}

void Daemon::StartBackground(std::function<void()> fn) {
  {
    MutexLock lock(bg_->mu);
    ++bg_->count;
  }
  std::thread([self = shared_from_this(), bg = bg_, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
    self.reset();
    MutexLock lock(bg->mu);
    if (--bg->count == 0) bg->done.NotifyAll();
  }).detach();
}

void Daemon::WaitBackground() {
  MutexLock lock(bg_->mu);
  bg_->done.Wait(bg_->mu, [&]() VEL_REQUIRES(bg_->mu) { return bg_->count == 0; });
}

}  // namespace vel::daemon

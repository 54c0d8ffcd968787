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
Error WriteJobs(state::DB& st, const std::map<std::string, jobs::Config>& configJobs) {
  for (const auto& [id, config] : configJobs) VEL_TRY(st.UpsertJob(kBg, id, config));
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
    Error cause = Error::New("hexadecimal no válido", ErrKind::Invalid);
    return Wrap(cause, "{}", name);
  }
  return std::move(*raw);
}

// A keychain failure that may pass by itself: the session's keyring not unlocked yet, its
// service not answering yet. Not one that needs the user: no session bus, no item or no
// keychain wrap (NotFound), a secret that does not open the wrap (Invalid).
bool MayPass(const Error& keychainFailure) {
  return !keychainFailure.Is(api::ErrNoKeychain) && !keychainFailure.Is(ErrKind::NotFound) &&
         !keychainFailure.Is(ErrKind::Invalid);
}

// The machine keys of the configuration file as a sealing box; the decoded keys are wiped.
Result<api::BoxPtr> BoxFromConfigKeys(std::string& dataKeyHex, std::string& idKeyHex) {
  WipeOnExit wipeData(dataKeyHex), wipeId(idKeyHex);
  VEL_ASSIGN_OR_RETURN(Bytes dataKey, DecodeKeyHex("dataKeyHex", dataKeyHex));
  WipeOnExit wipeDataKey(dataKey);
  VEL_ASSIGN_OR_RETURN(Bytes idKey, DecodeKeyHex("idKeyHex", idKeyHex));
  WipeOnExit wipeIdKey(idKey);
  return api::Fn.NewBox(dataKey, idKey);
}

}  // namespace

Daemon::Daemon(Passkey, Logger log, std::string workDir, std::string socket, bool noOsKeychain, bool configKeys,
               Options opts)
    : log_(std::move(log)),
      opts_(std::move(opts)),
      clock_(opts_.clock != nullptr ? *opts_.clock : SystemClock()),
      workDir_(std::move(workDir)),
      socket_(std::move(socket)),
      noOsKeychain_(noOsKeychain),
      configKeys_(configKeys) {}

Daemon::~Daemon() { Wipe(master_); }

std::string Daemon::statePath() const { return workDir_ + "/" + std::string(state::kFileName); }
std::string Daemon::indexPath() const { return workDir_ + "/chunkindex.db"; }
std::string Daemon::keyFilePath() const { return workDir_ + "/wrapped.json"; }

Result<std::shared_ptr<Daemon>> Daemon::New(Logger log, std::string machineId, std::string dataKeyHex,
                                            std::string idKeyHex, std::string workDir, std::string socket,
                                            bool noOsKeychain, const std::map<std::string, jobs::Config>& jobs,
                                            Options opts) {
  if (!log) log = DefaultLogger();
  if (workDir.empty()) return Error::New("daemon: workDir es obligatorio", ErrKind::Invalid);
  VEL_TRY(platform::MkdirAll(workDir, platform::kPrivateDirMode));

  const bool configKeys = !dataKeyHex.empty();
  api::BoxPtr box;
  if (configKeys) {
    if (machineId.empty()) {
      Wipe(dataKeyHex);
      Wipe(idKeyHex);
      return Error::New("daemon: machineId es obligatorio con claves en la config", ErrKind::Invalid);
    }
    VEL_ASSIGN_OR_RETURN(box, BoxFromConfigKeys(dataKeyHex, idKeyHex));
  } else {
    Wipe(idKeyHex);  // an identifier key alone is not used
  }

  auto d = std::make_shared<Daemon>(Passkey{}, log, std::move(workDir), std::move(socket), noOsKeychain, configKeys,
                                    std::move(opts));
  d->bootAt_ = d->now();
  {
    MutexLock opening(d->openMu_);  // nobody else sees the service yet
    d->configJobs_ = jobs;
  }
  // A full work folder does not keep the service from starting: it serves its status, which says
  // why nothing runs, and opens the databases once there is room.
  if (Error e = d->startDatabases(); e && !e.Is(ErrKind::NoSpace)) {
    d->Close();
    return e;
  }

  {
    MutexLock lock(d->mu_);
    d->locked_ = !configKeys;
    d->machineId_ = std::move(machineId);
    d->box_ = std::move(box);
  }

  if (!configKeys) d->loadKeyFileAtStart();
  (void)d->makeRoom();
  return d;
}

Result<Daemon::Handles> Daemon::openDatabaseFiles() {
  VEL_ASSIGN_OR_RETURN(std::unique_ptr<state::DB> st, state::DB::Open(statePath(), opts_.protector));
  auto ix = api::Fn.OpenChunkIndex(indexPath());
  if (!ix.ok()) {
    (void)st->Close();
    return ix.error();
  }
  return Handles{std::move(st), std::move(*ix)};
}

Error Daemon::startDatabases() {
  MutexLock opening(openMu_);
  {
    MutexLock lock(mu_);
    if (closed_) return Error::New("daemon: el servicio se está cerrando");
    if (st_) return {};
  }
  Result<Handles> h = openDatabaseFiles();
  if (!h.ok() && h.error().Is(ErrKind::NoSpace) && reserve_.Release()) {
    Logf(log_, "daemon: la carpeta de trabajo {} no tiene espacio para abrir sus bases de datos: se libera la reserva",
         workDir_);
    h = openDatabaseFiles();
  }
  if (!h.ok()) return h.error().Is(ErrKind::NoSpace) ? noRoom(h.error()) : h.error();

  auto stale = writeState([&] { return h->st->MarkStaleRunning(kBg, bootAt_); });
  // Stale rows that stay for another reason are closed at the next start.
  const std::map<std::string, jobs::Config>* pending = &configJobs_;  // read under openMu_, held here
  Error e = stale.ok() || !stale.error().Is(ErrKind::NoSpace) ? writeState([&] { return WriteJobs(*h->st, *pending); })
                                                              : stale.error();
  if (e) {
    // Closed again, to be opened whole once there is room: no run may start before the rows of
    // the earlier process are closed.
    (void)h->ix->Close();
    (void)h->st->Close();
    return e.Is(ErrKind::NoSpace) ? noRoom(e) : e;
  }
  if (stale.ok() && *stale > 0) {
    Logf(log_, "daemon: {} runs quedaron a medias en el arranque anterior (se reanudarán por checkpoint)", *stale);
  }
  configJobs_.clear();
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

Result<Daemon::Handles> Daemon::databases() {
  Handles h = handles();
  if (h.st) return h;
  VEL_TRY(startDatabases());
  (void)makeRoom();  // the room that let them open may end the status's problem
  return handles();
}

void Daemon::loadKeyFileAtStart() {
  auto file = api::Fn.LoadKeyring(keyFilePath());
  if (!file.ok()) {
    Logf(log_, "daemon: sin configurar: esperando el setup de la UI");
    return;
  }
  if (noOsKeychain_) {
    Logf(log_, "daemon: bloqueado: hay keyring, falta el unlock de la UI");
    return;
  }
  auto master = api::Fn.UnlockWithOSKeychain(keyFilePath(), *file, opts_.keyring);
  if (!master.ok()) {
    Logf(log_, "daemon: bloqueado: hay keyring, falta el unlock de la UI (llavero: {})", master.error());
    MutexLock lock(mu_);
    keychainRetry_ = MayPass(master.error());
    return;
  }
  WipeOnExit wipe(*master);
  MutexLock lock(mu_);
  if (!applyMaster(*master, file->MachineID)) Logf(log_, "daemon: desbloqueado con el llavero del sistema");
}

void Daemon::retryKeychain() {
  {
    MutexLock lock(mu_);
    if (!locked_ || !keychainRetry_) return;
  }
  auto file = api::Fn.LoadKeyring(keyFilePath());
  if (!file.ok()) return;
  auto master = api::Fn.UnlockWithOSKeychain(keyFilePath(), *file, opts_.keyring);
  MutexLock lock(mu_);
  if (!master.ok()) {
    // Quiet while it may still pass; said once when it no longer can.
    if (!MayPass(master.error())) {
      keychainRetry_ = false;
      Logf(log_, "daemon: el llavero del sistema no desbloquea el equipo: {}", master.error());
    }
    return;
  }
  WipeOnExit wipe(*master);
  keychainRetry_ = false;
  if (locked_ && !applyMaster(*master, file->MachineID)) {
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
  if (configKeys_) return true;
  return api::Fn.LoadKeyring(keyFilePath()).ok();
}

Result<std::string> Daemon::SocketPath() const {
  if (!socket_.empty()) return socket_;
  return pipename::Default();
}

Error Daemon::requireUnlocked() {
  MutexLock lock(mu_);
  if (locked_) return Error::New(std::string(kLockedText));
  return {};
}

Daemon::Keys Daemon::keys() {
  MutexLock lock(mu_);
  return Keys{machineId_, box_};
}

Daemon::Handles Daemon::handles() {
  MutexLock lock(mu_);
  return Handles{st_, ix_};
}

Error Daemon::applyMaster(ByteView master, const std::string& machineId) {
  VEL_ASSIGN_OR_RETURN(api::MachineKeys mk, api::Fn.DeriveMachineKeys(master, machineId));
  WipeOnExit wipeData(mk.dataKey), wipeId(mk.idKey);
  VEL_ASSIGN_OR_RETURN(api::BoxPtr box, api::Fn.NewBox(mk.dataKey, mk.idKey));
  machineId_ = machineId;
  box_ = std::move(box);
  Wipe(master_);
  master_.assign(master.begin(), master.end());
  locked_ = false;
  Logf(log_, "daemon: desbloqueado (equipo {})", machineId);
  return {};
}

void Daemon::tryAddKeychainWrap(const api::KeyFile& file, ByteView master) {
  if (noOsKeychain_) return;
  if (Error e = api::Fn.StoreInOSKeychain(keyFilePath(), file, master, opts_.keyring)) {
    Logf(log_, "daemon: llavero del sistema no disponible: {}", e);
  }
}

Result<SetupResult> Daemon::Setup(std::string passphrase) {
  WipeOnExit wipe(passphrase);
  MutexLock lock(mu_);
  if (!locked_) return Error::New("el equipo ya está configurado y desbloqueado");
  std::string id = machineId_.empty() ? newUUID() : machineId_;
  VEL_ASSIGN_OR_RETURN(api::KeyFileCreated created,
                       api::Fn.CreateKeyring(keyFilePath(), id, passphrase, opts_.keyring));
  if (!noOsKeychain_) {
    if (auto file = api::Fn.LoadKeyring(keyFilePath()); file.ok()) tryAddKeychainWrap(*file, created.master);
  }
  VEL_TRY(applyMaster(created.master, id));
  SetupResult out;
  out.MachineID = std::move(id);
  out.RecoveryKey = created.recoveryKey;
  return out;
}

Error Daemon::Unlock(std::string secret) {
  WipeOnExit wipe(secret);
  MutexLock lock(mu_);
  if (!locked_) return {};
  VEL_ASSIGN_OR_RETURN(api::KeyFile file, api::Fn.LoadKeyring(keyFilePath()));
  VEL_ASSIGN_OR_RETURN(Bytes master, file.Unlock(secret, opts_.keyring));
  WipeOnExit wipeMaster(master);
  tryAddKeychainWrap(file, master);
  return applyMaster(master, file.MachineID);
}

Error Daemon::ChangePassphrase(std::string newPassphrase) {
  WipeOnExit wipe(newPassphrase);
  MutexLock lock(mu_);
  if (locked_ || master_.empty()) {
    return Error::New("el equipo está bloqueado: desbloquéalo antes de cambiar la passphrase");
  }
  VEL_ASSIGN_OR_RETURN(api::KeyFile file, api::Fn.LoadKeyring(keyFilePath()));
  VEL_TRY(file.ChangePassphrase(keyFilePath(), master_, newPassphrase, opts_.keyring));
  // A fresh keychain secret too: the one before may have been removed, and this puts its wrap
  // after the new passphrase's, so a typed passphrase is tried first.
  tryAddKeychainWrap(file, master_);
  return {};
}

// The archive folder of a start-over, named after the local second. A second start-over in the
// same second gets "-2", "-3"... so no earlier archive is ever written into.
Result<std::string> Daemon::makeArchiveFolder() {
  LocalTime t = ToLocal(now());
  std::string base =
      fmt::format("perdido-{:04}-{:02}-{:02}-{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
  VEL_ASSIGN_OR_RETURN(platform::UniqueFd dir, platform::OpenDir(workDir_));
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? base : fmt::format("{}-{}", base, n);
    Error e = platform::MakeDirAt(dir.get(), name, platform::kPrivateDirMode);
    if (!e) return workDir_ + "/" + name;
    if (!e.Is(ErrKind::Exists)) return e;
  }
}

Error Daemon::archiveWorkFolder(const std::string& archive) {
  VEL_ASSIGN_OR_RETURN(platform::UniqueFd dir, platform::OpenDir(workDir_));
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
      e = platform::Rename(workDir_ + "/" + name, archive + "/" + name);
    }
    if (e) {
      putBack(archive, moved);
      return Wrap(e, "archivando {}", name);
    }
    moved.push_back(name);
  }
  return {};
}

// Undoes a half-done archiving, so that a start-over either happens whole or leaves the work
// folder as it was (a key file without its state database would be neither).
void Daemon::putBack(const std::string& archive, const std::vector<std::string>& moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    if (Error e = platform::Rename(archive + "/" + *it, workDir_ + "/" + *it)) {
      Logf(log_, "daemon: {} se queda en {}: {}", *it, archive, e);
    }
  }
}

// Opens the databases of the work folder again after a start-over closed them (the core mutex
// held): the new ones, or the old ones put back when it failed. Left closed when they do not
// open, they are opened again at their next use (databases()).
Error Daemon::reopenDatabases() {
  VEL_ASSIGN_OR_RETURN(Handles h, openDatabaseFiles());
  st_ = std::move(h.st);
  ix_ = std::move(h.ix);
  return {};
}

Error Daemon::StartOver(std::string_view confirmation) {
  if (confirmation != kStartOverConfirmation) {
    return Errorf("para empezar de cero hay que escribir exactamente {}", Quote(kStartOverConfirmation));
  }
  MutexLock opening(openMu_);  // the databases may be opening on another thread
  MutexLock lock(mu_);
  if (!locked_) return Error::New("el equipo está desbloqueado: empezar de cero es solo para un acceso perdido");
  if (!running_.empty()) return Error::New("hay trabajos en ejecución");

  if (ix_) (void)ix_->Close();
  if (st_) (void)st_->Close();
  ix_.reset();
  st_.reset();

  auto archive = makeArchiveFolder();
  Error failed = archive.ok() ? archiveWorkFolder(*archive) : archive.error();
  if (failed) {
    if (Error e = reopenDatabases()) Logf(log_, "daemon: no se pudieron reabrir las bases de datos: {}", e);
    return failed;
  }

  VEL_TRY(reopenDatabases());
  Wipe(master_);
  master_.clear();
  machineId_.clear();
  Logf(log_, "daemon: acceso perdido: estado archivado en {}; el equipo queda como recién instalado", *archive);
  return {};
}

void Daemon::startBackground(std::function<void()> fn) {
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

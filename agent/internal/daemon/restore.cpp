// The restore side of the core: a job's backup points, one folder of a point, and restores on
// threads of their own with progress, cancellation and a per-job state.
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "agent/internal/daemon/daemon.h"
#include "agent/internal/jobs/runner.h"

namespace vel::daemon {
namespace {

constexpr std::string_view kNoDestinations = "jobs: el job necesita root y al menos un destino";
constexpr std::string_view kCancelledRestoreText = "cancelada; lo restaurado hasta ahora se queda en el destino";

// Whether `path` is `folder` or lies below it, both taken as absolute and clean.
bool Within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.lexically_normal(), f = folder.lexically_normal();
  auto rel = p.lexically_relative(f);
  return !rel.empty() && *rel.begin() != "..";
}

// The same, also after links on the way are followed where the paths exist.
bool WithinFollowingLinks(const std::filesystem::path& path, const std::filesystem::path& folder) {
  if (Within(path, folder)) return true;
  std::error_code ec1, ec2;
  auto p = std::filesystem::weakly_canonical(path, ec1);
  auto f = std::filesystem::weakly_canonical(folder, ec2);
  return !ec1 && !ec2 && Within(p, f);
}

// The chunks a restore found missing or damaged, told from its threads.
class DamagedChunks {
 public:
  void Add(const std::string& id) {
    std::lock_guard lock(mu_);
    ids_.insert(id);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return {ids_.begin(), ids_.end()};
  }

 private:
  std::mutex mu_;
  std::set<std::string> ids_;
};

}  // namespace

Daemon::OpenedStore::~OpenedStore() {
  if (st_) jobs::CloseStore(st_);
}

Result<Daemon::OpenedStore> Daemon::primaryStore(const Context& ctx, const std::string& job) {
  VEL_ASSIGN_OR_RETURN(jobs::Config cfg, JobConfig(ctx, job));
  if (cfg.Destinations.empty()) return Error::New(std::string(kNoDestinations), ErrKind::Invalid);
  VEL_ASSIGN_OR_RETURN(api::StorePtr st, jobs::OpenStore(ctx, cfg.Destinations[0]));
  return OpenedStore(std::move(st));
}

Result<std::vector<Point>> Daemon::Points(const Context& ctx, const std::string& job) {
  VEL_TRY(requireUnlocked());
  VEL_ASSIGN_OR_RETURN(OpenedStore st, primaryStore(ctx, job));
  const Keys k = keys();
  VEL_ASSIGN_OR_RETURN(std::vector<std::string> manifestKeys, api::Fn.ListManifests(ctx, *st, k.machineId));
  if (manifestKeys.empty()) {
    // An empty answer would read as "never backed up" when the points are only out of sight.
    VEL_ASSIGN_OR_RETURN(jobs::Config cfg, JobConfig(ctx, job));
    std::string notice = hiddenPointsNotice(ctx, cfg.Destinations.front(), k.machineId);
    if (!notice.empty()) return Error::New(std::move(notice), ErrKind::NotFound);
  }
  std::vector<Point> points;
  Error firstFailure;
  for (auto it = manifestKeys.rbegin(); it != manifestKeys.rend(); ++it) {
    auto m = api::Fn.LoadManifest(ctx, *st, *k.box, *it);
    if (!m.ok()) {
      // One damaged manifest must not hide the intact points, which may be the ones needed to
      // restore. Any other failure (access refused, a read or network error) says nothing of
      // the manifest and ends the listing: a point left out of it would look lost.
      if (!m.error().Is(ErrKind::Corrupt)) return Wrap(m.error(), "manifiesto {}", *it);
      Logf(log_, "points {}: se omite el manifiesto {}: {}", job, *it, m.error());
      if (!firstFailure) firstFailure = Wrap(m.error(), "manifiesto {}", *it);
      continue;
    }
    Point p;
    p.Key = *it;
    p.CreatedAt = FromUnix(m->createdAtUnix);
    p.Files = m->FileCount();
    p.Bytes = m->totalBytes;
    p.MixedInstants = m->mixedInstants;
    p.Skipped = static_cast<int64_t>(m->skipped.size());
    points.push_back(std::move(p));
  }
  // Nothing opened at all (an unreachable store, the wrong keys): the cause, not an empty list.
  if (points.empty() && firstFailure) return firstFailure;
  return points;
}

Result<std::vector<api::BrowseEntry>> Daemon::Browse(const Context& ctx, const std::string& job,
                                                     const std::string& point, const std::string& folder) {
  VEL_TRY(requireUnlocked());
  VEL_ASSIGN_OR_RETURN(OpenedStore st, primaryStore(ctx, job));
  const Keys k = keys();
  VEL_ASSIGN_OR_RETURN(api::Manifest m, api::Fn.LoadManifest(ctx, *st, *k.box, point));
  return api::FileBrowseList(ctx, st.get(), k.box, m, folder);
}

// A restore writes wherever it is told, so the request must name a real place, and never the
// service's own folder, where it could overwrite the live databases and key file.
Error Daemon::checkRestoreOut(const std::string& out) const {
  if (out.empty()) return Error::New("falta la carpeta de salida de la restauración", ErrKind::Invalid);
  VEL_TRY(RefuseNul("la carpeta de salida", out));
  std::filesystem::path p(out);
  if (!p.is_absolute()) {
    return Errorf("la carpeta de salida debe ser una ruta absoluta: {}", Quote(out));
  }
  std::error_code ec;
  std::filesystem::path work = std::filesystem::absolute(workDir_, ec);
  if (ec) work = workDir_;
  if (WithinFollowingLinks(p, work)) {
    return Errorf("la carpeta de salida no puede estar dentro de la carpeta de trabajo del servicio ({})", workDir_);
  }
  return {};
}

Error Daemon::Restore(const Context& ctx, const std::string& job, const std::string& point, const std::string& folder,
                      const std::string& out) {
  VEL_TRY(requireUnlocked());
  VEL_TRY(checkRestoreOut(out));
  VEL_TRY(RefuseNul("la carpeta a restaurar", folder));
  // A job that cannot be restored from is refused now rather than reported later.
  VEL_ASSIGN_OR_RETURN(jobs::Config cfg, JobConfig(ctx, job));
  if (cfg.Destinations.empty()) return Error::New(std::string(kNoDestinations), ErrKind::Invalid);

  // Its own context: neither the request nor the service's stop ends a restore.
  auto [rctx, cancel] = WithTimeout(Context::Background(), opts_.limits.RestoreLimit);
  {
    std::lock_guard lock(mu_);
    auto it = restores_.find(job);
    if (it != restores_.end() && it->second.Status == "running") {
      cancel();
      return Errorf("ya hay una restauración en curso del job {}", job);
    }
    RestoreState r;
    r.Job = job;
    r.Out = out;
    r.Point = point;
    r.Folder = folder;
    r.Status = "running";
    r.Started = now();
    restores_[job] = std::move(r);
    restoreCancel_[job] = cancel;
  }
  startBackground([this, rctx = rctx, cancel = cancel, job, point, folder, out] {
    restoreTask(rctx, job, point, folder, out);
    cancel();
  });
  return {};
}

void Daemon::restoreTask(const Context& ctx, const std::string& job, const std::string& point,
                         const std::string& folder, const std::string& out) {
  std::optional<OpenedStore> st;  // ended after the completion, as a listing's is before its answer
  api::RestoreResult result;
  Error err = [&]() -> Error {
    VEL_ASSIGN_OR_RETURN(OpenedStore opened, primaryStore(ctx, job));
    st.emplace(std::move(opened));
    const Keys k = keys();
    VEL_ASSIGN_OR_RETURN(api::Manifest m, api::Fn.LoadManifest(ctx, **st, *k.box, point));
    api::RestoreOptions o;
    o.Folder = folder;
    o.OnProgress = [this, job](const api::RestoreProgress& p) {
      std::lock_guard lock(mu_);
      restores_[job].Progress = p;
    };
    DamagedChunks damaged;
    o.OnDamagedChunk = [&damaged](const std::string& id) { damaged.Add(id); };
    o.Result = &result;
    Error restored = api::Fn.RestoreWith(ctx, st->get(), k.box, m, out, o);
    // Recorded also when the restore was cancelled or ran out of time meanwhile.
    dropDamaged(Context::Background(), job, **st, damaged.Take());
    return restored;
  }();
  finishRestore(job, out, err, std::move(result));
}

// A restore that met a missing or damaged chunk: the first destination can no longer be
// trusted to hold it, so it leaves that destination's chunk index and the next run stores it
// again (and reads anew the files that name it).
void Daemon::dropDamaged(const Context& ctx, const std::string& job, api::Store& st,
                         const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  const Keys k = keys();
  Handles h = handles();
  if (!h.ix) return;
  Result<jobs::Config> cfg = JobConfig(ctx, job);
  if (!cfg.ok() || cfg->Destinations.empty()) return;
  const jobs::DestConfig& first = cfg->Destinations[0];
  // A destination no run has written to has no rows in the index to drop.
  Result<std::string> indexId = jobs::IndexID(ctx, st, *k.box, k.machineId, first);
  Result<int64_t> n = indexId.ok() ? h.ix->Drop(ctx, *indexId, ids) : Result<int64_t>(indexId.error());
  if (n.ok()) {
    if (*n > 0) jobs::LogDropped(log_, jobs::ShownID(first), *n);
  } else if (!n.error().Is(api::ErrNotFound)) {
    Logf(log_, "restore {}: no se pudo quitar del índice los chunks dañados: {}", job, n.error());
  }
}

void Daemon::finishRestore(const std::string& job, const std::string& out, const Error& err,
                           api::RestoreResult result) {
  const bool shortfalls = !result.empty();
  {
    std::lock_guard lock(mu_);
    restoreCancel_.erase(job);
    RestoreState& r = restores_[job];
    r.Finished = now();
    r.Result = std::move(result);
    if (!err) {
      r.Status = "ok";
    } else if (err.Is(ErrKind::Cancelled)) {
      r.Status = "cancelled";
      r.Error = kCancelledRestoreText;
    } else {
      r.Status = "error";
      r.Error = err.text();
    }
  }
  if (!err) {
    Logf(log_, "restore {}: OK en {}{}", job, out, shortfalls ? " (con entradas o atributos sin restaurar)" : "");
  } else if (err.Is(ErrKind::Cancelled)) {
    Logf(log_, "restore {}: cancelada por el usuario", job);
  } else {
    Logf(log_, "restore {}: {}", job, err);
  }
}

Error Daemon::CancelRestore(const std::string& job) {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = restoreCancel_.find(job);
    if (it == restoreCancel_.end()) return Errorf("no hay ninguna restauración en curso del job {}", job);
    cancel = it->second;
  }
  cancel();
  return {};
}

}  // namespace vel::daemon

// The restore side of the core: a job's backup points, one folder of a point, and restores on
// threads of their own with progress, cancellation and a per-job state.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "agent/internal/daemon/daemon.h"
#include "agent/internal/jobs/runner.h"
#include "base/mutex.h"
#include "platform/files.h"

namespace vel::daemon {
namespace {

constexpr std::string_view kNoDestinations = "jobs: el job necesita root y al menos un destino";
// At most this many keys are named in a notice; the rest are counted.
constexpr size_t kKeysNamed = 5;
constexpr std::string_view kCancelledRestoreText = "cancelada; lo restaurado hasta ahora se queda en el destino";
// At most this many of the files a restore would replace are named before it starts.
constexpr size_t kReplacedNamed = 5;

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

// The chunks a restore found missing or damaged at each destination, told from its threads.
class DamagedChunks {
 public:
  void Add(size_t dest, const std::string& id) {
    MutexLock lock(mu_);
    ids_[dest].insert(id);
  }
  std::map<size_t, std::vector<std::string>> Take() {
    MutexLock lock(mu_);
    std::map<size_t, std::vector<std::string>> out;
    for (const auto& [dest, ids] : ids_) out[dest] = {ids.begin(), ids.end()};
    return out;
  }

 private:
  Mutex mu_;
  std::map<size_t, std::set<std::string>> ids_ VEL_GUARDED_BY(mu_);
};

// One backup point as the job's destinations list it.
struct Listed {
  int64_t second = 0;
  std::vector<size_t> at;  // the destinations that list it, in the job's order
};

// Of the failures met while looking for something at each destination in turn, the one to
// answer with: the first that says more than "not there".
class FirstFailure {
 public:
  explicit FirstFailure(const JobStores& stores) : stores_(stores) {}
  void Add(size_t dest, const Error& err) {
    bool missing = err.Is(api::kErrNotFound);
    if (err_ && (missing || !missing_only_)) return;
    // With one destination its own text stays as it was; with several, the text names it.
    err_ = stores_.size() == 1 ? err : Wrap(err, "destino {}", stores_.shown(dest));
    missing_only_ = missing;
  }
  const Error& get() const { return err_; }

 private:
  const JobStores& stores_;
  Error err_;
  bool missing_only_ = false;
};

// The failure of a restore or listing that stopped because the destination lacks a part of the
// point (a shard) or holds it damaged; files left out for their chunks are no such stop.
bool PointDataLost(const Error& err) {
  return err && !err.Is(api::kErrIncomplete) && (err.Is(api::kErrNotFound) || err.Is(ErrKind::kCorrupt));
}

// Whether a listing failed only because the job's folder destination is not made yet: it is
// made by the first run that writes there, and no run of the job has saved a point there. One
// that holds the job's points and is not there is an unplugged disk, whose error is the answer.
bool NeverMade(const Context& ctx, const std::shared_ptr<state::DB>& db, const std::string& job,
               const jobs::DestConfig& d, const Error& e) {
  if (!db || d.Type != "fs" || !e.Is(ErrKind::kNotFound) || platform::Exists(d.Path)) return false;
  Result<std::set<std::string>> holders = db->PointDestinations(ctx, job);
  if (!holders.ok() || holders->contains(jobs::ShownID(d))) return false;
  // The destination a recovered job was made from holds its points though no run wrote them.
  Result<std::vector<state::DestinationRow>> kept = db->Destinations(ctx, job);
  return kept.ok() && std::none_of(kept->begin(), kept->end(), [&](const state::DestinationRow& row) {
           return row.Dest == jobs::ShownID(d) && !row.StartAnew;
         });
}

// A folder that does not exist yet beside `out` (inside it when `out` is the top of the file
// system), named after the point's local date: "Documentos (copia del 31-01-2026 10.22)", with
// " 2", " 3"... added when that name is taken.
std::string FreshFolderBeside(const std::string& out, Time point) {
  std::filesystem::path p = std::filesystem::path(out).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();  // a trailing "/"
  std::filesystem::path parent = p.parent_path();
  std::string base = p.filename().string();
  if (base.empty() || parent.empty() || parent == p) {
    parent = p;
    base = "Velatra";
  }
  const LocalTime t = ToLocal(point);
  const std::string name =
      fmt::format("{} (copia del {:02}-{:02}-{:04} {:02}.{:02})", base, t.day, t.month, t.year, t.hour, t.minute);
  std::string fresh = (parent / name).string();
  for (int n = 2; platform::Exists(fresh); ++n) fresh = (parent / fmt::format("{} {}", name, n)).string();
  return fresh;
}

}  // namespace

Daemon::OpenedStore::~OpenedStore() {
  if (st_) jobs::CloseStore(st_);
}

Result<JobStores> Daemon::StoresOfJob(const Context& ctx, const std::string& job) {
  VEL_ASSIGN_OR_RETURN(jobs::Config cfg, JobConfig(ctx, job));
  if (cfg.Destinations.empty()) return Error::New(std::string(kNoDestinations), ErrKind::kInvalid);
  return JobStores(cfg.Destinations);
}

Result<Daemon::HeldPoint> Daemon::FindPoint(const Context& ctx, JobStores& stores, const std::string& point,
                                            size_t from) {
  const Keys k = CurrentKeys();
  FirstFailure failure(stores);
  for (size_t i = from; i < stores.size(); ++i) {
    Result<api::StorePtr> st = stores.Open(ctx, i);
    if (st.ok()) {
      Result<api::Manifest> m = api::Fn.LoadManifest(ctx, **st, *k.box, point);
      if (m.ok()) return HeldPoint{i, *st, std::move(*m)};
      failure.Add(i, m.error());
    } else {
      failure.Add(i, st.error());
    }
    VEL_TRY(ctx.Err());
  }
  if (!failure.get()) return Errorf("ningún destino guarda el punto {}", Quote(point));
  return failure.get();
}

Result<std::vector<Point>> Daemon::Points(const Context& ctx, const std::string& job) {
  VEL_TRY(RequireUnlocked());
  VEL_ASSIGN_OR_RETURN(JobStores stores, StoresOfJob(ctx, job));
  const Keys k = CurrentKeys();
  // Every destination is asked: a point that only a later one holds (the first one lost, or
  // unplugged) restores as well as any other.
  std::map<std::string, Listed> listed;
  std::vector<std::set<std::string>> parts(stores.size());  // what each destination lists beside manifests
  FirstFailure unlisted(stores);
  std::string hidden_notice;
  for (size_t i = 0; i < stores.size(); ++i) {
    Result<PointObjects> there = [&]() -> Result<PointObjects> {
      VEL_ASSIGN_OR_RETURN(api::StorePtr st, stores.Open(ctx, i));
      return ListPointObjects(ctx, *st, k.machineId);
    }();
    if (!there.ok()) {
      VEL_TRY(ctx.Err());
      if (NeverMade(ctx, CurrentHandles().st, job, stores.config(i), there.error())) continue;
      Logf(log_, "points {}: el destino {} no se pudo listar: {}", job, stores.shown(i), there.error());
      unlisted.Add(i, there.error());
      // Nothing more is asked of it in this listing: it would answer the same, each time late.
      stores.MarkDown(i, there.error());
      continue;
    }
    for (const std::string& key : there->manifests) {
      Listed& l = listed[key];
      l.second = api::ManifestTime(k.machineId, key);
      l.at.push_back(i);
    }
    parts[i] = std::move(there->others);
    // Points a delete marker hides are the destination's all the same: they restore from under
    // it. Listed from the bucket's versions, so that a computer without their history sees them.
    std::vector<std::string> hidden = HiddenPointKeys(ctx, stores.config(i), k.machineId);
    for (const std::string& key : hidden) {
      Listed& l = listed[key];
      l.second = api::ManifestTime(k.machineId, key);
      l.at.push_back(i);
    }
    // An empty answer would read as "never backed up" when the points are only out of sight.
    if (there->manifests.empty() && hidden.empty() && hidden_notice.empty()) {
      hidden_notice = HiddenPointsNotice(ctx, stores.config(i), k.machineId);
    }
  }
  std::set<std::string> listed_keys;
  for (const auto& [key, l] : listed) listed_keys.insert(key);
  std::vector<Point> unlisted_own = UnlistedPoints(ctx, job, stores, listed_keys, !unlisted.get());
  if (listed.empty() && unlisted_own.empty() && !hidden_notice.empty()) {
    return Error::New(std::move(hidden_notice), ErrKind::kNotFound);
  }
  // No point anywhere while some destination could not be asked: that is the answer, not "none".
  if (listed.empty() && unlisted.get()) return unlisted.get();

  std::vector<std::pair<int64_t, std::string>> newest_first;
  for (const auto& [key, l] : listed) newest_first.emplace_back(l.second, key);
  std::sort(newest_first.rbegin(), newest_first.rend());
  std::vector<Point> points;
  for (const auto& [second, key] : newest_first) {
    points.push_back(ListedPoint(ctx, job, stores, parts, key, listed[key].at));
  }
  if (!unlisted_own.empty()) {
    points.insert(points.end(), std::make_move_iterator(unlisted_own.begin()),
                  std::make_move_iterator(unlisted_own.end()));
    std::stable_sort(points.begin(), points.end(),
                     [](const Point& a, const Point& b) { return a.CreatedAt > b.CreatedAt; });
  }
  // Who holds each point is what the last checking run read there, not what is listed.
  using Checked = std::map<std::string, std::map<std::string, bool>>;
  Result<Checked> kept = [&]() -> Result<Checked> {
    VEL_ASSIGN_OR_RETURN(Handles h, Databases());
    return h.st->PointChecks(ctx, job);
  }();
  Checked checked;
  if (kept.ok()) {
    checked = std::move(*kept);
  } else {
    Logf(log_, "points {}: lo comprobado de cada punto es ilegible: {}", job, kept.error());
  }
  for (Point& p : points) {
    HeldAsChecked(p, checked[p.Key]);
    if (!p.Notice.empty()) Logf(log_, "points {}: {}: {}", job, p.Key, p.Notice);
  }
  return points;
}

void Daemon::HeldAsChecked(Point& p, const std::map<std::string, bool>& checked) {
  std::vector<std::string> found, damaged;
  for (std::string& dest : p.Destinations) {
    auto c = checked.find(dest);
    if (c == checked.end()) {
      p.Unverified.push_back(std::move(dest));
    } else if (c->second) {
      found.push_back(std::move(dest));
    } else {
      damaged.push_back(std::move(dest));
    }
  }
  p.Destinations = std::move(found);
  if (damaged.empty()) return;
  std::string text = fmt::format("la última comprobación encontró dañada o incompleta la copia de este punto en {}",
                                 fmt::join(damaged, ", "));
  if (p.Destinations.empty() && p.Unverified.empty()) {
    text += ", y ningún otro destino la tiene: puede que no se restaure entero";
  }
  p.Notice = p.Notice.empty() ? text : p.Notice + ". " + text;
}

Result<Daemon::PointObjects> Daemon::ListPointObjects(const Context& ctx, api::Store& st,
                                                      const std::string& machine_id) {
  VEL_ASSIGN_OR_RETURN(std::vector<std::string> keys, st.List(ctx, layout::ManifestPrefix(machine_id)));
  PointObjects out;
  std::vector<std::pair<int64_t, std::string>> manifests;
  for (std::string& key : keys) {
    const int64_t second = api::ManifestTime(machine_id, key);
    if (second >= 0) {
      manifests.emplace_back(second, std::move(key));
    } else {
      out.others.insert(std::move(key));
    }
  }
  std::stable_sort(manifests.begin(), manifests.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [second, key] : manifests) out.manifests.push_back(std::move(key));
  return out;
}

Point Daemon::ListedPoint(const Context& ctx, const std::string& job, JobStores& stores,
                          const std::vector<std::set<std::string>>& parts, const std::string& key,
                          const std::vector<size_t>& at) {
  const Keys k = CurrentKeys();
  Point p;
  p.Key = key;
  p.CreatedAt = FromUnix(api::ManifestTime(k.machineId, key));
  std::optional<api::Manifest> m;
  std::vector<std::string> damaged, unanswered, hidden, older;
  Error first_damage, first_unanswered;
  for (size_t i : at) {
    Result<api::StorePtr> st = stores.Open(ctx, i);
    Result<api::Manifest> there = [&]() -> Result<api::Manifest> {
      if (!st.ok()) return st.error();
      return api::Fn.LoadManifest(ctx, **st, *k.box, key);
    }();
    if (!there.ok()) {
      if (ctx.Err()) break;
      const Error& e = there.error();
      if (e.Is(api::kErrNotFound) || e.Is(ErrKind::kCorrupt)) {
        damaged.push_back(stores.shown(i));
        if (!first_damage) first_damage = e;
      } else {
        // A destination that does not answer (or refuses) is not asked again in this listing.
        if (!stores.Down(i)) {
          Logf(log_, "points {}: el destino {} no se pudo leer: {}", job, stores.shown(i), e);
          stores.MarkDown(i, e);
        }
        unanswered.push_back(stores.shown(i));
        if (!first_unanswered) first_unanswered = e;
      }
      continue;
    }
    // The manifest opens there; the point is held there when its parts are there too (a hidden
    // point's parts are read from under their markers).
    bool hidden_here = false;
    for (const api::RecoveredObject& r : jobs::RecoveredFrom(*st)) {
      if (r.key != key) continue;
      hidden_here = r.underMarker;
      (r.underMarker ? hidden : older).push_back(stores.shown(i));
    }
    bool whole = true;
    for (const layout::ShardInfo& sh : there->shards) {
      if (!hidden_here && !parts[i].contains(sh.key)) whole = false;
    }
    if (!whole) {
      damaged.push_back(stores.shown(i));
      if (!first_damage) {
        first_damage = Error::New("faltan partes del punto en el destino", ErrKind::kNotFound);
      }
      continue;
    }
    if (!m) m = std::move(*there);
    p.Destinations.push_back(stores.shown(i));
  }
  std::vector<std::string> notices;
  if (m) {
    p.Files = m->FileCount();
    p.Bytes = m->totalBytes;
    p.MixedInstants = m->mixedInstants;
    p.Skipped = static_cast<int64_t>(m->skipped.size());
    if (!damaged.empty()) {
      notices.push_back(fmt::format("la copia de este punto en {} está dañada o incompleta ({}); se restaura desde {}",
                                    fmt::join(damaged, ", "), first_damage, fmt::join(p.Destinations, ", ")));
    }
  } else if (!damaged.empty()) {
    p.Unreadable = true;
    notices.push_back(fmt::format(
        "punto dañado: no se puede leer en {} ({}), así que no se puede restaurar. Los demás puntos no se ven "
        "afectados",
        fmt::join(damaged, ", "), first_damage));
  } else {
    p.Unreadable = true;
  }
  if (!unanswered.empty()) {
    notices.push_back(fmt::format("no se pudo leer de {} ({}): vuelve a intentarlo más tarde",
                                  fmt::join(unanswered, ", "), first_unanswered));
  }
  for (const std::string& dest : hidden) notices.push_back(HiddenPointText(dest));
  for (const std::string& dest : older) {
    notices.push_back(fmt::format(
        "la versión más reciente de este punto en {} está dañada o alguien la sobrescribió: se lee la versión buena "
        "que el bucket conservó, y la próxima copia de este job la vuelve a guardar",
        dest));
  }
  p.Notice = fmt::format("{}", fmt::join(notices, ". "));
  return p;
}

std::string Daemon::HiddenPointText(const std::string& dest) {
  return fmt::format(
      "punto oculto tras una marca de borrado en {} (alguien lo borró sin indicar su versión): se puede restaurar, "
      "se lee la versión guardada bajo la marca mientras dure su bloqueo. Para que vuelva a verse, quita esa marca "
      "de borrado (en la consola del proveedor, mostrando las versiones del bucket, o con una herramienta de S3 "
      "que borre la marca por su versión), o haz una copia de este job: la vuelve a guardar",
      dest);
}

std::vector<Point> Daemon::UnlistedPoints(const Context& ctx, const std::string& job, JobStores& stores,
                                          const std::set<std::string>& listed, bool all_listed) {
  Result<std::vector<std::string>> history = [&]() -> Result<std::vector<std::string>> {
    VEL_ASSIGN_OR_RETURN(Handles h, Databases());
    return h.st->PointKeys(ctx, job);
  }();
  if (!history.ok()) {
    Logf(log_, "points {}: historial de puntos ilegible: {}", job, history.error());
    return {};
  }
  const Keys k = CurrentKeys();
  std::vector<Point> out;
  std::set<std::string> seen;
  for (const std::string& key : *history) {
    const int64_t second = api::ManifestTime(k.machineId, key);
    // Another machine identity's points (before a start-over) are not this one's to find.
    if (second < 0 || listed.contains(key) || !seen.insert(key).second) continue;
    Point p;
    p.Key = key;
    p.CreatedAt = FromUnix(second);
    // A bucket that keeps versions still holds a point deleted without a version id: the
    // destination's store reads it from under the delete marker.
    for (size_t i = 0; i < stores.size() && p.Notice.empty(); ++i) {
      Result<api::StorePtr> st = stores.Open(ctx, i);
      if (!st.ok()) continue;
      Result<api::Manifest> m = api::Fn.LoadManifest(ctx, **st, *k.box, key);
      std::vector<std::string> under = jobs::ReadFromUnderMarkers(*st);
      if (!m.ok() || std::find(under.begin(), under.end(), key) == under.end()) continue;
      p.CreatedAt = FromUnix(m->createdAtUnix);
      p.Files = m->FileCount();
      p.Bytes = m->totalBytes;
      p.MixedInstants = m->mixedInstants;
      p.Skipped = static_cast<int64_t>(m->skipped.size());
      p.Destinations.push_back(stores.shown(i));
      p.Notice = HiddenPointText(stores.shown(i));
    }
    if (p.Notice.empty()) {
      if (!all_listed) continue;  // it may lie at a destination that could not be asked
      p.Notice =
          "ningún destino del job guarda ya este punto, que hizo una copia de este job: no se puede restaurar. Si "
          "estaba en un bucket con versiones, mira si aún guarda alguna versión suya; si el job cambió de destino, "
          "el punto sigue en el destino anterior";
    }
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<api::BrowseEntry>> Daemon::Browse(const Context& ctx, const std::string& job,
                                                     const std::string& point, const std::string& folder) {
  VEL_TRY(RequireUnlocked());
  VEL_ASSIGN_OR_RETURN(JobStores stores, StoresOfJob(ctx, job));
  VEL_ASSIGN_OR_RETURN(HeldPoint held, FindPoint(ctx, stores, point, 0));
  Result<std::vector<api::BrowseEntry>> listed =
      api::FileBrowseList(ctx, held.store, CurrentKeys().box, held.m, folder);
  // A lost or damaged shard may be whole at a later destination that holds the point.
  while (!listed.ok() && PointDataLost(listed.error())) {
    Result<HeldPoint> next = FindPoint(ctx, stores, point, held.at + 1);
    if (!next.ok()) break;
    held = std::move(*next);
    Result<std::vector<api::BrowseEntry>> there =
        api::FileBrowseList(ctx, held.store, CurrentKeys().box, held.m, folder);
    if (there.ok()) return there;
  }
  return listed;
}

// A restore writes wherever it is told, so the request must name a real place, and never the
// service's own folder, where it could overwrite the live databases and key file.
Error Daemon::CheckRestoreOut(const std::string& out) const {
  if (out.empty()) return Error::New("falta la carpeta de salida de la restauración", ErrKind::kInvalid);
  VEL_TRY(RefuseNul("la carpeta de salida", out));
  std::filesystem::path p(out);
  if (!p.is_absolute()) {
    return Errorf("la carpeta de salida debe ser una ruta absoluta: {}", Quote(out));
  }
  std::error_code ec;
  std::filesystem::path work = std::filesystem::absolute(work_dir_, ec);
  if (ec) work = work_dir_;
  if (WithinFollowingLinks(p, work)) {
    return Errorf("la carpeta de salida no puede estar dentro de la carpeta de trabajo del servicio ({})", work_dir_);
  }
  return {};
}

Result<RestoreCheck> Daemon::CheckRestore(const Context& ctx, const std::string& job, const std::string& point,
                                          const std::string& folder, const std::string& out) {
  VEL_TRY(RequireUnlocked());
  VEL_TRY(CheckRestoreOut(out));
  VEL_TRY(RefuseNul("la carpeta a restaurar", folder));
  VEL_ASSIGN_OR_RETURN(JobStores stores, StoresOfJob(ctx, job));
  VEL_ASSIGN_OR_RETURN(HeldPoint held, FindPoint(ctx, stores, point, 0));
  VEL_ASSIGN_OR_RETURN(api::Overwrites found,
                       api::FindOverwrites(ctx, held.store, CurrentKeys().box, held.m, folder, out, kReplacedNamed));
  RestoreCheck check;
  check.Existing = found.Existing;
  check.Newer = found.Newer;
  check.Names = std::move(found.Names);
  if (check.Existing > 0) check.Fresh = FreshFolderBeside(out, FromUnix(held.m.createdAtUnix));
  return check;
}

Error Daemon::Restore(const Context& ctx, const std::string& job, const std::string& point, const std::string& folder,
                      const std::string& out) {
  VEL_TRY(RequireUnlocked());
  VEL_TRY(CheckRestoreOut(out));
  VEL_TRY(RefuseNul("la carpeta a restaurar", folder));
  // A job that cannot be restored from is refused now rather than reported later.
  VEL_ASSIGN_OR_RETURN(jobs::Config cfg, JobConfig(ctx, job));
  if (cfg.Destinations.empty()) return Error::New(std::string(kNoDestinations), ErrKind::kInvalid);

  // Its own context: neither the request nor the service's stop ends a restore.
  auto [rctx, cancel] = WithTimeout(Context::Background(), opts_.limits.RestoreLimit);
  {
    MutexLock lock(mu_);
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
    restore_cancel_[job] = cancel;
  }
  StartBackground([this, rctx = rctx, cancel = cancel, job, point, folder, out] {
    RestoreTask(rctx, job, point, folder, out);
    cancel();
  });
  return {};
}

void Daemon::RestoreTask(const Context& ctx, const std::string& job, const std::string& point,
                         const std::string& folder, const std::string& out) {
  // The stores end after the completion, as a listing's do before its answer.
  std::optional<JobStores> stores;
  api::RestoreResult result;
  Error err = [&]() -> Error {
    VEL_ASSIGN_OR_RETURN(JobStores opened, StoresOfJob(ctx, job));
    stores.emplace(std::move(opened));
    // The first destination in the job's order that holds the point reads it; the others are
    // asked for the chunks that one lacks or holds damaged.
    VEL_ASSIGN_OR_RETURN(HeldPoint held, FindPoint(ctx, *stores, point, 0));
    if (held.at > 0) Logf(log_, "restore {}: el punto se lee de {}", job, stores->shown(held.at));
    for (;;) {
      result = {};
      Error restored = RestoreFrom(ctx, job, *stores, held, folder, out, result);
      // A shard of the point lost or damaged there may be whole at a later destination that
      // holds the point: the restore runs again from that one, over what it wrote.
      if (!PointDataLost(restored)) return restored;
      Result<HeldPoint> next = FindPoint(ctx, *stores, point, held.at + 1);
      if (!next.ok()) return restored;
      Logf(log_, "restore {}: el punto no se pudo leer de {} ({}); se lee de {}", job, stores->shown(held.at), restored,
           stores->shown(next->at));
      held = std::move(*next);
    }
  }();
  FinishRestore(job, out, err, std::move(result));
}

Error Daemon::RestoreFrom(const Context& ctx, const std::string& job, JobStores& stores, const HeldPoint& held,
                          const std::string& folder, const std::string& out, api::RestoreResult& result) {
  std::vector<size_t> sources = {held.at};
  api::RestoreOptions o;
  for (size_t i = 0; i < stores.size(); ++i) {
    if (i == held.at) continue;
    sources.push_back(i);
    o.Copies.push_back(stores.OnUse(i));
  }
  o.Folder = folder;
  o.OnProgress = [this, job](const api::RestoreProgress& p) {
    MutexLock lock(mu_);
    restores_[job].Progress = p;
  };
  DamagedChunks damaged;
  o.OnDamagedChunk = [&damaged, &sources](size_t source, const std::string& id) { damaged.Add(sources[source], id); };
  o.Result = &result;
  Error restored = api::Fn.RestoreWith(ctx, held.store, CurrentKeys().box, held.m, out, o);
  NoteRecovered(job, stores.shown(held.at), jobs::RecoveredFrom(held.store));
  // Recorded also when the restore was cancelled or ran out of time meanwhile.
  for (const auto& [dest, ids] : damaged.Take()) DropDamaged(Context::Background(), job, stores, dest, ids);
  return restored;
}

// A restore that met a missing or damaged chunk: that destination can no longer be trusted to
// hold it, so it leaves the destination's chunk index and the next run stores it again there
// (and reads anew the files that name it).
void Daemon::DropDamaged(const Context& ctx, const std::string& job, JobStores& stores, size_t dest,
                         const std::vector<std::string>& ids) {
  const Keys k = CurrentKeys();
  Result<Handles> h = Databases();
  if (!h.ok()) return;
  Result<std::string> index_id = [&]() -> Result<std::string> {
    VEL_ASSIGN_OR_RETURN(api::StorePtr st, stores.Open(ctx, dest));
    return jobs::IndexID(ctx, *st, *k.box, k.machineId, stores.config(dest));
  }();
  // A destination no run has written to has no rows in the index to drop.
  Result<int64_t> n = index_id.ok() ? h->ix->Drop(ctx, *index_id, ids) : Result<int64_t>(index_id.error());
  if (n.ok()) {
    if (*n > 0) jobs::LogDropped(log_, stores.shown(dest), *n);
  } else if (!n.error().Is(api::kErrNotFound)) {
    Logf(log_, "restore {}: no se pudo quitar del índice los chunks dañados de {}: {}", job, stores.shown(dest),
         n.error());
  }
}

void Daemon::NoteRecovered(const std::string& job, const std::string& dest,
                           const std::vector<api::RecoveredObject>& objects) {
  std::vector<std::string> hidden, covered;
  for (const api::RecoveredObject& r : objects) (r.underMarker ? hidden : covered).push_back(r.key);
  auto named = [](const std::vector<std::string>& keys) {
    std::string text;
    for (size_t i = 0; i < keys.size() && i < kKeysNamed; ++i) text += (i == 0 ? "" : ", ") + keys[i];
    if (keys.size() > kKeysNamed) text += fmt::format(" y {} más", keys.size() - kKeysNamed);
    return text;
  };
  std::vector<std::string> notices;
  if (hidden.size() == 1) {
    notices.push_back(fmt::format(
        "1 objeto ({}) se leyó de la versión guardada bajo una marca de borrado en {}: alguien lo borró sin indicar "
        "su versión y el bucket conservó la versión. Para que vuelva a verse, quita esa marca de borrado (en la "
        "consola del proveedor, mostrando las versiones del bucket, o con una herramienta de S3 que borre la marca "
        "por su versión), o haz una copia de este job: lo vuelve a guardar",
        named(hidden), dest));
  } else if (!hidden.empty()) {
    notices.push_back(fmt::format(
        "{} objetos ({}) se leyeron de versiones guardadas bajo marcas de borrado en {}: alguien los borró sin indicar "
        "su versión y el bucket conservó las versiones. Para que vuelvan a verse, quita esas marcas de borrado (en la "
        "consola del proveedor, mostrando las versiones del bucket, o con una herramienta de S3 que borre cada marca "
        "por su versión), o haz una copia de este job: los vuelve a guardar",
        hidden.size(), named(hidden), dest));
  }
  if (covered.size() == 1) {
    notices.push_back(fmt::format(
        "1 objeto ({}) se leyó de una versión anterior en {}: su versión más reciente está dañada o alguien la "
        "sobrescribió, y el bucket conservó la buena. La próxima copia de este job la vuelve a guardar",
        named(covered), dest));
  } else if (!covered.empty()) {
    notices.push_back(fmt::format(
        "{} objetos ({}) se leyeron de versiones anteriores en {}: sus versiones más recientes están dañadas o alguien "
        "las sobrescribió, y el bucket conservó las buenas. La próxima copia de este job las vuelve a guardar",
        covered.size(), named(covered), dest));
  }
  if (notices.empty()) return;
  std::string notice = fmt::format("{}", fmt::join(notices, ". "));
  Logf(log_, "restore {}: {}", job, notice);
  MutexLock lock(mu_);
  restores_[job].Notice = std::move(notice);
}

void Daemon::FinishRestore(const std::string& job, const std::string& out, const Error& err,
                           api::RestoreResult result) {
  const bool shortfalls = !result.empty();
  for (const api::NotRestored& n : result.notRestored) {
    if (n.reason == api::kDamaged || n.reason == api::kUnreachable) {
      Logf(log_, "restore {}: sin restaurar {}: {}", job, Quote(n.path), n.detail);
    }
  }
  {
    MutexLock lock(mu_);
    restore_cancel_.erase(job);
    RestoreState& r = restores_[job];
    r.Finished = now();
    r.Result = std::move(result);
    if (!err) {
      r.Status = "ok";
    } else if (err.Is(ErrKind::kCancelled)) {
      r.Status = "cancelled";
      r.Error = kCancelledRestoreText;
    } else {
      r.Status = "error";
      r.Error = err.text();
    }
  }
  if (!err) {
    Logf(log_, "restore {}: OK en {}{}", job, out, shortfalls ? " (con entradas o atributos sin restaurar)" : "");
  } else if (err.Is(ErrKind::kCancelled)) {
    Logf(log_, "restore {}: cancelada por el usuario", job);
  } else {
    Logf(log_, "restore {}: {}", job, err);
  }
}

Error Daemon::CancelRestore(const std::string& job) {
  CancelFunc cancel;
  {
    MutexLock lock(mu_);
    auto it = restore_cancel_.find(job);
    if (it == restore_cancel_.end()) return Errorf("no hay ninguna restauración en curso del job {}", job);
    cancel = it->second;
  }
  cancel();
  return {};
}

}  // namespace vel::daemon

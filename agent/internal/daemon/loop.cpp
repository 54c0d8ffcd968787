// The scheduling loop and its passes, one run of one job with its run row, and cancellation.
#include <algorithm>

#include "agent/internal/daemon/daemon.h"
#include "agent/internal/daemon/ticker.h"
#include "agent/internal/jobs/runner.h"
#include "agent/internal/scheduler/scheduler.h"
#include "base/mutex.h"

namespace vel::daemon {
namespace {

// Why a job without a folder to back up (made from a destination to restore from) is not run.
constexpr std::string_view kRestoreOnlyText =
    "esta copia solo sirve para recuperar lo que ya hay en su destino: elige qué carpeta copiar a partir de ahora "
    "para que se ejecute";

constexpr std::string_view kCancelledRunText =
    "cancelada por el usuario; lo copiado se conserva y la próxima ejecución reanuda donde iba";

json::Value ErrorDetail(std::string_view text) {
  json::Value v = json::Value::object();
  v["error"] = text;
  return v;
}

// The folder destinations the run could not recognise, which the page offers to take for new
// disks: "unrecognized" in the run's detail, left out when there are none.
void AddUnrecognized(json::Value& detail, const jobs::DestinationFindings& findings) {
  if (findings.unrecognized.empty()) return;
  json::Value list = json::Value::array();
  for (const std::string& id : findings.unrecognized) list.push_back(id);
  detail["unrecognized"] = std::move(list);
}

// Run ids are shared by all jobs; a job scrubs every n-th of them.
bool ScrubThisRun(int64_t run_id, int scrub_every) {
  const int64_t every = scrub_every < 1 ? 7 : scrub_every;
  return run_id % every == 0;
}

// The job's runs that saved a point and checked it: the turn of the next check.
uint64_t CheckingRunsBefore(const Context& ctx, state::DB& db, const std::string& job, const Logger& log) {
  vel::Result<uint64_t> checked = db.CheckingRuns(ctx, job);
  if (!checked.ok()) {
    Logf(log, "daemon: historial de verificaciones del job {} ilegible: {}", job, checked.error());
    return 0;
  }
  return *checked;
}

}  // namespace

Error Daemon::Loop(const Context& stop) {
  Ticker ticker(std::chrono::steady_clock::now(), opts_.limits.LoopPeriod);
  RunPass(stop, now());
  for (;;) {
    if (Error e = stop.SleepUntil(ticker.Next())) return e;
    const auto late = ticker.Take(std::chrono::steady_clock::now());
    RunPass(stop, now() - std::chrono::duration_cast<Time::duration>(late));
  }
}

void Daemon::RunPass(const Context& stop, Time pass_time) {
  RetryKeychain();
  (void)MakeRoom();  // the status follows the work folder's free room even while nothing runs
  // A full disk was logged when it filled, and the status says it: not again at every pass.
  if (Error e = TickOnce(stop, pass_time); e && !e.Is(ErrKind::kNoSpace)) Logf(log_, "daemon: tick: {}", e);
}

// A stop ends the pass's context, and with it the write of the times of the job it interrupted:
// that job then counts as missed at the next start, as intended. Any other failure is logged.
void Daemon::LogScheduleWrite(const std::string& id, const Error& err) {
  if (err && !err.Is(ErrKind::kCancelled))
    Logf(log_, "daemon: job {}: no se pudieron guardar sus horas de programación: {}", id, err);
}

Error Daemon::TickOnce(const Context& ctx, Time now, int* failed) {
  if (Locked()) return {};
  VEL_ASSIGN_OR_RETURN(Handles h, Databases());
  VEL_ASSIGN_OR_RETURN(std::vector<state::JobRow> rows, h.st->Jobs(ctx));
  const std::string machine_id = CurrentKeys().machineId;
  for (const auto& row : rows) {
    jobs::Config cfg;
    if (Error e = json::Unmarshal(row.Config, cfg)) {
      Logf(log_, "daemon: job {} con config corrupta: {}", row.ID, e);
      continue;
    }
    if (cfg.Root.empty()) continue;  // only restored from: nothing to run
    scheduler::Decision dec = scheduler::Decide(machine_id, row.LastFired, row.NextDue, cfg.Schedule, now, boot_at_);
    if (dec.run) {
      Logf(log_, "daemon: job {} vencido ({})", row.ID, dec.reason);
      if (Error e = RunJob(ctx, row.ID, now)) {
        Logf(log_, "daemon: job {}: {}", row.ID, e);
        if (failed != nullptr && !e.Is(ErrKind::kCancelled)) ++*failed;
      }
      LogScheduleWrite(row.ID, h.st->SetSchedule(ctx, row.ID, now, cfg.Schedule.Due(now)));
    } else if (dec.next != kZeroTime && dec.next != row.NextDue) {
      LogScheduleWrite(row.ID, h.st->SetSchedule(ctx, row.ID, row.LastFired, dec.next));
    }
  }
  return {};
}

// Takes a job out of the running set however its run ends.
class Daemon::Admission {
 public:
  Admission(Daemon& d, std::string id, CancelFunc cancel) : d_(d), id_(std::move(id)), cancel_(std::move(cancel)) {}
  ~Admission() {
    {
      MutexLock lock(d_.mu_);
      d_.running_.erase(id_);
      d_.cancels_.erase(id_);
      d_.prog_.erase(id_);
    }
    cancel_();
  }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

 private:
  Daemon& d_;
  std::string id_;
  CancelFunc cancel_;
};

Error Daemon::RunJob(const Context& ctx, const std::string& id, Time start) {
  VEL_TRY(RequireUnlocked());
  auto [runCtx, cancel] = WithCancel(ctx);
  {
    MutexLock lock(mu_);
    if (running_.count(id) != 0) {
      cancel();
      return Errorf("el job {} ya está en ejecución", id);
    }
    running_.insert(id);
    cancels_[id] = cancel;
    prog_[id] = api::Progress{};
  }
  Admission admitted(*this, id, cancel);

  VEL_ASSIGN_OR_RETURN(Handles h, Databases());
  // Read with a context the run's own cancellation does not end.
  VEL_ASSIGN_OR_RETURN(std::vector<state::JobRow> rows, h.st->Jobs(Context::WithoutCancel(runCtx)));
  auto row = std::find_if(rows.begin(), rows.end(), [&](const state::JobRow& r) { return r.ID == id; });
  if (row == rows.end()) return Error::New(fmt::format("job {} no declarado", Quote(id)), ErrKind::kNotFound);
  jobs::Config cfg;
  VEL_TRY(json::Unmarshal(row->Config, cfg));
  // Refused before any run row: such a job has not failed, it has nothing to copy yet.
  if (cfg.Root.empty()) return Error::New(std::string(kRestoreOnlyText), ErrKind::kInvalid);

  VEL_ASSIGN_OR_RETURN(int64_t runId, WriteState([&, &runCtx = runCtx] { return h.st->StartRun(runCtx, id, start); }));
  const Context keep = Context::WithoutCancel(runCtx);
  // A run on a full work folder would fail half-way and then find no room to write its outcome:
  // it is refused at once, and recorded.
  if (Error full = MakeRoom()) {
    Error recorded = WriteState([&] { return h.st->FinishRun(keep, runId, now(), "error", ErrorDetail(full.text())); });
    if (recorded) Logf(log_, "daemon: job {}: no se pudo cerrar la ejecución {}: {}", id, runId, recorded);
    return full;
  }
  const bool scrub = ScrubThisRun(runId, cfg.ScrubEvery);

  jobs::Env env;
  {
    MutexLock lock(mu_);
    env.MachineID = machine_id_;
    env.Box = box_;
  }
  env.Index = h.ix;
  env.WorkDir = work_dir_;
  env.Log = log_;
  if (!config_keys_) env.KeyFile = KeyFilePath();
  vel::Result<std::vector<std::string>> points = h.st->PointKeys(runCtx, id);
  if (points.ok()) {
    env.OwnPoints = std::move(*points);
  } else {
    Logf(log_, "daemon: historial de puntos del job {} ilegible: {}", id, points.error());
  }
  if (scrub) env.CheckTurn = CheckingRunsBefore(runCtx, *h.st, id, log_);
  vel::Result<std::set<std::string>> holders = h.st->PointDestinations(runCtx, id);
  if (holders.ok()) {
    env.PointDestinations = std::move(*holders);
  } else {
    Logf(log_, "daemon: historial de destinos del job {} ilegible: {}", id, holders.error());
  }
  vel::Result<std::vector<state::DestinationRow>> kept = h.st->Destinations(runCtx, id);
  if (kept.ok()) {
    for (const state::DestinationRow& row : *kept) {
      if (row.StartAnew) {
        env.StartAnew.insert(row.Dest);
      } else {
        env.Identities[row.Dest] = row.Identity;
      }
    }
  } else {
    Logf(log_, "daemon: destinos conocidos del job {} ilegibles: {}", id, kept.error());
  }
  jobs::DestinationFindings findings;
  env.Findings = &findings;
  // Kept in the run's row while it runs: a start after this process ended mid-run then knows
  // the point was saved whole.
  env.OnPointSaved = [&](const jobs::Result& saved) {
    if (Error e = WriteState([&] { return h.st->NotePointSaved(keep, runId, jobs::ToJson(saved)); })) {
      Logf(log_, "daemon: job {}: no se pudo anotar el punto guardado de la ejecución {}: {}", id, runId, e);
    }
  };
  auto progress = [this, id = id](const api::Progress& p) {
    MutexLock lock(mu_);
    prog_[id] = p;
  };

  vel::Result<jobs::Result> res = jobs::Run(runCtx, env, cfg, scrub, progress);
  const Time end = now();
  if (!res.ok()) {
    const Error& err = res.error();
    const bool cancelled = err.Is(ErrKind::kCancelled);
    const std::string_view status = cancelled ? "cancelled" : "error";
    // The run's own failure is what the caller gets; a row left "running" is closed as "error"
    // at the next start, so only the log can tell that this write failed.
    json::Value detail = ErrorDetail(cancelled ? kCancelledRunText : err.text());
    AddUnrecognized(detail, findings);
    if (Error e = WriteState([&] { return h.st->FinishRun(keep, runId, end, status, detail); })) {
      Logf(log_, "daemon: job {}: no se pudo cerrar la ejecución {} como {}: {}", id, runId, status, e);
    }
    return err;
  }
  json::Value detail = jobs::ToJson(*res);
  AddUnrecognized(detail, findings);
  VEL_TRY(WriteState([&] { return h.st->FinishRun(keep, runId, end, res->status, detail); }));
  for (const auto& found : findings.identities) {
    if (Error e = WriteState([&] { return h.st->KeepIdentity(keep, id, found.first, found.second); })) {
      Logf(log_, "daemon: job {}: no se pudo guardar la identidad del destino {}: {}", id, found.first, e);
    }
  }
  for (const auto& found : findings.checked) {
    const jobs::CheckedPoints& points = found.second;
    if (Error e = WriteState([&] { return h.st->KeepCheck(keep, id, found.first, points.whole, points.damaged); })) {
      Logf(log_, "daemon: job {}: no se pudo guardar lo comprobado en el destino {}: {}", id, found.first, e);
    }
  }
  Logf(log_, "daemon: job {} {} ({} ficheros, {} reutilizados, {} bytes subidos)", id, res->status, res->files,
       res->filesReused, res->bytesUploaded);
  return {};
}

void Daemon::StartRunJob(const std::string& id) {
  StartBackground([this, id] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), opts_.limits.RunLimit);
    // Nobody waits for this run: the log is where a run that could not start or end says so.
    if (Error e = RunJob(ctx, id, now())) Logf(log_, "daemon: job {}: {}", id, e);
    cancel();
  });
}

Error Daemon::TakeAsNewDisk(const Context& ctx, const std::string& job, const std::string& dest) {
  VEL_ASSIGN_OR_RETURN(jobs::Config cfg, JobConfig(ctx, job));
  const bool has = std::any_of(cfg.Destinations.begin(), cfg.Destinations.end(),
                               [&](const jobs::DestConfig& d) { return d.Type == "fs" && jobs::ShownID(d) == dest; });
  if (!has) return Errorf("el job {} no tiene el destino de carpeta {}", job, Quote(dest));
  VEL_ASSIGN_OR_RETURN(Handles h, Databases());
  VEL_TRY(WriteState([&] { return h.st->StartAnew(ctx, job, dest); }));
  Logf(log_, "daemon: job {}: {} se toma como disco nuevo: la próxima copia empieza allí una copia completa", job,
       dest);
  return {};
}

Error Daemon::CancelJob(const std::string& id) {
  CancelFunc cancel;
  {
    MutexLock lock(mu_);
    auto it = cancels_.find(id);
    if (it == cancels_.end()) return Errorf("el job {} no está en ejecución", id);
    cancel = it->second;
  }
  cancel();
  Logf(log_, "daemon: job {} cancelado por el usuario", id);
  return {};
}

}  // namespace vel::daemon

// The status the desktop program polls, and the job configuration operations of the local API.
#include <algorithm>

#include "base/mutex.h"

#include "agent/internal/daemon/daemon.h"

namespace vel::daemon {
namespace {

// A job without an id, a root or a destination would only fail later, at every run; one whose
// id, places or exclusion patterns hold a NUL would run on other places than it names (a
// pattern would match up to its NUL only).
Error CheckJob(const std::string& id, const jobs::Config& config) {
  if (id.empty() || config.Root.empty() || config.Destinations.empty()) {
    return Error::New("el job necesita id, root y al menos un destino", ErrKind::kInvalid);
  }
  VEL_TRY(RefuseNul("el id del job", id));
  VEL_TRY(RefuseNul("la carpeta raíz del job", config.Root));
  for (const std::string& pattern : config.Excludes) VEL_TRY(RefuseNul("un patrón de exclusión", pattern));
  for (const jobs::DestConfig& d : config.Destinations) {
    VEL_TRY(RefuseNul("la carpeta del destino", d.Path));
    VEL_TRY(RefuseNul("la carpeta remota del destino", d.RemotePath));
    VEL_TRY(RefuseNul("el prefijo del destino", d.Prefix));
  }
  return {};
}

Error DecodeConfig(const std::string& text, jobs::Config& out) { return json::Unmarshal(text, out); }

}  // namespace

Error RefuseNul(std::string_view what, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return {};
  return Error::Wrap(fmt::format("{} contiene un carácter NUL: {}", what, Quote(text)), kErrNulInText);
}

Result<daemon::Status> Daemon::Status(const Context& ctx) {
  // With its databases closed for lack of room, the service still tells what it knows, and why.
  Result<Handles> h = Databases();
  if (!h.ok() && !h.error().Is(ErrKind::kNoSpace)) return h.error();
  std::vector<state::JobRow> rows;
  std::map<std::string, std::string> outcomes;
  if (h.ok()) {
    VEL_ASSIGN_OR_RETURN(rows, h->st->Jobs(ctx));
    VEL_ASSIGN_OR_RETURN(outcomes, h->st->LastOutcomes(ctx));
  }

  daemon::Status s;
  s.Version = Version();
  s.Configured = Configured();
  s.BootAt = boot_at_;
  {
    MutexLock lock(mu_);
    s.MachineID = machine_id_;
    s.Locked = locked_;
    for (const auto& id : running_) {
      s.Running.push_back(id);
      auto p = prog_.find(id);
      s.Progress[id] = p != prog_.end() ? p->second : api::Progress{};
    }
    s.Restores = restores_;
    s.Problem = room_problem_;
  }
  if (!h.ok() && s.Problem.empty()) s.Problem = h.error().text();

  const Time now = this->now();
  for (const auto& row : rows) {
    JobStatus j;
    j.ID = row.ID;
    j.LastFired = row.LastFired;
    j.NextDue = row.NextDue;
    const bool running = std::find(s.Running.begin(), s.Running.end(), row.ID) != s.Running.end();
    j.Late = !running && row.NextDue != kZeroTime && now - row.NextDue > kLateAfter;
    jobs::Config config;
    if (Error e = DecodeConfig(row.Config, config)) {
      j.ConfigError = e.text();
    } else {
      j.RestoreOnly = config.Root.empty();
    }
    if (auto it = outcomes.find(row.ID); it != outcomes.end()) j.LastRun = it->second;
    s.Jobs.push_back(std::move(j));
  }
  return s;
}

Error Daemon::UpsertJob(const Context& ctx, const std::string& id, const jobs::Config& config) {
  VEL_TRY(CheckJob(id, config));
  VEL_ASSIGN_OR_RETURN(Handles h, Databases());
  return h.st->UpsertJob(ctx, id, config);
}

Error Daemon::DeleteJob(const Context& ctx, const std::string& id) {
  {
    MutexLock lock(mu_);
    if (running_.count(id) != 0) {
      return Errorf("el job {} tiene una copia en curso: cancélala antes de eliminarlo", id);
    }
  }
  VEL_ASSIGN_OR_RETURN(Handles h, Databases());
  VEL_TRY(h.st->DeleteJob(ctx, id));
  Logf(log_, "daemon: job {} eliminado (su historial y sus copias en destino se conservan)", id);
  return {};
}

Result<jobs::Config> Daemon::JobConfig(const Context& ctx, const std::string& id) {
  VEL_ASSIGN_OR_RETURN(Handles h, Databases());
  VEL_ASSIGN_OR_RETURN(std::vector<state::JobRow> rows, h.st->Jobs(ctx));
  for (const auto& row : rows) {
    if (row.ID != id) continue;
    jobs::Config config;
    VEL_TRY(DecodeConfig(row.Config, config));
    return config;
  }
  return Error::New(fmt::format("job {} no declarado", Quote(id)), ErrKind::kNotFound);
}

Result<std::vector<state::RunRow>> Daemon::Runs(const Context& ctx, int64_t n) {
  VEL_ASSIGN_OR_RETURN(Handles h, Databases());
  return h.st->Runs(ctx, n);
}

}  // namespace vel::daemon

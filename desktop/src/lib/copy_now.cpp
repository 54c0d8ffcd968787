#include "desktop/src/lib/copy_now.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vel::desktop {
namespace {

constexpr std::string_view kNoService = "no hay conexión con el servicio";

// What one read of the status says, as far as a pass needs it.
struct Reading {
  std::optional<std::string> problem;  // why the pass cannot go on, in a few words
  std::vector<std::string> jobs;       // those that copy (not the ones only restored from)
  bool restoreOnly = false;            // some job is only restored from
  std::vector<std::string> running;
};

// The jobs that copy something: a job kept only to restore from (a new computer's, until a
// folder is chosen) is never asked to run.
std::vector<std::string> JobsThatCopy(const json::Value& status, bool& restore_only) {
  std::vector<std::string> out;
  auto it = status.find("jobs");
  if (it == status.end() || !it->is_array()) return out;
  for (const json::Value& job : *it) {
    if (!job.is_object()) continue;
    auto id = job.find("id");
    if (id == job.end() || !id->is_string()) continue;
    auto only = job.find("restoreOnly");
    if (only != job.end() && only->is_boolean() && only->get<bool>()) {
      restore_only = true;
      continue;
    }
    out.push_back(id->get<std::string>());
  }
  return out;
}

std::vector<std::string> Texts(const json::Value& status, std::string_view key) {
  std::vector<std::string> out;
  auto it = status.find(key);
  if (it == status.end() || !it->is_array()) return out;
  for (const json::Value& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

Reading Read(const ServiceCall& call) {
  Reading r;
  auto answer = call("GET", "/v1/status");
  if (!answer.ok()) {
    r.problem = std::string(kNoService);
    return r;
  }
  if (answer->status >= 400) {
    r.problem = "el servicio responde con error";
    return r;
  }
  auto parsed = json::Parse(answer->body);
  if (!parsed.ok() || !parsed->is_object()) {
    r.problem = "la respuesta del servicio es ilegible";
    return r;
  }
  auto locked = parsed->find("locked");
  if (locked != parsed->end() && locked->is_boolean() && locked->get<bool>()) {
    r.problem = "Velatra está bloqueado (falta la passphrase)";
    return r;
  }
  r.jobs = JobsThatCopy(*parsed, r.restoreOnly);
  r.running = Texts(*parsed, "running");
  return r;
}

bool Has(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Waits until job `id` is no longer running, having seen it run, or for the start grace when it
// never shows. Returns why the pass cannot go on, if it cannot.
std::optional<std::string> AwaitEnd(const Context& ctx, const ServiceCall& call, const std::string& id,
                                    bool seen_running, const CopyPace& pace) {
  const auto give_up = std::chrono::steady_clock::now() + pace.start_grace;
  for (;;) {
    if (ctx.Sleep(pace.poll)) return std::nullopt;
    Reading r = Read(call);
    if (r.problem) return r.problem;
    if (Has(r.running, id)) {
      seen_running = true;
    } else if (seen_running || std::chrono::steady_clock::now() >= give_up) {
      return std::nullopt;
    }
  }
}

}  // namespace

int CopyJobsInTurn(const Context& ctx, const ServiceCall& call, const std::function<void(const CopyNews&)>& tell,
                   CopyPace pace) {
  Reading first = Read(call);
  if (first.problem) {
    tell({"Copiar ahora: no se puede, " + *first.problem, true});
    return 0;
  }
  if (first.jobs.empty()) {
    tell({first.restoreOnly ? "Copiar ahora: todavía no has elegido qué copiar en este equipo"
                            : "Copiar ahora: no hay copias configuradas",
          true});
    return 0;
  }
  const size_t n = first.jobs.size();
  int ran = 0;
  for (size_t i = 0; i < n && !ctx.Done(); ++i) {
    const std::string& id = first.jobs[i];
    auto stopped = [&](std::string_view why) {
      tell({fmt::format("Copiar ahora: se detuvo en «{}» ({} de {}): {}", id, i + 1, n, why), true});
    };
    tell({fmt::format("Copiar ahora: copiando «{}» ({} de {})…", id, i + 1, n), false});
    // A job the schedule is running already is not asked for again: its run is this pass's.
    Reading now = Read(call);
    if (now.problem) {
      stopped(*now.problem);
      return ran;
    }
    bool running = Has(now.running, id);
    if (!running && !call("POST", "/v1/jobs/" + PercentEncodeId(id) + "/run").ok()) {
      stopped(kNoService);
      return ran;
    }
    if (auto problem = AwaitEnd(ctx, call, id, running, pace)) {
      stopped(*problem);
      return ran;
    }
    ++ran;
  }
  if (!ctx.Done()) {
    tell({n == 1 ? "Copiar ahora: terminada la copia" : fmt::format("Copiar ahora: terminadas las {} copias", n),
          false});
  }
  return ran;
}

}  // namespace vel::desktop

/*
 * Turns the service's answer to a status request into one Spanish line for the tray. TrayText
 * tests the conditions in order of precedence and returns at the first that holds: a failed call,
 * an error status, unreadable JSON, a locked service, its own problem, a running copy, then the
 * state of the jobs. The small field helpers read a missing key or a wrong type as false, so an
 * odd answer falls through to a later text. FetchTrayText joins the request to that choice.
 */
#include "desktop/src/lib/tray_status.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/json.h"

namespace vel::desktop {
namespace {

bool IsNonEmptyArray(const json::Value& status, std::string_view key) {
  auto it = status.find(key);
  return it != status.end() && it->is_array() && !it->empty();
}

bool IsTrue(const json::Value& obj, std::string_view key) {
  auto it = obj.find(key);
  // The type test comes before the read, so the text "true" counts as false.
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

bool IsNonEmptyText(const json::Value& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

bool TextIs(const json::Value& obj, std::string_view key, std::string_view want) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

bool AnyJob(const json::Value& jobs, const std::function<bool(const json::Value&)>& pred) {
  // Entries that are not objects are skipped, so the predicates may look up keys without checking
  // the type again.
  return std::any_of(jobs.begin(), jobs.end(), [&](const json::Value& job) { return job.is_object() && pred(job); });
}

struct JobProgress {
  std::string job;
  int percent;
};

// The progress of the running job whose id sorts first (byte order), when it has a total.
std::optional<JobProgress> FirstProgress(const json::Value& status) {
  auto progress = status.find("progress");
  if (progress == status.end() || !progress->is_object() || progress->empty()) return std::nullopt;
  auto first = progress->begin();
  for (auto it = progress->begin(); it != progress->end(); ++it) {
    // Compares the keys itself, so the result does not depend on the order of iteration: "b" and
    // "a" end at "a".
    if (it.key() < first.key()) first = it;
  }
  const json::Value& entry = first.value();
  if (!entry.is_object()) return std::nullopt;
  auto total = entry.find("chunksTotal");
  // Written as not greater than zero, which also turns away NaN and keeps the division below from
  // a zero divisor.
  if (total == entry.end() || !total->is_number() || !(total->get<double>() > 0)) return std::nullopt;
  auto processed = entry.find("chunksProcessed");
  double p = processed != entry.end() && processed->is_number() ? processed->get<double>() : 0;
  // Capped because the count can exceed the total: 500 of 200 gives 250, shown as 100.
  double pct = std::min(p / total->get<double>() * 100.0, 100.0);
  // A negative or undefined share shows as 0 %, as the text only ever reads 0 to 100.
  int percent = std::isnan(pct) || pct < 0 ? 0 : static_cast<int>(std::round(pct));
  return JobProgress{first.key(), percent};
}

}  // namespace

ServiceCall PipeCall(const Context& ctx) {
  // The context is captured by copy, so the returned function does not depend on the caller's
  // reference.
  return [ctx](std::string_view method, std::string_view path) { return PipeRequest(ctx, method, path, std::nullopt); };
}

std::string TrayText(const Result<IpcResponse>& answer) {
  if (!answer.ok()) return "Velatra — sin conexión con el servicio";
  if (answer->status >= 400) return "Velatra — el servicio responde con error";
  auto parsed = json::Parse(answer->body);
  if (!parsed.ok()) return "Velatra — respuesta ilegible del servicio";
  const json::Value& status = *parsed;
  if (!status.is_object()) return "Velatra — sin copias configuradas";
  if (IsTrue(status, "locked")) return "Velatra — bloqueado: falta la passphrase";
  // What keeps the service from making copies (a full work folder) outweighs what its jobs say.
  if (IsNonEmptyText(status, "problem")) return "Velatra — el servicio no puede hacer copias";
  if (IsNonEmptyArray(status, "running")) {
    // A progress that cannot be used does not hide the running copy; the text then goes without id
    // and percentage.
    if (auto p = FirstProgress(status)) return fmt::format("Velatra — copiando «{}» ({} %)", p->job, p->percent);
    return "Velatra — copiando…";
  }
  if (!IsNonEmptyArray(status, "jobs")) return "Velatra — sin copias configuradas";
  const json::Value& jobs = status["jobs"];
  // Lateness and a broken configuration are looked for in every job, restore-only ones included;
  // the filter on those starts further down.
  if (AnyJob(jobs, [](const json::Value& j) { return IsTrue(j, "late"); })) return "Velatra — hay copias con retraso";
  if (AnyJob(jobs, [](const json::Value& j) { return IsNonEmptyText(j, "configError"); })) {
    return "Velatra — hay una copia con la configuración rota";
  }
  // How the copies went, from each job's last run. A job kept only to restore from (a new
  // computer's) never runs, so it says nothing of that.
  auto copies = [](const json::Value& j) { return !IsTrue(j, "restoreOnly"); };
  auto ended = [&](std::string_view how) {
    // Captures by value, since the returned predicate outlives the parameter `how`.
    return [=](const json::Value& j) { return copies(j) && TextIs(j, "lastRun", how); };
  };
  if (!AnyJob(jobs, copies)) return "Velatra — sin copias configuradas";
  if (AnyJob(jobs, ended("error"))) return "Velatra — la última copia falló";
  if (AnyJob(jobs, ended("partial"))) return "Velatra — copia hecha, con avisos que revisar";
  if (AnyJob(jobs, ended("cancelled"))) return "Velatra — la última copia se canceló";
  // A missing, empty or non-text lastRun counts as never run.
  if (AnyJob(jobs, [&](const json::Value& j) { return copies(j) && !IsNonEmptyText(j, "lastRun"); })) {
    return "Velatra — primera copia pendiente";
  }
  // Any other lastRun ends here, "ok" as well as a word not tested above.
  return "Velatra — al día";
}

std::string FetchTrayText(const ServiceCall& call) { return TrayText(call("GET", "/v1/status")); }

std::string PercentEncodeId(std::string_view id) {
  std::string out;
  // Unsigned, so bytes above 0x7F format as two hexadecimal digits and not as negative numbers.
  for (unsigned char c : id) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace vel::desktop

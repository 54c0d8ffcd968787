// The helpers of job set-up, all usable while locked: destination checks, S3 bucket
// administration, account linking through the bridge program and local mail detection. None of
// them touches the core's tables, so the core mutex is never taken here.
#include <filesystem>

#include "agent/internal/daemon/daemon.h"
#include "agent/internal/jobs/runner.h"
#include "platform/env.h"
#include "platform/fdio.h"
#include "platform/process.h"

namespace vel::daemon {
namespace {

constexpr std::string_view kProbeBody = "probe";

// Ends a derived context when the operation returns.
class CancelOnExit {
 public:
  explicit CancelOnExit(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~CancelOnExit() { cancel_(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  CancelFunc cancel_;
};

ProbeResult Failed(std::string detail) { return ProbeResult{false, false, std::move(detail)}; }

// A folder destination names one place on this computer: an empty or relative path would land
// wherever the service happens to run.
std::optional<std::string> FolderRefusal(const jobs::DestConfig& dest) {
  if (dest.Type != "fs") return std::nullopt;
  if (dest.Path.empty()) return "falta la carpeta del destino";
  if (!std::filesystem::path(dest.Path).is_absolute()) {
    return fmt::format("la carpeta del destino debe ser una ruta absoluta: {}", Quote(dest.Path));
  }
  return std::nullopt;
}

bool KnownOAuthProvider(std::string_view p) { return p == "drive" || p == "onedrive" || p == "dropbox"; }

// The whole output of the account-linking child: one object of texts.
Result<std::map<std::string, std::string>> ParseAuthorization(std::string_view out) {
  auto v = json::Parse(out);
  if (!v.ok()) return v.error();
  Error bad;
  if (!v->is_object()) {
    bad = json::TypeError(*v, "object");
  } else {
    for (const auto& [key, val] : v->items()) {
      if (!val.is_string()) {
        bad = json::FieldError(key, json::TypeError(val, "string"));
        break;
      }
    }
  }
  std::map<std::string, std::string> answer;
  if (!bad) {
    for (const auto& [key, val] : v->items()) answer[key] = val.get<std::string>();
  }
  // The parsed copy holds the token too.
  if (v->is_object()) {
    for (auto& [key, val] : v->items()) {
      if (val.is_string()) Wipe(val.get_ref<std::string&>());
    }
  }
  if (bad) return bad;
  return answer;
}

}  // namespace

ProbeResult Daemon::ProbeDestination(const Context& ctx, const jobs::DestConfig& dest) {
  auto [pctx, cancel] = WithTimeout(ctx, opts_.limits.ProbeLimit);
  CancelOnExit end(cancel);
  if (auto refusal = FolderRefusal(dest)) return Failed(*refusal);

  auto st = jobs::OpenStore(pctx, dest);
  if (!st.ok()) return Failed(st.error().text());
  OpenedStore opened(*st);  // a bridge child ends before the answer

  const std::string key = ".velatra-probe/" + NewUuid();
  if (Error e = (*opened).Put(pctx, key, AsBytes(kProbeBody))) return Failed("no se puede escribir: " + e.text());
  if (auto back = (*opened).Get(pctx, key); !back.ok()) {
    return Failed("se escribió pero no se puede leer: " + back.error().text());
  }
  ProbeResult r{true, false, "lectura y escritura correctas"};
  if (dest.Type != "s3") return r;

  auto lock = api::Fn.NewS3Lock(pctx, jobs::S3SettingsOf(dest));
  if (!lock.ok()) return r;
  api::ProbeReport report;
  Error e = (*lock)->Probe(pctx, api::CheckPrefix(dest.Prefix), report, /*tryBypass=*/true);
  if (e || !report.DeleteDenied) {
    r.Detail = "escribible, pero NO inmutable (sin Object Lock verificado)";
    // A bucket without Object Lock says so with the text above; any other failure is named.
    if (e && !e.Is(api::kErrNoObjectLockConfig)) r.Detail += ": " + e.text();
  } else if (report.BypassAllowed) {
    r.Detail =
        "escribible, pero NO inmutable: estas credenciales pueden saltarse la retención GOVERNANCE y borrar las "
        "copias bloqueadas (se comprobó borrando la sonda). Usa unas credenciales sin el permiso "
        "s3:BypassGovernanceRetention o la retención COMPLIANCE";
  } else {
    r.Immutable = true;
    r.Detail = "inmutable: el borrado está denegado por Object Lock";
  }
  if (std::string notice = HiddenPointsNotice(pctx, dest, CurrentKeys().machineId); !notice.empty()) {
    r.Detail += "; atención: " + notice;
  }
  return r;
}

std::string Daemon::HiddenPointsNotice(const Context& ctx, const jobs::DestConfig& dest,
                                       const std::string& machine_id) {
  if (dest.Type != "s3") return "";
  auto lock = api::Fn.NewS3Lock(ctx, jobs::S3SettingsOf(dest));
  if (!lock.ok()) return "";
  auto points = (*lock)->Points(ctx, jobs::ObjectPrefix(dest), machine_id);
  if (!points.ok() || points->shown > 0 || points->hidden == 0) return "";
  return fmt::format(
      "el destino no muestra ninguna copia, pero el bucket guarda {} tras marcas de borrado (alguien borró los "
      "objetos sin indicar su versión y Object Lock conservó las versiones). Para recuperarlas, quita esas marcas de "
      "borrado (en la consola del proveedor, mostrando las versiones del bucket, o con una herramienta de S3 que "
      "borre cada marca por su versión) y vuelve a mirar; hasta entonces, no hagas copias nuevas a este destino",
      points->hidden == 1 ? std::string("1 copia oculta") : fmt::format("{} copias ocultas", points->hidden));
}

Result<api::AdminPtr> Daemon::Admin(const Context& ctx, const std::string& bucket, const S3Creds& creds) {
  return api::Fn.NewS3Lock(ctx, api::S3Settings{.endpoint = creds.Endpoint,
                                                .region = creds.Region,
                                                .bucket = bucket,
                                                .credentials = {creds.AccessKeyID, creds.SecretAccessKey, ""},
                                                .use_path_style = creds.UsePathStyle});
}

Result<std::vector<std::string>> Daemon::ListBuckets(const Context& ctx, const S3Creds& creds) {
  // The client wants a bucket name; this one is never used.
  VEL_ASSIGN_OR_RETURN(api::AdminPtr a, Admin(ctx, "-", creds));
  return a->Buckets(ctx);
}

Result<api::ProbeReport> Daemon::CreateLockedBucket(const Context& ctx, const std::string& bucket, int32_t days,
                                                    std::string_view mode, bool compliance_confirmed,
                                                    const S3Creds& creds) {
  if (bucket.empty()) return Error::New("falta el nombre del bucket", ErrKind::kInvalid);
  VEL_ASSIGN_OR_RETURN(std::string m, ParseMode(mode, compliance_confirmed));
  VEL_ASSIGN_OR_RETURN(api::AdminPtr a, Admin(ctx, bucket, creds));
  api::ProbeReport report;
  VEL_TRY(a->CreateLockedBucket(ctx, days, report));
  if (m == "COMPLIANCE") {
    VEL_TRY(a->SetDefaultRetention(ctx, m, days > 0 ? days : 14, true));
    report.DefaultMode = m;
  }
  return report;
}

LockStatus Daemon::BucketLockStatus(const Context& ctx, const std::string& bucket, const S3Creds& creds) {
  auto a = Admin(ctx, bucket, creds);
  if (!a.ok()) return LockStatus{false, "", 0, a.error().text()};
  auto cfg = (*a)->Config(ctx);
  if (!cfg.ok() && cfg.error().Is(api::kErrNoObjectLockConfig)) {
    return LockStatus{false, "", 0,
                      "este bucket no tiene Object Lock (solo se habilita al crearlo): las copias ahí serían "
                      "borrables"};
  }
  // A wrong secret, a skewed clock or a missing bucket says nothing about the bucket's lock.
  if (!cfg.ok()) {
    return LockStatus{false, "", 0,
                      "no se pudo leer la configuración de Object Lock del bucket: " + cfg.error().text()};
  }
  LockStatus s{true, cfg->mode, cfg->days, ""};
  s.Detail = cfg->mode.empty()
                 ? "Object Lock habilitado, sin retención por defecto: configúrala aquí"
                 : fmt::format("retención por defecto {} de {}", cfg->mode, CountOf(cfg->days, "día", "días"));
  return s;
}

Result<api::ProbeReport> Daemon::SetBucketRetention(const Context& ctx, const std::string& bucket, int32_t days,
                                                    std::string_view mode, bool compliance_confirmed,
                                                    const S3Creds& creds) {
  VEL_ASSIGN_OR_RETURN(std::string m, ParseMode(mode, compliance_confirmed));
  if (days <= 0) return Error::New("los días de retención deben ser > 0", ErrKind::kInvalid);
  VEL_ASSIGN_OR_RETURN(api::AdminPtr a, Admin(ctx, bucket, creds));
  VEL_TRY(a->SetDefaultRetention(ctx, m, days, compliance_confirmed));
  api::ProbeReport report;
  VEL_TRY(a->Probe(ctx, api::CheckPrefix(""), report));
  return report;
}

std::string Daemon::AuthorizeProgram() const {
  return opts_.authorizeProgram.empty() ? jobs::DefaultSidecar() : opts_.authorizeProgram;
}

// Runs the account-linking child and collects its standard output. The child leads a process
// group of its own (it may start a browser), and the whole group is killed when `ctx` ends.
Result<std::string> Daemon::RunAuthorize(const Context& ctx, const std::string& provider) {
  platform::SpawnOptions so;
  so.argv = {AuthorizeProgram(), "--authorize", provider};
  so.env = platform::CurrentEnvironment();
  so.in = platform::Stdio::kNull;
  so.out = platform::Stdio::kPipe;
  so.err = platform::Stdio::kInherit;
  so.new_process_group = true;
  VEL_ASSIGN_OR_RETURN(std::unique_ptr<platform::Process> proc, platform::Process::Spawn(so));
  platform::UniqueFd out = proc->TakeStdout();
  VEL_ASSIGN_OR_RETURN(platform::Waker waker, platform::Waker::Make());
  auto hook = ctx.OnDone([&] {
    (void)proc->Kill();
    waker.Wake();
  });

  std::string collected;
  char buf[4096];
  for (;;) {
    auto ready = platform::WaitFd(out.get(), platform::WaitFor::kRead, &waker, std::nullopt);
    if (!ready.ok()) {
      Wipe(collected);
      (void)proc->Kill();
      return ready.error();
    }
    if (*ready == platform::WaitOutcome::kWoken) break;
    auto n = platform::ReadSome(out.get(), buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    collected.append(buf, *n);
  }
  Wipe(buf, sizeof buf);
  auto status = proc->Wait();
  Error failed = ctx.Err();
  if (!failed && !status.ok()) failed = status.error();
  if (!failed && !status->Success()) failed = Error::New(status->Text());
  if (failed) {
    Wipe(collected);
    return failed;
  }
  return collected;
}

Result<std::map<std::string, std::string>> Daemon::OAuthConnect(const Context& ctx, const std::string& provider) {
  if (!KnownOAuthProvider(provider)) return Errorf("proveedor {} sin flujo OAuth", Quote(provider));
  auto [octx, cancel] = WithTimeout(ctx, opts_.limits.OAuthLimit);
  CancelOnExit end(cancel);
  auto out = RunAuthorize(octx, provider);
  if (!out.ok()) return Wrap(out.error(), "flujo OAuth de {}", provider);
  auto answer = ParseAuthorization(*out);
  Wipe(*out);
  if (!answer.ok()) return Wrap(answer.error(), "respuesta ilegible del sidecar");
  auto token = answer->find("token");
  if (token == answer->end() || token->second.empty()) {
    for (auto& [key, val] : *answer) Wipe(val);
    return Error::New("el flujo OAuth terminó sin token");
  }
  return answer;
}

std::vector<api::Source> Daemon::DetectMail() {
  const std::string home = platform::HomeDir();
  if (home.empty()) return {};
  return api::Fn.DetectMailSources(home, "linux");
}

}  // namespace vel::daemon

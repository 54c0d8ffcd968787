#include "engine/internal/remote/remote.h"

#include <fmt/format.h>

#include "base/mutex.h"
#include "platform/process.h"

namespace vel::remote {
namespace {

using remoteproto::Request;
using remoteproto::Response;

constexpr int kDefaultMaxRestarts = 3;
constexpr auto kRestartStep = std::chrono::milliseconds(200);

// The error of an answer with ok false.
Error AnswerError(const Response& r) {
  if (r.NotFound) return store::kErrNotFound;
  std::string text = "remote: " + r.Error;
  if (r.AuthRefused) return Error::Wrap(std::move(text), remoteproto::kErrAuthRefused);
  return Error::New(std::move(text));
}

}  // namespace

std::vector<std::string> BridgeArgs(const Options& o) {
  std::vector<std::string> args;
  // A connection string of the destination's own goes in the environment (BridgeEnv).
  if (o.Remote.empty()) {
    args = {"--protocol", o.Protocol, "--host", o.Host, "--path", o.Path};
    if (o.Port > 0) args.insert(args.end(), {"--port", std::to_string(o.Port)});
    if (!o.User.empty()) args.insert(args.end(), {"--user", o.User});
    if (!o.DriveID.empty()) args.insert(args.end(), {"--drive-id", o.DriveID, "--drive-type", o.DriveType});
    if (!o.OAuthClientID.empty()) args.insert(args.end(), {"--oauth-client-id", o.OAuthClientID});
  }
  if (!o.BridgeConfig.empty()) args.insert(args.end(), {"--bridge-config", o.BridgeConfig});
  return args;
}

std::vector<std::string> BridgeEnv(const Options& o, std::vector<std::string> env) {
  // An inherited copy would otherwise reach a child that was given none.
  for (auto [name, value] : {std::pair{kRemoteEnv, &o.Remote}, std::pair{kPassEnv, &o.Pass},
                             std::pair{kOAuthSecretEnv, &o.OAuthClientSecret}}) {
    if (value->empty()) {
      platform::UnsetEnv(env, name);
    } else {
      platform::SetEnv(env, name, *value);
    }
  }
  return env;
}

Result<std::unique_ptr<Store>> New(Options opts, const Context& ctx) {
  if (opts.Sidecar.empty() || (opts.Remote.empty() && opts.Protocol.empty())) {
    return Error::New("remote: Sidecar y (Remote o Protocol+Host) son obligatorios", ErrKind::kInvalid);
  }
  if (opts.MaxRestarts <= 0) opts.MaxRestarts = kDefaultMaxRestarts;
  if (opts.IdleLimit <= std::chrono::milliseconds::zero()) opts.IdleLimit = kDefaultIdleLimit;
  VEL_ASSIGN_OR_RETURN(platform::Waker waker, platform::Waker::Make());
  auto s = std::unique_ptr<Store>(new Store(std::move(opts), std::move(waker)));
  MutexLock lock(s->mu_);
  s->waker_.Clear();
  auto hook = ctx.OnDone([w = &s->waker_] { w->Wake(); });
  VEL_TRY(s->Start(ctx));
  return s;
}

Store::~Store() { (void)Close(); }

Error Store::Close() {
  MutexLock lock(mu_);
  Kill();
  closed_ = true;
  return {};
}

int Store::ChildPid() {
  MutexLock lock(mu_);
  return child_ ? child_->pid() : -1;
}

void Store::Kill() {
  if (child_) child_->Kill();
  child_.reset();
}

Error Store::Interrupted(const Context& ctx, const Error& cause) {
  Logf(opts_.Log, "remote: conversación rota ({})", cause);
  Kill();
  Error err = ctx.Err();
  return err ? err : cause;
}

Error Store::Start(const Context& ctx) {
  std::vector<std::string> argv = {opts_.Sidecar};
  for (auto& a : BridgeArgs(opts_)) argv.push_back(std::move(a));
  auto child = Child::Start(argv, BridgeEnv(opts_, platform::CurrentEnvironment()), opts_.Log, waker_, opts_.IdleLimit);
  if (!child.ok()) {
    Error cause = child.error();
    if (cause.sys_errno() == EMFILE || cause.sys_errno() == ENFILE) return cause;  // a pipe failed
    return Wrap(cause, "remote: lanzando el sidecar {}", opts_.Sidecar);
  }
  child_ = std::move(child).value();
  last_stderr_ = child_->tail();

  Request ping{.Op = "ping"};
  auto answer = Exchange(ping, {});
  if (!answer.ok()) {
    Kill();
    if (answer.error() == kErrInterrupted && ctx.Err()) return ctx.Err();
    std::string last = last_stderr_->Last();
    if (!last.empty()) return Error::New(fmt::format("remote: el sidecar murió al arrancar: {}", last));
    return Wrap(answer.error(), "remote: el sidecar no responde al ping");
  }
  // A bridge that could not open its destination because of its server answers the ping with
  // that failure instead of crashing.
  if (!answer->Ok) {
    Kill();
    return AnswerError(*answer);
  }
  if (answer->Version != remoteproto::kVersion) {
    Kill();
    return Errorf("remote: versión de protocolo {}, esperaba {} (¿sidecar viejo?)", answer->Version,
                  remoteproto::kVersion);
  }
  return {};
}

Result<Response> Store::Exchange(Request& req, ByteView payload) {
  req.ID = ++next_id_;
  VEL_TRY(remoteproto::WriteMsg(child_->in(), req, payload));
  Response resp;
  VEL_TRY(remoteproto::ReadMsg(child_->out(), resp));
  if (resp.ID != req.ID) {
    return Errorf("remote: respuesta {} a la petición {} (conversación desincronizada)", resp.ID, req.ID);
  }
  return resp;
}

Result<Store::Answer> Store::Call(const Context& ctx, Request req, ByteView payload) {
  MutexLock lock(mu_);
  if (closed_) return Error::New("remote: el almacén está cerrado");
  if (refused_) return refused_;
  waker_.Clear();
  auto hook = ctx.OnDone([this] { waker_.Wake(); });
  return CallLocked(ctx, std::move(req), payload);
}

Result<Store::Answer> Store::CallLocked(const Context& ctx, Request req, ByteView payload) {
  for (int attempt = 0;; ++attempt) {
    VEL_TRY(ctx.Err());
    if (!child_) {
      if (restarts_ >= opts_.MaxRestarts) return Errorf("remote: el sidecar ha muerto {} veces; me rindo", restarts_);
      ++restarts_;
      Logf(opts_.Log, "remote: relanzando el sidecar (intento {}/{})", restarts_, opts_.MaxRestarts);
      VEL_TRY(ctx.Sleep(kRestartStep * restarts_));
      if (Error started = Start(ctx)) {  // not reported; the next attempt decides
        Kill();
        VEL_TRY(ctx.Err());
        // Except a refused login: another one could get the user's address banned.
        if (started.Is(remoteproto::kErrAuthRefused)) return refused_ = started;
        continue;
      }
    }
    auto resp = Exchange(req, payload);
    Answer answer;
    Error err = resp.error();
    if (resp.ok()) {
      answer.resp = std::move(resp).value();
      if (answer.resp.Size > 0) {
        auto data = remoteproto::ReadPayload(child_->out(), answer.resp.Size);
        if (data.ok()) {
          answer.payload = std::move(data).value();
        } else {
          err = data.error();
        }
      }
      if (!err) {
        if (answer.resp.AuthRefused) refused_ = AnswerError(answer.resp);
        return answer;
      }
    }
    if (err == kErrInterrupted) return Interrupted(ctx, err);
    Logf(opts_.Log, "remote: conversación rota ({})", err);
    Kill();
    if (attempt > 0) return Wrap(err, "remote: la operación {} falló dos veces seguidas", req.Op);
  }
}

Error Store::Put(const Context& ctx, const std::string& key, ByteView data) {
  if (static_cast<int64_t>(data.size()) > remoteproto::kMaxPayload) {
    return remoteproto::PayloadTooLarge(static_cast<int64_t>(data.size()));
  }
  Request req{.Op = "put", .Key = key, .Size = static_cast<int64_t>(data.size())};
  VEL_ASSIGN_OR_RETURN(Answer a, Call(ctx, req, data));
  return a.resp.Ok ? Error() : AnswerError(a.resp);
}

Result<Bytes> Store::Get(const Context& ctx, const std::string& key) {
  VEL_ASSIGN_OR_RETURN(Answer a, Call(ctx, Request{.Op = "get", .Key = key}, {}));
  if (!a.resp.Ok) return AnswerError(a.resp);
  return std::move(a.payload);
}

Result<bool> Store::Exists(const Context& ctx, const std::string& key) {
  VEL_ASSIGN_OR_RETURN(Answer a, Call(ctx, Request{.Op = "head", .Key = key}, {}));
  if (!a.resp.Ok) return AnswerError(a.resp);
  return a.resp.Exists;
}

template <class Page>
Error Store::ListPages(const Context& ctx, const std::string& op, const std::string& prefix, Page on_page) {
  std::string after;
  for (;;) {
    Request req{.Op = op, .Prefix = prefix, .After = after, .Limit = remoteproto::kMaxListLimit};
    VEL_ASSIGN_OR_RETURN(Answer a, Call(ctx, req, {}));
    if (!a.resp.Ok) return AnswerError(a.resp);
    std::string last = on_page(a.resp);
    if (!a.resp.More || last.empty()) return {};
    after = std::move(last);
  }
}

Result<std::vector<std::string>> Store::List(const Context& ctx, const std::string& prefix) {
  std::vector<std::string> keys;
  VEL_TRY(ListPages(ctx, "list", prefix, [&](Response& r) {
    if (r.Keys.empty()) return std::string();
    std::string last = r.Keys.back();
    keys.insert(keys.end(), std::make_move_iterator(r.Keys.begin()), std::make_move_iterator(r.Keys.end()));
    return last;
  }));
  return keys;
}

Result<std::vector<store::ObjectInfo>> Store::ListInfo(const Context& ctx, const std::string& prefix) {
  std::vector<store::ObjectInfo> infos;
  VEL_TRY(ListPages(ctx, "listinfo", prefix, [&](Response& r) {
    if (r.Infos.empty()) return std::string();
    for (auto& i : r.Infos) infos.push_back({std::move(i.Key), i.Size, FromUnix(i.Mtime)});
    return infos.back().Key;
  }));
  return infos;
}

}  // namespace vel::remote

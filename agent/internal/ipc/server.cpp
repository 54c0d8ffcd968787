/*
 * Maps the local HTTP API onto the daemon: a route unpacks its input, calls the daemon and turns
 * the outcome into JSON. Routes with a body go through `WithBody`, which fills a record first; the
 * others read path wildcards or the query, if they need input. Results and errors leave through a
 * few shared helpers. `ListenAndServe` opens the socket and passes it to `Serve`, which builds one
 * router for its whole run; the handlers share ownership of the daemon and hold no other state.
 */
#include "agent/internal/ipc/server.h"

#include <cstdint>
#include <vector>

#include "agent/internal/ipc/http.h"
#include "base/json.h"
#include "platform/unixsock.h"

namespace vel::ipc {
namespace {

using daemon::Daemon;
using DaemonPtr = std::shared_ptr<Daemon>;

// --- request records (keys matched without regard to case, unknown keys ignored) ---

struct PassphraseBody {
  std::string passphrase;
};
Error FromJson(const json::Value& v, PassphraseBody& b) { return json::Get(v, "passphrase", b.passphrase); }

struct NewPassphraseBody {
  // Named `next` because `new` is a C++ keyword; the JSON key is still "new".
  std::string next;
};
Error FromJson(const json::Value& v, NewPassphraseBody& b) { return json::Get(v, "new", b.next); }

struct StartOverBody {
  std::string confirm;
};
Error FromJson(const json::Value& v, StartOverBody& b) { return json::Get(v, "confirm", b.confirm); }

struct UnlockBody {
  std::string secret;
};
Error FromJson(const json::Value& v, UnlockBody& b) { return json::Get(v, "secret", b.secret); }

// The recovery key and the passphrase are moved out by the route, so the record is spent after
// that call.
struct RecoverBody {
  jobs::DestConfig destination;
  std::string machineId;
  std::string recoveryKey;
  std::string passphrase;
};
Error FromJson(const json::Value& v, RecoverBody& b) {
  VEL_TRY(json::Get(v, "destination", b.destination));
  VEL_TRY(json::Get(v, "machineId", b.machineId));
  VEL_TRY(json::Get(v, "recoveryKey", b.recoveryKey));
  return json::Get(v, "passphrase", b.passphrase);
}

struct NewDiskBody {
  std::string destination;
};
Error FromJson(const json::Value& v, NewDiskBody& b) { return json::Get(v, "destination", b.destination); }

struct ProviderBody {
  std::string provider;
};
Error FromJson(const json::Value& v, ProviderBody& b) { return json::Get(v, "provider", b.provider); }

struct UpsertJobRequest {
  std::string id;
  jobs::Config config;
};
Error FromJson(const json::Value& v, UpsertJobRequest& r) {
  VEL_TRY(json::Get(v, "id", r.id));
  return json::Get(v, "config", r.config);
}

struct BucketRequest {
  daemon::S3Creds creds;
  std::string bucket;
};
Error FromJson(const json::Value& v, BucketRequest& r) {
  // The credentials are read from the same object as "bucket", not from a nested one, so their
  // keys sit side by side in the body.
  VEL_TRY(daemon::FromJson(v, r.creds));
  return json::Get(v, "bucket", r.bucket);
}

// Shared by the routes that create a bucket and that change its retention. A key left out keeps
// its default, so `confirmCompliance` stays false unless the client sends it.
struct RetentionRequest {
  daemon::S3Creds creds;
  std::string bucket;
  int days = 0;
  std::string mode;
  bool confirmCompliance = false;
};
Error FromJson(const json::Value& v, RetentionRequest& r) {
  VEL_TRY(daemon::FromJson(v, r.creds));
  VEL_TRY(json::Get(v, "bucket", r.bucket));
  VEL_TRY(json::Get(v, "days", r.days));
  VEL_TRY(json::Get(v, "mode", r.mode));
  return json::Get(v, "confirmCompliance", r.confirmCompliance);
}

// Taken by both the check and the restore itself, so a client can send the same body to each.
struct StartRestoreRequest {
  std::string job, point, folder, out;
};
Error FromJson(const json::Value& v, StartRestoreRequest& r) {
  VEL_TRY(json::Get(v, "job", r.job));
  VEL_TRY(json::Get(v, "point", r.point));
  VEL_TRY(json::Get(v, "folder", r.folder));
  return json::Get(v, "out", r.out);
}

// Reads the first JSON value of the body into `out`; an empty body is the end of the input. The
// reading stops when the request's context ends (its client went away).
template <class T>
Error ReadBody(const Call& c, T& out) {
  VEL_ASSIGN_OR_RETURN(json::Value v, json::ParseFirst(c.req.body, c.ctx));
  if (v.is_null()) return {};  // a JSON null leaves the record empty, as for a missing key
  return json::Decode(v, out);
}

// --- answers ---

json::Value OneKey(const char* key, json::Value value) {
  json::Value v = json::Value::object();
  v[key] = std::move(value);
  return v;
}

// A list as the API writes it: null when there is nothing.
template <class T, class F>
json::Value ListOf(const std::vector<T>& items, F to_json) {
  if (items.empty()) return json::Value();
  json::Value arr = json::Value::array();
  for (const auto& it : items) arr.push_back(to_json(it));
  return arr;
}

// The failure of an operation: a request whose texts name a place with a NUL in it is malformed
// (400); anything else is the operation's failure (500).
Response Fail(const Error& err) { return ReplyError(err, err.Is(daemon::kErrNulInText) ? 400 : 500); }

// `value` is what a success reports, often the id the caller sent; on failure it is dropped and
// the error alone shapes the answer.
Response Done(const Error& err, const char* key, json::Value value) {
  return err ? Fail(err) : Reply(OneKey(key, std::move(value)));
}

// Builds a route that reads a body record of type T before calling `fn`; a body that does not
// decode is answered 500 with the reader's error and calls nothing.
template <class T, class F>
Handler WithBody(F fn) {
  return [fn = std::move(fn)](const Call& c) -> Response {
    // The braces zero the plain fields, so a key the client left out reads as 0 or false. The
    // record is made anew per call and is not const, so `fn` may move its texts out.
    T body{};
    if (Error e = ReadBody(c, body)) return ReplyError(e);
    return fn(c, body);
  };
}

// --- routes ---

void KeyRoutes(Router& r, const DaemonPtr& d) {
  // Each route's lambda copies the shared pointer, so the daemon lives at least as long as the
  // router's handlers.
  r.Handle("GET", "/v1/setup", [d](const Call&) {
    bool configured = d->Configured();
    bool locked = d->Locked();
    json::Value v = json::Value::object();
    v["configured"] = configured;
    v["locked"] = locked;
    return Reply(v);
  });
  r.Handle("POST", "/v1/setup", WithBody<PassphraseBody>([d](const Call&, PassphraseBody& b) {
             auto res = d->Setup(std::move(b.passphrase));
             return res.ok() ? Reply(daemon::ToJson(*res)) : Fail(res.error());
           }));
  r.Handle("POST", "/v1/change-passphrase", WithBody<NewPassphraseBody>([d](const Call&, NewPassphraseBody& b) {
             return Done(d->ChangePassphrase(std::move(b.next)), "changed", true);
           }));
  // The confirmation text is passed on without a check at this level.
  r.Handle("POST", "/v1/start-over", WithBody<StartOverBody>([d](const Call&, StartOverBody& b) {
             return Done(d->StartOver(b.confirm), "reset", true);
           }));
  r.Handle("POST", "/v1/unlock", WithBody<UnlockBody>([d](const Call&, UnlockBody& b) {
             return Done(d->Unlock(std::move(b.secret)), "unlocked", true);
           }));
  // The body is the destination itself, with no key around it, unlike in "/v1/recover".
  r.Handle("POST", "/v1/recover/machines", WithBody<jobs::DestConfig>([d](const Call& c, jobs::DestConfig& dest) {
             auto machines = d->RecoverableMachines(c.ctx, dest);
             if (!machines.ok()) return ReplyError(machines.error());
             return Reply(ListOf(*machines, [](const daemon::RecoverableMachine& m) { return daemon::ToJson(m); }));
           }));
  r.Handle("POST", "/v1/recover", WithBody<RecoverBody>([d](const Call& c, RecoverBody& b) {
             // The request's context goes along here, unlike with setup and unlock, so the daemon
             // can notice that the client went away.
             auto res =
                 d->Recover(c.ctx, b.destination, b.machineId, std::move(b.recoveryKey), std::move(b.passphrase));
             return res.ok() ? Reply(daemon::ToJson(*res)) : ReplyError(res.error());
           }));
}

void RunRoutes(Router& r, const DaemonPtr& d) {
  r.Handle("GET", "/v1/status", [d](const Call& c) {
    auto st = d->Status(c.ctx);
    return st.ok() ? Reply(daemon::ToJson(*st)) : Fail(st.error());
  });
  r.Handle("GET", "/v1/runs", [d](const Call& c) {
    // A missing or unreadable "n" becomes 0, and a negative one goes through as it is; what such a
    // count means is left to the daemon.
    auto runs = d->Runs(c.ctx, ParseCount(c.Query("n")));
    if (!runs.ok()) return Fail(runs.error());
    return Reply(ListOf(*runs, [](const state::RunRow& row) { return state::ToJson(row); }));
  });
  r.Handle("POST", "/v1/jobs", WithBody<UpsertJobRequest>([d](const Call& c, UpsertJobRequest& req) {
             return Done(d->UpsertJob(c.ctx, req.id, req.config), "id", req.id);
           }));
  r.Handle("POST", "/v1/jobs/{id}/delete", [d](const Call& c) {
    std::string id = c.PathValue("id");
    return Done(d->DeleteJob(c.ctx, id), "deleted", id);
  });
  r.Handle("GET", "/v1/jobs/{id}", [d](const Call& c) {
    auto cfg = d->JobConfig(c.ctx, c.PathValue("id"));
    return cfg.ok() ? Reply(jobs::ToJson(*cfg)) : Fail(cfg.error());
  });
  // Answered at once, before the job or the lock state is looked at: the run's outcome lands in
  // its run row, and a run that is refused leaves none.
  r.Handle("POST", "/v1/jobs/{id}/run", [d](const Call& c) {
    std::string id = c.PathValue("id");
    // Gets no request context, so a client that hangs up does not end the run that way. Nothing is
    // returned either, hence {"started": id} even for an id that names no job.
    d->StartRunJob(id);
    return Reply(OneKey("started", id));
  });
  r.Handle("POST", "/v1/jobs/{id}/cancel", [d](const Call& c) {
    std::string id = c.PathValue("id");
    return Done(d->CancelJob(id), "cancelled", id);
  });
  // A folder destination that a run could not recognise, declared a new disk by the user.
  r.Handle("POST", "/v1/jobs/{id}/new-disk", WithBody<NewDiskBody>([d](const Call& c, NewDiskBody& b) {
             return Done(d->TakeAsNewDisk(c.ctx, c.PathValue("id"), b.destination), "newDisk", b.destination);
           }));
}

void DestinationRoutes(Router& r, const DaemonPtr& d) {
  r.Handle("POST", "/v1/destinations/probe", WithBody<jobs::DestConfig>([d](const Call& c, jobs::DestConfig& dest) {
             // Has no error branch: once the body decodes, the answer is a 200 whose JSON carries
             // the finding.
             return Reply(daemon::ToJson(d->ProbeDestination(c.ctx, dest)));
           }));
  r.Handle("POST", "/v1/destinations/buckets", WithBody<daemon::S3Creds>([d](const Call& c, daemon::S3Creds& creds) {
             auto names = d->ListBuckets(c.ctx, creds);
             if (!names.ok()) return Fail(names.error());
             // The list sits under a key here, so no buckets gives {"buckets":null} instead of a
             // bare null.
             return Reply(OneKey("buckets", ListOf(*names, [](const std::string& n) { return json::Value(n); })));
           }));
  r.Handle("POST", "/v1/destinations/create-bucket",
           WithBody<RetentionRequest>([d](const Call& c, RetentionRequest& q) {
             // Same record and argument order as for set-retention below; days and mode go on as
             // received, with no check at this level.
             auto rep = d->CreateLockedBucket(c.ctx, q.bucket, q.days, q.mode, q.confirmCompliance, q.creds);
             return rep.ok() ? Reply(s3lock::ToJson(*rep)) : Fail(rep.error());
           }));
  r.Handle("POST", "/v1/destinations/lock-status", WithBody<BucketRequest>([d](const Call& c, BucketRequest& q) {
             return Reply(daemon::ToJson(d->BucketLockStatus(c.ctx, q.bucket, q.creds)));
           }));
  r.Handle("POST", "/v1/destinations/set-retention",
           WithBody<RetentionRequest>([d](const Call& c, RetentionRequest& q) {
             auto rep = d->SetBucketRetention(c.ctx, q.bucket, q.days, q.mode, q.confirmCompliance, q.creds);
             return rep.ok() ? Reply(s3lock::ToJson(*rep)) : Fail(rep.error());
           }));
  r.Handle("POST", "/v1/destinations/oauth", WithBody<ProviderBody>([d](const Call& c, ProviderBody& b) {
             auto answer = d->OAuthConnect(c.ctx, b.provider);
             if (!answer.ok()) return Fail(answer.error());
             json::Value v = json::Value::object();
             for (const auto& [k, val] : *answer) v[k] = val;  // a std::map: keys in byte order
             return Reply(v);
           }));
  r.Handle("GET", "/v1/mail/detect", [d](const Call&) {
    // Takes no context and returns the list directly, so there is no failure to map; an empty list
    // gives null.
    return Reply(ListOf(d->DetectMail(), [](const api::Source& s) { return mailsync::ToJson(s); }));
  });
}

void RestoreRoutes(Router& r, const DaemonPtr& d) {
  r.Handle("GET", "/v1/points", [d](const Call& c) {
    auto points = d->Points(c.ctx, c.Query("job"));
    if (!points.ok()) return Fail(points.error());
    return Reply(ListOf(*points, [](const daemon::Point& p) { return daemon::ToJson(p); }));
  });
  r.Handle("GET", "/v1/browse", [d](const Call& c) {
    // These texts come form-decoded from the query, so a "+" in a folder name must be sent as
    // "%2B". A missing key arrives as "", the same as an empty one.
    auto entries = d->Browse(c.ctx, c.Query("job"), c.Query("point"), c.Query("dir"));
    if (!entries.ok()) return Fail(entries.error());
    return Reply(ListOf(*entries, [](const api::BrowseEntry& e) { return json::Value(e); }));
  });
  // What the restore would replace in its output folder, before the user starts it.
  r.Handle("POST", "/v1/restore/check", WithBody<StartRestoreRequest>([d](const Call& c, StartRestoreRequest& q) {
             auto check = d->CheckRestore(c.ctx, q.job, q.point, q.folder, q.out);
             return check.ok() ? Reply(daemon::ToJson(*check)) : Fail(check.error());
           }));
  // The request's context covers the checks only; the restore runs on a thread of its own.
  r.Handle("POST", "/v1/restore", WithBody<StartRestoreRequest>([d](const Call& c, StartRestoreRequest& q) {
             // Success means the restore was accepted, not that it has finished; the answer
             // repeats the job text of the request.
             return Done(d->Restore(c.ctx, q.job, q.point, q.folder, q.out), "restoring", q.job);
           }));
  r.Handle("POST", "/v1/restore/{id}/cancel", [d](const Call& c) {
    std::string id = c.PathValue("id");
    return Done(d->CancelRestore(id), "cancelled", id);
  });
}

}  // namespace

// No two patterns here fit the same method and path, so the order of these four calls does not
// matter. A literal route such as GET "/v1/jobs/next" would have to be added ahead of
// "/v1/jobs/{id}", since the first fit wins.
Router Server::Handler() const {
  Router r;
  RunRoutes(r, d_);
  KeyRoutes(r, d_);
  DestinationRoutes(r, d_);
  RestoreRoutes(r, d_);
  return r;
}

Result<platform::UniqueFd> Listen(const std::string& path) {
  auto listener = platform::ListenUnixPrivate(path, kListenBacklog);
  // The cause is kept and the path added, so the message shows which socket could not be opened.
  if (!listener.ok()) return Wrap(listener.error(), "ipc: no se pudo abrir el pipe {}", path);
  return listener;
}

Error Server::Serve(const Context& stop, platform::UniqueFd listener, const std::string& path) {
  Router router = Handler();
  // The `ipc::` is needed because the member `Serve` hides the free function. The callback refers
  // to the local `router`, so the server loop must be done with it before returning. Ownership of
  // the listening socket passes on with the move.
  return ipc::Serve(stop, std::move(listener), path,
                    [&router](const Context& ctx, const Request& req) { return router.Serve(ctx, req); });
}

Error Server::ListenAndServe(const Context& stop, const std::string& path) {
  // A socket that cannot be opened ends the call here, before a router is built.
  VEL_ASSIGN_OR_RETURN(platform::UniqueFd listener, Listen(path));
  return Serve(stop, std::move(listener), path);
}

}  // namespace vel::ipc

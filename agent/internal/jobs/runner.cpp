#include "agent/internal/jobs/runner.h"

#include <openssl/rand.h>

#include "agent/internal/jobs/uncovered.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "base/strings.h"
#include "base/timefmt.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/fsmeta.h"

namespace vel::jobs {
namespace {

constexpr int kShardWidth = 2;
constexpr int kDefaultWorkers = 8;
constexpr size_t kIdentityBytes = 16;
// How far after this machine's clock an existing point may lie and still date the next one
// after it (a clock set back a little); beyond that the next point takes its own start.
constexpr std::chrono::seconds kPointTimeTolerance{600};
// Uploads in flight at once to one S3 destination: over the internet each request waits tens of
// milliseconds for the network, not for a processor.
constexpr int kS3Uploads = 32;

// Replaces, in texts bound for logs, errors and reports, every raw destination name (the
// chunk-index key, the destination id, a bridge connection string) by the form that may be
// shown, so no secret of a connection string leaves the run.
class Redactor {
 public:
  void Add(const std::string& raw, const std::string& shown) { names_.Add(raw, shown); }
  std::string Text(std::string_view s) const { return names_.Apply(s); }

  // The same error (identity and kind kept) with its text hidden.
  Error Err(const Error& e) const {
    if (!e) return e;
    std::string text = Text(e.text());
    return text == e.text() ? e : Error::Wrap(std::move(text), e);
  }

 private:
  api::RedactReplacer names_;
};

// One destination of the run.
struct RunDest {
  const DestConfig* cfg = nullptr;
  std::string id;     // DestId
  std::string shown;  // ShownID
  api::StorePtr store;
  size_t position = 0;    // in the job's list of destinations
  std::string openError;  // why it could not be opened; it then takes no part in the run
  std::string indexId;    // its name in the chunk index; empty when the run uses no index there
  // Chunks the index knows missing or damaged there: stored again, and files naming them read again.
  std::shared_ptr<const std::set<std::string>> damaged;
  std::string identity;  // of the copy there, once read or written
  std::string note;      // told in the destination's report without failing it (a new disk)
  // What its current versions hid (delete markers, versions written over) and the run stored
  // again, told once in the destination's report.
  Uncovered uncovered;
  // The version of each chunk that has several there which the points use (destination keys).
  std::map<std::string, std::string> versions;
};

// What a run opened, closed on every way out: the previous-point indexes first (the last built
// first), then each bridge child in destination order.
class Opened {
 public:
  ~Opened() {
    for (auto it = prevs_.rbegin(); it != prevs_.rend(); ++it) {
      if (*it) (void)(*it)->Close();
    }
    for (const api::StorePtr& st : stores_) CloseStore(st);
  }
  void AddStore(api::StorePtr st) { stores_.push_back(std::move(st)); }
  void AddPrev(std::shared_ptr<api::PrevIndex> p) { prevs_.push_back(std::move(p)); }

 private:
  std::vector<api::StorePtr> stores_;
  std::vector<std::shared_ptr<api::PrevIndex>> prevs_;
};

api::Policy PolicyOf(const std::string& text) {
  if (text == "all") return api::Policy::kAll;
  if (text == "any") return api::Policy::kAny;
  return api::Policy::kPrimary;
}

vel::Result<api::StorePtr> OpenPlain(const Context& ctx, const DestConfig& d, const api::FSOptions& fs_opts) {
  if (d.Type == "fs") {
    VEL_ASSIGN_OR_RETURN(api::FSPtr fs, api::Fn.NewFS(d.Path, fs_opts));
    return api::StorePtr(std::move(fs));
  }
  if (d.Type == "s3") {
    VEL_ASSIGN_OR_RETURN(api::S3Ptr s3, api::Fn.NewS3(ctx, S3SettingsOf(d)));
    // The same grouping for S3: many uploads in flight, waited for at each sync.
    if (fs_opts.deferSync) s3->UploadInBackground(kS3Uploads, ctx);
    return api::StorePtr(std::move(s3));
  }
  if (d.Type == "bridge") {
    VEL_ASSIGN_OR_RETURN(std::unique_ptr<api::RemoteStore> remote, api::Fn.NewRemote(RemoteOptionsOf(d), ctx));
    return api::StorePtr(std::move(remote));
  }
  return Errorf("jobs: tipo de destino desconocido {}", Quote(d.Type));
}

vel::Result<api::StorePtr> OpenPaced(const Context& ctx, const DestConfig& d, const api::FSOptions& fs_opts) {
  VEL_ASSIGN_OR_RETURN(api::StorePtr st, OpenPlain(ctx, d, fs_opts));
  if (d.ThrottleMbps > 0) st = std::make_shared<api::Throttled>(std::move(st), d.ThrottleMbps);
  return st;
}

// Makes what was written to `st` so far durable; nothing to do for a store whose every Put is.
Error SyncStore(api::Store& st) {
  api::Syncer* s = api::AsSyncer(st);
  return s ? s->Sync() : Error();
}

// The destination's identity, written there on first use.
vel::Result<std::string> DestinationIdentity(const Context& ctx, api::Store& st, const api::Box& box,
                                             const std::string& machine_id) {
  vel::Result<std::string> known = ReadIdentity(ctx, st, box, machine_id);
  if (known.ok() || !known.error().Is(api::kErrNotFound)) return known;
  const std::string key = DestinationIdentityKey(machine_id);
  Bytes raw(kIdentityBytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return Error::New("jobs: sin bytes aleatorios");
  std::string id = HexEncode(raw);
  json::Value v = json::Value::object();
  v["id"] = id;
  VEL_ASSIGN_OR_RETURN(Bytes sealed, box.Seal(AsBytes(json::Encode(v)), key));
  VEL_TRY(st.Put(ctx, key, sealed));
  // The chunk index keeps this run's rows under the id: one lost in a power cut would leave
  // them to a place that no longer answers to it.
  VEL_TRY(SyncStore(st));
  return id;
}

// The S3 store behind a run's store (under an upload pacing wrapper, if any); null for others.
api::S3* AsS3(const api::StorePtr& st) {
  api::Store* s = st.get();
  if (auto* t = dynamic_cast<api::Throttled*>(s)) s = t->inner().get();
  return dynamic_cast<api::S3*>(s);
}

// The version of `key` at `d` that `accept` takes, newest first, past delete markers and versions
// that it refuses; its bytes in `good` when asked for. Empty (and no error) where the store keeps
// no versions.
vel::Result<std::string> AcceptedVersion(const Context& ctx, const RunDest& d, const std::string& key,
                                         const std::function<bool(ByteView)>& accept, Bytes* good = nullptr) {
  api::VersionReader* versions = d.store->AsVersionReader();
  if (versions == nullptr) return std::string();
  vel::Result<std::string> found = versions->FindVersion(
      ctx, key,
      [&](Bytes b) {
        if (!accept(b)) return false;
        if (good != nullptr) *good = std::move(b);
        return true;
      },
      false);
  // Versions that cannot be listed leave the current one, as where the store keeps none.
  if (!found.ok() && found.error().Is(api::kErrVersionsUnlisted)) return std::string();
  return found;
}

// Whether `sealed` opens as the object `name` (a chunk's identifier, or the key of a manifest, a
// shard or the destination's identity).
bool Opens(const Env& env, ByteView sealed, std::string_view name) { return env.Box->Open(sealed, name).ok(); }

// The good version of a key found out of sight at `d` (`under_marker`, or below versions that do
// not open) is stored again from `good`, and noted for the destination's report.
// An object stored again at `d` is the version everyone reads, and the one the locks are
// extended on; a chunk's is a new version, whose lock the index does not know yet.
void StoredAgain(const Context& ctx, const Env& env, RunDest& d, const std::string& key,
                 const api::S3::Stored& stored) {
  if (stored.versionId.empty()) {
    d.versions.erase(key);
  } else {
    d.versions[key] = stored.versionId;
  }
  const int64_t size = stored.size;
  const std::string id = api::IDFromKey(key);
  if (d.indexId.empty() || !key.starts_with(api::Fn.ChunkPrefix(env.MachineID)) || !api::LooksLikeId(id)) return;
  if (Error e = env.Index->Mark(ctx, d.indexId, {{id, size}})) {
    Logf(env.Log, "jobs: {}: no se pudo anotar el chunk {} vuelto a guardar: {}", d.shown, id, e);
  }
}

void PutBack(const Context& ctx, const Env& env, RunDest& d, const std::string& key, bool under_marker,
             const Bytes& good) {
  api::S3* s3 = AsS3(d.store);
  if (s3 == nullptr || d.uncovered.Seen(key)) return;
  vel::Result<api::S3::Stored> stored = s3->PutNamed(ctx, key, good);
  if (stored.ok()) StoredAgain(ctx, env, d, key, *stored);
  d.uncovered.Add(key, under_marker, stored.ok() ? Error() : stored.error());
}

// The newest version of `key` at `d` that opens as `name` (a chunk's identifier, or the key),
// kept as the one the locks are extended on when `remember`. It is stored again when a delete
// marker hides it (`under_marker`) or versions that do not open lie over it; two good versions
// (two runs stored it at once) need nothing.
vel::Result<std::string> TakeOpeningVersion(const Context& ctx, const Env& env, RunDest& d, const std::string& key,
                                            const std::string& name, bool under_marker, bool remember) {
  Bytes good;
  int looked = 0;
  vel::Result<std::string> version = AcceptedVersion(
      ctx, d, key,
      [&](ByteView b) {
        ++looked;
        return Opens(env, b, name);
      },
      &good);
  if (!version.ok()) return version;
  if (remember) d.versions[key] = *version;
  if (under_marker || looked > 1) PutBack(ctx, env, d, key, under_marker, good);
  return version;
}

// What a deletion without a version id, or a write over a locked version, left on a versioned S3
// destination: the locked versions under delete markers or under versions that do not open.
// Before the run uses the destination, every such chunk, point and point part is looked at
// version by version and the newest that opens is stored again, so that plain reads (and other
// computers) find it and the chunk index can trust it; chunks with no version that opens leave
// the index, so that this run stores them again wherever the new point needs them. The versions
// found are what the point's locks are extended on.
void LookPastCurrentVersions(const Context& ctx, const Env& env, RunDest& d, const Redactor& hide) {
  if (d.cfg->Type != "s3") return;
  const DestConfig& c = *d.cfg;
  Error e = [&]() -> Error {
    VEL_ASSIGN_OR_RETURN(api::AdminPtr admin, api::Fn.NewS3Lock(ctx, S3SettingsOf(c)));
    VEL_ASSIGN_OR_RETURN(bool versioned, admin->KeepsVersions(ctx));
    if (!versioned) return {};
    const std::string object_prefix = ObjectPrefix(c);
    VEL_ASSIGN_OR_RETURN(std::vector<api::StoredKey> layered,
                         admin->Layered(ctx, object_prefix + api::Fn.ChunkPrefix(env.MachineID)));
    std::vector<std::string> lost;
    for (const api::StoredKey& k : layered) {
      const std::string key = k.key.substr(object_prefix.size());
      const std::string id = api::IDFromKey(key);
      if (!api::LooksLikeId(id)) continue;
      if (!TakeOpeningVersion(ctx, env, d, key, id, k.underMarker, true).ok()) {
        VEL_TRY(ctx.Err());
        if (k.underMarker) lost.push_back(id);
      }
    }
    if (!lost.empty() && !d.indexId.empty()) {
      VEL_TRY(env.Index->Drop(ctx, d.indexId, lost).error());
      const bool one = lost.size() == 1;
      Logf(env.Log, "jobs: {} de {} {} tras marcas de borrado sin ninguna versión que se abra: esta copia {}",
           CountOf(static_cast<int64_t>(lost.size()), "chunk", "chunks"), d.shown, one ? "oculto" : "ocultos",
           one ? "lo vuelve a subir si lo necesita" : "vuelve a subir los que necesita");
    }
    VEL_ASSIGN_OR_RETURN(api::PointVersions points, admin->Points(ctx, object_prefix, env.MachineID));
    std::vector<std::string> hidden = points.hiddenKeys;
    hidden.insert(hidden.end(), points.hiddenOthers.begin(), points.hiddenOthers.end());
    for (const std::string& key : hidden) {
      vel::Result<std::string> version = TakeOpeningVersion(ctx, env, d, key, key, true, false);
      if (!version.ok() && !d.uncovered.Seen(key)) {
        VEL_TRY(ctx.Err());
        d.uncovered.Add(key, true, version.error());
      }
    }
    for (const std::string& key : points.layeredKeys) (void)TakeOpeningVersion(ctx, env, d, key, key, false, false);
    return {};
  }();
  if (e) {
    Logf(env.Log, "jobs: no se pudo mirar bajo las marcas de borrado de {}: {}", d.shown, hide.Text(e.text()));
  }
}

// Stores again the good versions that the run's reads at `d` took from under a delete marker or
// from below a version that did not open (the destination's identity, a point it started from,
// the key file's copy, what the check read), once each.
void RestoreRecovered(const Context& ctx, const Env& env, RunDest& d) {
  api::S3* s3 = AsS3(d.store);
  if (s3 == nullptr) return;
  for (const api::RecoveredObject& r : s3->Recovered()) {
    if (d.uncovered.Seen(r.key)) continue;
    vel::Result<api::S3::Stored> stored = s3->RestoreVersion(ctx, r.key, r.versionId);
    if (stored.ok()) StoredAgain(ctx, env, d, r.key, *stored);
    d.uncovered.Add(r.key, r.underMarker, stored.ok() ? Error() : stored.error());
  }
}

// The manifest keys of each destination's points, oldest first; none where the listing failed.
using PointLists = std::vector<std::optional<std::vector<std::string>>>;
PointLists ListPoints(const Context& ctx, const Env& env, const std::vector<RunDest>& dests) {
  PointLists out;
  for (const RunDest& d : dests) {
    vel::Result<std::vector<std::string>> keys = api::Fn.ListManifests(ctx, *d.store, env.MachineID);
    out.push_back(keys.ok() ? std::optional(std::move(*keys)) : std::nullopt);
  }
  return out;
}

// The second of the newest real point on any destination, -1 when there is none. Only a
// manifest that opens under this machine's keys counts, and none dated more than
// kPointTimeTolerance after `now`: a file planted under a name far in the future must not date
// every later point after it.
int64_t NewestPointTime(const Context& ctx, const Env& env, const std::vector<RunDest>& dests, const PointLists& lists,
                        int64_t now) {
  const int64_t latest = now + kPointTimeTolerance.count();
  int64_t newest = -1;
  for (size_t i = 0; i < dests.size(); ++i) {
    if (!lists[i]) continue;
    for (auto it = lists[i]->rbegin(); it != lists[i]->rend(); ++it) {
      const int64_t t = api::ManifestTime(env.MachineID, *it);
      if (t <= newest) break;
      if (t > latest) continue;
      if (api::Fn.LoadManifest(ctx, *dests[i].store, *env.Box, *it).ok()) {
        newest = t;
        break;
      }
    }
  }
  return newest;
}

// The point a destination's run starts from: the newest point of this job that the destination
// holds; the destination's newest only when the job has none (two jobs sharing a destination
// keep different trees under the same paths). None when the job's points are all elsewhere.
vel::Result<api::LatestResult> BaseOf(const Context& ctx, const Env& env, const RunDest& d,
                                      const std::optional<std::vector<std::string>>& listed) {
  if (env.OwnPoints.empty()) return api::Fn.LatestManifest(ctx, *d.store, *env.Box, env.MachineID);
  std::vector<std::string> keys;
  if (listed) {
    keys = *listed;
  } else {
    VEL_ASSIGN_OR_RETURN(keys, api::Fn.ListManifests(ctx, *d.store, env.MachineID));
  }
  const std::set<std::string> present(keys.begin(), keys.end());
  for (const std::string& key : env.OwnPoints) {
    if (present.count(key) == 0) continue;
    VEL_ASSIGN_OR_RETURN(api::Manifest m, api::Fn.LoadManifest(ctx, *d.store, *env.Box, key));
    if (m.chunkPrefix != api::Fn.ChunkPrefix(env.MachineID)) {
      return Errorf("el manifiesto {} usa el prefijo {}", key, Quote(m.chunkPrefix));
    }
    return api::LatestResult{std::move(m), key};
  }
  return api::LatestResult{};
}

// The previous point of one destination as a lookup, or none: then every file of this
// destination's run is handled in full.
std::shared_ptr<api::PrevIndex> BuildPrev(const Context& ctx, const Env& env, const RunDest& d,
                                          const std::optional<std::vector<std::string>>& listed, const Redactor& hide) {
  vel::Result<api::LatestResult> base = BaseOf(ctx, env, d, listed);
  if (!base.ok() || !base->manifest) {
    if (base.ok()) {
      Logf(env.Log, "jobs: {} sin punto anterior que aprovechar: se copia completo", d.shown);
    } else {
      Logf(env.Log, "jobs: {} sin base utilizable ({}): se copia completo", d.shown, hide.Text(base.error().text()));
    }
    return nullptr;
  }
  auto built = api::Fn.BuildPrevIndex(ctx, d.store, env.Box, base->key, *base->manifest, env.WorkDir);
  if (!built.ok()) {
    Logf(env.Log, "jobs: previndex de {} falló ({}): completo", d.shown, hide.Text(built.error().text()));
    return nullptr;
  }
  return std::shared_ptr<api::PrevIndex>(std::move(*built));
}

// Whether `text` is a key-file copy of this machine as it was written (any format of it).
bool IsOwnKeyFileCopy(const Env& env, ByteView text) {
  vel::Result<api::ReadCopy> read = api::ParseRecoveryCopy(AsText(text));
  return read.ok() && read->state != api::CopyState::kDamaged && read->file.MachineID == env.MachineID;
}

// Adds `text` to a destination's report and makes the run "partial".
void WarnOn(Result& res, const RunDest& d, const std::string& text) {
  std::string& error = res.destinations[d.position].error;
  error = error.empty() ? text : error + "; " + text;
  res.status = "partial";
}

// The key file of this computer could not be read, so no healthy destination's copy of it was
// brought up to date: each says whether it still holds an earlier copy, for without one a new
// computer could not take the machine's backups over from there.
void KeyFileUnread(const Context& ctx, const Env& env, const std::vector<RunDest>& dests,
                   const std::vector<api::DestReport>& reports, Result& res, const Error& why, const Redactor& hide) {
  Logf(env.Log, "jobs: no se pudo leer el fichero de claves para copiarlo a los destinos: {}", why);
  const std::string key = KeyFileCopyKey(env.MachineID);
  for (size_t i = 0; i < dests.size(); ++i) {
    if (i < reports.size() && reports[i].degraded) continue;
    vel::Result<bool> held = dests[i].store->Exists(ctx, key);
    const std::string_view consequence =
        held.ok() && *held ? "la copia de la clave que ya hay en este destino no se ha podido poner al día"
                           : "este destino sigue sin copia de la clave, y sin ella un equipo nuevo no podría recuperar "
                             "desde aquí las copias de este equipo";
    WarnOn(res, dests[i],
           fmt::format("no se pudo leer el fichero de claves de este equipo, así que {} (se reintenta en la próxima "
                       "copia): {}",
                       consequence, hide.Text(why.text())));
  }
}

// Leaves a copy of the key file on every healthy destination where it is missing or differs.
// The copy holds the recovery wrap alone (see keyring::RecoveryCopy). A destination the copy
// does not reach is named in its report and makes the run "partial": a new computer could not
// take the machine's backups over from there. A copy found damaged, or written over, is stored
// again and told in the destination's report.
void CopyKeyFile(const Context& ctx, const Env& env, std::vector<RunDest>& dests,
                 const std::vector<api::DestReport>& reports, Result& res, const Redactor& hide) {
  if (env.KeyFile.empty()) return;
  vel::Result<std::string> copy = [&]() -> vel::Result<std::string> {
    VEL_ASSIGN_OR_RETURN(api::KeyFile file, api::Fn.LoadKeyring(env.KeyFile));
    return api::RecoveryCopy(file);
  }();
  if (!copy.ok()) return KeyFileUnread(ctx, env, dests, reports, res, copy.error(), hide);
  const Bytes file(copy->begin(), copy->end());
  const std::string key = KeyFileCopyKey(env.MachineID);
  for (size_t i = 0; i < dests.size(); ++i) {
    if (i < reports.size() && reports[i].degraded) continue;
    RunDest& d = dests[i];
    vel::Result<Bytes> have = api::GetOpened<Bytes>(ctx, *d.store, key, [&](Bytes b) -> vel::Result<Bytes> {
      if (b != file && !IsOwnKeyFileCopy(env, b)) return Error::New("copia dañada", ErrKind::kCorrupt);
      return b;
    });
    // Read from under a marker or from below a damaged version: stored again at the run's end.
    if (have.ok() && *have == file) continue;
    Error e = d.store->Put(ctx, key, file);
    if (!e) e = SyncStore(*d.store);
    // A good copy below what was there: the one just stored takes its place.
    std::optional<api::RecoveredObject> found;
    if (api::S3* s3 = AsS3(d.store)) {
      for (const api::RecoveredObject& r : s3->Recovered()) {
        if (r.key == key) found = r;
      }
    }
    if (found) {
      if (!d.uncovered.Seen(key)) d.uncovered.Add(key, found->underMarker, e);
    } else if (!have.ok() && have.error().Is(ErrKind::kCorrupt) && !d.uncovered.Seen(key)) {
      d.uncovered.Add(key, false, e);
    }
    if (!e) continue;
    Logf(env.Log, "jobs: copia del fichero de claves en {} falló: {}", d.shown, hide.Text(e.text()));
    WarnOn(res, d,
           fmt::format("la copia de la clave no se pudo guardar en este destino, y sin ella un equipo nuevo no podría "
                       "recuperar desde aquí las copias de este equipo (se reintenta en la próxima copia): {}",
                       hide.Text(e.text())));
  }
}

// The versions of the point's objects at `d` that its locks are extended on, where the bucket
// keeps versions: each shard's, and each of `alongside`'s (the identity and the key file's copy),
// newest first past versions that do not open; the chunks' come from the look at the run's start.
std::map<std::string, std::string> PointObjectVersions(const Context& ctx, const Env& env, const RunDest& d,
                                                       const api::Manifest& manifest,
                                                       const std::vector<std::string>& alongside) {
  std::map<std::string, std::string> versions = d.versions;
  auto resolve = [&](const std::string& key, const std::function<bool(ByteView)>& accept) {
    vel::Result<std::string> v = AcceptedVersion(ctx, d, key, accept);
    if (v.ok() && !v->empty()) versions[key] = *v;
  };
  for (const layout::ShardInfo& sh : manifest.shards) {
    resolve(sh.key, [&](ByteView b) { return Opens(env, b, sh.key); });
  }
  for (const std::string& key : alongside) {
    if (key == KeyFileCopyKey(env.MachineID)) {
      resolve(key, [&](ByteView b) { return IsOwnKeyFileCopy(env, b); });
    } else {
      resolve(key, [&](ByteView b) { return Opens(env, b, key); });
    }
  }
  return versions;
}

// The lock of the point's manifest at `d`: that of the version that opens, newest first (not of
// a version written over it).
vel::Result<api::ObjectLock> ManifestLock(const Context& ctx, const Env& env, const RunDest& d, const api::Admin& admin,
                                          const std::string& manifest_key) {
  vel::Result<std::string> version =
      AcceptedVersion(ctx, d, manifest_key, [&](ByteView b) { return Opens(env, b, manifest_key); });
  if (!version.ok()) return version.error();
  return admin.Lock(ctx, ObjectPrefix(*d.cfg) + manifest_key, *version);
}

// Brings one point's objects on one S3 destination to its manifest's lock, `alongside` (keys
// of objects every point needs) with them, and logs how it went.
Error ExtendPoint(const Context& ctx, const Env& env, const RunDest& d, const api::Admin& admin,
                  const std::string& manifest_key, const api::Manifest& manifest, const api::ObjectLock& lock,
                  const std::vector<std::string>& chunks, std::vector<std::string> alongside, const Redactor& hide) {
  std::map<std::string, std::string> versions = PointObjectVersions(ctx, env, d, manifest, alongside);
  api::KeepTarget target{ObjectPrefix(*d.cfg), &manifest,          d.indexId.empty() ? nullptr : env.Index, d.indexId,
                         std::move(alongside), std::move(versions)};
  api::KeepReport r = api::ExtendPointLocks(ctx, admin, target, lock, chunks);
  Logf(env.Log,
       "jobs: bloqueo de {} hasta {} ({}) del punto {}: {} chunks, {} por debajo ampliados hasta {} con {} "
       "peticiones; {} shards con {} peticiones; {} objetos comunes con {} peticiones",
       d.shown, FormatRFC3339(r.target), lock.mode, manifest_key, r.chunks, r.fellShort, FormatRFC3339(r.extendedTo),
       r.requests, r.shards, r.shardRequests, r.alongside, r.alongsideRequests);
  if (r.recordError) {
    Logf(env.Log, "jobs: bloqueo de {}: fechas no anotadas en el índice: {}", d.shown, hide.Text(r.recordError.text()));
  }
  if (r.failed == 0 && !r.error) return {};
  return Wrap(r.error, "bloqueo sin ampliar en {} del punto {} (debe quedar protegido hasta {})",
              CountOf(r.failed, "objeto", "objetos"), manifest_key, FormatRFC3339(r.target));
}

// The new point's locks on one S3 destination: when its manifest carries an Object Lock
// retention, every chunk of the point is brought to at least the manifest's date. `chunks` is
// filled on the first locked destination and shared with the others.
Error KeepLockedOn(const Context& ctx, const Env& env, const RunDest& d, const api::Admin& admin,
                   const std::string& manifest_key, const api::Manifest& manifest, const api::StorePtr& entries,
                   std::optional<std::vector<std::string>>& chunks, const Redactor& hide) {
  vel::Result<api::ObjectLock> lock = ManifestLock(ctx, env, d, admin, manifest_key);
  if (!lock.ok()) return Wrap(lock.error(), "no se pudo leer el bloqueo del manifiesto");
  if (lock->mode.empty()) return {};  // a bucket without a default retention keeps nothing locked
  if (!chunks) {
    vel::Result<std::vector<std::string>> ids = api::PointChunkIDs(ctx, manifest, entries, env.Box);
    if (!ids.ok()) return Wrap(ids.error(), "no se pudieron leer los chunks del punto");
    chunks = std::move(*ids);
  }
  // The identity names the chunk index's rows of this place; the key file's copy is the only
  // way a new computer opens any point here. Both outlive every point.
  std::vector<std::string> alongside;
  if (!d.indexId.empty()) alongside.push_back(DestinationIdentityKey(env.MachineID));
  if (!env.KeyFile.empty()) alongside.push_back(KeyFileCopyKey(env.MachineID));
  return ExtendPoint(ctx, env, d, admin, manifest_key, manifest, *lock, *chunks, std::move(alongside), hide);
}

// One earlier point whose locks a run left unfinished, brought to its own manifest's date.
// Nothing is left to do for a point no longer there or whose lock has run out.
Error KeepPendingPoint(const Context& ctx, const Env& env, const RunDest& d, const api::Admin& admin,
                       const std::string& manifest_key, const Redactor& hide) {
  vel::Result<api::Manifest> m = api::Fn.LoadManifest(ctx, *d.store, *env.Box, manifest_key);
  if (!m.ok()) return m.error().Is(api::kErrNotFound) ? Error() : Wrap(m.error(), "punto {}", manifest_key);
  vel::Result<api::ObjectLock> lock = ManifestLock(ctx, env, d, admin, manifest_key);
  if (!lock.ok()) return Wrap(lock.error(), "no se pudo leer el bloqueo del manifiesto {}", manifest_key);
  const Clock& clock = env.RunClock != nullptr ? *env.RunClock : SystemClock();
  if (lock->mode.empty() || lock->retainUntil <= clock.Now()) return {};
  vel::Result<std::vector<std::string>> ids = api::PointChunkIDs(ctx, *m, d.store, env.Box);
  if (!ids.ok()) return Wrap(ids.error(), "no se pudieron leer los chunks del punto {}", manifest_key);
  return ExtendPoint(ctx, env, d, admin, manifest_key, *m, *lock, *ids, {}, hide);
}

// Completes on one destination what earlier runs left unfinished (cut off, refused, killed
// between their manifest and its locks). Each point done leaves the record; the others stay for
// the next run.
Error KeepPendingOn(const Context& ctx, const Env& env, const RunDest& d, const api::Admin& admin,
                    const std::string& current_key, const Redactor& hide) {
  VEL_ASSIGN_OR_RETURN(std::vector<std::string> pending, env.Index->PendingLocks(ctx, d.indexId));
  Error first;
  for (const std::string& key : pending) {
    if (key == current_key) continue;
    if (Error e = KeepPendingPoint(ctx, env, d, admin, key, hide)) {
      if (!first) first = e;
      continue;
    }
    if (Error e = env.Index->ClearPendingLock(ctx, d.indexId, key)) {
      Logf(env.Log, "jobs: {}: no se pudo anotar el bloqueo completo del punto {}: {}", d.shown, key,
           hide.Text(e.text()));
    }
  }
  return first;
}

// Before the manifest is stored: a run cut off between its manifest and the manifest's locks
// leaves the point recorded for the next run to complete.
void RememberLocksToKeep(const Context& ctx, const Env& env, const std::vector<RunDest>& dests,
                         const std::string& manifest_key, const Redactor& hide) {
  for (const RunDest& d : dests) {
    if (d.cfg->Type != "s3" || d.indexId.empty()) continue;
    if (Error e = env.Index->AddPendingLock(ctx, d.indexId, manifest_key)) {
      Logf(env.Log, "jobs: {}: no se pudo anotar el punto {} para completar su bloqueo: {}", d.shown, manifest_key,
           hide.Text(e.text()));
    }
  }
}

// Keeps the new point whole on every locked S3 destination for as long as its manifest is
// locked, then completes what earlier runs left unfinished there (only once the new point's
// locks are in place: a service refusing them refuses the others too). A destination where that
// fails makes the run "partial", with the reason in its report.
void KeepPointLocked(const Context& ctx, const Env& env, std::vector<RunDest>& dests, const std::string& manifest_key,
                     const api::Manifest& manifest, const api::StorePtr& entries, Result& res, const Redactor& hide) {
  std::optional<std::vector<std::string>> chunks;
  for (size_t i = 0; i < dests.size(); ++i) {
    const RunDest& d = dests[i];
    api::DestReport& report = res.destinations[d.position];
    if (d.cfg->Type != "s3" || report.degraded) continue;
    Error e = [&]() -> Error {
      VEL_ASSIGN_OR_RETURN(api::AdminPtr admin, api::Fn.NewS3Lock(ctx, S3SettingsOf(*d.cfg)));
      VEL_TRY(KeepLockedOn(ctx, env, d, *admin, manifest_key, manifest, entries, chunks, hide));
      if (d.indexId.empty()) return {};
      if (Error e = env.Index->ClearPendingLock(ctx, d.indexId, manifest_key)) {
        Logf(env.Log, "jobs: {}: no se pudo anotar el bloqueo completo del punto {}: {}", d.shown, manifest_key,
             hide.Text(e.text()));
      }
      return KeepPendingOn(ctx, env, d, *admin, manifest_key, hide);
    }();
    if (!e) continue;
    std::string text = hide.Text(e.text());
    Logf(env.Log, "jobs: {}: {}", d.shown, text);
    if (report.error.empty()) report.error = text;
    res.status = "partial";
  }
}

// Stops trusting what a scrubbing run found missing or damaged: on each destination, the chunks
// its own check could not open, and the chunks the index holds that one listing of it lacks
// (vanished by a lifecycle rule, a clean-up by hand, a provider's loss). They leave that
// destination's chunk index, so the next run stores them there again and reads anew the files
// that name them.
void DropDamaged(const Context& ctx, const Env& env, const std::vector<RunDest>& dests,
                 const std::vector<api::DestReport>& reports, const std::vector<std::set<std::string>>& checked_damaged,
                 const std::string& prefix, const Redactor& hide) {
  for (size_t i = 0; i < dests.size(); ++i) {
    const RunDest& d = dests[i];
    if (d.indexId.empty() || (i < reports.size() && reports[i].degraded)) continue;
    int64_t dropped = 0;
    if (!checked_damaged[i].empty()) {
      vel::Result<int64_t> n = env.Index->Drop(ctx, d.indexId, {checked_damaged[i].begin(), checked_damaged[i].end()});
      if (!n.ok()) {
        Logf(env.Log, "jobs: no se pudo quitar del índice los chunks dañados de {}: {}", d.shown,
             hide.Text(n.error().text()));
      }
      dropped += n.ok() ? *n : 0;
    }
    vel::Result<int64_t> n = env.Index->DropUnlisted(ctx, d.indexId, *d.store, prefix);
    if (!n.ok()) {
      Logf(env.Log, "jobs: no se pudo comparar el índice de chunks con el listado de {}: {}", d.shown,
           hide.Text(n.error().text()));
    }
    dropped += n.ok() ? *n : 0;
    if (dropped > 0) LogDropped(env.Log, d.shown, dropped);
  }
}

// What became of something a check found bad, appended to its problem: stored again from
// another destination, or why not.
std::string WhatBecameOf(const api::Damage& d, const Redactor& hide) {
  if (d.from.empty()) return "; ningún otro destino lo tiene bien";
  if (d.not_stored) {
    return fmt::format("; no se pudo volver a guardar desde {}: {}", d.from, hide.Text(d.not_stored.text()));
  }
  return fmt::format("; se ha vuelto a guardar desde {}", d.from);
}

// The line of a check's report for what the check of every kept point met: what it was, and
// whether it was stored again.
api::ScrubProblem ProblemOf(const api::Damage& d, const Redactor& hide) {
  return {d.key, hide.Text(d.reason) + WhatBecameOf(d, hide)};
}

// Every point the destinations `checked` keep (those they listed, and the new one): manifests
// and shards, and the chunks of this run's turn. What one lacks or holds damaged is stored again
// there from another; what stays bad is told in the destination's report, its chunks leave its
// index.
std::vector<api::HeldReport> CheckKept(const Context& ctx, const Env& env, const std::vector<RunDest>& dests,
                                       const std::vector<size_t>& checked, const std::vector<api::Held>& held,
                                       Result& res, const Redactor& hide) {
  std::vector<api::HeldReport> found = api::CheckHeld(ctx, held, env.Box, env.CheckTurn);
  for (size_t k = 0; k < checked.size(); ++k) {
    const RunDest& d = dests[checked[k]];
    const api::HeldReport& r = found[k];
    if (env.Findings) env.Findings->checked[d.shown] = {r.WholePoints, r.DamagedPoints};
    Logf(env.Log, "jobs: {}: {} puntos y {} chunks (turno {} de {}) verificados, {} problemas", d.shown,
         r.WholePoints.size(), r.ChunksChecked, env.CheckTurn % api::kChunkSlices + 1, api::kChunkSlices,
         r.Found.size());
    if (r.Unasked) {
      Logf(env.Log, "jobs: {}: la verificación no pudo leer todo: {}", d.shown, hide.Text(r.Unasked.text()));
    }
    if (r.Healthy()) continue;
    const std::string text = hide.Text(CheckedText(env.MachineID, r));
    Logf(env.Log, "jobs: {}: {}", d.shown, text);
    std::string& error = res.destinations[d.position].error;
    error = error.empty() ? text : error + "; " + text;
    res.status = "partial";
  }
  return found;
}

// The destinations `checked` as the check of kept points sees them: each with the points it
// lists, and the new one `key`.
std::vector<api::Held> HeldOf(const std::vector<RunDest>& dests, const std::vector<size_t>& checked,
                              const PointLists& listed, const std::string& key) {
  std::vector<api::Held> held;
  for (size_t i : checked) {
    std::vector<std::string> points = i < listed.size() && listed[i] ? *listed[i] : std::vector<std::string>{};
    if (std::find(points.begin(), points.end(), key) == points.end()) points.push_back(key);
    held.push_back({dests[i].store, dests[i].shown, std::move(points)});
  }
  return held;
}

// The chunks of the new point that its sample found bad at held[k] (`damaged`, by identifier),
// stored again there from another destination where they open whole; those stored
// again leave `damaged`. Answers what was met.
std::vector<api::Damage> MendSampled(const Context& ctx, const Env& env, const std::vector<api::Held>& held, size_t k,
                                     const api::Manifest& manifest, std::set<std::string>& damaged) {
  if (held.size() < 2 || damaged.empty()) return {};
  std::map<std::string, std::string> chunks;
  for (const std::string& id : damaged) {
    vel::Result<std::string> chunk_key = manifest.ChunkKey(id);
    if (chunk_key.ok()) chunks[id] = std::move(*chunk_key);
  }
  api::HeldReport r = api::MendChunks(ctx, held, env.Box, k, chunks);
  for (const api::Damage& d : r.Found) {
    if (d.StoredAgain()) damaged.erase(api::IDFromKey(d.key));
  }
  return std::move(r.Found);
}

// The sample's problems told with what became of each chunk found bad: stored again from
// another destination, or not.
void TellMended(std::vector<api::ScrubProblem>& problems, const std::vector<api::Damage>& mended,
                const Redactor& hide) {
  for (const api::Damage& d : mended) {
    bool told = false;
    for (api::ScrubProblem& p : problems) {
      if (p.Key != d.key) continue;
      p.Reason += WhatBecameOf(d, hide);
      told = true;
    }
    if (!told) problems.push_back(ProblemOf(d, hide));
  }
}

// What the check stored again at `d` is synced; each chunk among it is recorded anew in the
// chunk index: it is held there, and the retention recorded for the copy it replaced does not
// cover it.
void MarkStoredAgain(const Context& ctx, const Env& env, RunDest& d, const std::vector<api::Damage>& found) {
  const bool any = std::any_of(found.begin(), found.end(), [](const api::Damage& f) { return f.StoredAgain(); });
  if (!any) return;
  // Made durable, and in place for the listing that compares the index with the destination.
  if (Error e = SyncStore(*d.store)) {
    Logf(env.Log, "jobs: {}: lo vuelto a guardar no se pudo asegurar: {}", d.shown, e);
    return;
  }
  std::vector<api::ChunkIndexEntry> entries;
  for (const api::Damage& f : found) {
    const std::string id = api::IDFromKey(f.key);
    if (!f.StoredAgain() || !f.key.starts_with(api::Fn.ChunkPrefix(env.MachineID)) || !api::LooksLikeId(id)) continue;
    entries.push_back({id, f.stored});
    d.versions.erase(f.key);  // the copy stored again is the newest version, and the one to lock
  }
  if (entries.empty() || d.indexId.empty()) return;
  if (Error e = env.Index->Mark(ctx, d.indexId, entries)) {
    Logf(env.Log, "jobs: {}: no se pudieron anotar los chunks vueltos a guardar: {}", d.shown, e);
  }
}

// What the check stored again on a bucket under Object Lock took the bucket's default retention
// only, which may end before the points that use it (the default may have been shortened since,
// and a point's objects are kept past its manifest's date): each of those points is brought
// again to its own manifest's date, as the run's locks are, on the versions stored again. A
// chunk may be named by any point the check found whole there (`checked`); a manifest or shard
// belongs to its own point. A point that cannot be brought is left for the next run.
void LockStoredAgain(const Context& ctx, const Env& env, const RunDest& d, const api::HeldReport& checked, Result& res,
                     const Redactor& hide) {
  if (d.cfg->Type != "s3") return;
  std::set<std::string> points;
  for (const api::Damage& f : checked.Found) {
    if (!f.StoredAgain()) continue;
    if (f.key.starts_with(api::Fn.ChunkPrefix(env.MachineID))) {
      points.insert(checked.WholePoints.begin(), checked.WholePoints.end());
    } else if (!f.point.empty()) {
      points.insert(f.point);
    }
  }
  if (points.empty()) return;
  Error e = [&]() -> Error {
    VEL_ASSIGN_OR_RETURN(api::AdminPtr admin, api::Fn.NewS3Lock(ctx, S3SettingsOf(*d.cfg)));
    Error first;
    for (const std::string& point : points) {
      Error kept = KeepPendingPoint(ctx, env, d, *admin, point, hide);
      if (!kept) continue;
      if (!first) first = kept;
      if (d.indexId.empty()) continue;
      if (Error noted = env.Index->AddPendingLock(ctx, d.indexId, point)) {
        Logf(env.Log, "jobs: {}: no se pudo anotar el punto {} para completar su bloqueo: {}", d.shown, point,
             hide.Text(noted.text()));
      }
    }
    return first;
  }();
  if (!e) return;
  const std::string text =
      fmt::format("lo vuelto a guardar no se pudo bloquear hasta la fecha de sus puntos: {}", hide.Text(e.text()));
  Logf(env.Log, "jobs: {}: {}", d.shown, text);
  std::string& error = res.destinations[d.position].error;
  error = error.empty() ? text : error + "; " + text;
  res.status = "partial";
}

// Verifies a sample of the new point on every destination that took part, each with a sample of
// its own (damage at a second copy is damage all the same), and every point they keep; drops
// from each destination's chunk index what its check found bad there.
void ScrubEach(const Context& ctx, const Env& env, std::vector<RunDest>& dests,
               const std::vector<api::DestReport>& reports, const PointLists& listed, const std::string& key,
               const api::Manifest& manifest, const std::string& prefix, Result& res, const Redactor& hide) {
  std::vector<std::set<std::string>> damaged(dests.size());
  std::vector<size_t> checked;
  for (size_t i = 0; i < dests.size(); ++i) {
    if (i >= reports.size() || !reports[i].degraded) checked.push_back(i);
  }
  const std::vector<api::Held> held = HeldOf(dests, checked, listed, key);
  std::vector<api::HeldReport> kept = CheckKept(ctx, env, dests, checked, held, res, hide);
  const bool several = checked.size() > 1;
  std::vector<std::string> failures;
  for (size_t k = 0; k < checked.size(); ++k) {
    const size_t i = checked[k];
    RunDest& d = dests[i];
    api::ScrubOptions so;
    so.Log = env.Log;
    // With several copies each summary line says which one it is about.
    if (several && env.Log) so.Log = [&env, &d](std::string_view line) { Logf(env.Log, "{}: {}", d.shown, line); };
    api::ScrubResult result = api::Fn.Scrub(ctx, d.store, env.Box, manifest, so);
    DestScrub one{d.shown, std::nullopt, {}};
    if (result.report) {
      std::vector<api::Damage> mended = MendSampled(ctx, env, held, k, manifest, result.report->Damaged);
      TellMended(result.report->Problems, mended, hide);
      damaged[i] = result.report->Damaged;
      for (const api::Damage& found : kept[k].Found) result.report->Problems.push_back(ProblemOf(found, hide));
      kept[k].Found.insert(kept[k].Found.end(), mended.begin(), mended.end());
    }
    damaged[i].insert(kept[k].Damaged.begin(), kept[k].Damaged.end());
    MarkStoredAgain(ctx, env, d, kept[k].Found);
    if (result.error) {
      // A check cut short keeps its partial report; only the error is recorded.
      Error e = hide.Err(result.error);
      one.error = e.text();
      failures.push_back(several ? fmt::format("destino {}: {}", d.shown, one.error) : one.error);
      Logf(env.Log, "jobs: scrub falló: {}", failures.back());
    } else if (result.report) {
      if (!result.report->Healthy()) res.status = "partial";
      one.report = std::move(result.report);
    }
    if (i == checked.front()) res.scrub = one.report;
    if (several) res.scrubs.push_back(std::move(one));
    LockStoredAgain(ctx, env, d, kept[k], res, hide);
  }
  res.scrubError = fmt::format("{}", fmt::join(failures, "; "));
  DropDamaged(ctx, env, dests, reports, damaged, prefix, hide);
}

// What each destination's current versions hid from the run and the run stored again, once per
// destination in its report: someone with its keys deleted or wrote over what the run needs, and
// the run is "partial" for it.
void TellUncovered(const Context& ctx, const Env& env, std::vector<RunDest>& dests, Result& res, const Redactor& hide) {
  for (RunDest& d : dests) {
    RestoreRecovered(ctx, env, d);
    if (d.uncovered.empty()) continue;
    if (Error e = SyncStore(*d.store)) {
      Logf(env.Log, "jobs: {}: lo vuelto a guardar no se pudo asegurar: {}", d.shown, hide.Text(e.text()));
    }
    const std::string text = hide.Text(d.uncovered.Text(env.MachineID));
    Logf(env.Log, "jobs: {}: {}", d.shown, text);
    std::string& error = res.destinations[d.position].error;
    error = error.empty() ? text : error + "; " + text;
    res.status = "partial";
  }
}

// A run killed before its folder destination moved its objects into place left them behind
// under temporary names; the next run takes away those of writers no longer running.
void RemoveOrphanTemps(const Env& env, const RunDest& d) {
  api::Store* st = d.store.get();
  if (auto* t = dynamic_cast<api::Throttled*>(st)) st = t->inner().get();
  auto* folder = dynamic_cast<api::FS*>(st);
  if (folder == nullptr) return;
  vel::Result<int64_t> removed = folder->RemoveOrphanTemps();
  if (!removed.ok()) {
    Logf(env.Log, "jobs: no se pudieron quitar los temporales huérfanos de {}: {}", d.shown, removed.error());
  } else if (*removed > 0) {
    Logf(env.Log, "jobs: {} ficheros temporales de copias interrumpidas quitados de {}", *removed, d.shown);
  }
}

// The folders a file system comes with when it is made ("lost+found" of ext4) or that Windows
// leaves on any disk plugged into it: a drive holding only these is empty.
bool NewFileSystemFolder(std::string_view name) { return name == "lost+found" || name == "System Volume Information"; }

// Whether `path` is a new drive with nothing on it: an empty folder that is the root of a file
// system mounted there. The bare folder that an unplugged drive leaves on the system disk is
// no such root.
bool IsNewDrive(const std::string& path) {
  vel::Result<bool> root = platform::IsMountRoot(path);
  if (!root.ok() || !*root) return false;
  vel::Result<platform::UniqueFd> dir = platform::OpenDir(path);
  if (!dir.ok()) return false;
  vel::Result<std::vector<std::string>> names = platform::ListNames(dir->get());
  return names.ok() && std::all_of(names->begin(), names->end(), NewFileSystemFolder);
}

// How a folder destination that holds the job's copies was found at its path.
struct Presence {
  Error refused;          // not this job's copy (or not readable): nothing is written there
  bool offerNew = false;  // refused, and the user may declare it a new disk
  bool newDrive = false;  // an empty drive of its own: the run starts a whole copy there
};

// A folder destination that holds points of this job (its run history says so, or the service
// keeps its identity) must still be there with its own identity. A root that is missing, or
// found without the identity (the empty mount folder an unplugged disk leaves), is a disk that
// is not plugged in; another identity is another disk of this machine's copies. Making either
// anew would write a whole new copy on whatever disk holds that path now and report it as done.
// Only an empty drive mounted at the path is taken for what it is: a new disk.
Presence CheckPresent(const Context& ctx, const Env& env, RunDest& d) {
  if (d.cfg->Type != "fs" || env.StartAnew.contains(d.shown)) return {};
  auto recorded = env.Identities.find(d.shown);
  if (recorded == env.Identities.end() && !env.PointDestinations.contains(d.shown)) return {};
  const std::string& path = d.cfg->Path;
  auto refuse = [](std::string why, bool offer_new) {
    return Presence{
        Error::New(fmt::format("destino no disponible: {}; no se escribe nada allí", why), ErrKind::kNotFound),
        offer_new};
  };
  vel::Result<std::string> found = ReadIdentity(ctx, *d.store, *env.Box, env.MachineID);
  if (found.ok()) {
    if (recorded == env.Identities.end() || recorded->second.empty() || recorded->second == *found) return {};
    return refuse(fmt::format("en {} hay otro disco de copias de este equipo, no el de este destino: conecta el "
                              "disco de este destino",
                              path),
                  false);
  }
  const Error& e = found.error();
  if (e.Is(ErrKind::kCorrupt)) {
    return refuse(fmt::format("{} tiene dañado el fichero que identifica el disco de copias ({})", path, e), true);
  }
  if (!e.Is(ErrKind::kNotFound)) return Presence{e};
  if (!platform::Exists(path)) return refuse(fmt::format("{} no existe (¿disco desconectado?)", path), true);
  if (IsNewDrive(path)) return Presence{{}, false, true};
  return refuse(fmt::format("{} no guarda las copias de este equipo (¿disco desconectado?)", path), true);
}

// Added to the failure of the first destination that ends a run under the primary policy for
// want of its disk, when the job has others: why they got nothing, and how to have them copied
// all the same.
constexpr std::string_view kOthersNotCopied =
    "no se copió a los demás destinos porque el primero es el principal: sin él, la copia no se hace. Para que "
    "se copie a los demás aunque falte el primero, la política de fallos del job (\"policy\") ha de ser "
    "\"any\": se cambia en el fichero de configuración del servicio (config.json) o por su API local";

// Whether a destination that fails (cannot be opened, or lacks the point it was sent) ends the
// run under the job's failure policy: the first one under the primary policy, any under "all",
// the last healthy one under "any". `failed` destinations have failed of `total`, this one included.
bool FailureAborts(api::Policy policy, size_t position, size_t failed, size_t total) {
  switch (policy) {
    case api::Policy::kPrimary: return position == 0;
    case api::Policy::kAll: return true;
    case api::Policy::kAny: return failed == total;
  }
  return false;
}

// The job's destinations in its order, their raw names added to `hide`. Two under one id are
// refused before anything is opened or read.
vel::Result<std::vector<RunDest>> NameDestinations(const Config& cfg, Redactor& hide) {
  std::vector<RunDest> dests;
  std::set<std::string> seen;
  for (const DestConfig& d : cfg.Destinations) {
    RunDest rd{&d, DestId(d), ShownID(d), nullptr, dests.size(), {}};
    if (!seen.insert(rd.id).second) {
      return Error::New(fmt::format("fanout: destino duplicado {}", Quote(rd.shown)), ErrKind::kInvalid);
    }
    hide.Add(rd.id, rd.shown);
    if (d.Type == "bridge") hide.Add(d.Remote, api::RedactaRemote(d.Remote));
    dests.push_back(std::move(rd));
  }
  return dests;
}

// Opens the store of every destination. One that cannot be opened, or a folder one that is not
// there, fails like one that fails during the run: it ends the run only where the policy says
// so; otherwise it leaves `dests` for the list returned, is reported degraded, and the others
// get the backup. Those are what a second destination is for.
vel::Result<std::vector<RunDest>> OpenDestinations(const Context& ctx, const Env& env, api::Policy policy,
                                                   std::vector<RunDest>& dests, Opened& opened, const Redactor& hide) {
  // A run writes many small chunks: a folder destination makes them durable in groups (at
  // each sync of the run and each batch of index marks), not one by one.
  const api::FSOptions grouped{.deferSync = true};
  std::vector<RunDest> unreachable;
  const size_t total = dests.size();
  for (size_t i = 0, failed = 0; i < dests.size();) {
    RunDest& d = dests[i];
    vel::Result<api::StorePtr> st = OpenPaced(ctx, *d.cfg, grouped);
    Presence presence;
    if (st.ok()) {
      d.store = *st;
      opened.AddStore(d.store);
      presence = CheckPresent(ctx, env, d);
      if (!presence.refused) {
        if (presence.newDrive) {
          d.note = "disco nuevo: se empezó en él una copia completa";
          Logf(env.Log, "jobs: {}: disco nuevo en {}: se empieza en él una copia completa", d.shown, d.cfg->Path);
        }
        RemoveOrphanTemps(env, d);
        ++i;
        continue;
      }
      if (presence.offerNew && env.Findings != nullptr) env.Findings->unrecognized.push_back(d.shown);
    }
    Error cause = hide.Err(st.ok() ? presence.refused : st.error());
    Error err = Wrap(cause, "destino {}", d.shown);
    if (FailureAborts(policy, d.position, ++failed, total)) {
      if (policy != api::Policy::kPrimary || total == 1 || !presence.refused) return err;
      return Error::Wrap(fmt::format("{}; {}", err, kOthersNotCopied), err);
    }
    Logf(env.Log, "jobs: {}; la copia sigue en los demás destinos", err);
    d.openError = cause.text();
    unreachable.push_back(std::move(d));
    dests.erase(dests.begin() + static_cast<ptrdiff_t>(i));
  }
  return unreachable;
}

// One destination as the fan-out sink takes it. With a chunk index, its rows are named by the
// destination's identity (written there on first use), and the chunks the index knows missing
// or damaged there go along; what delete markers hide there is looked at first.
api::Dest SinkEntry(const Context& ctx, const Env& env, RunDest& d, const std::string& prefix, Redactor& hide) {
  api::Dest sd;
  sd.ID = d.id;
  sd.Store = d.store;
  sd.Layout = store::KeyLayout{prefix, kShardWidth};
  if (env.Index) {
    vel::Result<std::string> identity = DestinationIdentity(ctx, *d.store, *env.Box, env.MachineID);
    if (identity.ok()) {
      d.identity = *identity;
      sd.ID = d.id + "#" + *identity;
      sd.Index = env.Index;
      d.indexId = sd.ID;
      hide.Add(sd.ID, d.shown);
    } else {
      Logf(env.Log, "jobs: {} sin identidad de destino ({}): sin índice de chunks en esta copia", d.shown,
           hide.Text(identity.error().text()));
    }
  }
  LookPastCurrentVersions(ctx, env, d, hide);
  if (!d.indexId.empty()) {
    vel::Result<std::vector<std::string>> dropped = env.Index->Dropped(ctx, sd.ID);
    if (dropped.ok() && !dropped->empty()) {
      d.damaged = std::make_shared<const std::set<std::string>>(dropped->begin(), dropped->end());
      sd.Damaged = d.damaged;
    }
  }
  return sd;
}

// A destination whose chunk index holds nothing, or every one after a run that was cut off, has
// its index rebuilt from a listing, which the sink then trusts without asking chunk by chunk.
void RebuildIndexesFromListings(const Context& ctx, const Env& env, const std::vector<RunDest>& dests,
                                std::vector<api::Dest>& sink_dests, const std::string& prefix, bool interrupted) {
  for (size_t i = 0; i < sink_dests.size(); ++i) {
    api::Dest& sd = sink_dests[i];
    if (!sd.Index) continue;
    // Only whether it is empty: counting would read the whole index at every run.
    vel::Result<bool> empty = sd.Index->Empty(ctx, sd.ID);
    if (!empty.ok()) continue;
    if (!*empty && !interrupted) continue;
    vel::Result<int64_t> rebuilt = sd.Index->Rebuild(ctx, sd.ID, *sd.Store, prefix);
    if (!rebuilt.ok()) continue;
    sd.Authoritative = true;
    Logf(env.Log, "jobs: índice de {} reconstruido por listado ({} chunks ya presentes): sin comprobaciones por chunk",
         dests[i].shown, *rebuilt);
  }
}

// The engine's options for the job's backup run into `sink`.
api::Options BackupOptions(const Env& env, const Config& cfg, const std::string& prefix,
                           std::shared_ptr<api::Sink> sink, const api::ProgressFn& progress) {
  api::Options opts;
  opts.ChunkPrefix = prefix;
  opts.ChunkShard = kShardWidth;
  opts.Sink = std::move(sink);
  opts.WorkDir = env.WorkDir;
  opts.SpoolRoot = cfg.Root;
  opts.OnProgress = progress;
  opts.Workers = cfg.Workers < 1 ? kDefaultWorkers : cfg.Workers;
  opts.Excludes = cfg.Excludes;
  opts.WithUnixMeta = true;
  return opts;
}

// The new mail of each of the job's accounts into the tree; an account that fails makes the run
// "partial".
void DownloadMail(const Context& ctx, const Env& env, const Config& cfg, Result& res) {
  const std::string mail_dir = platform::JoinPath(cfg.Root, kMailFolder);
  for (const Account& account : cfg.Mail) {
    MailResult mr;
    mr.account = account.Name;
    api::SyncReport report;
    if (Error e = api::Fn.SyncMail(ctx, mail_dir, env.Log, account, report)) {
      mr.error = e.text();
      res.status = "partial";
    } else {
      mr.report = report;
    }
    res.mail.push_back(std::move(mr));
  }
}

// The new point's second: the clock's when this attempt begins to look at the tree, moved past
// the points already there. An interrupted run is resumed (`opts` and `res` say so) all the
// same: its walk looks at every file again, so the point holds the tree as this attempt found it.
vel::Result<Time> PointStart(const Context& ctx, const Env& env, const std::string& root,
                             const std::vector<RunDest>& dests, const PointLists& listed, api::Store& multi,
                             const Clock& clock, api::Options& opts, Result& res) {
  const Time start = clock.Now();
  if (std::optional<api::CheckpointInfo> cp = api::Fn.Checkpoint(env.WorkDir, root, opts.ChunkPrefix, kShardWidth)) {
    opts.Resume = true;
    res.resumed = true;
    Logf(env.Log, "jobs: reanudando el run de {} ({} entradas en checkpoint)", FormatRFC3339(cp->Start), cp->Entries);
  }
  // A new point sorts above the real points already there, also one made while the clock ran a
  // little ahead, which would otherwise stay the newest for restores for good. And two runs of
  // this machine that start in the same second would write the same manifest and shard keys
  // over each other; each new point takes a second of its own.
  const int64_t wanted = std::max(UnixSeconds(start), NewestPointTime(ctx, env, dests, listed, UnixSeconds(start)) + 1);
  VEL_ASSIGN_OR_RETURN(int64_t second, api::ReservePointTime(ctx, multi, env.MachineID, wanted));
  return second != UnixSeconds(start) ? FromUnix(second) : start;
}

// What each destination's run compares with: its previous point, less the chunks its index
// knows damaged there. Each index built is closed with `opened`.
std::shared_ptr<api::PrevAll> PreviousPoints(const Context& ctx, const Env& env, const std::vector<RunDest>& dests,
                                             const PointLists& listed, Opened& opened, const Redactor& hide) {
  std::vector<std::shared_ptr<filebackup::PrevLookup>> prevs;
  for (size_t i = 0; i < dests.size(); ++i) {
    std::shared_ptr<api::PrevIndex> prev = BuildPrev(ctx, env, dests[i], listed[i], hide);
    opened.AddPrev(prev);
    if (prev && dests[i].damaged) {
      prevs.push_back(std::make_shared<api::PrevWithout>(prev, dests[i].damaged));
    } else {
      prevs.push_back(prev);
    }
  }
  return std::make_shared<api::PrevAll>(std::move(prevs));
}

// Saves the backed-up point's manifest on every destination; its key. A folder destination
// moves its pending objects into place at a sync, in key order, and a point's manifest sorts
// before its own shards: the chunks and shards are made durable in a sync of their own, so the
// manifest never names what a power cut could still take away. A destination that fails to
// sync is failed under the policy and gets no manifest.
vel::Result<std::string> SavePoint(const Context& ctx, const Env& env, const std::vector<RunDest>& dests,
                                   api::Store& multi, const api::Manifest& manifest, const Redactor& hide) {
  VEL_TRY(SyncStore(multi));
  RememberLocksToKeep(ctx, env, dests, layout::ManifestKey(env.MachineID, manifest.createdAtUnix), hide);
  VEL_ASSIGN_OR_RETURN(std::string key, api::Fn.SaveManifest(ctx, multi, *env.Box, env.MachineID, manifest));
  VEL_TRY(SyncStore(multi));
  return key;
}

// A destination that takes every write and keeps nothing (a back end that answers success to
// what it refused, a broken or full one) would otherwise count as holding the point: each one
// is asked for the manifest just written. One that lacks it, or cannot say, has failed this run:
// it is reported degraded, its chunk index is forgotten (the chunks it was told to keep may not
// be there either, and the next run lists it anew), and the run ends where the policy says so.
Error CheckPointSaved(const Context& ctx, const Env& env, api::Policy policy, const std::vector<RunDest>& dests,
                      size_t unreachable, size_t total, const std::string& key, std::vector<api::DestReport>& reports,
                      const Redactor& hide) {
  size_t failed = unreachable;
  for (const api::DestReport& r : reports) failed += r.degraded ? 1 : 0;
  for (size_t i = 0; i < dests.size() && i < reports.size(); ++i) {
    if (reports[i].degraded) continue;
    const RunDest& d = dests[i];
    vel::Result<bool> there = d.store->Exists(ctx, key);
    if (there.ok() && *there) continue;
    VEL_TRY(ctx.Err());
    std::string text = there.ok()
                           ? fmt::format(
                                 "el destino no guarda el manifiesto {} que se le acaba de enviar: el punto no quedó "
                                 "guardado allí",
                                 key)
                           : fmt::format("no se pudo comprobar que el manifiesto {} quedara guardado: {}", key,
                                         hide.Text(there.error().text()));
    Logf(env.Log, "jobs: {}: {}", d.shown, text);
    reports[i].degraded = true;
    reports[i].error = text;
    if (!d.indexId.empty()) {
      if (Error e = env.Index->Invalidate(ctx, d.indexId)) {
        Logf(env.Log, "jobs: {}: no se pudo olvidar su índice de chunks: {}", d.shown, hide.Text(e.text()));
      }
    }
    if (FailureAborts(policy, d.position, ++failed, total)) {
      return Error::New(fmt::format("destino {}: {}", d.shown, text), ErrKind::kNotFound);
    }
  }
  return {};
}

// The run's account: the backup's counts and each destination's report in the job's order (those
// that could not be opened with why, those where delete markers hide points of the job with
// that). Any destination left behind, or a path skipped for want of permission, makes it
// "partial".
void RecordOutcome(Result& res, const std::string& key, const api::BackupResult& backup,
                   const std::vector<api::DestReport>& reports, const std::vector<RunDest>& dests,
                   const std::vector<RunDest>& unreachable, size_t total, const Redactor& hide) {
  const api::RunStats& stats = backup.stats;
  res.manifest = key;
  res.files = stats.FilesTotal;
  res.filesReused = stats.FilesReused;
  res.bytesRead = stats.BytesRead;
  res.bytesUploaded = stats.BytesUploaded;
  res.skipped = api::Fn.SummarizeSkips(backup.manifest.skipped);
  const std::vector<api::SkipEntry>& skips = backup.manifest.skipped;
  res.skippedPaths.assign(skips.begin(), skips.begin() + static_cast<ptrdiff_t>(std::min(skips.size(), kSkippedNamed)));
  res.destinations.resize(total);
  for (size_t i = 0; i < reports.size(); ++i) {
    api::DestReport shown = reports[i];
    shown.id = dests[i].shown;
    shown.error = hide.Text(shown.error);
    res.destinations[dests[i].position] = std::move(shown);
  }
  for (const RunDest& d : unreachable) {
    res.destinations[d.position] = api::DestReport{d.shown, 0, 0, true, d.openError};
  }
  for (const api::DestReport& r : res.destinations) {
    if (r.degraded) res.status = "partial";
  }
  for (const RunDest& d : dests) {
    if (d.note.empty()) continue;
    std::string& error = res.destinations[d.position].error;
    error = error.empty() ? d.note : d.note + "; " + error;
  }
  if (res.skipped.Permission > 0) res.status = "partial";
}

// The identity of the copy on each folder destination that took the point, for the service to
// recognise the disk by at the next run.
void NoteIdentities(const Env& env, const std::vector<RunDest>& dests, const Result& res) {
  if (env.Findings == nullptr) return;
  for (const RunDest& d : dests) {
    if (d.cfg->Type != "fs" || d.identity.empty() || res.destinations[d.position].degraded) continue;
    env.Findings->identities[d.shown] = d.identity;
  }
}
}  // namespace

// The identity is a random id in a sealed object, so that the chunk-index rows of one place are
// never taken for those of another place that later answers to the same destination id (a
// swapped drive, another share at one path).
vel::Result<std::string> ReadIdentity(const Context& ctx, api::Store& st, const api::Box& box,
                                      const std::string& machine_id) {
  const std::string key = DestinationIdentityKey(machine_id);
  // Whatever fails once the object is read is a damaged mark, not one that is missing; one
  // hidden under a delete marker or written over is read from the version the bucket kept.
  return api::GetOpened<std::string>(ctx, st, key, [&](Bytes sealed) -> vel::Result<std::string> {
    vel::Result<Bytes> plain = box.Open(sealed, key);
    if (!plain.ok()) return WrapCorrupt(plain.error(), "jobs: identidad {}", key);
    std::string id;
    json::Value v;
    if (Error e = json::Unmarshal(AsText(*plain), v)) return WrapCorrupt(e, "jobs: identidad {}", key);
    if (Error e = json::Get(v, "id", id)) return WrapCorrupt(e, "jobs: identidad {}", key);
    if (id.size() != 2 * kIdentityBytes || !HexDecode(id)) {
      return Error::New(fmt::format("jobs: identidad {} inválida", Quote(id)), ErrKind::kCorrupt);
    }
    return id;
  });
}

vel::Result<std::string> IndexID(const Context& ctx, api::Store& st, const api::Box& box, const std::string& machine_id,
                                 const DestConfig& d) {
  VEL_ASSIGN_OR_RETURN(std::string identity, ReadIdentity(ctx, st, box, machine_id));
  return DestId(d) + "#" + identity;
}

void LogDropped(const Logger& log, std::string_view shown_id, int64_t n) {
  Logf(log, "jobs: {} chunks ausentes o dañados en {} salen del índice: la próxima copia los vuelve a subir", n,
       shown_id);
}

std::string KeyFileCopyKey(std::string_view machine_id) { return fmt::format("{}/keyring/wrapped.json", machine_id); }

std::string DestinationIdentityKey(std::string_view machine_id) {
  return fmt::format("{}/destination.json", machine_id);
}

json::Value ToJson(const MailResult& m) {
  json::Value v = json::Value::object();
  v["account"] = m.account;
  if (m.report) v["report"] = mailsync::ToJson(*m.report);
  if (!m.error.empty()) v["error"] = m.error;
  return v;
}

json::Value ToJson(const Result& r) {
  json::Value v = json::Value::object();
  v["status"] = r.status;
  if (!r.mail.empty()) {
    json::Value mail = json::Value::array();
    for (const MailResult& m : r.mail) mail.push_back(ToJson(m));
    v["mail"] = std::move(mail);
  }
  v["manifest"] = r.manifest;
  if (r.resumed) v["resumed"] = true;
  v["files"] = r.files;
  v["filesReused"] = r.filesReused;
  v["bytesRead"] = r.bytesRead;
  v["bytesUploaded"] = r.bytesUploaded;
  v["skipped"] = r.skipped;
  if (!r.skippedPaths.empty()) v["skippedPaths"] = json::ListOrNull(r.skippedPaths);
  if (!r.destinations.empty()) v["destinations"] = json::ListOrNull(r.destinations);
  if (r.scrub) v["scrub"] = *r.scrub;
  if (!r.scrubError.empty()) v["scrubError"] = r.scrubError;
  if (!r.scrubs.empty()) {
    json::Value scrubs = json::Value::array();
    for (const DestScrub& s : r.scrubs) scrubs.push_back(ToJson(s));
    v["scrubs"] = std::move(scrubs);
  }
  return v;
}

json::Value ToJson(const DestScrub& s) {
  json::Value v = json::Value::object();
  v["id"] = s.id;
  if (s.report) v["report"] = *s.report;
  if (!s.error.empty()) v["error"] = s.error;
  return v;
}

std::string DestId(const DestConfig& d) {
  if (!d.ID.empty()) return d.ID;
  if (d.Type == "fs") return "fs:" + d.Path;
  if (d.Type == "bridge") {
    if (!d.Remote.empty()) return "bridge:" + d.Remote;
    return fmt::format("{}:{}@{}/{}", d.Protocol, d.User, d.Host, d.RemotePath);
  }
  return "s3:" + d.Endpoint + "/" + d.Bucket + "/" + d.Prefix;
}

api::S3Settings S3SettingsOf(const DestConfig& d) {
  return api::S3Settings{.endpoint = d.Endpoint,
                         .region = d.Region,
                         .bucket = d.Bucket,
                         .prefix = d.Prefix,
                         .credentials = {d.AccessKeyID, d.SecretAccessKey, d.SessionToken},
                         .use_path_style = d.UsePathStyle};
}

api::RemoteOptions RemoteOptionsOf(const DestConfig& d) {
  api::RemoteOptions o;
  o.Sidecar = d.Sidecar.empty() ? DefaultSidecar() : d.Sidecar;
  o.Remote = d.Remote;
  o.Protocol = d.Protocol;
  o.Host = d.Host;
  o.Port = d.Port;
  o.User = d.User;
  o.Pass = d.Pass;
  o.Path = d.RemotePath;
  o.DriveID = d.DriveID;
  o.DriveType = d.DriveType;
  o.OAuthClientID = d.OAuthClientID;
  o.OAuthClientSecret = d.OAuthClientSecret;
  o.BridgeConfig = d.BridgeConfig;
  return o;
}

std::string ObjectPrefix(const DestConfig& d) {
  return d.Prefix.empty() || d.Prefix.back() == '/' ? d.Prefix : d.Prefix + "/";
}

std::string ShownID(const DestConfig& d) {
  if (!d.ID.empty()) return d.ID;
  if (d.Type == "bridge" && !d.Remote.empty()) return "bridge:" + api::RedactaRemote(d.Remote);
  if (d.Type == "s3") return "s3:" + api::RedactURLUser(d.Endpoint) + "/" + d.Bucket + "/" + d.Prefix;
  return DestId(d);
}

std::string DefaultSidecar() { return DefaultSidecar(platform::ExecutableDir()); }

std::string DefaultSidecar(std::string_view exe_dir) {
  constexpr std::string_view kName = "velatra-remote";
  // "." is what the platform answers when the running program's path cannot be read.
  if (exe_dir.empty() || exe_dir == ".") return std::string(kName);
  return platform::JoinPath(exe_dir, kName);
}

// The store under an upload pacing wrapper, if any.
api::Store* Unpaced(const api::StorePtr& st) {
  api::Store* s = st.get();
  if (auto* t = dynamic_cast<api::Throttled*>(s)) s = t->inner().get();
  return s;
}

vel::Result<api::StorePtr> OpenStore(const Context& ctx, const DestConfig& d) {
  VEL_ASSIGN_OR_RETURN(api::StorePtr st, OpenPaced(ctx, d, api::FSOptions{}));
  // What a deletion without a version id hid on a locked bucket is still there: the points and
  // restores read it (and say so).
  if (auto* s3 = dynamic_cast<api::S3*>(Unpaced(st))) s3->ReadUnderMarkers();
  return st;
}

void CloseStore(const api::StorePtr& st) {
  if (auto* r = dynamic_cast<api::RemoteStore*>(Unpaced(st))) (void)r->Close();
}

std::vector<api::RecoveredObject> RecoveredFrom(const api::StorePtr& st) {
  api::S3* s3 = AsS3(st);
  return s3 != nullptr ? s3->Recovered() : std::vector<api::RecoveredObject>{};
}

std::vector<std::string> ReadFromUnderMarkers(const api::StorePtr& st) {
  auto* s3 = dynamic_cast<api::S3*>(Unpaced(st));
  return s3 != nullptr ? s3->ReadFromUnderMarkers() : std::vector<std::string>{};
}

vel::Result<Result> Run(const Context& ctx, const Env& env, const Config& cfg, bool scrub,
                        const api::ProgressFn& progress) {
  if (cfg.Root.empty() || cfg.Destinations.empty()) {
    return Error::New("jobs: el job necesita root y al menos un destino", ErrKind::kInvalid);
  }
  Redactor hide;
  VEL_ASSIGN_OR_RETURN(std::vector<RunDest> dests, NameDestinations(cfg, hide));
  const size_t total = dests.size();
  const std::string prefix = api::Fn.ChunkPrefix(env.MachineID);
  const api::Policy policy = PolicyOf(cfg.Policy);
  Opened opened;
  VEL_ASSIGN_OR_RETURN(std::vector<RunDest> unreachable, OpenDestinations(ctx, env, policy, dests, opened, hide));

  const bool interrupted = api::Fn.Checkpoint(env.WorkDir, cfg.Root, prefix, kShardWidth).has_value();
  std::vector<api::Dest> sink_dests;
  for (RunDest& d : dests) sink_dests.push_back(SinkEntry(ctx, env, d, prefix, hide));
  RebuildIndexesFromListings(ctx, env, dests, sink_dests, prefix, interrupted);
  vel::Result<std::shared_ptr<api::Sink>> sink_or = api::Fn.NewFanout(env.Box, policy, std::move(sink_dests));
  if (!sink_or.ok()) return hide.Err(sink_or.error());
  std::shared_ptr<api::Sink> sink = *sink_or;

  Result res;
  res.status = "ok";
  api::Options opts = BackupOptions(env, cfg, prefix, sink, progress);
  DownloadMail(ctx, env, cfg, res);

  api::StorePtr multi = sink->MultiStore();
  const PointLists listed = ListPoints(ctx, env, dests);
  const Clock& clock = env.RunClock != nullptr ? *env.RunClock : SystemClock();
  opts.RunClock = &clock;
  vel::Result<Time> start = PointStart(ctx, env, cfg.Root, dests, listed, *multi, clock, opts, res);
  if (!start.ok()) return hide.Err(start.error());
  opts.Prev = PreviousPoints(ctx, env, dests, listed, opened, hide);
  opts.Writer = std::shared_ptr<layout::ManifestWriter>(
      api::Fn.NewShardWriter(multi, env.Box, env.MachineID, UnixSeconds(*start)));

  vel::Result<api::BackupResult> backup = api::Fn.Backup(ctx, dests.front().store, env.Box, cfg.Root, *start, opts);
  if (!backup.ok()) return hide.Err(backup.error());
  // A resumed run's point holds what this attempt's walk found: it is dated when that began,
  // never before the newest state it holds.
  backup->manifest.createdAtUnix = UnixSeconds(*start);
  const api::Manifest& manifest = backup->manifest;
  vel::Result<std::string> key = SavePoint(ctx, env, dests, *multi, manifest, hide);
  if (!key.ok()) return hide.Err(key.error());

  std::vector<api::DestReport> reports = sink->Report();
  VEL_TRY(CheckPointSaved(ctx, env, policy, dests, unreachable.size(), total, *key, reports, hide));
  RecordOutcome(res, *key, *backup, reports, dests, unreachable, total, hide);
  NoteIdentities(env, dests, res);
  if (env.OnPointSaved) env.OnPointSaved(res);
  // The key file's copy first: it is locked along with the point; and so is what the run's reads
  // found out of sight and stored again.
  CopyKeyFile(ctx, env, dests, reports, res, hide);
  for (RunDest& d : dests) RestoreRecovered(ctx, env, d);
  KeepPointLocked(ctx, env, dests, *key, manifest, multi, res, hide);

  if (scrub) ScrubEach(ctx, env, dests, reports, listed, *key, manifest, prefix, res, hide);
  TellUncovered(ctx, env, dests, res, hide);
  return res;
}

}  // namespace vel::jobs

#include "engine/internal/layout/repo.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/mutex.h"
#include "engine/internal/layout/keys.h"

namespace vel::layout {

Result<std::vector<std::string>> ListManifests(const Context& ctx, store::Store& st, std::string_view machine_id) {
  // Read batch by batch, keeping only the keys that name a point.
  std::vector<std::pair<int64_t, std::string>> points;
  VEL_TRY(st.ListEach(ctx, ManifestPrefix(machine_id), [&](std::vector<store::ObjectInfo>& batch) -> Error {
    for (store::ObjectInfo& info : batch) {
      int64_t t = ManifestTime(machine_id, info.Key);
      if (t >= 0) points.emplace_back(t, std::move(info.Key));
    }
    return ctx.Err();
  }));
  std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // An object still on its way may be listed twice.
  points.erase(std::unique(points.begin(), points.end()), points.end());
  std::vector<std::string> out;
  out.reserve(points.size());
  for (auto& p : points) out.push_back(std::move(p.second));
  return out;
}

Result<Manifest> LoadManifest(const Context& ctx, store::Store& st, const cryptobox::Box& box, const std::string& key) {
  // Only a manifest sealed under its own key opens: one damaged, cut short or written over with
  // other bytes is read from an earlier version where the store keeps them.
  Result<Bytes> plain = store::GetOpened<Bytes>(ctx, st, key, [&](Bytes sealed) -> Result<Bytes> {
    Result<Bytes> opened = box.Open(sealed, key);
    if (!opened.ok()) return Wrap(opened.error(), "descifrar {}", key);
    return opened;
  });
  if (!plain.ok()) return plain.error();
  Manifest m;
  if (Error e = json::Unmarshal(AsText(*plain), m)) return WrapCorrupt(e, "manifiesto {} inválido", key);
  return m;
}

Result<std::string> SaveManifest(const Context& ctx, store::Store& st, const cryptobox::Box& box,
                                 std::string_view machine_id, const Manifest& m) {
  std::string key = ManifestKey(machine_id, m.createdAtUnix);
  std::string text = json::Encode(json::Value(m));
  VEL_ASSIGN_OR_RETURN(Bytes sealed, box.Seal(AsBytes(text), key));
  VEL_TRY(st.Put(ctx, key, sealed));
  return key;
}

Result<LatestResult> LatestManifest(const Context& ctx, store::Store& st, const cryptobox::Box& box,
                                    std::string_view machine_id) {
  VEL_ASSIGN_OR_RETURN(std::vector<std::string> keys, ListManifests(ctx, st, machine_id));
  if (keys.empty()) return LatestResult{};
  const std::string& key = keys.back();
  VEL_ASSIGN_OR_RETURN(Manifest m, LoadManifest(ctx, st, box, key));
  if (m.chunkPrefix != ChunkPrefix(machine_id)) {
    return Errorf("el manifiesto {} usa el prefijo {}", key, Quote(m.chunkPrefix));
  }
  return LatestResult{std::move(m), key};
}

namespace {

// Seconds handed out in this process, per machine. Never released: a run that stored nothing
// leaves its second unused, which costs nothing, while releasing it could hand one second to
// two runs whose first shard is not written yet.
struct Reservations {
  Mutex mu;
  std::set<std::pair<std::string, int64_t>> taken VEL_GUARDED_BY(mu);
};

Reservations& ProcessReservations() {
  static Reservations r;
  return r;
}

// How far a run may move away from its start; far beyond any real burst of runs.
constexpr int64_t kMaxShift = 3600;

Result<bool> UsedOnDestination(const Context& ctx, store::Store& st, std::string_view machine_id, int64_t second) {
  VEL_ASSIGN_OR_RETURN(bool manifest, st.Exists(ctx, ManifestKey(machine_id, second)));
  if (manifest) return true;
  return st.AnyWithPrefix(ctx, ShardPrefix(machine_id, second));
}

}  // namespace

Result<int64_t> ReservePointTime(const Context& ctx, store::Store& st, std::string_view machine_id, int64_t wanted) {
  Reservations& r = ProcessReservations();
  for (int64_t second = wanted; second <= wanted + kMaxShift; ++second) {
    VEL_TRY(ctx.Err());
    {
      MutexLock lock(r.mu);
      if (r.taken.count({std::string(machine_id), second}) != 0) continue;
    }
    VEL_ASSIGN_OR_RETURN(bool used, UsedOnDestination(ctx, st, machine_id, second));
    if (used) continue;
    MutexLock lock(r.mu);
    // Another run of this process may have taken it while the destination was asked.
    if (r.taken.emplace(std::string(machine_id), second).second) return second;
  }
  return Errorf("filebackup: no hay un segundo libre para el punto de copia desde {}", wanted);
}

}  // namespace vel::layout

#include "engine/internal/s3lock/keep.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "engine/internal/layout/source.h"

namespace vel::s3lock {
namespace {

using chunkindex::Retained;

// Whole seconds: dates are recorded rounded down (a lower bound of the service's) and compared
// with the target rounded up, so a fraction of a second never passes for a lock it lacks.
int64_t FloorSeconds(Time t) { return UnixSeconds(t); }
int64_t CeilSeconds(Time t) {
  int64_t s = UnixSeconds(t);
  return FromUnix(s) < t ? s + 1 : s;
}

// One object whose recorded date falls short, and what came of it.
struct Shortfall {
  std::string id;       // a chunk's identifier, or a shard's key
  std::string version;  // the version the point uses; empty: the only one the run knows of
  Mode mode;            // the mode it holds as far as is known
  Retained recorded;    // filled when the chunk is known to reach the target
  Error err;
  int requests = 0;
};

// Extends one object; on a refusal reads its own lock, which may already reach the target (a date
// recorded too low, or never recorded) or show a mode to keep.
void ExtendOne(const Context& ctx, const Admin& admin, const std::string& key, Time target, Time extend_to,
               Shortfall& s) {
  s.requests++;
  Error e = admin.Extend(ctx, key, s.mode, extend_to, s.version);
  if (!e) {
    s.recorded = Retained{FloorSeconds(extend_to), s.mode};
    return;
  }
  if (!DeletionRefused(e)) {
    s.err = e;
    return;
  }
  s.requests++;
  Result<ObjectLock> own = admin.Lock(ctx, key, s.version);
  if (!own.ok()) {
    s.err = e;
    return;
  }
  if (own->retainUntil >= target) {
    s.recorded = Retained{FloorSeconds(own->retainUntil), own->mode};
    return;
  }
  if (own->mode.empty() || own->mode == s.mode) {
    s.err = e;
    return;
  }
  s.mode = own->mode;
  s.requests++;
  if (Error again = admin.Extend(ctx, key, s.mode, extend_to, s.version)) {
    s.err = again;
    return;
  }
  s.recorded = Retained{FloorSeconds(extend_to), s.mode};
}

// Runs `fn(i)` for every i below `n` on up to kExtendWorkers threads.
template <class F>
void ForEachParallel(size_t n, F&& fn) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < n; i = next++) fn(i);
  };
  size_t threads = std::min<size_t>(kExtendWorkers, n);
  std::vector<std::jthread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
}

}  // namespace

Result<std::vector<std::string>> PointChunkIDs(const Context& ctx, const layout::Manifest& m, store::StorePtr st,
                                               cryptobox::BoxPtr box) {
  std::vector<std::string> ids;
  VEL_TRY(layout::Entries(m, std::move(st), std::move(box))->Walk(ctx, "", [&](const layout::FileEntry& e) -> Error {
    ids.insert(ids.end(), e.chunkIds.begin(), e.chunkIds.end());
    return {};
  }));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

KeepReport ExtendPointLocks(const Context& ctx, const Admin& admin, const KeepTarget& target,
                            const ObjectLock& manifest_lock, const std::vector<std::string>& chunk_ids) {
  KeepReport report;
  report.target = manifest_lock.retainUntil;
  report.chunks = static_cast<int64_t>(chunk_ids.size());
  Time::duration margin{};
  if (manifest_lock.lastModified != kZeroTime && manifest_lock.retainUntil > manifest_lock.lastModified) {
    margin = (manifest_lock.retainUntil - manifest_lock.lastModified) / 2;
  }
  const int64_t target_sec = CeilSeconds(report.target);
  report.extendedTo = FromUnix(CeilSeconds(report.target + margin));
  auto fail = [&](const Error& e, int64_t objects) {
    report.failed += objects;
    if (!report.error) report.error = e;
  };
  auto settle = [&](Shortfall& s, std::string_view what, int64_t& requests) {
    requests += s.requests;
    if (s.err) fail(Wrap(s.err, "{} {}", what, s.id), 1);
  };

  auto version_of = [&](const std::string& key) {
    auto it = target.versions.find(key);
    return it == target.versions.end() ? std::string() : it->second;
  };
  std::vector<Shortfall> shards;
  for (const layout::ShardInfo& sh : target.manifest->shards) {
    shards.push_back({sh.key, version_of(sh.key), manifest_lock.mode, {}, {}, 0});
  }
  report.shards = static_cast<int64_t>(shards.size());
  ForEachParallel(shards.size(), [&](size_t i) {
    ExtendOne(ctx, admin, target.objectPrefix + shards[i].id, report.target, FromUnix(target_sec), shards[i]);
  });
  for (Shortfall& s : shards) settle(s, "shard", report.shardRequests);

  std::vector<Shortfall> alongside;
  for (const std::string& key : target.alongside) {
    alongside.push_back({key, version_of(key), manifest_lock.mode, {}, {}, 0});
  }
  report.alongside = static_cast<int64_t>(alongside.size());
  ForEachParallel(alongside.size(), [&](size_t i) {
    ExtendOne(ctx, admin, target.objectPrefix + alongside[i].id, report.target, report.extendedTo, alongside[i]);
  });
  for (Shortfall& s : alongside) settle(s, "objeto", report.alongsideRequests);

  for (size_t start = 0; start < chunk_ids.size() && !ctx.Done(); start += kExtendBatch) {
    const size_t end = std::min(chunk_ids.size(), start + kExtendBatch);
    std::vector<std::string> batch(chunk_ids.begin() + static_cast<ptrdiff_t>(start),
                                   chunk_ids.begin() + static_cast<ptrdiff_t>(end));
    std::vector<Retained> recorded(batch.size());
    if (target.index) {
      Result<std::vector<Retained>> got = target.index->Retention(ctx, target.destId, batch);
      if (!got.ok()) {
        fail(got.error(), static_cast<int64_t>(chunk_ids.size() - start));
        return report;
      }
      recorded = std::move(*got);
    }
    std::vector<Shortfall> shorts;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (recorded[i].untilUnix >= target_sec) continue;
      shorts.push_back({batch[i], {}, recorded[i].mode.empty() ? manifest_lock.mode : recorded[i].mode, {}, {}, 0});
    }
    report.fellShort += static_cast<int64_t>(shorts.size());

    ForEachParallel(shorts.size(), [&](size_t i) {
      Shortfall& s = shorts[i];
      Result<std::string> key = target.manifest->ChunkKey(s.id);
      if (!key.ok()) {
        s.err = key.error();
        return;
      }
      s.version = version_of(*key);
      ExtendOne(ctx, admin, target.objectPrefix + *key, report.target, report.extendedTo, s);
    });

    std::vector<std::pair<std::string, Retained>> records;
    for (Shortfall& s : shorts) {
      settle(s, "chunk", report.requests);
      if (!s.err) records.emplace_back(std::move(s.id), std::move(s.recorded));
    }
    // The locks are in place whatever happens to their record; a record lost costs one more
    // request in a later run.
    if (target.index) {
      Error e = target.index->MarkRetention(ctx, target.destId, records);
      if (e && !report.recordError) report.recordError = e;
    }
  }
  if (ctx.Done()) fail(ctx.Err(), 0);
  return report;
}

}  // namespace vel::s3lock

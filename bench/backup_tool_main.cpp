// One backup run of a folder to a folder destination, the way the service makes it (deferred
// syncs, sharded points, the previous point as the base), for bench/peers.sh to time against
// other backup programs. Not a user-facing tool: the keys are fixed.
//
//   backup_tool --root DIR --dest DIR --work DIR [--workers N]
//
// Prints one line of JSON with the run's counters.
#include <chrono>
#include <string>
#include <unordered_map>

#include "base/json.h"
#include "base/timefmt.h"
#include "bench/bench_box.h"
#include "bench/tool.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/filebackup/backup.h"
#include "engine/internal/layout/keys.h"
#include "engine/internal/layout/repo.h"
#include "engine/internal/layout/source.h"
#include "engine/internal/layout/writer.h"
#include "engine/internal/store/fs.h"

namespace vel {
namespace {

using bench::kMachine;

struct Args {
  std::string root, dest, work;
  int workers = 8;
};

Result<Args> Parse(int argc, char** argv) {
  Args a;
  VEL_TRY(bench::ParseFlags(
      argc, argv, {{"--root", &a.root}, {"--dest", &a.dest}, {"--work", &a.work}, {"--workers", &a.workers}}));
  if (a.root.empty() || a.dest.empty() || a.work.empty()) {
    return Errorf("uso: backup_tool --root DIR --dest DIR --work DIR [--workers N]");
  }
  return a;
}

// The previous point's entries by path, read once from its shards as the service's index would.
class PrevMap final : public filebackup::PrevLookup {
 public:
  static Result<std::shared_ptr<PrevMap>> Load(const Context& ctx, const layout::Manifest& m, store::StorePtr st,
                                               cryptobox::BoxPtr box) {
    auto p = std::make_shared<PrevMap>();
    auto src = layout::Entries(m, std::move(st), std::move(box));
    VEL_TRY(src->Walk(ctx, "", [&](const layout::FileEntry& e) -> Error {
      if (!e.isDir && e.symlink.empty() && (!e.chunkIds.empty() || e.size < 1)) p->m_.emplace(e.path, e);
      return {};
    }));
    return p;
  }
  std::optional<layout::FileEntry> Lookup(std::string_view path) override {
    auto it = m_.find(std::string(path));
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::unordered_map<std::string, layout::FileEntry> m_;
};

Result<json::Value> Run(int argc, char** argv) {
  VEL_ASSIGN_OR_RETURN(Args a, Parse(argc, argv));
  Context ctx = Context::Background();
  VEL_ASSIGN_OR_RETURN(cryptobox::BoxPtr box, bench::FixedBox());
  VEL_ASSIGN_OR_RETURN(store::FSPtr st, store::NewFS(a.dest, store::FSOptions{.deferSync = true}));

  auto t0 = std::chrono::steady_clock::now();
  filebackup::Options o;
  o.ChunkPrefix = layout::ChunkPrefix(kMachine);
  o.ChunkShard = layout::kChunkShard;
  o.WorkDir = a.work;
  o.SpoolRoot = a.root;
  o.Workers = a.workers;
  o.WithUnixMeta = true;
  VEL_ASSIGN_OR_RETURN(layout::LatestResult latest, layout::LatestManifest(ctx, *st, *box, kMachine));
  if (latest.manifest) {
    VEL_ASSIGN_OR_RETURN(o.Prev, PrevMap::Load(ctx, *latest.manifest, st, box));
  }
  o.Resume = filebackup::Checkpoint(a.work, a.root, o.ChunkPrefix, o.ChunkShard).has_value();
  Time start = SystemClock().Now();
  VEL_ASSIGN_OR_RETURN(int64_t second, layout::ReservePointTime(ctx, *st, kMachine, UnixSeconds(start)));
  o.Writer = layout::NewShardWriter(st, box, kMachine, second);
  VEL_ASSIGN_OR_RETURN(filebackup::BackupResult r, filebackup::Backup(ctx, st, box, a.root, FromUnix(second), o));
  // The shards are durable before the manifest names them, the manifest before we report.
  VEL_TRY(st->Sync());
  VEL_ASSIGN_OR_RETURN(std::string key, layout::SaveManifest(ctx, *st, *box, kMachine, r.manifest));
  VEL_TRY(st->Sync());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  json::Value out = json::Value::object();
  out["manifest"] = key;
  out["seconds"] = secs;
  out["files"] = r.stats.FilesTotal;
  out["filesReused"] = r.stats.FilesReused;
  out["bytesRead"] = r.stats.BytesRead;
  out["chunksUploaded"] = r.stats.ChunksUploaded;
  out["bytesUploaded"] = r.stats.BytesUploaded;
  out["skipped"] = r.manifest.skipped.size();
  return out;
}

}  // namespace
}  // namespace vel

int main(int argc, char** argv) {
  return vel::bench::RunTool("backup_tool", [&] { return vel::Run(argc, argv); });
}

// One backup run of a folder to a folder destination, the way the service makes it (deferred
// syncs, the fan-out sink with a chunk index in the work folder, the previous point's index as
// the base, sharded points), for bench/peers.sh to time against other backup programs. Not a
// user-facing tool: the keys are fixed.
//
//   backup_tool --root DIR --dest DIR --work DIR [--workers N]
//   backup_tool --root DIR --dest s3:http://HOST:PORT/BUCKET --work DIR [--workers N]
//
// An S3 destination takes its keys from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, uploads in
// the background as the service does, and its bucket is made when missing.
//
// Prints one line of JSON with the run's counters.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "base/timefmt.h"
#include "bench/bench_box.h"
#include "bench/tool.h"
#include "engine/internal/chunkindex/chunkindex.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/fanout/fanout.h"
#include "engine/internal/filebackup/backup.h"
#include "engine/internal/layout/keys.h"
#include "engine/internal/layout/repo.h"
#include "engine/internal/layout/source.h"
#include "engine/internal/layout/writer.h"
#include "engine/internal/previndex/previndex.h"
#include "engine/internal/s3client/client.h"
#include "engine/internal/store/fs.h"
#include "engine/internal/store/s3.h"
#include "engine/internal/store/syncer.h"
#include "platform/files.h"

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

// Uploads in flight to an S3 destination, as the job runner sets them.
constexpr int kS3Uploads = 32;

Result<store::StorePtr> OpenS3(const Context& ctx, std::string_view dest) {
  size_t slash = dest.rfind('/');
  if (slash == std::string_view::npos) return Errorf("destino s3 sin bucket: {}", dest);
  std::string endpoint(dest.substr(0, slash)), bucket(dest.substr(slash + 1));
  const char* ak = std::getenv("AWS_ACCESS_KEY_ID");
  const char* sk = std::getenv("AWS_SECRET_ACCESS_KEY");
  VEL_ASSIGN_OR_RETURN(store::S3Ptr s3, store::NewS3(ctx, {.endpoint = endpoint,
                                                           .bucket = bucket,
                                                           .credentials = {ak ? ak : "", sk ? sk : "", ""},
                                                           .use_path_style = true}));
  s3client::Config cfg;
  cfg.endpoint = endpoint;
  cfg.credentials = {ak ? ak : "", sk ? sk : "", ""};
  cfg.usePathStyle = true;
  VEL_ASSIGN_OR_RETURN(s3client::ClientPtr client, s3client::NewClient(cfg));
  VEL_ASSIGN_OR_RETURN(std::vector<std::string> buckets, client->ListBuckets(ctx));
  if (std::find(buckets.begin(), buckets.end(), bucket) == buckets.end()) {
    VEL_TRY(client->CreateBucket(ctx, bucket, false, ""));
  }
  s3->UploadInBackground(kS3Uploads, ctx);
  return store::StorePtr(std::move(s3));
}

Result<store::StorePtr> OpenDest(const Context& ctx, const std::string& dest) {
  constexpr std::string_view kS3 = "s3:";
  if (dest.starts_with(kS3)) return OpenS3(ctx, std::string_view(dest).substr(kS3.size()));
  // A new destination, as the service makes one for a job that has no points there yet (the
  // store itself makes nothing until its first write, and the first run lists it first).
  VEL_TRY(platform::MkdirAll(dest, platform::kPrivateDirMode));
  VEL_ASSIGN_OR_RETURN(store::FSPtr fs, store::NewFS(dest, store::FSOptions{.deferSync = true}));
  return store::StorePtr(std::move(fs));
}

Error SyncDest(store::Store& st) {
  store::Syncer* s = store::AsSyncer(st);
  return s ? s->Sync() : Error();
}

Result<json::Value> Run(int argc, char** argv) {
  VEL_ASSIGN_OR_RETURN(Args a, Parse(argc, argv));
  Context ctx = Context::Background();
  VEL_ASSIGN_OR_RETURN(cryptobox::BoxPtr box, bench::FixedBox());
  VEL_ASSIGN_OR_RETURN(store::StorePtr st, OpenDest(ctx, a.dest));

  auto t0 = std::chrono::steady_clock::now();
  VEL_TRY(platform::MkdirAll(a.work, platform::kPrivateDirMode));
  VEL_ASSIGN_OR_RETURN(std::shared_ptr<chunkindex::Index> index,
                       chunkindex::Index::Open(platform::JoinPath(a.work, "chunkindex.db")));
  filebackup::Options o;
  o.ChunkPrefix = layout::ChunkPrefix(kMachine);
  o.ChunkShard = layout::kChunkShard;
  o.WorkDir = a.work;
  o.SpoolRoot = a.root;
  o.Workers = a.workers;
  o.WithUnixMeta = true;
  bool interrupted = filebackup::Checkpoint(a.work, a.root, o.ChunkPrefix, o.ChunkShard).has_value();

  // As the job runner: an empty index (or an interrupted run) is rebuilt from a listing and then
  // answers for the destination on its own.
  fanout::Dest d{"bench", st, store::KeyLayout{o.ChunkPrefix, o.ChunkShard}, index, false};
  VEL_ASSIGN_OR_RETURN(int64_t known, index->Count(ctx, d.ID));
  if (known == 0 || interrupted) {
    VEL_ASSIGN_OR_RETURN(int64_t listed, index->Rebuild(ctx, d.ID, *st, o.ChunkPrefix));
    (void)listed;
    d.Authoritative = true;
  }
  VEL_ASSIGN_OR_RETURN(std::shared_ptr<fanout::Sink> sink, fanout::Sink::New(box, fanout::Policy::kPrimary, {d}));
  o.Sink = sink;

  VEL_ASSIGN_OR_RETURN(layout::LatestResult latest, layout::LatestManifest(ctx, *st, *box, kMachine));
  std::shared_ptr<previndex::Index> prev;
  if (latest.manifest) {
    VEL_ASSIGN_OR_RETURN(prev, previndex::Open(ctx, st, box, latest.key, *latest.manifest, a.work));
    o.Prev = prev;
  }
  o.Resume = interrupted;
  Time start = SystemClock().Now();
  VEL_ASSIGN_OR_RETURN(int64_t second, layout::ReservePointTime(ctx, *st, kMachine, UnixSeconds(start)));
  o.Writer = layout::NewShardWriter(st, box, kMachine, second);
  VEL_ASSIGN_OR_RETURN(filebackup::BackupResult r, filebackup::Backup(ctx, st, box, a.root, FromUnix(second), o));
  // The shards are durable before the manifest names them, the manifest before we report.
  VEL_TRY(SyncDest(*st));
  VEL_ASSIGN_OR_RETURN(std::string key, layout::SaveManifest(ctx, *st, *box, kMachine, r.manifest));
  VEL_TRY(SyncDest(*st));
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

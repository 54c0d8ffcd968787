#include "engine/internal/filebackup/backup.h"

#include <charconv>
#include <chrono>
#include <filesystem>

#include "base/strings.h"
#include "engine/internal/cryptobox/seed_source.h"
#include "engine/internal/filebackup/links.h"
#include "engine/internal/filebackup/prev.h"
#include "engine/internal/filebackup/upload.h"
#include "engine/internal/filebackup/walk.h"
#include "engine/internal/layout/keys.h"
#include "engine/internal/store/simplesink.h"
#include "platform/files.h"
#include "platform/fsmeta.h"
#include "platform/memory.h"

namespace vel::filebackup {
namespace {

constexpr std::string_view kRunStartMeta = "runStartUnixNano";

int64_t UnixNanos(Time t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

std::optional<int64_t> ParseNanos(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The simple sink over the store given to Backup, which can also tell whether a chunk is there.
class StoreSink final : public store::ChunkSink, public store::Flusher, public ChunkChecker {
 public:
  StoreSink(store::StorePtr st, cryptobox::BoxPtr box, store::KeyLayout layout)
      : st_(st), inner_(st, std::move(box), layout), layout_(std::move(layout)) {}

  Result<int64_t> Put(const Context& ctx, const std::string& id, ByteView plaintext) override {
    return inner_.Put(ctx, id, plaintext);
  }
  store::Flusher* AsFlusher() override { return this; }
  Error Flush() override { return inner_.Flush(); }
  Result<bool> HasChunk(const Context& ctx, const std::string& id) override {
    return st_->Exists(ctx, layout_.Key(id));
  }

 private:
  store::StorePtr st_;
  store::SimpleSink inner_;
  store::KeyLayout layout_;
};

cdc::Params ParamsOf(const Options& opts) {
  const cdc::Params& p = opts.CDC;
  return p.Min == 0 && p.Avg == 0 && p.Max == 0 ? cdc::kDefaultParams : p;
}

std::string CleanDir(const std::string& dir) {
  if (dir.empty()) return dir;
  std::string clean = std::filesystem::path(dir).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// The root folder, opened once for the whole run (a link to a folder is followed). A missing
// root or one that is not a folder fails the run: an empty point reported as a success would
// hide that nothing was backed up. A root that cannot be opened otherwise becomes the skip ".".
struct OpenedRoot {
  platform::UniqueFd fd;
  Error skip;
};
Result<OpenedRoot> OpenRoot(const std::string& root) {
  auto fd = platform::OpenDir(root);
  if (fd.ok()) return OpenedRoot{std::move(*fd), {}};
  int e = fd.error().sys_errno();
  if (e == ENOENT) return Wrapf(kErrRootMissing, "filebackup: la carpeta raíz {} no existe", Quote(root));
  if (e == ENOTDIR) return Wrapf(kErrRootNotFolder, "filebackup: la raíz {} no es una carpeta", Quote(root));
  return OpenedRoot{{}, fd.error()};
}

class Run {
 public:
  Run(const Context& ctx, store::StorePtr st, cryptobox::BoxPtr box, const std::string& root, Time start,
      const Options& opts)
      : ctx_(ctx), st_(std::move(st)), box_(std::move(box)), root_(root), start_(start), opts_(opts) {}

  Result<BackupResult> Go() {
    cdc::Params params = ParamsOf(opts_);
    VEL_ASSIGN_OR_RETURN(cdc::Table table, cdc::TableFor(cryptobox::BoxSeedSource(*box_), params));
    Settle();
    VEL_ASSIGN_OR_RETURN(OpenedRoot root, OpenRoot(root_));
    NewManifest(params);

    const std::string& spool_root = opts_.SpoolRoot.empty() ? root_ : opts_.SpoolRoot;
    auto sp = spool::OpenSpool(CleanDir(opts_.WorkDir), spool_root, prefix_, opts_.ChunkShard, opts_.Resume, start_,
                               opts_.SnapshotID);
    if (!sp.ok()) return Wrap(sp.error(), "spool del recorrido");
    // Every way out below keeps the spool (its destructor), except the successful end.
    spool::Spool& spool = **sp;

    WalkInput in;
    in.rootFd = root.fd.get();
    in.opts = &opts_;
    in.prev = prev_;
    in.checker = dynamic_cast<ChunkChecker*>(sink_.get());
    // Hard links are Unix metadata: without it every name is stored as a file of its own.
    if (opts_.WithUnixMeta) in.links = &links_;
    in.avgChunk = params.Avg;
    VEL_ASSIGN_OR_RETURN(m_.runStartUnixNano, RunStart(spool));
    in.spoolStartNano = m_.runStartUnixNano;
    if (spool.resumed()) {
      m_.createdAtUnix = UnixSeconds(spool.Start(start_));
      m_.mixedInstants = !opts_.SameInstant;
      in.trustSpool = !opts_.SameInstant;
      if (opts_.SameInstant) in.lastKey = spool.LastKey();
    }

    UploadInput up{sink_.get(), box_.get(), &table, root.fd.get(), root_, &opts_};
    VEL_TRY(WalkAndUpload(spool, in, root.skip, up, params.Avg));
    VEL_ASSIGN_OR_RETURN(Unlinked unlinked, UnlinkFromFailedTargets(ctx_, spool, links_, params.Avg));
    links_ = HardLinks{};  // the first names are not needed from here on
    if (unlinked.files > 0) {
      {
        MutexLock lock(counters_.mu);
        counters_.stats.ChunksTotal += unlinked.chunkEstimate;
      }
      VEL_TRY(ProcessPending(ctx_, up, spool, counters_));
    }
    if (store::Flusher* f = sink_->AsFlusher()) {
      if (Error e = f->Flush()) return Wrap(e, "volcando el índice de chunks");
    }

    // The upload's chunk buffers are all freed; the point's shards are large buffers of their own.
    platform::GiveBackFreeMemory();
    VEL_TRY(WritePoint(spool));
    RunStats stats;
    {
      MutexLock lock(counters_.mu);
      counters_.stats.FilesTotal = written_;
      counters_.stats.ChunksTotal = counters_.stats.chunksProcessed;
      stats = counters_.stats;
    }
    if (opts_.OnProgress) opts_.OnProgress(Progress{stats.chunksProcessed, stats.ChunksTotal, stats.BytesUploaded});
    spool.Close(false);
    return BackupResult{std::move(m_), stats};
  }

 private:
  // The walk and the upload phase. Over a live tree the walk hands each pending file straight
  // to the upload workers, which read while the rest is walked; with the same frozen view a
  // resumed walk passes over pending rows of the earlier attempt, so the phase then reads the
  // pending rows from the spool after the walk.
  Error WalkAndUpload(spool::Spool& spool, WalkInput& in, const Error& root_skip, const UploadInput& up,
                      int64_t avg_chunk) {
    if (opts_.SameInstant) {
      WalkCounts walked;
      if (root_skip) {
        VEL_TRY(AddRootSkip(spool, root_skip));
      } else {
        VEL_ASSIGN_OR_RETURN(walked, WalkTree(ctx_, in, spool, counters_));
      }
      VEL_TRY(spool.Commit());
      std::optional<spool::PendingStats> pending;
      if (spool.resumed()) {
        VEL_ASSIGN_OR_RETURN(pending, spool.CountPending(ctx_, avg_chunk));
        walked.pendingFiles = pending->files;
      }
      {
        MutexLock lock(counters_.mu);
        if (pending) walked.chunkEstimate = pending->chunks + counters_.stats.chunksProcessed;
        counters_.stats.ChunksTotal = walked.chunkEstimate;
      }
      ForgetPrevious();
      return walked.pendingFiles > 0 ? ProcessPending(ctx_, up, spool, counters_) : Error();
    }

    WalkFedUpload upload(ctx_, up, spool, counters_);
    in.hand = [&](const std::string& key, const layout::FileEntry& e, std::optional<layout::FileEntry> previous) {
      return upload.Hand(spool::Pending{key, platform::JoinPath(root_, e.path), e, std::move(previous)});
    };
    Error walk_err;
    if (root_skip) {
      walk_err = AddRootSkip(spool, root_skip);
    } else {
      Result<WalkCounts> walked = WalkTree(ctx_, in, spool, counters_);
      walk_err = walked.ok() ? Error() : walked.error();
    }
    if (!walk_err) walk_err = spool.Commit();
    // Rows of earlier attempts that this walk did not meet again are of files gone since.
    if (!walk_err && spool.resumed()) walk_err = spool.SweepStale(ctx_).error();
    ForgetPrevious();
    return upload.Finish(walk_err);
  }

  void ForgetPrevious() {
    prev_ = nullptr;  // the previous point is not consulted from here on
    prev_owned_.reset();
  }

  void Settle() {
    prefix_ = opts_.ChunkPrefix.empty() ? std::string(layout::kDefaultChunkPrefix) : opts_.ChunkPrefix;
    sink_ =
        opts_.Sink ? opts_.Sink : std::make_shared<StoreSink>(st_, box_, store::KeyLayout{prefix_, opts_.ChunkShard});
    writer_ = opts_.Writer ? opts_.Writer : std::make_shared<layout::MemWriter>();
    if (opts_.Prev) {
      prev_ = opts_.Prev.get();
    } else if (opts_.Previous) {
      prev_owned_ = std::make_unique<PrevManifest>(*opts_.Previous);
      prev_ = prev_owned_.get();
    }
  }

  // When the run began to look at the tree: now for a new spool (and recorded there), the first
  // attempt's for a resumed one, so every entry of the point was looked at after it.
  Result<int64_t> RunStart(spool::Spool& spool) {
    if (spool.resumed()) {
      std::optional<int64_t> recorded = ParseNanos(spool.Meta(kRunStartMeta));
      if (recorded) return *recorded;
      // A spool of an older build knows its start to the second.
      return UnixSeconds(spool.Start(start_)) * int64_t{1'000'000'000};
    }
    const int64_t now = UnixNanos((opts_.RunClock != nullptr ? *opts_.RunClock : SystemClock()).Now());
    VEL_TRY(spool.SetMeta(kRunStartMeta, std::to_string(now)));
    return now;
  }

  void NewManifest(const cdc::Params& params) {
    m_.version = 1;
    m_.createdAtUnix = UnixSeconds(start_);
    m_.chunkSize = params.Avg;
    m_.chunkPrefix = prefix_;
    m_.chunkShard = opts_.ChunkShard;
    m_.chunker = std::string(layout::kChunker);
  }

  Error AddRootSkip(spool::Spool& spool, const Error& err) {
    exclude::SkipEntry s = exclude::NewSkip(".", err);
    return spool.AddSkip(ctx_, s.Path, s.Reason, s.Err);
  }

  // The point's entries from the spool in DFS order, its total and its skips.
  Error WritePoint(spool::Spool& spool) {
    m_.totalBytes = 0;
    // The spool's own text of each entry goes into the point: it is the entry's encoding.
    VEL_TRY(spool.EachText(ctx_, [&](const layout::EntryBasics& e, std::string_view text) -> Error {
      written_++;
      m_.totalBytes += e.own_bytes;
      return writer_->AddEncoded(ctx_, e.path, text);
    }));
    VEL_ASSIGN_OR_RETURN(m_.skipped, spool.Skips(ctx_));
    return writer_->Finish(ctx_, m_);
  }

  const Context& ctx_;
  store::StorePtr st_;
  cryptobox::BoxPtr box_;
  const std::string& root_;
  Time start_;
  const Options& opts_;

  std::string prefix_;
  std::shared_ptr<store::ChunkSink> sink_;
  std::shared_ptr<layout::ManifestWriter> writer_;
  std::unique_ptr<PrevManifest> prev_owned_;
  PrevLookup* prev_ = nullptr;
  HardLinks links_;
  layout::Manifest m_;
  Counters counters_;
  int64_t written_ = 0;
};

}  // namespace

Result<BackupResult> Backup(const Context& ctx, store::StorePtr st, cryptobox::BoxPtr box, const std::string& root,
                            Time start, const Options& opts) {
  Run run(ctx, std::move(st), std::move(box), root, start, opts);
  return run.Go();
}

std::optional<CheckpointInfo> Checkpoint(const std::string& work_dir, std::string_view root,
                                         std::string_view chunk_prefix, int shard_width) {
  return spool::Checkpoint(CleanDir(work_dir), root, chunk_prefix, shard_width);
}

}  // namespace vel::filebackup

#include "engine/internal/restore/restore.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/strings.h"
#include "engine/internal/layout/keys.h"
#include "engine/internal/layout/names.h"
#include "engine/internal/layout/source.h"
#include "engine/internal/restore/fileout.h"
#include "engine/internal/restore/outdir.h"
#include "engine/internal/restore/pipeline.h"
#include "platform/dirfd.h"
#include "platform/fsmeta.h"

namespace vel::restore {

namespace {

constexpr auto kRestoreProgressFields = json::Fields(
    json::Field("filesDone", &RestoreProgress::FilesDone), json::Field("filesTotal", &RestoreProgress::FilesTotal),
    json::Field("bytesDone", &RestoreProgress::BytesDone), json::Field("bytesTotal", &RestoreProgress::BytesTotal));

}  // namespace

void to_json(json::Value& out, const RestoreProgress& p) { out = kRestoreProgressFields.Write(p); }

namespace {

// A restore of many small files is bound by the file system's work for each file (create,
// owner, times, rename), which spreads over the cores; beyond this many workers they mostly wait
// for each other's hold on the same folder.
constexpr int kMaxWorkers = 6;
// Plaintext fetched ahead of the writing: enough to keep every worker busy on chunks of the
// average size, while a run of large files never holds many chunks of the largest.
constexpr int64_t kWindowBytes = 48 << 20;
// Chunks queued ahead for each worker: small files are a chunk each, and a short queue makes the
// walk and the workers take turns waiting for each other.
constexpr int kChunksPerWorker = 32;
// Folders of the point stay fully open to their owner until their content is in.
constexpr uint32_t kFolderWhileWriting = 0700;

// Ends the walk once the pipeline has a failure; Drain then tells which.
const Error kErrStop = Error::New("restore: detenido");

Error Outside(std::string_view path) { return Wrapf(kErrOutside, "{}: {}", kErrOutside, Quote(path)); }
Error OutsideLink(std::string_view path, std::string_view link_to) {
  return Wrapf(kErrOutside, "{}: {} (enlace a {})", kErrOutside, Quote(path), Quote(link_to));
}
// A failure of the system at `path`, told with the entry's path rather than a temporary name.
Error At(const Error& err, std::string_view op, std::string_view path) {
  return err.sys_errno() != 0 ? Error::FromErrno(err.sys_errno(), op, path) : err;
}

bool HasUnixMeta(const layout::FileEntry& e) { return e.unixMode != 0; }

int WorkersFor(int asked) {
  if (asked > 0) return asked;
  int cpus = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cpus, 2, kMaxWorkers);
}

struct DirMeta {
  std::string path;  // on disk
  layout::FileEntry e;
};

class Restorer {
 public:
  Restorer(const Context& ctx, store::StorePtr st, cryptobox::BoxPtr box, const layout::Manifest& m, OutDir& out,
           const RestoreOptions& opts)
      : ctx_(ctx),
        store_(std::move(st)),
        box_(std::move(box)),
        m_(m),
        out_(out),
        opts_(opts),
        chunks_(store_, opts.Copies, box_, m_, opts.OnDamagedChunk),
        traits_(OutputTraits::Of(out.root())) {
    src_ = layout::Entries(m_, store_, box_);
    if (layout::TrimSlashes(opts.Folder).empty()) {
      progress_.FilesTotal = m.FileCount();
      progress_.BytesTotal = m.totalBytes;
    }
    int workers = WorkersFor(opts.Workers);
    if (workers > 1) {
      pipeline_ = std::make_unique<Pipeline>(
          ctx_, chunks_, traits_, &shortfalls_, workers, kChunksPerWorker * workers, kWindowBytes,
          [this](int64_t size) { FileDone(size); },
          [this](uint64_t seq, const std::string& path, const Error& why) { LeftOut(seq, path, why); });
    }
  }

  Error Run() {
    Error err = Walk();
    if (opts_.Result != nullptr) *opts_.Result = shortfalls_.Take();
    return err;
  }

 private:
  Error Walk() {
    // What a restore stopped before its end left in the output folder goes first; that in the
    // folders of the point goes as each is met (a folder made now holds none).
    VEL_TRY(RemoveLeftovers(out_.root(), ""));
    uint64_t seq = 0;
    Error walked = src_->Walk(ctx_, opts_.Folder, [&](const layout::FileEntry& e) -> Error {
      ++seq;
      Error err = ctx_.Err();
      if (!err) err = Entry(seq, e);
      if (!err || !pipeline_ || err.Is(kErrStop)) return err;
      pipeline_->Fail(seq, err);
      return kErrStop;
    });
    if (pipeline_) {
      if (walked && !walked.Is(kErrStop)) pipeline_->Fail(seq + 1, walked);
      walked = pipeline_->Drain();
    }
    VEL_TRY(walked);
    // A folder the point does not hold would otherwise end as a restore of nothing, "ok".
    std::string_view folder = layout::TrimSlashes(opts_.Folder);
    if (seq == 0 && !folder.empty())
      return Wrapf(kErrNotInPoint, "restore: la carpeta {} no está en el punto", Quote(folder));
    FinishFolders();
    return Incomplete();
  }

  // `e` is written at its path on disk (`disk`: its own bytes where its recorded path is an
  // escaped one); messages name the recorded path.
  Error Entry(uint64_t seq, const layout::FileEntry& e) {
    if (!IsPlainPath(e.path)) return Outside(e.path);
    Result<std::string> disk = layout::DiskPath(e);
    if (!disk.ok()) return Outside(e.path);               // its bytes name another path
    if (!e.rawPath.empty()) disk_paths_[e.path] = *disk;  // for hard links to it
    if (e.isDir) return Folder(e, *disk);
    if (!e.symlink.empty()) return Symlink(e, *disk);
    if (!e.linkTo.empty()) return HardLink(seq, e, *disk);
    if (!e.special.empty()) return Special(e, *disk);
    return Regular(seq, e, *disk);
  }

  // Where an entry restored earlier lies on disk.
  std::string_view DiskPathOf(const std::string& path) const {
    auto it = disk_paths_.find(path);
    return it == disk_paths_.end() ? std::string_view(path) : std::string_view(it->second);
  }

  Result<Place> PlaceFor(std::string_view disk, std::string_view path) {
    Result<Place> p = out_.PlaceOf(disk, true);
    if (!p.ok() && p.error().Is(kErrOutside)) return Outside(path);
    return p;
  }

  Error Folder(const layout::FileEntry& e, const std::string& disk) {
    bool created = false;
    Result<DirRef> dir = out_.MakeFolder(disk, kFolderWhileWriting, created);
    if (!dir.ok()) return dir.error().Is(kErrOutside) ? Outside(e.path) : At(dir.error(), "mkdir", e.path);
    if (!created) {
      // An existing folder (an earlier restore's 0555 one, say) must take this one's content.
      Result<platform::FileMeta> meta = platform::Fstat((*dir)->get());
      if (meta.ok() && (meta->perm() & kFolderWhileWriting) != kFolderWhileWriting) {
        (void)platform::ChmodFd((*dir)->get(), meta->perm() | kFolderWhileWriting);
      }
      VEL_TRY(RemoveLeftovers((*dir)->get(), e.path));
    }
    (void)ApplyOwnerAndXattrs((*dir)->get(), e, e.path, traits_.root, &shortfalls_, DefaultAcl::kLater);
    dirs_.push_back(DirMeta{disk, e});
    return {};
  }

  Error Symlink(const layout::FileEntry& e, const std::string& disk) {
    Result<std::string> target = layout::DiskSymlink(e);
    if (!target.ok() || target->find('\0') != std::string::npos) {
      return Errorf("restore: el enlace {} tiene un destino inválido {}", Quote(e.path), Quote(e.symlink));
    }
    VEL_ASSIGN_OR_RETURN(Place p, PlaceFor(disk, e.path));
    std::string tmp = TempName();
    if (Error err = platform::SymlinkAt(*target, p.dir->get(), tmp)) return At(err, "symlink", e.path);
    OwnerAt(p.dir->get(), tmp, e);
    (void)platform::SetModTimeAt(p.dir->get(), tmp, e.modTimeUnix, e.modTimeNsec);
    return PutInPlace(p, tmp, e.path, "symlink");
  }

  Error HardLink(uint64_t seq, const layout::FileEntry& e, const std::string& disk) {
    if (!IsPlainPath(e.linkTo)) return OutsideLink(e.path, e.linkTo);
    // The linked file may still be on its way.
    if (pipeline_) {
      if (pipeline_->Drain()) return kErrStop;
    }
    VEL_ASSIGN_OR_RETURN(Place p, PlaceFor(disk, e.path));
    Error link_err = Link(e, p);
    if (!link_err) return {};
    if (link_err.Is(kErrOutside)) return link_err;
    // Not linkable: write the linked entry's content here instead.
    Result<std::optional<layout::FileEntry>> found = layout::Lookup(ctx_, *src_, e.linkTo);
    if (!found.ok() || !found->has_value()) return link_err;
    return WriteFile(seq, std::move(p), **found, e.path);
  }

  // A file written here, on the caller's thread; left out when its data cannot be read.
  Error WriteFile(uint64_t seq, Place p, const layout::FileEntry& content, const std::string& path) {
    Error unreadable;
    VEL_TRY(RestoreFile(ctx_, chunks_, std::move(p), traits_, content, path, &shortfalls_, unreadable));
    if (unreadable) {
      LeftOut(seq, path, unreadable);
    } else {
      FileDone(content.size);
    }
    return {};
  }

  // A hard link at `p` to the output folder's copy of e.linkTo, when this restore wrote that
  // copy: it must come earlier in the walk, lie in the restored range and have been written, or
  // whatever lies at that path in the output folder would be linked in its place.
  Error Link(const layout::FileEntry& e, const Place& p) {
    std::string from = layout::DFSKey(e.linkTo);
    if (!(from < layout::DFSKey(e.path)) || !layout::DfsRangeOf(opts_.Folder).Contains(from) ||
        left_out_.contains(e.linkTo)) {
      return Error::FromErrno(ENOENT, "link", e.path);
    }
    Result<Place> src = out_.PlaceOf(DiskPathOf(e.linkTo), false);
    if (!src.ok()) return src.error().Is(kErrOutside) ? OutsideLink(e.path, e.linkTo) : At(src.error(), "link", e.path);
    std::string tmp = TempName();
    if (Error err = platform::LinkAt(src->dir->get(), src->name, p.dir->get(), tmp)) return At(err, "link", e.path);
    return PutInPlace(p, tmp, e.path, "link");
  }

  // Renames the new entry `tmp` onto the place, first removing an empty folder there as the
  // rename cannot replace one.
  Error PutInPlace(const Place& p, const std::string& tmp, std::string_view path, std::string_view op) {
    Result<platform::FileMeta> there = platform::StatAt(p.dir->get(), p.name);
    if (there.ok() && there->kind == platform::FileKind::kDir) (void)platform::RemoveAt(p.dir->get(), p.name, true);
    if (Error err = platform::RenameAt(p.dir->get(), tmp, p.name)) {
      (void)platform::RemoveAt(p.dir->get(), tmp, false);
      return At(err, op, path);
    }
    return {};
  }

  // A named pipe replaces what is at its path (an empty folder included, as links do); devices
  // are never made, leave the path as it is, and are told in the result.
  Error Special(const layout::FileEntry& e, const std::string& disk) {
    VEL_ASSIGN_OR_RETURN(Place p, PlaceFor(disk, e.path));
    if (e.special != "fifo") {
      shortfalls_.Entry(e.path, kDeviceNotMade);
      return {};
    }
    std::string tmp = TempName();
    if (Error err = platform::MakeFifoAt(p.dir->get(), tmp, e.mode & 0777u)) return At(err, "mkfifo", e.path);
    std::optional<Owner> now = OwnerAt(p.dir->get(), tmp, e);
    DropInheritedAcl(p.dir->get(), tmp, e, e.path, &shortfalls_);
    (void)platform::ChmodAt(p.dir->get(), tmp, now ? RestoredMode(e, *now, e.path, &shortfalls_) : e.mode & 0777u);
    (void)platform::SetModTimeAt(p.dir->get(), tmp, e.modTimeUnix, e.modTimeNsec);
    return PutInPlace(p, tmp, e.path, "mkfifo");
  }

  // The recorded owner and group of an entry made by name (a link, a pipe), given by a root
  // process (any other leaves the entry its own); what it has now, where it can be looked at.
  std::optional<Owner> OwnerAt(int dir_fd, const std::string& name, const layout::FileEntry& e) {
    if (!HasUnixMeta(e)) return std::nullopt;
    const bool root = traits_.root;
    if (root && !platform::ChownAt(dir_fd, name, e.uid, e.gid)) return Owner{e.uid, e.gid};
    Result<platform::FileMeta> now = platform::StatAt(dir_fd, name);
    if (!now.ok()) return std::nullopt;
    if (now->uid != e.uid) shortfalls_.Attr(kOwnerAttr, root ? kRefused : kNeedsRoot, e.path);
    if (now->gid != e.gid) shortfalls_.Attr(kGroupAttr, root ? kRefused : kNeedsRoot, e.path);
    return Owner::Of(*now);
  }

  Error Regular(uint64_t seq, const layout::FileEntry& e, const std::string& disk) {
    VEL_ASSIGN_OR_RETURN(Place p, PlaceFor(disk, e.path));
    if (!pipeline_) return WriteFile(seq, std::move(p), e, e.path);
    return pipeline_->Submit(seq, std::move(p), e, e.path, true) ? Error() : kErrStop;
  }

  void FileDone(int64_t size) {
    ++progress_.FilesDone;
    progress_.BytesDone += size;
    if (opts_.OnProgress) opts_.OnProgress(progress_);
  }

  void LeftOut(uint64_t seq, const std::string& path, const Error& why) {
    // Files come back out of walk order from the workers; the first in the walk is named.
    if (seq < first_left_out_seq_) {
      first_left_out_seq_ = seq;
      first_left_out_ = why;
    }
    left_out_.insert(path);
    const bool unanswered = why.Is(kErrUnanswered);
    if (unanswered) unanswered_.insert(path);
    shortfalls_.Entry(path, unanswered ? kUnreachable : kDamaged, why.text());
  }

  // The end of a restore that left files out.
  Error Incomplete() const {
    if (left_out_.empty()) return {};
    size_t n = left_out_.size();
    std::string count =
        n == 1 ? "1 fichero no se pudo restaurar" : fmt::format("{} ficheros no se pudieron restaurar", n);
    if (unanswered_.size() == n) {
      return Wrapf(kErrIncomplete,
                   "restore: {} porque un destino no respondió mientras se leían sus datos: vuelve a intentarlo más "
                   "tarde (el primero: {})",
                   count, first_left_out_);
    }
    std::string also;
    if (!unanswered_.empty()) {
      also = fmt::format(
          "; {} de ellos quizá estén enteros en un destino que no respondió: vuelve a intentarlo "
          "más tarde",
          unanswered_.size());
    }
    return Wrapf(kErrIncomplete, "restore: {} porque sus datos no se pueden leer de ningún destino (el primero: {}){}",
                 count, first_left_out_, also);
  }

  // Recorded default ACLs, modes and times of the restored folders, deepest first, so that a
  // folder's own mode never stands in the way of its content, nothing restored inside a folder
  // inherits its default ACL, and no later change moves its time.
  void FinishFolders() {
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
      Result<Place> p = out_.PlaceOf(it->path, false);
      if (!p.ok()) continue;
      if (HasUnixMeta(it->e)) {
        Result<platform::UniqueFd> dir = platform::OpenDirNoFollow(p->dir->get(), p->name);
        if (dir.ok()) GiveDefaultAcl(dir->get(), it->e, it->e.path, &shortfalls_);
      }
      Result<platform::FileMeta> now = platform::StatAt(p->dir->get(), p->name);
      (void)platform::ChmodAt(
          p->dir->get(), p->name,
          now.ok() ? RestoredMode(it->e, Owner::Of(*now), it->e.path, &shortfalls_) : it->e.mode & 0777u);
      (void)platform::SetModTimeAt(p->dir->get(), p->name, it->e.modTimeUnix, it->e.modTimeNsec);
    }
  }

  const Context& ctx_;
  store::StorePtr store_;
  cryptobox::BoxPtr box_;
  const layout::Manifest& m_;
  OutDir& out_;
  const RestoreOptions& opts_;
  ChunkReader chunks_;
  const OutputTraits traits_;
  std::unique_ptr<layout::EntrySource> src_;
  RestoreProgress progress_;
  std::unordered_set<std::string> left_out_;    // recorded paths of the files left out
  std::unordered_set<std::string> unanswered_;  // of those, the ones some destination did not answer for
  uint64_t first_left_out_seq_ = UINT64_MAX;    // the first of them in the walk
  Error first_left_out_;                        // and why it was
  std::vector<DirMeta> dirs_;
  std::unordered_map<std::string, std::string> disk_paths_;  // recorded path to path on disk, where they differ
  Shortfalls shortfalls_;                                    // outlives the pipeline's threads
  std::unique_ptr<Pipeline> pipeline_;                       // none when restoring one chunk at a time
};

}  // namespace

Error RestoreWith(const Context& ctx, store::StorePtr st, cryptobox::BoxPtr box, const layout::Manifest& m,
                  const std::string& out, const RestoreOptions& opts) {
  VEL_ASSIGN_OR_RETURN(std::unique_ptr<OutDir> dir, OutDir::Open(out));
  Restorer r(ctx, std::move(st), std::move(box), m, *dir, opts);
  return r.Run();
}

}  // namespace vel::restore

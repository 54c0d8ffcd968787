#include "engine/internal/filebackup/walk.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "engine/internal/exclude/exclude.h"
#include "engine/internal/filebackup/prev.h"
#include "engine/internal/layout/keys.h"
#include "engine/internal/layout/names.h"
#include "platform/dirfd.h"
#include "platform/fsmeta.h"

namespace vel::filebackup {
namespace {

using platform::FileKind;

// One name of a listed folder, examined while the folder was open.
struct Item {
  std::string name;  // as on disk
  std::string rel;   // as the point records it: escaped where the name is not valid UTF-8
  std::string raw;   // as on disk, from the root
  platform::FileMeta meta;
  // A link's target and the extended attributes, read with the status when the folder is not
  // kept open for its visit; otherwise only when the previous point does not have them.
  bool detailed = false;
  std::string linkTarget;
  platform::Xattrs xattrs;
  Error err;  // the entry could not be examined: it becomes a skip
};

// A folder opened and listed, by the walk itself or ahead of it.
struct Listing {
  Error openErr;  // the folder could not be opened: it becomes a skip
  platform::UniqueFd fd;
  Error listErr;  // it could not be listed: a skip, and nothing below it is walked
  Error stopped;  // the run was cancelled
  std::vector<Item> items;
  // The first subfolder among `items`, listed by the same thread right after this folder: the
  // walk enters it as soon as it enters this one, before any other thread could begin it.
  std::unique_ptr<Listing> first;
  size_t firstIndex = 0;
};

// Work that a few threads do ahead of the walk, which takes each result when it comes to it: a
// task that no thread has begun by then is done by the walk itself, so the walk never waits for
// a queue, only for a task already under way.
class Ahead {
 public:
  class Task {
    friend class Ahead;
    enum class State { kQueued, kRunning, kDone };
    std::function<void()> fn_;
    State state_ = State::kQueued;  // under the Ahead's mutex
  };

  explicit Ahead(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  // Every task submitted must have been taken or dropped.
  ~Ahead() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.NotifyAll();
    for (std::thread& t : threads_) t.join();
  }
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  std::shared_ptr<Task> Submit(std::function<void()> fn) {
    auto t = std::make_shared<Task>();
    t->fn_ = std::move(fn);
    open_.fetch_add(1, std::memory_order_relaxed);
    {
      MutexLock lock(mu_);
      queue_.push_back(t);
    }
    cv_.NotifyOne();
    return t;
  }
  // Once this returns the task has been done, here when no thread had begun it.
  void Take(Task& t) { End(t, /*run=*/true); }
  // Once this returns the task is done or will never run.
  void Drop(Task& t) { End(t, /*run=*/false); }
  // Tasks submitted and neither taken nor dropped yet.
  int Open() const { return open_.load(std::memory_order_relaxed); }

 private:
  void End(Task& t, bool run) {
    open_.fetch_sub(1, std::memory_order_relaxed);
    MutexLock lock(mu_);
    if (t.state_ == Task::State::kQueued) {
      t.state_ = Task::State::kDone;  // no thread runs it now; it is left in the queue, passed over
      if (!run) return;
      lock.Unlock();
      t.fn_();
      return;
    }
    done_.Wait(mu_, [&] { return t.state_ == Task::State::kDone; });
  }

  void Work() {
    MutexLock lock(mu_);
    for (;;) {
      cv_.Wait(mu_, [&]() VEL_REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      std::shared_ptr<Task> t = std::move(queue_.front());
      queue_.pop_front();
      if (t->state_ != Task::State::kQueued) continue;
      t->state_ = Task::State::kRunning;
      lock.Unlock();
      t->fn_();
      lock.Lock();
      t->state_ = Task::State::kDone;
      done_.NotifyAll();
    }
  }

  Mutex mu_;
  CondVar cv_;    // a task was queued, or the threads stop
  CondVar done_;  // a thread ended a task
  std::deque<std::shared_ptr<Task>> queue_ VEL_GUARDED_BY(mu_);
  std::atomic<int> open_ = 0;  // submitted and neither taken nor dropped
  bool stopping_ VEL_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

// What the point needs besides the status: a link's target, the extended attributes.
Error Details(const Options& opts, int dir_fd, const std::string& name, Item& it) {
  it.detailed = true;
  if (it.meta.kind == FileKind::kSymlink) {
    VEL_ASSIGN_OR_RETURN(it.linkTarget, platform::ReadLinkAt(dir_fd, name));
  }
  if (opts.WithUnixMeta) {
    VEL_ASSIGN_OR_RETURN(it.xattrs, platform::ReadXattrsAt(dir_fd, name));
  }
  return {};
}

// The path of `name` in the folder at `folder` ("" for the root), made in one allocation.
std::string Below(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder).append(1, '/').append(name);
  return path;
}

// Lists the open folder `dir_fd` (at `rel`, "" for the root; `raw` on disk) into `out` and
// examines its entries in the order of their recorded names; `details_now` when the folder is
// closed before its entries are visited. Touches nothing but `out`, so it may run on any thread.
void List(const Context& ctx, const Options& opts, int dir_fd, const std::string& rel, const std::string& raw,
          bool details_now, Listing& out) {
  auto listed = platform::ReadFolder(dir_fd);
  if (!listed.ok()) {
    out.listErr = listed.error();
    return;
  }
  // Byte order of the recorded names within a folder, with each subtree right after its
  // folder, is DFS key order.
  std::vector<std::pair<std::string, std::string>> by_recorded;  // recorded name, name on disk
  by_recorded.reserve(listed->size());
  for (platform::DirEntry& d : *listed) by_recorded.emplace_back(layout::EscapePath(d.name), std::move(d.name));
  std::sort(by_recorded.begin(), by_recorded.end());
  out.items.reserve(by_recorded.size());
  size_t n = 0;
  for (auto& [recorded, name] : by_recorded) {
    // A cancel is seen within a few hundred names: asking for it takes the context's lock,
    // which the walk and the threads listing ahead share.
    if (n++ % 512 == 0) {
      if (out.stopped = ctx.Err(); out.stopped) return;
    }
    Item it;
    it.rel = Below(rel, recorded);
    it.raw = Below(raw, name);
    it.name = std::move(name);
    if (exclude::Excluded(it.raw, opts.Excludes)) continue;
    auto meta = platform::StatAt(dir_fd, it.name);
    if (!meta.ok()) {
      it.err = meta.error();
    } else {
      it.meta = *meta;
      if (details_now) it.err = Details(opts, dir_fd, it.name, it);
    }
    out.items.push_back(std::move(it));
  }
}

// Special entries that the point records when Unix metadata is collected.
std::string_view SpecialName(FileKind k) {
  switch (k) {
    case FileKind::kFifo: return "fifo";
    case FileKind::kCharDevice: return "char";
    case FileKind::kBlockDevice: return "block";
    default: return {};
  }
}

class Walker {
 public:
  Walker(const Context& ctx, const WalkInput& in, spool::Spool& sp, Counters& c)
      : ctx_(ctx), in_(in), opts_(*in.opts), sp_(sp), c_(c) {}

  Error Run() {
    auto root_meta = platform::Fstat(in_.rootFd);
    if (!root_meta.ok()) return Skip(".", root_meta.error());
    root_meta_ = *root_meta;
    // Unknown stability records neither number: a file is then told by its times alone.
    if (auto stable = platform::StableIDsOf(in_.rootFd); stable.ok()) stable_i_ds_ = *stable;
    // A page written through a shared mapping stays writable while it is dirty, and later
    // writes to it move no time. Written back now, every such page is write-protected again:
    // a write after this look moves the file's times, or was made after the run began (and
    // the file's entry is then racy). The walk never leaves the root's mount, so one file
    // system is synced. A failure only leaves the times as they are.
    (void)platform::SyncFileSystem(in_.rootFd);
    VEL_ASSIGN_OR_RETURN(std::vector<Item> items, Examine(in_.rootFd, "", "", /*details_now=*/false));
    Folder root;
    root.fd = in_.rootFd;
    root.anchor = &root;
    // Over a frozen view a resumed walk passes over most folders: nothing is listed ahead.
    if (in_.lastKey.empty()) ahead_ = std::make_unique<Ahead>(kAheadThreads);
    return VisitAll(items, root, nullptr, 0);
  }

  WalkCounts counts() const { return counts_; }

 private:
  Error Skip(const std::string& rel, const Error& err) {
    exclude::SkipEntry s = exclude::NewSkip(rel, err);
    return sp_.AddSkip(ctx_, s.Path, s.Reason, s.Err);
  }

  // A folder being walked. Each subfolder is opened from its parent's descriptor, one name at a
  // time and never through a link, so paths of any length are walked (whole paths stop at the
  // system's limit of 4,096 bytes). Past kHeldFolders levels a folder is closed once listed, and
  // its subfolders are opened from the deepest folder still open, a path below it at a time.
  struct Folder {
    int fd = -1;  // -1 once closed
    std::string rel;
    std::string raw;
    const Folder* anchor = nullptr;  // the deepest open folder at or above this one
    platform::UniqueFd owned;
  };
  static constexpr int kHeldFolders = 64;
  // Threads that open and list folders ahead of the walk; folders listed ahead of the name being
  // visited in one folder, and in all (each holds its folder open until visited).
  static constexpr int kAheadThreads = 4;
  static constexpr size_t kAheadPerFolder = 16;
  static constexpr int kAheadOpen = 128;
  // Levels of first subfolders listed below a folder listed ahead (each holds a descriptor too).
  static constexpr int kFirstLevels = 2;

  Result<platform::UniqueFd> OpenSubfolder(const Folder& parent, const Item& it) {
    if (parent.fd >= 0) return platform::OpenDirNoFollow(parent.fd, it.name);
    const Folder& a = *parent.anchor;
    std::string_view below = std::string_view(it.raw).substr(a.raw.empty() ? 0 : a.raw.size() + 1);
    return platform::OpenDirBeneath(a.fd, below);
  }

  // Lists the folder `dir_fd`, which was just opened, on this thread; a folder that cannot be
  // listed is a skip and has no names.
  Result<std::vector<Item>> Examine(int dir_fd, const std::string& rel, const std::string& raw, bool details_now) {
    Listing l;
    List(ctx_, opts_, dir_fd, rel, raw, details_now, l);
    VEL_TRY(l.stopped);
    if (l.listErr) VEL_TRY(Skip(rel.empty() ? "." : rel, l.listErr));
    return std::move(l.items);
  }

  // Whether the folder `m` is where another mount begins: told by the mount itself where the
  // system says (a btrfs subvolume has a device number of its own but is no mount, and a bind
  // mount of the same file system shares its device number), else by the device number.
  bool MountPoint(const platform::FileMeta& m) const {
    if (m.mountRootKnown) return m.mountRoot;
    if (m.mountId != 0 && root_meta_.mountId != 0) return m.mountId != root_meta_.mountId;
    return m.dev != root_meta_.dev;
  }

  // `listed`: the folder `it` as opened and listed ahead of the visit, if it was.
  Error Visit(Item& it, const Folder& parent, Listing* listed) {
    VEL_TRY(ctx_.Err());
    if (it.err) return Skip(it.rel, it.err);
    const platform::FileMeta& m = it.meta;
    std::string key = layout::DFSKey(it.rel);
    // Another mount is never entered, and the folder is named among the skips.
    if (m.kind == FileKind::kDir && MountPoint(m)) {
      if (!in_.lastKey.empty() && key <= in_.lastKey) return {};
      return Skip(it.rel, Error::New(std::string(kMountPointText)));
    }
    const bool folder = m.kind == FileKind::kDir;
    if (!in_.lastKey.empty() && key <= in_.lastKey) {
      // Walked by the earlier attempt over the same frozen view.
      if (!folder || key + '\x01' <= in_.lastKey) return {};
      return Enter(it, parent, listed);
    }
    const bool special =
        m.kind == FileKind::kFifo || m.kind == FileKind::kCharDevice || m.kind == FileKind::kBlockDevice;
    if (special && !opts_.WithUnixMeta) return {};
    if (!folder && !special && m.kind != FileKind::kSymlink && m.kind != FileKind::kRegular) {
      return OtherSpecial(it.rel);
    }

    layout::FileEntry e = BaseEntry(it);
    std::optional<PrevRecord> rec = in_.prev != nullptr ? in_.prev->Recorded(e.path) : std::nullopt;
    if (Error err = AddDetails(it, parent, rec, e)) return Skip(it.rel, err);
    // Names passed over above are not remembered: the folders around them may not be entered
    // at all, so a later name can only link to one met in this attempt.
    const std::string* link_to = EarlierName(it);
    bool pending = false;
    std::optional<layout::FileEntry> previous;
    if (m.kind == FileKind::kRegular) {
      if (link_to != nullptr) {
        e.linkTo = *link_to;  // shares the content of an earlier name: nothing to read
      } else {
        if (in_.trustSpool && Trusted(key, e)) return {};
        pending = Decide(e, std::move(rec), previous);
      }
    }
    if (pending && in_.hand) {
      // Its row is written once, with its outcome: a row pending meanwhile would only be
      // written again, and a resumed walk reads a file that has no row anyway.
      if (!in_.hand(key, e, std::move(previous))) return kErrUploadStopped;
    } else {
      VEL_TRY(sp_.Add(ctx_, pending, std::move(e)));
    }
    if (folder) return Enter(it, parent, listed);
    return {};
  }

  // The entry of a recorded kind from its status alone.
  layout::FileEntry BaseEntry(const Item& it) const {
    const platform::FileMeta& m = it.meta;
    layout::FileEntry e;
    layout::SetPath(e, it.raw);
    e.mode = m.mode & 0777u;
    e.modTimeUnix = m.mtimeUnix;
    e.isDir = m.kind == FileKind::kDir;
    if (m.kind == FileKind::kRegular) e.size = m.size;
    if (!opts_.WithUnixMeta) return e;
    e.modTimeNsec = m.mtimeNsec;  // folders and links get their times back whole too
    e.uid = m.uid;
    e.gid = m.gid;
    e.unixMode = m.mode;
    e.special = std::string(SpecialName(m.kind));
    if (m.kind == FileKind::kCharDevice || m.kind == FileKind::kBlockDevice) e.rdev = m.rdev;
    // Also on a later name of a file: it becomes a file of its own when its first name fails.
    AddChangeMembers(m, e);
    return e;
  }

  // A link's target and the extended attributes: the previous point's when the entry did not
  // change since (nothing more is asked of the file system), else read now.
  Error AddDetails(Item& it, const Folder& parent, const std::optional<PrevRecord>& rec, layout::FileEntry& e) {
    const bool link = it.meta.kind == FileKind::kSymlink;
    if (!it.detailed && rec && SameDetails(rec->entry, e, link)) {
      e.symlink = rec->entry.symlink;
      e.rawSymlink = rec->entry.rawSymlink;
      e.xattrs = rec->entry.xattrs;
      e.rawXattrNames = rec->entry.rawXattrNames;
      return {};
    }
    if (!it.detailed) VEL_TRY(Details(opts_, parent.fd, it.name, it));
    if (link) layout::SetSymlink(e, it.linkTarget);
    if (opts_.WithUnixMeta) layout::SetXattrs(e, it.xattrs);
    return {};
  }

  // What tells a later run whether the entry changed, beyond size and whole-second time.
  void AddChangeMembers(const platform::FileMeta& m, layout::FileEntry& e) const {
    e.changeTimeUnixNano = m.ctimeUnixNano;
    if (stable_i_ds_.device) e.dev = m.dev;
    if (stable_i_ds_.inode) {
      e.ino = m.ino;
    } else if (uint64_t mount = platform::MountIdentity(m); mount != 0) {
      // Inode numbers made up per mount still tell files apart within the mount: with the
      // mount's identity, a later run compares them while the mount is the same one.
      e.ino = m.ino;
      e.mountId = mount;
    }
  }

  const std::string* EarlierName(const Item& it) {
    if (in_.links == nullptr || it.meta.kind != FileKind::kRegular || it.meta.nlink < 2) return nullptr;
    return in_.links->Earlier(it.meta, it.rel);
  }

  Error OtherSpecial(const std::string& rel) {
    if (!opts_.WithUnixMeta) return {};
    return Skip(rel, Error::New(std::string(kNotBackedUpText)));
  }

  Error Enter(const Item& it, const Folder& parent, Listing* listed) {
    const bool held = held_ < kHeldFolders;
    std::vector<Item> items;
    platform::UniqueFd fd;
    std::unique_ptr<Listing> first;
    size_t first_index = 0;
    if (listed != nullptr) {
      VEL_TRY(listed->stopped);
      if (listed->openErr) return Skip(it.rel, listed->openErr);
      if (listed->listErr) VEL_TRY(Skip(it.rel, listed->listErr));
      items = std::move(listed->items);
      fd = std::move(listed->fd);
      first = std::move(listed->first);
      first_index = listed->firstIndex;
    } else {
      auto opened = OpenSubfolder(parent, it);
      if (!opened.ok()) return Skip(it.rel, opened.error());
      fd = std::move(*opened);
      VEL_ASSIGN_OR_RETURN(items, Examine(fd.get(), it.rel, it.raw, /*details_now=*/!held));
    }
    Folder f;
    f.rel = it.rel;
    f.raw = it.raw;
    if (held) {
      f.owned = std::move(fd);
      f.fd = f.owned.get();
      f.anchor = &f;
      ++held_;
    } else {
      fd.reset();
      f.anchor = parent.anchor;
    }
    Error err = VisitAll(items, f, std::move(first), first_index);
    if (f.fd >= 0) --held_;
    return err;
  }

  // A folder of `items` listed ahead of the walk, and the task that lists it.
  struct AheadSlot {
    size_t index = 0;  // of the folder among its parent's names
    Listing listing;
    std::shared_ptr<Ahead::Task> task;
  };

  // Whether a name is a folder that its visit will enter, opened from its parent's descriptor
  // and kept open: only those are listed ahead.
  bool EnteredHeld(const Item& it, const Folder& parent) const {
    return ahead_ != nullptr && parent.fd >= 0 && held_ < kHeldFolders && !it.err && it.meta.kind == FileKind::kDir &&
           !MountPoint(it.meta);
  }

  // Visits the names of the folder `f` in order. The folders among the next kAheadPerFolder
  // names are opened and listed on the read-ahead threads meanwhile: each listing and the
  // status of every name in it wait on the file system, one after another on this thread
  // otherwise.
  // `first`: the listing of the name at `first_index`, made ahead with the folder's own.
  Error VisitAll(std::vector<Item>& items, const Folder& f, std::unique_ptr<Listing> first, size_t first_index) {
    std::deque<std::unique_ptr<AheadSlot>> window;
    // Whatever way the visit ends, no task is left to use the folder's descriptor.
    struct DropLeft {
      Ahead* ahead;
      std::deque<std::unique_ptr<AheadSlot>>& window;
      ~DropLeft() {
        for (auto& slot : window) ahead->Drop(*slot->task);
      }
    } drop_left{ahead_.get(), window};
    size_t next = 0;  // the next name to consider for reading ahead
    for (size_t i = 0; i < items.size(); ++i) {
      next = std::max(next, i + 1);
      for (; next < items.size() && next <= i + kAheadPerFolder; ++next) {
        Item& c = items[next];
        if (!EnteredHeld(c, f) || (first && next == first_index)) continue;
        if (ahead_->Open() >= kAheadOpen) break;
        window.push_back(ListAhead(c, f, next));
      }
      Listing* listed = nullptr;
      bool from_window = false;
      if (first && i == first_index) {
        listed = first.get();
      } else if (!window.empty() && window.front()->index == i) {
        ahead_->Take(*window.front()->task);
        listed = &window.front()->listing;
        from_window = true;
      }
      Error err = Visit(items[i], f, listed);
      if (from_window) window.pop_front();
      if (listed == first.get()) first.reset();
      if (err) return err;
    }
    return {};
  }

  std::unique_ptr<AheadSlot> ListAhead(const Item& c, const Folder& parent, size_t index) {
    auto slot = std::make_unique<AheadSlot>();
    slot->index = index;
    Listing* out = &slot->listing;
    // The task reads only `c`, which the walk leaves alone until it takes the task, and writes
    // only `out`.
    // Folders below `c` are kept open by their visits down to kHeldFolders levels below the
    // root: only those are listed ahead with it.
    const int levels = std::min(kFirstLevels, kHeldFolders - 1 - held_);
    slot->task = ahead_->Submit([this, &c, out, parent_fd = parent.fd, levels] {
      if (out->stopped = ctx_.Err(); out->stopped) return;
      OpenAndList(parent_fd, c, *out);
      ListFirst(*out, levels);
    });
    return slot;
  }

  // Opens the folder `c` below `parent_fd` and lists it into `out`, on any thread.
  void OpenAndList(int parent_fd, const Item& c, Listing& out) const {
    auto fd = platform::OpenDirNoFollow(parent_fd, c.name);
    if (!fd.ok()) {
      out.openErr = fd.error();
      return;
    }
    out.fd = std::move(*fd);
    List(ctx_, opts_, out.fd.get(), c.rel, c.raw, /*details_now=*/false, out);
  }

  // Lists the first folder among the names of `l`, and its own first, `levels` deep.
  void ListFirst(Listing& l, int levels) const {
    if (levels <= 0 || !l.fd.valid() || l.listErr || l.stopped) return;
    for (size_t k = 0; k < l.items.size(); ++k) {
      const Item& c = l.items[k];
      if (c.err || c.meta.kind != FileKind::kDir || MountPoint(c.meta)) continue;
      auto first = std::make_unique<Listing>();
      OpenAndList(l.fd.get(), c, *first);
      ListFirst(*first, levels - 1);
      l.first = std::move(first);
      l.firstIndex = k;
      return;
    }
  }

  // An earlier attempt's finished row for a file that did not change since, whose chunks are
  // still stored. Its content is taken over with the file's mode, owner and attributes as they
  // are now; the row is confirmed (or rewritten when those moved) in this generation.
  bool Trusted(const std::string& key, const layout::FileEntry& now) {
    std::optional<spool::LookupResult> row = sp_.Lookup(key);
    if (!row || row->pending) return false;
    const layout::FileEntry& was = row->entry;
    if (!SameFile(was, now) || Racy(was, in_.spoolStartNano)) return false;
    if (was.chunkIds.empty() && was.size != 0) return false;  // it failed last time
    if (!was.linkTo.empty()) return false;                    // its earlier name is gone: it holds the content now
    if (!ChunksStored(was.chunkIds)) return false;
    layout::FileEntry current = now;
    current.chunkIds = was.chunkIds;
    Error kept = current == was ? sp_.Touch(ctx_, key) : sp_.Add(ctx_, false, std::move(current));
    if (kept) return false;  // written again instead, which reports the failure
    Reuse(was.chunkIds.size());
    return true;
  }

  bool ChunksStored(const std::vector<std::string>& ids) {
    if (in_.checker == nullptr) return true;
    for (const std::string& id : ids) {
      auto has = in_.checker->HasChunk(ctx_, id);
      if (!has.ok() || !*has) return false;
    }
    return true;
  }

  // Takes the previous point's chunks for an unchanged file; otherwise the file is pending, and
  // `previous` is the previous point's entry of it that holds content, if any.
  bool Decide(layout::FileEntry& e, std::optional<PrevRecord> rec, std::optional<layout::FileEntry>& previous) {
    if (rec) {
      if (HoldsContent(rec->entry)) previous = std::move(rec->entry);
    } else if (in_.prev != nullptr) {
      previous = in_.prev->Lookup(e.path);
    }
    if (previous && SameFile(*previous, e)) {
      e.chunkIds = std::move(previous->chunkIds);
      previous.reset();
      Reuse(e.chunkIds.size());
      return false;
    }
    counts_.pendingFiles++;
    counts_.chunkEstimate += (in_.avgChunk + e.size - 1) / in_.avgChunk;
    MutexLock lock(c_.mu);
    c_.stats.ChunksTotal = counts_.chunkEstimate;
    return true;
  }

  void Reuse(size_t chunks) {
    auto n = static_cast<int64_t>(chunks);
    counts_.chunkEstimate += n;
    MutexLock lock(c_.mu);
    RunStats& s = c_.stats;
    s.FilesReused++;
    s.ChunksReused += n;
    s.chunksProcessed += n;
    s.ChunksTotal = counts_.chunkEstimate;
  }

  const Context& ctx_;
  const WalkInput& in_;
  const Options& opts_;
  spool::Spool& sp_;
  Counters& c_;
  WalkCounts counts_;
  int held_ = 0;  // folders kept open below the root
  platform::StableIDs stable_i_ds_;
  platform::FileMeta root_meta_;
  std::unique_ptr<Ahead> ahead_;  // none over a frozen view
};

}  // namespace

Result<WalkCounts> WalkTree(const Context& ctx, const WalkInput& in, spool::Spool& sp, Counters& c) {
  Walker w(ctx, in, sp, c);
  VEL_TRY(w.Run());
  return w.counts();
}

}  // namespace vel::filebackup

#include "engine/internal/store/fs.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"
#include "engine/internal/store/limits.h"
#include "platform/dirfd.h"
#include "platform/files.h"
#include "platform/fsmeta.h"

namespace vel::store {
namespace {

// Listings never show temporary files: a Put in progress, or one interrupted by a crash.
bool IsTempName(std::string_view name) { return name.ends_with(".tmp"); }

void SortUnique(std::vector<ObjectInfo>& infos) {
  std::sort(infos.begin(), infos.end(), [](const ObjectInfo& a, const ObjectInfo& b) { return a.Key < b.Key; });
  infos.erase(
      std::unique(infos.begin(), infos.end(), [](const ObjectInfo& a, const ObjectInfo& b) { return a.Key == b.Key; }),
      infos.end());
}

// Objects from this size on (file chunks, not the small objects of small files) start on their
// way to the disk as soon as they are written.
constexpr size_t kHeadStartBytes = 256 << 10;

// The folder of a cleaned key ("" for the root) and its last name.
std::pair<std::string, std::string> SplitKey(const std::string& rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {std::string(), rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

std::string JoinRel(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// The folder that holds `dir` ("" for the root).
std::string ParentOf(const std::string& dir) { return SplitKey(dir).first; }

// What a call below the root met, told with the root. A symbolic link is never followed there:
// it is something this store never writes, put there by someone else.
Error Below(const Error& e, const std::string& root, std::string_view rel) {
  if (e.sys_errno() == ELOOP) {
    return Error::Wrap(
        fmt::format("store: {} es o atraviesa un enlace simbólico dentro del destino {}, que no se sigue", rel, root),
        e, ErrKind::kCorrupt);
  }
  return Wrap(e, "store: {}", root);
}

// An object larger than any of its kind: damaged, like one that fails to open.
Error TooLarge(const std::string& key, size_t limit) {
  return Error::New(
      fmt::format("store: el objeto {} ocupa más de {} bytes, más que cualquiera de su clase", key, limit),
      ErrKind::kCorrupt);
}

Time ModTime(const platform::FileMeta& m) {
  return FromUnix(m.mtimeUnix) + std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(m.mtimeNsec));
}

}  // namespace

Result<std::string> CleanKey(const std::string& key) {
  if (key.empty() || key.front() == '/' || key.find("..") != std::string::npos || key.find('\0') != std::string::npos) {
    return kErrInvalidKey;
  }
  std::string rel;
  for (const std::string& part : Split(key, '/')) {
    if (part.empty() || part == ".") continue;
    if (!rel.empty()) rel += '/';
    rel += part;
  }
  if (rel.empty()) return kErrInvalidKey;  // would name the root folder itself
  return rel;
}

FS::FS(std::string root, FSOptions opts) : root_(std::move(root)), opts_(opts), files_(platform::OrReal(opts.fs)) {}

FS::~FS() {
  {
    MutexLock lock(wait_mu_);
    stopping_ = true;
  }
  wait_cv_.NotifyAll();
  if (syncer_.joinable()) syncer_.join();
  Error e = Sync();
  if (e) Logf(DefaultLogger(), "{}", e);
  // A lease whose writer leaves files behind stays, unlocked, for the next sweep.
  if (lease_) lease_->Release(/*remove=*/!e);
}

// A root that could never be made (a file stands where it or a parent folder must be) fails at
// once, with nothing made.
Error CheckRootPlace(const std::string& root) {
  for (std::string path = root;; path = platform::DirName(path)) {
    Result<platform::FileInfo> st = platform::StatFile(path);
    if (st.ok()) {
      Result<platform::UniqueFd> dir = platform::OpenDir(path);
      return dir.ok() ? Error() : Wrap(dir.error(), "store");
    }
    if (!st.error().Is(ErrKind::kNotFound)) return Wrap(st.error(), "store");
    if (platform::DirName(path) == path) return {};
  }
}

Result<FSPtr> NewFS(const std::string& root, FSOptions opts) {
  VEL_TRY(platform::CheckPathText(root));
  VEL_TRY(CheckRootPlace(root));
  return std::make_shared<FS>(root, opts);
}

Result<int> FS::RootFd(bool create) {
  int fd = root_fd_.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  MutexLock lock(root_mu_);
  if (root_handle_.valid()) return root_handle_.get();
  // The root is opened as the user named it, a link included.
  Result<platform::UniqueFd> opened = platform::OpenDir(root_);
  if (!opened.ok() && create && opened.error().sys_errno() == ENOENT) {
    VEL_TRY(MakeRoot(root_));
    made_root_.store(true, std::memory_order_release);
    opened = platform::OpenDir(root_);
  }
  if (!opened.ok()) return Wrap(opened.error(), "store");
  root_handle_ = std::move(*opened);
  root_fd_.store(root_handle_.get(), std::memory_order_release);
  return root_handle_.get();
}

// Each new folder's entry in its parent is synced too, or a power cut could drop the
// destination with every object below it. Made once per destination, at its first write: with
// deferred syncs too, so that a Sync of a few objects need not know the folders above the root.
Error FS::MakeRoot(const std::string& dir) {
  if (platform::Exists(dir)) return {};
  std::string parent = platform::DirName(dir);
  if (parent != dir) VEL_TRY(MakeRoot(parent));
  VEL_TRY(files_.MakeDir(dir, platform::kPrivateDirMode));
  return files_.SyncDir(parent);
}

bool FS::Present(const std::string& dir) {
  MutexLock lock(folders_mu_);
  return present_.contains(dir);
}

void FS::NotePresent(const std::string& dir) {
  MutexLock lock(folders_mu_);
  if (present_.insert(dir).second) vetted_.insert(dir);
}

Result<platform::UniqueFd> FS::Folder(int root, const std::string& dir, bool create) {
  if (dir.empty()) return platform::OpenDirNoFollow(root, ".");
  // With deferred syncs the Put looked: a folder it did not find there is made without a look.
  if (create && opts_.deferSync && !Present(dir)) return MakeFolders(root, dir);
  Result<platform::UniqueFd> opened = platform::OpenDirBeneath(root, dir);
  if (opened.ok()) {
    NotePresent(dir);
    return opened;
  }
  if (create && opened.error().sys_errno() == ENOENT) {
    // Gone behind this FS's back, perhaps with the folders above it.
    {
      MutexLock lock(folders_mu_);
      present_.erase(dir);
    }
    return MakeFolders(root, dir);
  }
  return Below(opened.error(), root_, dir);
}

Result<platform::UniqueFd> FS::MakeFolders(int root, const std::string& dir) {
  std::string from = ParentOf(dir);
  while (!from.empty() && !Present(from)) from = ParentOf(from);
  return MakeFoldersFrom(root, from, dir);
}

// Made one name at a time below `from`, each refusing a link. In durable mode each new folder's
// entry is synced in its parent, or a power cut could drop the folder with the objects inside
// it; with deferred syncs the next Sync makes it durable.
Result<platform::UniqueFd> FS::MakeFoldersFrom(int root, const std::string& from, const std::string& dir) {
  platform::UniqueFd cur;
  int at = root;
  if (!from.empty()) {
    Result<platform::UniqueFd> opened = platform::OpenDirBeneath(root, from);
    if (!opened.ok() && opened.error().sys_errno() == ENOENT) {
      {
        MutexLock lock(folders_mu_);
        present_.clear();
      }
      return MakeFoldersFrom(root, "", dir);
    }
    if (!opened.ok()) return Below(opened.error(), root_, from);
    cur = std::move(*opened);
    at = cur.get();
  }
  std::string path = from;
  for (const std::string& name : Split(from.empty() ? dir : dir.substr(from.size() + 1), '/')) {
    path = JoinRel(path, name);
    Error made = files_.MakeDirAt(at, name, platform::kPrivateDirMode);
    if (made && !made.Is(ErrKind::kExists)) return Wrap(made, "store: {}", platform::JoinPath(root_, dir));
    Result<platform::UniqueFd> next = platform::OpenDirBeneath(at, name);
    if (!next.ok()) return Below(next.error(), root_, dir);
    if (!made && !opts_.deferSync) VEL_TRY(files_.SyncDirFd(at));
    if (!made && opts_.deferSync) NoteMade(path);
    NotePresent(path);
    cur = std::move(*next);
    at = cur.get();
  }
  return cur;
}

Error FS::Vet(int root, const std::string& dir) {
  if (dir.empty()) return {};
  {
    MutexLock lock(folders_mu_);
    if (vetted_.contains(dir)) return {};
  }
  Result<platform::UniqueFd> opened = platform::OpenDirBeneath(root, dir);
  if (opened.ok()) {
    NotePresent(dir);
    return {};
  }
  if (opened.error().sys_errno() != ENOENT) return Below(opened.error(), root_, dir);
  VEL_TRY(Vet(root, ParentOf(dir)));
  MutexLock lock(folders_mu_);
  vetted_.insert(dir);
  return {};
}

Result<int> FS::StagingFd(int root) {
  int fd = staging_fd_.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  MutexLock lock(staging_mu_);
  if (staging_.valid()) return staging_.get();
  const std::string dir(kStagingFolder);
  VEL_ASSIGN_OR_RETURN(platform::UniqueFd opened, Folder(root, dir, /*create=*/true));
  VEL_TRY(NoteFileSystem(dir, opened.get()));
  staging_ = std::move(opened);
  staging_fd_.store(staging_.get(), std::memory_order_release);
  return staging_.get();
}

Error FS::NoteFileSystem(const std::string& dir, int dir_fd) {
  {
    MutexLock lock(folders_mu_);
    if (folders_.contains(dir)) return {};
  }
  VEL_ASSIGN_OR_RETURN(platform::FileMeta meta, platform::Fstat(dir_fd));
  MutexLock lock(folders_mu_);
  folders_.emplace(dir, meta.dev);
  if (!file_systems_.contains(meta.dev)) {
    VEL_ASSIGN_OR_RETURN(platform::UniqueFd held, platform::OpenDirNoFollow(dir_fd, "."));
    file_systems_.emplace(meta.dev, std::move(held));
  }
  return {};
}

void FS::NoteMade(const std::string& dir) {
  MutexLock lock(folders_mu_);
  made_.push_back(dir);
}

std::vector<std::string> FS::TakeMade() {
  MutexLock lock(folders_mu_);
  return std::exchange(made_, {});
}

Error FS::SyncStaged(int root, const std::map<std::string, Pending>& batch) {
  VEL_ASSIGN_OR_RETURN(int staging, StagingFd(root));
  for (const auto& [rel, p] : batch) {
    if (Error e = files_.SyncFileAt(staging, p.tmp)) return Wrap(e, "store: {}", platform::JoinPath(root_, p.dir));
  }
  return {};
}

// A folder made for an object is synced in its parent (its entry there) and by itself, as the
// object's folder (the object's entry in it); so is the staging folder, the other side of each
// rename. Those of failed moves are synced all the same.
Error FS::SyncFolders(int root, const std::vector<Move>& moves, const std::vector<std::string>& made) {
  std::set<std::string> dirs{std::string(kStagingFolder)};
  for (const Move& m : moves) dirs.insert(ParentOf(m.key));
  for (const std::string& dir : made) dirs.insert(ParentOf(dir));
  for (const std::string& dir : dirs) {
    Result<platform::UniqueFd> folder = Folder(root, dir, /*create=*/false);
    if (!folder.ok()) return folder.error();
    if (Error e = files_.SyncDirFd(folder->get())) return Wrap(e, "store: {}", platform::JoinPath(root_, dir));
  }
  return {};
}

Error FS::SyncFileSystems() {
  std::vector<int> fds;
  {
    MutexLock lock(folders_mu_);
    for (const auto& [dev, fd] : file_systems_) fds.push_back(fd.get());
  }
  // Never closed while this FS lives.
  for (int fd : fds) {
    if (Error e = files_.SyncFileSystemOf(fd)) return Wrap(e, "store: {}", root_);
  }
  return {};
}

WriterLease* FS::Lease(int root) {
  std::call_once(lease_once_, [this, root] {
    Result<std::unique_ptr<WriterLease>> taken = WriterLease::Take(files_, root);
    if (taken.ok()) {
      lease_ = std::move(*taken);
      // A destination made just now holds nothing to look for: its first whole walk is due
      // kWalkEvery from here, not at the next run's sweep.
      if (made_root_.load(std::memory_order_acquire)) lease_->NoteWalk();
    } else {
      Logf(DefaultLogger(), "store: sin concesión de escritura en {}: {}", root_, taken.error());
    }
  });
  return lease_.get();
}

std::string FS::TempBase(int root, const std::string& leaf) {
  WriterLease* lease = Lease(root);
  return lease == nullptr ? leaf : leaf + "." + lease->token();
}

Result<int64_t> FS::RemoveOrphanTemps() {
  Result<int> root = RootFd(false);
  if (!root.ok()) return root.error().Is(ErrKind::kNotFound) ? Result<int64_t>(int64_t{0}) : root.error();
  WriterLease* lease = Lease(*root);
  if (lease == nullptr) return int64_t{0};
  return lease->Sweep();
}

void FS::AfterSync(std::function<void(const Error&)> then) {
  if (!opts_.deferSync) return then(Error());
  {
    MutexLock lock(wait_mu_);
    waiters_.push_back(std::move(then));
    if (!syncer_.joinable()) syncer_ = std::thread([this] { SyncLoop(); });
  }
  wait_cv_.NotifyOne();
}

void FS::AskSync() {
  {
    MutexLock lock(wait_mu_);
    if (stopping_) return;  // the destructor's own Sync covers what is staged
    sync_asked_ = true;
    if (!syncer_.joinable()) syncer_ = std::thread([this] { SyncLoop(); });
  }
  wait_cv_.NotifyOne();
}

// Every wait queued while a Sync runs is served by the next one, so under a steady stream of
// waits each Sync covers all that came in during the one before. An asked Sync that fails tells
// no one: what it could not move stays pending, and the next Sync waited for tells its error.
void FS::SyncLoop() {
  MutexLock lock(wait_mu_);
  for (;;) {
    wait_cv_.Wait(wait_mu_, [&]() VEL_REQUIRES(wait_mu_) { return stopping_ || sync_asked_ || !waiters_.empty(); });
    if (waiters_.empty() && (stopping_ || !sync_asked_)) return;  // stopping, with nothing left to serve
    sync_asked_ = false;
    std::vector<std::function<void(const Error&)>> batch;
    batch.swap(waiters_);
    lock.Unlock();
    // Begins after every wait of the batch was queued: it covers every Put that returned
    // before any of them.
    Error e = Sync();
    for (auto& then : batch) then(e);
    batch.clear();
    lock.Lock();
  }
}

std::optional<FS::Pending> FS::PendingFile(const std::string& rel) {
  if (!opts_.deferSync) return std::nullopt;
  MutexLock lock(mu_);
  auto it = pending_.find(rel);
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

Error FS::Put(const Context& ctx, const std::string& key, ByteView data) {
  VEL_TRY(ctx.Err());
  VEL_ASSIGN_OR_RETURN(std::string rel, CleanKey(key));
  auto [dir, leaf] = SplitKey(rel);
  VEL_ASSIGN_OR_RETURN(int root, RootFd(/*create=*/true));
  // A temporary file of its own per write: two writers of one key never share a file.
  const std::string base = TempBase(root, leaf);
  if (opts_.deferSync) {
    VEL_TRY(Vet(root, dir));
    const std::string staged(kStagingFolder);
    VEL_ASSIGN_OR_RETURN(int staging, StagingFd(root));
    // A large object starts on its way to the disk at once, so that the Sync that makes it
    // durable, which the run waits for, finds it mostly written.
    const auto flush = data.size() >= kHeadStartBytes ? platform::TempFlush::kStarted : platform::TempFlush::kLater;
    auto written = platform::WriteUniqueTempAt(files_, staging, base, data, platform::kPrivateFileMode, flush);
    if (!written.ok()) return Wrap(written.error(), "store: {}", platform::JoinPath(root_, staged));
    bool ask = false;
    {
      MutexLock lock(mu_);
      Pending& p = pending_[rel];
      // A replaced version may still be read by a Get that looked it up a moment ago: it goes
      // with the next Sync.
      if (!p.tmp.empty()) replaced_.push_back(std::move(p));
      p = Pending{staged, *written};
      staged_bytes_ += static_cast<int64_t>(data.size());
      if (staged_bytes_ >= kSyncStagedBytes) {
        staged_bytes_ = 0;  // asked once until the asked Sync takes its batch
        ask = true;
      }
    }
    if (ask) AskSync();
    return {};
  }
  VEL_ASSIGN_OR_RETURN(platform::UniqueFd folder, Folder(root, dir, /*create=*/true));
  auto written = platform::WriteUniqueTempAt(files_, folder.get(), base, data, platform::kPrivateFileMode,
                                             platform::TempFlush::kDurable);
  if (!written.ok() && written.error().sys_errno() == ENOENT) {
    // The folder went away behind this FS's back: made again, once.
    {
      MutexLock lock(folders_mu_);
      present_.clear();
    }
    VEL_ASSIGN_OR_RETURN(folder, Folder(root, dir, /*create=*/true));
    written = platform::WriteUniqueTempAt(files_, folder.get(), base, data, platform::kPrivateFileMode,
                                          platform::TempFlush::kDurable);
  }
  if (!written.ok()) return Wrap(written.error(), "store: {}", platform::JoinPath(root_, dir));
  // The rename replaces whatever is at the key's place, a link itself included, never its target.
  if (Error e = files_.RenameAt(folder.get(), *written, leaf)) {
    (void)files_.RemoveAt(folder.get(), *written);
    return Wrap(e, "store: {}", platform::JoinPath(root_, dir));
  }
  return files_.SyncDirFd(folder.get());
}

Error FS::Place(int root, int staging, int folder_fd, const std::string& dir, const Move& m) {
  Error e = files_.RenameBetween(staging, m.from.tmp, folder_fd, m.leaf);
  if (e.sys_errno() != EXDEV) return e;
  VEL_ASSIGN_OR_RETURN(Bytes data, ReadObject(root, JoinRel(m.from.dir, m.from.tmp), m.key, MaxObjectBytes(m.key)));
  VEL_ASSIGN_OR_RETURN(std::string tmp,
                       platform::WriteUniqueTempAt(files_, folder_fd, TempBase(root, m.leaf), data,
                                                   platform::kPrivateFileMode, platform::TempFlush::kDurable));
  if (Error moved = files_.RenameAt(folder_fd, tmp, m.leaf)) {
    (void)files_.RemoveAt(folder_fd, tmp);
    return moved;
  }
  // The folder's entry, and the folders made on its way, become durable with the last sweep
  // of the Sync.
  VEL_TRY(NoteFileSystem(dir, folder_fd));
  (void)files_.RemoveAt(staging, m.from.tmp);
  return {};
}

// Renames every move, spread over a few threads: each move also opens (or makes) the folder it
// goes to, which another thread's rename need not wait for. The kernel runs one rename between
// two folders at a time on a file system, holding both folders' locks, so more than a few
// threads only spin on those locks, the staging folder's among them, which the upload workers
// need to create their objects: one thread per core spent a quarter more of a first backup's
// system time, with no faster run.
void FS::RenameAll(int root, std::vector<Move>& moves) {
  constexpr size_t kPerThread = 512;
  constexpr size_t kMaxThreads = 3;
  size_t threads = std::min<size_t>(kMaxThreads, (moves.size() + kPerThread - 1) / kPerThread);
  Result<int> staging = StagingFd(root);
  auto run = [&](size_t begin, size_t end) {
    std::optional<std::string> dir;
    Result<platform::UniqueFd> folder = Error();
    for (size_t i = begin; i < end; ++i) {
      Move& m = moves[i];
      if (!staging.ok()) {
        m.err = staging.error();
        continue;
      }
      const std::string to = ParentOf(m.key);
      if (!dir || *dir != to) {
        dir = to;
        folder = Folder(root, to, /*create=*/true);
      }
      m.err = folder.ok() ? Place(root, *staging, folder->get(), to, m) : folder.error();
    }
  };
  if (threads <= 1) return run(0, moves.size());
  std::vector<std::jthread> pool;
  size_t step = (moves.size() + threads - 1) / threads;
  for (size_t begin = 0; begin < moves.size(); begin += step) {
    pool.emplace_back(run, begin, std::min(moves.size(), begin + step));
  }
}

Error FS::Sync() {
  if (!opts_.deferSync) return {};
  MutexLock sync_lock(sync_mu_);
  std::map<std::string, Pending> batch;
  {
    MutexLock lock(mu_);
    batch = pending_;
    staged_bytes_ = 0;
  }
  if (batch.empty()) return {};
  VEL_ASSIGN_OR_RETURN(int root, RootFd(/*create=*/false));
  // First the data of every temporary file, then the renames (and the folders they need),
  // then the folders: an object appears under its key only once its bytes are safe. Syncing
  // whole file systems reaches every folder involved at once; a few objects are synced each.
  const bool each = batch.size() <= kSyncEachUpTo;
  VEL_TRY(each ? SyncStaged(root, batch) : SyncFileSystems());
  // Outside the lock, so that Puts and look-ups go on meanwhile: a Get that finds a pending
  // name already moved away reads the object at its key instead, and a Put of the same key
  // meanwhile replaces the pending entry, which then stays for the next Sync.
  std::vector<Move> moves;
  moves.reserve(batch.size());
  for (auto& [rel, p] : batch) moves.push_back({rel, p, SplitKey(rel).second, {}});
  RenameAll(root, moves);
  std::vector<Pending> replaced;
  Error first;
  {
    MutexLock lock(mu_);
    for (const Move& m : moves) {
      if (m.err) {
        if (!first) first = Wrap(m.err, "store: {}", platform::JoinPath(root_, m.key));
        continue;
      }
      auto it = pending_.find(m.key);
      if (it != pending_.end() && it->second.tmp == m.from.tmp) pending_.erase(it);
    }
    replaced.swap(replaced_);
  }
  for (const Pending& p : replaced) {
    Result<platform::UniqueFd> folder = Folder(root, p.dir, /*create=*/false);
    if (folder.ok()) (void)files_.RemoveAt(folder->get(), p.tmp);
  }
  // Every folder made until now, for this batch or before it, is covered from here on.
  std::vector<std::string> made = TakeMade();
  if (Error e = each ? SyncFolders(root, moves, made) : SyncFileSystems()) {
    for (const std::string& dir : made) NoteMade(dir);  // for the next Sync
    return e;
  }
  return first;
}

Result<Bytes> FS::ReadObject(int root, const std::string& rel, const std::string& key, size_t limit) {
  // Never blocks: a FIFO or a device opens at once and is then refused for what it is.
  Result<platform::UniqueFd> fd = platform::OpenReadBeneath(root, rel);
  if (!fd.ok()) return Below(fd.error(), root_, rel);
  VEL_ASSIGN_OR_RETURN(platform::FileMeta meta, platform::Fstat(fd->get()));
  // A folder in an object's place fails to read, as it always did; anything else that is not a
  // regular file is damage.
  if (meta.kind == platform::FileKind::kDir) return Below(Error::FromErrno(EISDIR, "read", rel), root_, rel);
  if (meta.kind != platform::FileKind::kRegular) {
    return Error::New(fmt::format("store: el objeto {} de {} no es un fichero normal", key, root_), ErrKind::kCorrupt);
  }
  if (static_cast<uint64_t>(meta.size) > limit) return TooLarge(key, limit);
  // A file that grows while it is read is read no further than the limit.
  VEL_ASSIGN_OR_RETURN(Bytes data, platform::ReadUpTo(fd->get(), limit + 1, static_cast<size_t>(meta.size)));
  if (data.size() > limit) return TooLarge(key, limit);
  return data;
}

Result<Bytes> FS::Get(const Context& ctx, const std::string& key) {
  VEL_TRY(ctx.Err());
  VEL_ASSIGN_OR_RETURN(std::string rel, CleanKey(key));
  // No more than the largest object of its kind.
  const size_t limit = MaxObjectBytes(rel);
  Result<int> root = RootFd(/*create=*/false);
  if (!root.ok()) return root.error().Is(ErrKind::kNotFound) ? kErrNotFound : root.error();
  // A pending object may move into place (or be replaced) between the look-up and the read:
  // then it is at its key, or the next look-up finds its new version.
  for (;;) {
    std::optional<Pending> pending = PendingFile(rel);
    if (pending) {
      auto content = ReadObject(*root, JoinRel(pending->dir, pending->tmp), key, limit);
      if (content.ok() || !content.error().Is(ErrKind::kNotFound)) return content;
    }
    auto content = ReadObject(*root, rel, key, limit);
    if (content.ok() || !content.error().Is(ErrKind::kNotFound)) return content;
    if (!pending) return kErrNotFound;
  }
}

Result<bool> FS::Exists(const Context& ctx, const std::string& key) {
  VEL_TRY(ctx.Err());
  VEL_ASSIGN_OR_RETURN(std::string rel, CleanKey(key));
  if (PendingFile(rel)) return true;
  Result<int> root = RootFd(/*create=*/false);
  if (!root.ok()) return root.error().Is(ErrKind::kNotFound) ? Result<bool>(false) : root.error();
  Result<platform::FileMeta> meta = platform::StatBeneath(*root, rel);
  if (!meta.ok()) {
    if (meta.error().Is(ErrKind::kNotFound)) return false;
    return Below(meta.error(), root_, rel);
  }
  // A link or a special file in an object's place holds no object: a Put replaces it.
  return meta->kind == platform::FileKind::kRegular || meta->kind == platform::FileKind::kDir;
}

// Keys that begin with `prefix` lie only in the folder closed by the prefix's last "/": the walk
// starts there, so listing the manifests does not visit the thousands of chunk folders. Only
// regular files are objects; a folder that is a link is not entered.
Error FS::Walk(int root, const std::string& prefix, std::vector<ObjectInfo>& out, bool with_info) const {
  std::string start;
  if (size_t slash = prefix.rfind('/'); slash != std::string::npos) {
    auto dir = CleanKey(prefix.substr(0, slash));
    if (dir.ok()) start = *dir;
  }
  Result<platform::UniqueFd> top =
      start.empty() ? platform::OpenDirNoFollow(root, ".") : platform::OpenDirBeneath(root, start);
  if (!top.ok()) {
    // No such folder: nothing to list.
    if (top.error().sys_errno() == ENOENT) return {};
    return Below(top.error(), root_, start);
  }
  // Every folder is visited right after it was opened.
  std::function<Error(int, const std::string&)> visit = [&](int dir_fd, const std::string& dir) -> Error {
    Result<std::vector<platform::DirEntry>> entries = platform::ReadFolder(dir_fd);
    if (!entries.ok()) return Below(entries.error(), root_, dir);
    for (const platform::DirEntry& e : *entries) {
      const std::string key = JoinRel(dir, e.name);
      if (e.kind == platform::FileKind::kDir) {
        Result<platform::UniqueFd> sub = platform::OpenDirNoFollow(dir_fd, e.name);
        if (!sub.ok()) {
          // Gone, or swapped for something else, since the folder was read.
          if (sub.error().Is(ErrKind::kNotFound) || sub.error().sys_errno() == ELOOP) continue;
          return Below(sub.error(), root_, key);
        }
        VEL_TRY(visit(sub->get(), key));
        continue;
      }
      if (e.kind != platform::FileKind::kRegular || IsTempName(e.name) || !key.starts_with(prefix)) continue;
      ObjectInfo info{key, 0, kZeroTime};
      if (with_info) {
        Result<platform::FileMeta> meta = platform::StatAt(dir_fd, e.name);
        if (!meta.ok()) return Below(meta.error(), root_, key);
        info.Size = meta->size;
        info.LastModified = ModTime(*meta);
      }
      out.push_back(std::move(info));
    }
    return {};
  };
  return visit(top->get(), start);
}

Result<std::vector<ObjectInfo>> FS::Listing(const std::string& prefix, bool with_info) {
  VEL_ASSIGN_OR_RETURN(int root, RootFd(/*create=*/false));
  std::vector<ObjectInfo> out;
  VEL_TRY(Walk(root, prefix, out, with_info));
  if (opts_.deferSync) {
    std::map<std::string, Pending> pending;
    {
      MutexLock lock(mu_);
      pending = pending_;
    }
    for (const auto& [rel, p] : pending) {
      if (!rel.starts_with(prefix) || IsTempName(rel)) continue;
      ObjectInfo info{rel, 0, kZeroTime};
      if (with_info) {
        // A Sync may be moving it into place at this moment.
        Result<platform::FileMeta> meta = platform::StatBeneath(root, JoinRel(p.dir, p.tmp));
        if (!meta.ok() && meta.error().Is(ErrKind::kNotFound)) meta = platform::StatBeneath(root, rel);
        if (!meta.ok()) return Below(meta.error(), root_, rel);
        info.Size = meta->size;
        info.LastModified = ModTime(*meta);
      }
      out.push_back(std::move(info));
    }
  }
  SortUnique(out);
  return out;
}

Result<std::vector<std::string>> FS::List(const Context& ctx, const std::string& prefix) {
  VEL_TRY(ctx.Err());
  VEL_ASSIGN_OR_RETURN(std::vector<ObjectInfo> infos, Listing(prefix, false));
  std::vector<std::string> keys;
  keys.reserve(infos.size());
  for (ObjectInfo& i : infos) keys.push_back(std::move(i.Key));
  return keys;
}

Result<std::vector<ObjectInfo>> FS::ListInfo(const Context& ctx, const std::string& prefix) {
  VEL_TRY(ctx.Err());
  return Listing(prefix, true);
}

// Files first: a machine's folder mostly holds one at its top, found without going down.
Result<bool> FS::HoldsObject(int dir_fd, const std::string& dir) const {
  Result<std::vector<platform::DirEntry>> entries = platform::ReadFolder(dir_fd);  // opened just before
  if (!entries.ok()) return Below(entries.error(), root_, dir);
  for (const platform::DirEntry& e : *entries) {
    if (e.kind == platform::FileKind::kRegular && !IsTempName(e.name)) return true;
  }
  for (const platform::DirEntry& e : *entries) {
    if (e.kind != platform::FileKind::kDir) continue;
    const std::string sub = JoinRel(dir, e.name);
    Result<platform::UniqueFd> fd = platform::OpenDirNoFollow(dir_fd, e.name);
    if (!fd.ok()) {
      // Gone, or swapped for something else, since the folder was read.
      if (fd.error().Is(ErrKind::kNotFound) || fd.error().sys_errno() == ELOOP) continue;
      return Below(fd.error(), root_, sub);
    }
    VEL_ASSIGN_OR_RETURN(bool holds, HoldsObject(fd->get(), sub));
    if (holds) return true;
  }
  return false;
}

// The folders of the root that hold an object, found by walking each only up to its first one,
// and those of objects not yet moved into place. A root that is not there holds none, and is
// not made; a link below the root is never followed, as in every listing.
Result<std::vector<std::string>> FS::TopFolders(const Context& ctx) {
  VEL_TRY(ctx.Err());
  std::set<std::string> folders;
  if (opts_.deferSync) {
    MutexLock lock(mu_);
    for (const auto& [rel, p] : pending_) {
      if (size_t slash = rel.find('/'); slash != std::string::npos) folders.insert(rel.substr(0, slash));
    }
  }
  Result<int> root = RootFd(/*create=*/false);
  if (!root.ok()) {
    if (!root.error().Is(ErrKind::kNotFound)) return root.error();
    return std::vector<std::string>(folders.begin(), folders.end());
  }
  Result<std::vector<platform::DirEntry>> entries = platform::ListEntries(*root);
  if (!entries.ok()) return Below(entries.error(), root_, ".");
  for (const platform::DirEntry& e : *entries) {
    if (e.kind != platform::FileKind::kDir || folders.contains(e.name)) continue;
    VEL_TRY(ctx.Err());
    Result<platform::UniqueFd> fd = platform::OpenDirNoFollow(*root, e.name);
    if (!fd.ok()) {
      if (fd.error().Is(ErrKind::kNotFound) || fd.error().sys_errno() == ELOOP) continue;
      return Below(fd.error(), root_, e.name);
    }
    VEL_ASSIGN_OR_RETURN(bool holds, HoldsObject(fd->get(), e.name));
    if (holds) folders.insert(e.name);
  }
  return std::vector<std::string>(folders.begin(), folders.end());
}

}  // namespace vel::store

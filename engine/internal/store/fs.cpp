#include "engine/internal/store/fs.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "base/log.h"
#include "platform/files.h"

namespace vel::store {
namespace fs = std::filesystem;

namespace {

// Listings never show temporary files: a Put in progress, or one interrupted by a crash.
bool IsTempName(std::string_view name) { return HasSuffix(name, ".tmp"); }

Error FromErrorCode(const std::error_code& ec, std::string_view op, const fs::path& p) {
  return Error::FromErrno(ec.value(), op, p.string());
}

Time ToTime(fs::file_time_type t) {
  return std::chrono::time_point_cast<Time::duration>(std::chrono::file_clock::to_sys(t));
}

void SortUnique(std::vector<ObjectInfo>& infos) {
  std::sort(infos.begin(), infos.end(), [](const ObjectInfo& a, const ObjectInfo& b) { return a.Key < b.Key; });
  infos.erase(
      std::unique(infos.begin(), infos.end(), [](const ObjectInfo& a, const ObjectInfo& b) { return a.Key == b.Key; }),
      infos.end());
}

// One pending object to move into place.
template <class PendingKey>
struct Move {
  PendingKey pending;
  std::string from, to;
  Error err;
};

// Renames every move, spread over a few threads: each rename is a round trip to the kernel, and
// renames in different folders (neighbours in key order mostly share one) do not wait on each
// other.
template <class M>
void RenameAll(platform::FileSystem& files, std::vector<M>& moves) {
  constexpr size_t kPerThread = 512;
  size_t threads =
      std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), (moves.size() + kPerThread - 1) / kPerThread);
  auto run = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) moves[i].err = files.Rename(moves[i].from, moves[i].to);
  };
  if (threads <= 1) return run(0, moves.size());
  std::vector<std::jthread> pool;
  size_t step = (moves.size() + threads - 1) / threads;
  for (size_t begin = 0; begin < moves.size(); begin += step) {
    pool.emplace_back(run, begin, std::min(moves.size(), begin + step));
  }
}

}  // namespace

Result<std::string> CleanKey(const std::string& key) {
  if (key.empty() || key.front() == '/' || key.find("..") != std::string::npos || key.find('\0') != std::string::npos) {
    return ErrInvalidKey;
  }
  std::string rel;
  for (const std::string& part : Split(key, '/')) {
    if (part.empty() || part == ".") continue;
    if (!rel.empty()) rel += '/';
    rel += part;
  }
  if (rel.empty()) return ErrInvalidKey;  // would name the root folder itself
  return rel;
}

FS::FS(std::string root, FSOptions opts)
    : root_(std::move(root)),
      objectsDir_(platform::DirName(PathOf("o"))),
      opts_(opts),
      files_(platform::OrReal(opts.fs)) {}

FS::~FS() {
  {
    std::lock_guard lock(waitMu_);
    stopping_ = true;
  }
  waitCv_.notify_all();
  if (syncer_.joinable()) syncer_.join();
  Error e = Sync();
  if (e) Logf(DefaultLogger(), "store: {}", e);
  // A lease whose writer leaves files behind stays, unlocked, for the next sweep.
  if (lease_) lease_->Release(/*remove=*/!e);
}

WriterLease* FS::Lease() {
  std::call_once(lease_once_, [this] {
    Result<std::unique_ptr<WriterLease>> taken = WriterLease::Take(root_);
    if (taken.ok()) {
      lease_ = std::move(*taken);
    } else {
      Logf(DefaultLogger(), "store: sin concesión de escritura en {}: {}", root_, taken.error());
    }
  });
  return lease_.get();
}

Result<std::string> FS::TempBase(const std::string& rel, const std::string& path) {
  WriterLease* lease = Lease();
  if (lease == nullptr) return path;
  size_t slash = rel.rfind('/');
  VEL_TRY(lease->Note(slash == std::string::npos ? std::string() : rel.substr(0, slash)));
  return path + "." + lease->token();
}

Result<int64_t> FS::RemoveOrphanTemps() {
  WriterLease* lease = Lease();
  if (lease == nullptr) return int64_t{0};
  return lease->Sweep();
}

void FS::AfterSync(std::function<void(const Error&)> then) {
  if (!opts_.deferSync) return then(Error());
  {
    std::lock_guard lock(waitMu_);
    waiters_.push_back(std::move(then));
    if (!syncer_.joinable()) syncer_ = std::thread([this] { SyncLoop(); });
  }
  waitCv_.notify_one();
}

// Every wait queued while a Sync runs is served by the next one, so under a steady stream of
// waits each Sync covers all that came in during the one before.
void FS::SyncLoop() {
  std::unique_lock lock(waitMu_);
  for (;;) {
    waitCv_.wait(lock, [&] { return stopping_ || !waiters_.empty(); });
    if (waiters_.empty()) return;  // stopping, with nothing left to serve
    std::vector<std::function<void(const Error&)>> batch;
    batch.swap(waiters_);
    lock.unlock();
    // Begins after every wait of the batch was queued: it covers every Put that returned
    // before any of them.
    Error e = Sync();
    for (auto& then : batch) then(e);
    batch.clear();
    lock.lock();
  }
}

Result<FSPtr> NewFS(const std::string& root, FSOptions opts) {
  auto fs = std::make_shared<FS>(root, opts);
  // Made as the folders of objects are: in durable mode a new destination folder's entry is
  // synced, or a power cut could take it away with every object below it.
  VEL_TRY(fs->MakeFolders(root));
  return fs;
}

std::string FS::PathOf(const std::string& rel) const { return platform::JoinPath(root_, rel); }

bool FS::Made(const std::string& dir) {
  std::lock_guard lock(madeMu_);
  return made_.contains(dir);
}

// Its parents may be gone too: every folder is looked at again.
void FS::ForgetMade() {
  std::lock_guard lock(madeMu_);
  made_.clear();
}

// Creates the missing folders down to `dir`. In durable mode each new folder's entry in its
// parent is synced too, or a power cut could drop the folder with the objects inside it. With
// deferred syncs (which sync whole file systems) a folder below the root whose parent is known
// costs one call that makes it or finds it there, instead of a look and then a make.
Error FS::MakeFolders(const std::string& dir) {
  if (Made(dir)) return {};
  std::string parent = platform::DirName(dir);
  if (opts_.deferSync && dir != objectsDir_ && parent != dir) {
    if (!Made(parent)) VEL_TRY(MakeFolders(parent));
    VEL_TRY(files_.MakeDir(dir, platform::kPrivateDirMode));
  } else if (!platform::Exists(dir)) {
    if (parent != dir) VEL_TRY(MakeFolders(parent));
    VEL_TRY(files_.MakeDir(dir, platform::kPrivateDirMode));
    if (!opts_.deferSync) VEL_TRY(files_.SyncDir(parent));
  }
  std::lock_guard lock(madeMu_);
  made_.insert(dir);
  return {};
}

std::string FS::PendingFile(const std::string& rel) {
  if (!opts_.deferSync) return {};
  std::lock_guard lock(mu_);
  auto it = pending_.find(rel);
  return it == pending_.end() ? std::string() : it->second.tmp;
}

Error FS::Put(const Context& ctx, const std::string& key, ByteView data) {
  VEL_TRY(ctx.Err());
  VEL_ASSIGN_OR_RETURN(std::string rel, CleanKey(key));
  std::string path = PathOf(rel);
  std::string dir = platform::DirName(path);
  VEL_TRY(MakeFolders(dir));
  // A temporary file of its own per write: two writers of one key never share a file.
  VEL_ASSIGN_OR_RETURN(std::string base, TempBase(rel, path));
  auto written = platform::WriteUniqueTemp(files_, base, data, platform::kPrivateFileMode, !opts_.deferSync);
  if (!written.ok() && written.error().Is(ErrKind::NotFound)) {
    // The folder went away behind this FS's back: made again, once.
    ForgetMade();
    VEL_TRY(MakeFolders(dir));
    written = platform::WriteUniqueTemp(files_, base, data, platform::kPrivateFileMode, !opts_.deferSync);
  }
  VEL_ASSIGN_OR_RETURN(std::string tmp, std::move(written));
  if (opts_.deferSync) {
    std::lock_guard lock(mu_);
    Pending& p = pending_[rel];
    // A replaced version may still be read by a Get that looked it up a moment ago: it goes
    // with the next Sync.
    if (!p.tmp.empty()) replaced_.push_back(std::move(p.tmp));
    p = Pending{tmp, dir};
    return {};
  }
  if (Error e = files_.Rename(tmp, path)) {
    (void)files_.Remove(tmp);
    return e;
  }
  return files_.SyncDir(dir);
}

Error FS::Sync() {
  if (!opts_.deferSync) return {};
  std::lock_guard sync_lock(sync_mu_);
  std::map<std::string, Pending> batch;
  {
    std::lock_guard lock(mu_);
    batch = pending_;
  }
  if (batch.empty()) return {};
  // First the data of every temporary file, then the renames, then the folders: an object
  // appears under its key only once its bytes are safe. Syncing through the folders reaches
  // every file system involved, and folders do not vanish under a concurrent Put.
  std::set<std::string> dirs;
  for (const auto& [rel, p] : batch) dirs.insert(p.dir);
  VEL_ASSIGN_OR_RETURN(std::vector<std::string> file_systems,
                       platform::OnePathPerFileSystem({dirs.begin(), dirs.end()}));
  VEL_TRY(files_.SyncFileSystemsOf(file_systems));
  // Outside the lock, so that Puts and look-ups go on meanwhile: a Get that finds a pending
  // name already moved away reads the object at its key instead, and a Put of the same key
  // meanwhile replaces the pending entry, which then stays for the next Sync.
  std::vector<Move<std::string>> moves;
  for (const auto& [rel, p] : batch) moves.push_back({rel, p.tmp, PathOf(rel)});
  RenameAll(files_, moves);
  std::vector<std::string> replaced;
  Error first;
  {
    std::lock_guard lock(mu_);
    for (const auto& m : moves) {
      if (m.err) {
        if (!first) first = m.err;
        continue;
      }
      auto it = pending_.find(m.pending);
      if (it != pending_.end() && it->second.tmp == m.from) pending_.erase(it);
    }
    replaced.swap(replaced_);
  }
  for (const std::string& tmp : replaced) (void)files_.Remove(tmp);
  VEL_TRY(files_.SyncFileSystemsOf(file_systems));
  return first;
}

Result<Bytes> FS::Get(const Context& ctx, const std::string& key) {
  VEL_TRY(ctx.Err());
  VEL_ASSIGN_OR_RETURN(std::string rel, CleanKey(key));
  // A pending object may move into place (or be replaced) between the look-up and the read:
  // then it is at its key, or the next look-up finds its new version.
  for (;;) {
    std::string tmp = PendingFile(rel);
    if (!tmp.empty()) {
      auto content = platform::ReadFileBytes(tmp);
      if (content.ok() || !content.error().Is(ErrKind::NotFound)) return content;
    }
    auto content = platform::ReadFileBytes(PathOf(rel));
    if (content.ok() || !content.error().Is(ErrKind::NotFound)) return content;
    if (tmp.empty()) return ErrNotFound;
  }
}

Result<bool> FS::Exists(const Context& ctx, const std::string& key) {
  VEL_TRY(ctx.Err());
  VEL_ASSIGN_OR_RETURN(std::string rel, CleanKey(key));
  if (!PendingFile(rel).empty()) return true;
  std::error_code ec;
  fs::file_status st = fs::status(PathOf(rel), ec);
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) return FromErrorCode(ec, "stat", PathOf(rel));
  return true;
}

// Keys that begin with `prefix` lie only in the folder closed by the prefix's last "/": the walk
// starts there, so listing the manifests does not visit the thousands of chunk folders.
fs::path FS::WalkStart(const std::string& prefix) const {
  fs::path root(root_);
  size_t slash = prefix.rfind('/');
  if (slash == std::string::npos) return root;
  auto dir = CleanKey(prefix.substr(0, slash));
  return dir.ok() ? root / *dir : root;
}

Error FS::Walk(const std::string& prefix, std::vector<ObjectInfo>& out, bool with_info) const {
  std::error_code ec;
  fs::path root(root_);
  fs::path start = WalkStart(prefix);
  if (start != root && fs::symlink_status(start, ec).type() != fs::file_type::directory) {
    // No such folder: nothing to list, unless the whole store is missing.
    if (!fs::exists(root, ec)) return Error::FromErrno(ENOENT, "walk", root_);
    return {};
  }
  fs::recursive_directory_iterator it(start, ec);
  if (ec) return FromErrorCode(ec, "walk", start);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return FromErrorCode(ec, "walk", root);
    const fs::directory_entry& entry = *it;
    // The link itself, not its target: a dangling link is listed, not an error.
    bool is_dir = entry.symlink_status(ec).type() == fs::file_type::directory;
    if (ec) return FromErrorCode(ec, "walk", entry.path());
    if (is_dir || IsTempName(entry.path().filename().string())) continue;
    std::string key = entry.path().lexically_relative(root).generic_string();
    if (!HasPrefix(key, prefix)) continue;
    ObjectInfo info{key, 0, kZeroTime};
    if (with_info) {
      auto size = entry.file_size(ec);
      if (ec) return FromErrorCode(ec, "stat", entry.path());
      auto mtime = entry.last_write_time(ec);
      if (ec) return FromErrorCode(ec, "stat", entry.path());
      info.Size = static_cast<int64_t>(size);
      info.LastModified = ToTime(mtime);
    }
    out.push_back(std::move(info));
  }
  if (ec) return FromErrorCode(ec, "walk", root);
  return {};
}

Result<std::vector<ObjectInfo>> FS::Listing(const std::string& prefix, bool with_info) {
  std::vector<ObjectInfo> out;
  VEL_TRY(Walk(prefix, out, with_info));
  if (opts_.deferSync) {
    std::lock_guard lock(mu_);
    for (const auto& [rel, p] : pending_) {
      if (!HasPrefix(rel, prefix) || IsTempName(rel)) continue;
      ObjectInfo info{rel, 0, kZeroTime};
      if (with_info) {
        // A Sync may be moving it into place at this moment.
        std::string file = p.tmp;
        std::error_code ec;
        fs::file_status st = fs::status(file, ec);
        if (st.type() == fs::file_type::not_found) file = PathOf(rel);
        info.Size = static_cast<int64_t>(fs::file_size(file, ec));
        if (ec) return FromErrorCode(ec, "stat", file);
        info.LastModified = ToTime(fs::last_write_time(file, ec));
        if (ec) return FromErrorCode(ec, "stat", file);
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

}  // namespace vel::store

// The folder store: one file per object under a root folder, written under a temporary name and
// then moved into place, so an object is never seen half-written.
//
// Others may write to the folder too (a shared disk, a network share), so nothing below the
// root is trusted: every call reaches its entry from the root's descriptor without following a
// symbolic link anywhere on the way (a link planted inside could otherwise send a write, a read
// or a removal anywhere else), and an object is read only when it is a regular file no larger
// than its kind allows. The root itself may be a link: users point at a mount that way.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "engine/internal/store/store.h"
#include "engine/internal/store/syncer.h"
#include "engine/internal/store/tempfiles.h"
#include "platform/durablefs.h"
#include "platform/fdio.h"

namespace vel::store {

// A key that is empty, begins with "/", holds ".." or a NUL byte.
inline const Error kErrInvalidKey = Error::New("store: clave de objeto inválida", ErrKind::kInvalid);

// Where a store with deferred syncs keeps its objects until they are durable, under the root.
// Its files end in ".tmp" like every temporary file, so no listing shows them and the sweep of
// dead writers' files reaches them. Written there, an object changes its own folder once, when
// it moves in, rather than twice (its temporary name, then its rename): on a journalled file
// system each change of a folder costs a block in the journal.
inline constexpr std::string_view kStagingFolder = ".velatra-staging";

// A Sync of at most this many objects makes each of them, and each folder they went into or
// that was made for them, durable by itself; a larger one syncs the file systems they are on in
// one sweep each. A sweep also waits for everything else written there (on a shared disk, other
// programs' data), which a few objects (a point's manifest and shards, a run that changed little)
// should not wait for; for thousands of new objects one sweep costs less than a sync of each.
inline constexpr size_t kSyncEachUpTo = 16;

// Staged bytes after which a deferred Put asks the store's syncer thread for a Sync by itself,
// whatever the writers wait for: what a run killed meanwhile leaves in the staging folder is
// removed and sent again by the next run, so no more than this much is ever lost that way.
inline constexpr int64_t kSyncStagedBytes = int64_t{64} << 20;

struct FSOptions {
  // When false (the default) every Put is durable on return: the file is synced before it is
  // moved into place and its folder after. When true, Put leaves the object under an unsynced
  // temporary name in the staging folder (kStagingFolder) and Sync makes the whole batch durable
  // at once and only then moves it into its own folder, made at that moment if missing; until
  // then this FS serves the object from its temporary file. For uploads of many small objects,
  // where one sync per object would dominate the time. AfterSync waits are then served by a
  // thread of the store, off the writers.
  bool deferSync = false;
  // Where objects are written and synced; null: the real file system. Tests put one here that
  // loses what was not synced, as a power cut would.
  platform::FileSystem* fs = nullptr;
};

class FS;
// A folder store on `root`. Nothing is made or written yet: the root and its missing parents
// (mode 0700) are made by the first Put, so a destination that is not there (an unplugged disk)
// is never taken for a new, empty one by a look at it.
Result<std::shared_ptr<FS>> NewFS(const std::string& root, FSOptions opts = {});

class FS final : public Store, public InfoLister, public FolderLister, public Syncer {
 public:
  FS(std::string root, FSOptions opts);
  // Serves the AfterSync waits still queued and syncs what is still pending, so that no object
  // written through this FS is left behind under its temporary name.
  ~FS() override;
  FS(const FS&) = delete;
  FS& operator=(const FS&) = delete;

  const std::string& root() const { return root_; }

  Result<bool> Exists(const Context& ctx, const std::string& key) override;
  Result<Bytes> Get(const Context& ctx, const std::string& key) override;
  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) override;
  Error Put(const Context& ctx, const std::string& key, ByteView data) override;
  InfoLister* AsInfoLister() override { return this; }
  Result<std::vector<ObjectInfo>> ListInfo(const Context& ctx, const std::string& prefix) override;
  FolderLister* AsFolderLister() override { return this; }
  Result<std::vector<std::string>> TopFolders(const Context& ctx) override;
  Error Sync() override;
  // With deferred syncs: queued for the store's syncer thread, whose next Sync serves every
  // wait queued before it began. Otherwise every Put is durable already: `then` runs at once.
  void AfterSync(std::function<void(const Error&)> then) override;

  // Removes the temporary files that writers no longer running left behind (a run killed
  // before moving its objects into place), never those of one still running, here or on
  // another machine (see tempfiles.h); returns how many files went. A root that is not there
  // holds none: nothing is made.
  Result<int64_t> RemoveOrphanTemps();

 private:
  struct Pending {
    std::string dir;  // the folder it moves into, relative to the root ("" is the root)
    std::string tmp;  // the name of the temporary file holding the object there
  };
  // One pending object to move into place.
  struct Move {
    std::string key;  // its cleaned key
    Pending from;
    std::string leaf;  // its name in its folder
    Error err;
  };

  // The root's descriptor, opened on first need. With `create` a missing root is made first,
  // with its missing parents; without, a missing root fails with ErrKind::kNotFound.
  Result<int> RootFd(bool create);
  // The folder `dir` below the root ("" is the root itself), made with its missing parents
  // when `create`.
  Result<platform::UniqueFd> Folder(int root, const std::string& dir, bool create);
  // Makes the missing folders of `dir`, from the deepest one this FS knows to be there.
  Result<platform::UniqueFd> MakeFolders(int root, const std::string& dir);
  Result<platform::UniqueFd> MakeFoldersFrom(int root, const std::string& from, const std::string& dir);
  // Fails when the folder `dir`, or the part of it that is there, meets a link or something
  // that is no folder: what a deferred Put checks, so that it fails at once where its Sync
  // would. The folder itself is made by the Sync.
  Error Vet(int root, const std::string& dir);
  // The folders below the root known to be there (made or opened by this FS), so that a
  // folder is made once, and those a deferred Put found fit to be made.
  bool Present(const std::string& dir);
  void NotePresent(const std::string& dir);
  // The staging folder, made and opened on first need.
  Result<int> StagingFd(int root);
  // Moves a pending object from the staging folder into its folder `folder_fd`. Across file
  // systems (a folder below the root that is another mount) the object is written there again,
  // durably, by itself.
  Error Place(int root, int staging, int folder_fd, const std::string& dir, const Move& m);
  // Makes the root folder `dir` and its missing parents (the root may be reached through links).
  Error MakeRoot(const std::string& dir);
  // Notes the file system of a folder objects go to, so that Sync reaches it.
  Error NoteFileSystem(const std::string& dir, int dir_fd);
  // Makes durable what was written on every file system noted.
  Error SyncFileSystems();
  // Makes durable the contents of the staged files of `batch`.
  Error SyncStaged(int root, const std::map<std::string, Pending>& batch);
  // Makes durable the folders that `moves` renamed objects into, and the folders that hold
  // those made since the last Sync.
  Error SyncFolders(int root, const std::vector<Move>& moves, const std::vector<std::string>& made);
  // Notes a folder made below the root, which the next Sync makes durable in its parent.
  void NoteMade(const std::string& dir);
  std::vector<std::string> TakeMade();
  void RenameAll(int root, std::vector<Move>& moves);
  // An object's bytes from the file `rel` below the root: a regular file of at most `limit` bytes.
  Result<Bytes> ReadObject(int root, const std::string& rel, const std::string& key, size_t limit);
  void SyncLoop();
  // Has the syncer thread run a Sync soon, with no one waiting for it.
  void AskSync();
  // What the temporary file of the object `leaf` is named after: the name and, when this FS
  // holds a writer lease, its token.
  std::string TempBase(int root, const std::string& leaf);
  // This FS's writer lease, taken on first use; null when it cannot be had (the files are then
  // named without a token, and no sweep ever touches them).
  WriterLease* Lease(int root);
  // The pending temporary file of `rel`, if there is one.
  std::optional<Pending> PendingFile(const std::string& rel);
  Error Walk(int root, const std::string& prefix, std::vector<ObjectInfo>& out, bool with_info) const;
  // Whether the folder `dir` holds an object (a regular file, not a temporary one) at any depth;
  // the walk ends at the first one.
  Result<bool> HoldsObject(int dir_fd, const std::string& dir) const;
  Result<std::vector<ObjectInfo>> Listing(const std::string& prefix, bool with_info);

  const std::string root_;
  const FSOptions opts_;
  platform::FileSystem& files_;

  Mutex root_mu_;  // guards the opening of root_handle_
  platform::UniqueFd root_handle_ VEL_GUARDED_BY(root_mu_);
  std::atomic<int> root_fd_{-1};        // root_handle_ once open
  std::atomic<bool> made_root_{false};  // the root did not exist and this store made it

  Mutex sync_mu_;  // one Sync at a time, so a finished Sync covers every earlier Put
  Mutex mu_;       // guards pending_ and replaced_
  std::map<std::string, Pending> pending_ VEL_GUARDED_BY(mu_);  // cleaned key -> its not yet durable object
  int64_t staged_bytes_ VEL_GUARDED_BY(mu_) = 0;                // written by Puts since the last Sync took its batch
  std::vector<Pending> replaced_ VEL_GUARDED_BY(mu_);           // temporary files of replaced pending versions

  Mutex staging_mu_;  // guards the opening of staging_
  platform::UniqueFd staging_ VEL_GUARDED_BY(staging_mu_);
  std::atomic<int> staging_fd_{-1};  // staging_ once open

  Mutex folders_mu_;
  // Folders temporary files went to, each with the file system that holds it, and one open
  // folder on each such file system, which Sync makes durable.
  std::unordered_map<std::string, uint64_t> folders_ VEL_GUARDED_BY(folders_mu_);
  std::map<uint64_t, platform::UniqueFd> file_systems_ VEL_GUARDED_BY(folders_mu_);
  std::unordered_set<std::string> present_ VEL_GUARDED_BY(folders_mu_);  // see Present
  std::unordered_set<std::string> vetted_ VEL_GUARDED_BY(folders_mu_);
  std::vector<std::string> made_ VEL_GUARDED_BY(folders_mu_);  // folders made below the root since the last Sync

  Mutex wait_mu_;  // guards waiters_, sync_asked_, stopping_ and syncer_; never held with mu_
  CondVar wait_cv_;
  std::vector<std::function<void(const Error&)>> waiters_ VEL_GUARDED_BY(wait_mu_);
  bool sync_asked_ VEL_GUARDED_BY(wait_mu_) = false;  // by a Put past kSyncStagedBytes
  bool stopping_ VEL_GUARDED_BY(wait_mu_) = false;
  std::thread syncer_ VEL_GUARDED_BY(wait_mu_);  // started by the first AfterSync or asked Sync
  std::once_flag lease_once_;
  std::unique_ptr<WriterLease> lease_;
};

using FSPtr = std::shared_ptr<FS>;

// The cleaned relative path of `key` ("/"-separated, no empty or "." parts), or kErrInvalidKey.
Result<std::string> CleanKey(const std::string& key);

}  // namespace vel::store

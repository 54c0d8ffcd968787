// The folder store: one file per object under a root folder, written under a temporary name and
// then moved into place, so an object is never seen half-written.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "engine/internal/store/store.h"
#include "engine/internal/store/syncer.h"
#include "engine/internal/store/tempfiles.h"
#include "platform/durablefs.h"

namespace vel::store {

// A key that is empty, begins with "/", holds ".." or a NUL byte.
inline const Error ErrInvalidKey = Error::New("store: clave de objeto inválida", ErrKind::Invalid);

struct FSOptions {
  // When false (the default) every Put is durable on return: the file is synced before it is
  // moved into place and its folder after. When true, Put leaves the object under its unsynced
  // temporary name and Sync makes the whole batch durable at once and only then moves it into
  // place; until then this FS serves the object from its temporary file. For uploads of many
  // small objects, where one sync per object would dominate the time. AfterSync waits are then
  // served by a thread of the store, off the writers.
  bool deferSync = false;
  // Where objects are written and synced; null: the real file system. Tests put one here that
  // loses what was not synced, as a power cut would.
  platform::FileSystem* fs = nullptr;
};

class FS;
// Creates `root` and its missing parents (mode 0700) and returns a folder store on it.
Result<std::shared_ptr<FS>> NewFS(const std::string& root, FSOptions opts = {});

class FS final : public Store, public InfoLister, public Syncer {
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
  Error Sync() override;
  // With deferred syncs: queued for the store's syncer thread, whose next Sync serves every
  // wait queued before it began. Otherwise every Put is durable already: `then` runs at once.
  void AfterSync(std::function<void(const Error&)> then) override;

  // Removes the temporary files that writers no longer running left behind (a run killed
  // before moving its objects into place), never those of one still running, here or on
  // another machine (see tempfiles.h); returns how many files went.
  Result<int64_t> RemoveOrphanTemps();

 private:
  struct Pending {
    std::string tmp;  // the temporary file holding the object
    std::string dir;  // the folder it moves into
  };

  std::string PathOf(const std::string& rel) const;
  // Creates `dir` and its missing parents, remembering the folders known to exist so that the
  // many objects of one folder cost no look at the disk.
  Error MakeFolders(const std::string& dir);
  bool Made(const std::string& dir);
  void ForgetMade();
  void SyncLoop();
  // What the temporary file of the object at `path` (key `rel`) is named after: the path and,
  // when this FS holds a writer lease, its token, with the folder noted in the lease first.
  Result<std::string> TempBase(const std::string& rel, const std::string& path);
  // This FS's writer lease, taken on first use; null when it cannot be had (the files are then
  // named without a token, and no sweep ever touches them).
  WriterLease* Lease();
  // The pending temporary file of `rel`, or "" when there is none.
  std::string PendingFile(const std::string& rel);
  std::filesystem::path WalkStart(const std::string& prefix) const;
  Error Walk(const std::string& prefix, std::vector<ObjectInfo>& out, bool with_info) const;
  Result<std::vector<ObjectInfo>> Listing(const std::string& prefix, bool with_info);

  friend Result<std::shared_ptr<FS>> NewFS(const std::string& root, FSOptions opts);

  const std::string root_;
  const std::string objectsDir_;  // the root as the paths of its objects name it
  const FSOptions opts_;
  platform::FileSystem& files_;
  std::mutex sync_mu_;                      // one Sync at a time, so a finished Sync covers every earlier Put
  std::mutex mu_;                           // guards pending_
  std::map<std::string, Pending> pending_;  // cleaned key -> its not yet durable object
  std::vector<std::string> replaced_;       // temporary files of replaced pending versions

  std::mutex madeMu_;
  std::unordered_set<std::string> made_;  // folders that exist (made or seen by this FS)

  std::mutex waitMu_;  // guards waiters_, stopping_ and syncer_
  std::condition_variable waitCv_;
  std::vector<std::function<void(const Error&)>> waiters_;
  bool stopping_ = false;
  std::thread syncer_;  // started by the first AfterSync
  std::once_flag lease_once_;
  std::unique_ptr<WriterLease> lease_;
};

using FSPtr = std::shared_ptr<FS>;

// The cleaned relative path of `key` ("/"-separated, no empty or "." parts), or ErrInvalidKey.
Result<std::string> CleanKey(const std::string& key);

}  // namespace vel::store

// The store of an S3 destination: the objects live in one bucket, under an optional key prefix.
// Bucket settings (versioning, Object Lock retention) belong to the bucket administration; the
// objects are written plainly and the bucket's default retention applies to them.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "engine/internal/s3client/client.h"
#include "engine/internal/store/store.h"
#include "engine/internal/store/syncer.h"

namespace vel::store {

inline const Error kErrS3Settings = Error::New("store: s3 requiere bucket y credenciales", ErrKind::kInvalid);

// Objects held by background uploads at once; a Put waits while they hold more.
inline constexpr size_t kMaxUploadBytes = 64u << 20;
// Versions of one key listed when a read looks past its current one (under a delete marker, or
// below a version that does not open): enough for the markers and writes piled on one key by
// anyone short of a determined attacker, whose junk then only hides what Object Lock keeps.
inline constexpr int kHiddenVersionsPage = 100;

// An object read from a version that a plain Get does not give.
struct RecoveredObject {
  std::string key;           // the store's key
  std::string versionId;     // the version read
  bool underMarker = false;  // a delete marker lies on top of the key
  bool belowNewer = false;   // a newer stored version did not open (damaged or written over)

  friend bool operator==(const RecoveredObject&, const RecoveredObject&) = default;
};

class S3 final : public Store, public InfoLister, public FolderLister, public VersionReader, public Syncer {
 public:
  // `prefix` is empty or ends in "/". `page_size` 0 leaves the listing page size to the service.
  S3(s3client::ClientPtr client, std::string bucket, std::string prefix, int page_size = 0);
  // Waits for the background uploads still queued.
  ~S3() override;
  S3(const S3&) = delete;
  S3& operator=(const S3&) = delete;

  // From now on Put hands its object to `uploads` threads of this store and returns at once,
  // so that many requests are in flight whatever the number of callers (each request waits
  // for the network, not for a processor). The object is served to Get, Exists and listings
  // meanwhile; Sync and AfterSync wait until it is stored; a failed upload fails every later
  // Put and Sync. The uploads end with `ctx` (the context of the whole run, which a
  // cancellation ends; not that of one phase): those in flight are abandoned at once and those
  // still queued fail. Call before the first Put.
  void UploadInBackground(int uploads, const Context& ctx);

  // From now on, on a versioned bucket, a Get of a key whose stored versions a delete marker
  // hides (a deletion without a version id, which Object Lock allows) reads the newest of them
  // instead of failing with kErrNotFound, and TopFolders names the folders whose objects are all
  // hidden too. For readers only (a restore, a listing of points): a backup run must see what the
  // bucket shows. Call before the first Get.
  void ReadUnderMarkers();
  // The keys read so far from under a delete marker, in byte order.
  std::vector<std::string> ReadFromUnderMarkers();
  // Every object read so far from a version a plain Get does not give (see FindVersion), in
  // byte order of the keys.
  std::vector<RecoveredObject> Recovered();
  // What was stored: its size, and the version id the service gave it (empty on a bucket that
  // keeps no versions).
  struct Stored {
    int64_t size = 0;
    std::string versionId;
  };
  // Stores `data` under `key` now, whatever UploadInBackground said, and names the version made.
  Result<Stored> PutNamed(const Context& ctx, const std::string& key, ByteView data);
  // Stores the version `version_id` of `key` again as its current version, so that plain reads
  // give it again.
  Result<Stored> RestoreVersion(const Context& ctx, const std::string& key, const std::string& version_id);

  const std::string& bucket() const { return bucket_; }
  const std::string& prefix() const { return prefix_; }

  Result<bool> Exists(const Context& ctx, const std::string& key) override;
  Result<Bytes> Get(const Context& ctx, const std::string& key) override;
  // In the service's order, which is ascending byte order on S3.
  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) override;
  Error Put(const Context& ctx, const std::string& key, ByteView data) override;
  InfoLister* AsInfoLister() override { return this; }
  Result<std::vector<ObjectInfo>> ListInfo(const Context& ctx, const std::string& prefix) override;
  FolderLister* AsFolderLister() override { return this; }
  // The key groups the service rolls up at "/", and those of objects still on their way.
  Result<std::vector<std::string>> TopFolders(const Context& ctx) override;
  // Page by page as the service sends them; the objects still on their way come last.
  Error ListEach(const Context& ctx, const std::string& prefix, const ListBatchFn& fn) override;
  // One listing page of at most one key.
  Result<bool> AnyWithPrefix(const Context& ctx, const std::string& prefix) override;
  VersionReader* AsVersionReader() override { return this; }
  Result<std::string> FindVersion(const Context& ctx, const std::string& key, const std::function<bool(Bytes)>& take,
                                  bool skip_newest) override;
  // Waits for every upload queued before the call; the first failed upload's error, if any.
  Error Sync() override;
  void AfterSync(std::function<void(const Error&)> then) override;

 private:
  using Data = std::shared_ptr<const Bytes>;
  struct Upload {
    uint64_t seq;
    std::string key;
    Data data;
    Context ctx;  // upload_ctx_ when queued
  };
  using Waiter = std::function<void(const Error&)>;

  std::string ObjectKey(const std::string& key) const { return prefix_ + key; }
  // The store's key of an object the service listed (its prefix cut off).
  std::string StoreKey(std::string key) const;
  // Every page of the listing of the object keys under `object_prefix`, each handed to `fn` as
  // it comes, following the continuation tokens under a ListingGuard: the one way this store
  // lists, so no listing follows a server that repeats its token or never ends.
  Error ListPages(const Context& ctx, const std::string& object_prefix, const std::string& delimiter,
                  const std::function<Error(s3client::ListPage&)>& fn);
  // The objects still on their way whose keys begin with `prefix`.
  std::vector<ObjectInfo> PendingUnder(const std::string& prefix);
  // The newest stored version of a key a delete marker hides; kErrNotFound when it has none.
  Result<Bytes> GetHidden(const Context& ctx, const std::string& key);
  Error PutNow(const Context& ctx, const std::string& key, ByteView data);
  Error Queue(const std::string& key, ByteView data);
  void Uploader();
  // The first sequence number not yet stored (all below it are).
  uint64_t StoredBelow() const VEL_REQUIRES(mu_);
  // Takes the waiters whose uploads are all stored.
  std::vector<Waiter> TakeServed() VEL_REQUIRES(mu_);
  Data Pending(const std::string& key);

  s3client::ClientPtr client_;
  std::string bucket_;
  std::string prefix_;
  int page_size_;
  std::atomic<bool> read_hidden_ = false;  // Get reads under delete markers

  Mutex mu_;                             // guards everything below
  CondVar cv_;                           // a queued upload, a finished one, or the stop
  int uploads_ VEL_GUARDED_BY(mu_) = 0;  // 0: every Put uploads on the caller's thread
  Context upload_ctx_ VEL_GUARDED_BY(mu_) = Context::Background();
  std::vector<std::thread> uploaders_ VEL_GUARDED_BY(mu_);
  std::deque<Upload> queue_ VEL_GUARDED_BY(mu_);
  std::map<std::string, Data> pending_ VEL_GUARDED_BY(mu_);  // key -> object queued or in flight
  std::set<uint64_t> unstored_ VEL_GUARDED_BY(mu_);          // sequence numbers queued or in flight
  uint64_t next_seq_ VEL_GUARDED_BY(mu_) = 0;
  size_t held_bytes_ VEL_GUARDED_BY(mu_) = 0;
  std::vector<std::pair<uint64_t, Waiter>> waiters_
      VEL_GUARDED_BY(mu_);            // served once StoredBelow() reaches the number
  Error failed_ VEL_GUARDED_BY(mu_);  // the first failed upload
  std::map<std::string, RecoveredObject> recovered_ VEL_GUARDED_BY(mu_);  // by key
  bool stopping_ VEL_GUARDED_BY(mu_) = false;
};

using S3Ptr = std::shared_ptr<S3>;

// Opens the store of a destination. Bucket, access key and secret key are required; an empty
// region is "us-east-1"; an empty endpoint is the region's AWS endpoint; a prefix without a
// closing "/" gets one. Nothing is sent to the service.
Result<S3Ptr> NewS3(const Context& ctx, const s3client::Settings& settings);

}  // namespace vel::store

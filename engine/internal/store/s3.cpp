/*
 * Keeps objects in an S3 bucket under a prefix, uploading either within the call or from
 * background threads. In background mode Put queues a copy, Uploader threads send it, and Sync or
 * AfterSync report once the earlier ones have finished. Get, Exists and the listings look at
 * objects still in flight before asking the service, so a queued object is visible at once. The
 * queue, the in-flight map, the byte count, the sequence numbers and the first failure are shared
 * under mu_, with cv_ signalling changes. UploadInBackground must come before the puts it is to
 * affect.
 */
#include "engine/internal/store/s3.h"

#include <algorithm>
#include <set>

#include "base/mutex.h"
#include "engine/internal/store/limits.h"

namespace vel::store {

S3::S3(s3client::ClientPtr client, std::string bucket, std::string prefix, int page_size)
    : client_(std::move(client)), bucket_(std::move(bucket)), prefix_(std::move(prefix)), page_size_(page_size) {
  // "a" becomes "a/" while an empty prefix stays empty. StoreKey and TopFolders cut prefix_ off by
  // its length and rely on the slash being part of it.
  if (!prefix_.empty() && prefix_.back() != '/') prefix_ += '/';
}

Result<S3Ptr> NewS3(const Context&, const s3client::Settings& settings) {
  const s3client::Credentials& creds = settings.credentials;
  // The bucket and both halves of the credentials must be set; this is checked before a client is
  // built.
  if (settings.bucket.empty() || creds.accessKeyId.empty() || creds.secretAccessKey.empty()) return kErrS3Settings;
  auto client = s3client::NewClient(s3client::ClientConfig(settings));
  if (!client.ok()) return Wrap(client.error(), "store: config s3");
  return std::make_shared<S3>(*client, settings.bucket, settings.prefix);
}

// Drains before it ends: the workers leave only once the queue is empty, so objects already queued
// are still attempted and their AfterSync callbacks run before the joins return.
S3::~S3() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.NotifyAll();
  for (std::thread& t : uploaders_) t.join();
}

// With uploads at 0 or below, Put stays synchronous. The context is copied into each upload as it
// is queued, so a later call does not change those already waiting.
void S3::UploadInBackground(int uploads, const Context& ctx) {
  MutexLock lock(mu_);
  uploads_ = uploads;
  upload_ctx_ = ctx;
}

Error S3::PutNow(const Context& ctx, const std::string& key, ByteView data) {
  auto put = client_->PutObject(ctx, bucket_, ObjectKey(key), data);
  if (!put.ok()) return Wrap(put.error(), "store: put {}", key);
  return {};
}

Error S3::Put(const Context& ctx, const std::string& key, ByteView data) {
  {
    MutexLock lock(mu_);
    if (uploads_ <= 0) return PutNow(ctx, key, data);
  }
  return Queue(key, data);
}

// Returns once the object is queued, not stored. It blocks while there is no room, and after one
// failed upload it refuses further objects with that same error.
Error S3::Queue(const std::string& key, ByteView data) {
  MutexLock lock(mu_);
  // Room for the object (or nothing else held), and no earlier version of the key still in
  // flight, which could otherwise land after this one.
  cv_.Wait(mu_, [&]() VEL_REQUIRES(mu_) {
    // An object larger than kMaxUploadBytes still gets through, alone, once held_bytes_ is back to
    // 0; without that case it would wait forever.
    return failed_ || (!pending_.contains(key) && (held_bytes_ == 0 || held_bytes_ + data.size() <= kMaxUploadBytes));
  });
  if (failed_) return failed_;
  // A copy, so the caller's buffer may go as soon as this returns. The in-flight map and the queue
  // share it, which lets reads return it during the upload.
  Data bytes = std::make_shared<const Bytes>(data.begin(), data.end());
  uint64_t seq = next_seq_++;
  unstored_.insert(seq);
  pending_[key] = bytes;
  held_bytes_ += bytes->size();
  // Not the caller's context: a run cancels its upload phase's context as the phase ends, and
  // what it handed over must still be stored (Sync and the store's end wait for it).
  queue_.push_back(Upload{seq, key, std::move(bytes), upload_ctx_});
  // Threads start on demand, one per queued object until there are uploads_ of them.
  if (uploaders_.size() < static_cast<size_t>(uploads_)) uploaders_.emplace_back([this] { Uploader(); });
  cv_.NotifyAll();
  return {};
}

void S3::Uploader() {
  MutexLock lock(mu_);
  for (;;) {
    cv_.Wait(mu_, [&]() VEL_REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, with nothing left to upload
    Upload up = std::move(queue_.front());
    queue_.pop_front();
    // The upload runs without the lock, so other threads can queue, read and upload meanwhile. The
    // key stays in pending_ until the upload is over, which keeps it readable and holds back a
    // newer version.
    lock.Unlock();
    Error e = PutNow(up.ctx, up.key, *up.data);
    lock.Lock();
    pending_.erase(up.key);
    held_bytes_ -= up.data->size();
    // Done on failure too, otherwise Sync would wait forever; the error reaches waiters through
    // failed_, which keeps the first one.
    unstored_.erase(up.seq);
    if (e && !failed_) failed_ = e;
    std::vector<Waiter> served = TakeServed();
    Error result = failed_;
    // Wakes all waiters because cv_ serves several conditions: room in Queue, work for an
    // Uploader, and progress for Sync.
    cv_.NotifyAll();
    if (served.empty()) continue;
    lock.Unlock();
    // Callbacks run, and are destroyed, with the lock released, so they may call back into the
    // store without deadlocking on mu_.
    for (Waiter& then : served) then(result);
    served.clear();
    lock.Lock();
  }
}

// Uploads numbered below the result have finished, stored or failed. With next_seq_ at 8 and 5 and
// 7 unfinished it gives 5, even if 6 is done; with none unfinished it gives 8. Needs mu_.
uint64_t S3::StoredBelow() const { return unstored_.empty() ? next_seq_ : *unstored_.begin(); }

std::vector<S3::Waiter> S3::TakeServed() {
  std::vector<Waiter> served;
  uint64_t below = StoredBelow();
  // Moves the waiters still to be kept to the front and cuts off the rest. A waiter registered
  // with 8 is served once StoredBelow() reaches 8. std::partition does not keep order, so
  // callbacks may run in another order than they were registered.
  auto waiting = std::partition(waiters_.begin(), waiters_.end(), [&](const auto& w) { return w.first > below; });
  for (auto it = waiting; it != waiters_.end(); ++it) served.push_back(std::move(it->second));
  waiters_.erase(waiting, waiters_.end());
  return served;
}

Error S3::Sync() {
  MutexLock lock(mu_);
  // Fixed on entry, so objects queued during the wait do not prolong it. The error returned may
  // stem from an earlier upload than those waited for.
  uint64_t up_to = next_seq_;
  cv_.Wait(mu_, [&]() VEL_REQUIRES(mu_) { return StoredBelow() >= up_to; });
  return failed_;
}

// Calls `then` once what is queued so far has finished: at once on the caller's thread if nothing
// is outstanding, else later on an uploader thread.
void S3::AfterSync(std::function<void(const Error&)> then) {
  MutexLock lock(mu_);
  if (StoredBelow() < next_seq_) {
    waiters_.emplace_back(next_seq_, std::move(then));
    return;
  }
  Error result = failed_;
  lock.Unlock();
  then(result);
}

S3::Data S3::Pending(const std::string& key) {
  MutexLock lock(mu_);
  auto it = pending_.find(key);
  return it == pending_.end() ? nullptr : it->second;
}

Result<Bytes> S3::Get(const Context& ctx, const std::string& key) {
  // In-flight data must be checked first. An upload leaves pending_ only after its request has
  // ended, so a successful one missed here is already in the service.
  if (Data d = Pending(key)) return *d;
  auto got = client_->GetObject(ctx, bucket_, ObjectKey(key), MaxObjectBytes(key));
  if (got.ok()) return std::move(*got);
  const Error& e = got.error();
  if (e.Is(s3client::kErrNoSuchKey)) {
    if (!read_hidden_) return kErrNotFound;
    return GetHidden(ctx, key);
  }
  // Larger than any object of its kind: damaged, like one that fails to open.
  if (e.Is(s3client::kErrTooLarge)) return WrapCorrupt(e, "store: get {}", key);
  if (e.Is(s3client::kErrBodyRead)) return Wrap(e, "store: get {}: leyendo cuerpo", key);
  return Wrap(e, "store: get {}", key);
}

void S3::ReadUnderMarkers() { read_hidden_ = true; }

std::vector<std::string> S3::ReadFromUnderMarkers() {
  MutexLock lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [key, r] : recovered_) {
    if (r.underMarker) keys.push_back(key);
  }
  return keys;
}

// Holds one entry per key; a later recovery of the same key replaces the earlier one.
std::vector<RecoveredObject> S3::Recovered() {
  MutexLock lock(mu_);
  std::vector<RecoveredObject> out;
  for (const auto& [key, r] : recovered_) out.push_back(r);
  return out;
}

Result<Bytes> S3::GetHidden(const Context& ctx, const std::string& key) {
  Bytes newest;
  VEL_TRY(FindVersion(
              ctx, key,
              [&](Bytes b) {
                newest = std::move(b);
                // Accepts the first version offered, which ends the search at the newest one that
                // can be read.
                return true;
              },
              false)
              .error());
  return newest;
}

// Offers stored versions to `take`, newest first, until it accepts one, and returns that version's
// id. Only one page is looked at. For a listing of marker, v3, v2 with skip_newest set, v3 is
// passed over and v2 is offered; if taken, it is recorded as both under a marker and older than
// the newest.
Result<std::string> S3::FindVersion(const Context& ctx, const std::string& key, const std::function<bool(Bytes)>& take,
                                    bool skip_newest) {
  const std::string full = ObjectKey(key);
  // The key's versions come first (no longer key sorts before it), newest first.
  auto page = client_->ListObjectVersions(ctx, bucket_, full, "", "", "", kHiddenVersionsPage);
  if (!page.ok()) {
    // A cancelled read says so; any other failure only means the versions cannot be looked at.
    if (page.error().Is(ErrKind::kCancelled) || page.error().Is(ErrKind::kDeadlineExceeded)) return page.error();
    return Error::Wrap(fmt::format("store: versiones de {}: {}", key, page.error().text()), kErrVersionsUnlisted);
  }
  bool under_marker = false;
  int stored = 0;  // stored versions met so far
  for (size_t i = 0; i < page->versions.size(); ++i) {
    const s3client::ObjectVersion& v = page->versions[i];
    if (v.key != full) break;
    if (v.deleteMarker) {
      // Only a marker at the very top hides the key now; one further down was followed by a newer
      // version.
      if (i == 0) under_marker = true;
      continue;
    }
    // Counted before the skip and before the read, so stored > 1 means "not the newest stored
    // version" even when the newest was skipped or too large.
    if (stored++ == 0 && skip_newest) continue;
    auto got = client_->GetObject(ctx, bucket_, full, MaxObjectBytes(key), v.versionId);
    if (!got.ok()) {
      // A version larger than any object of its kind is no candidate; any other failure says
      // nothing of the versions left to try.
      if (got.error().Is(s3client::kErrTooLarge) || got.error().Is(s3client::kErrNotFound)) continue;
      return Wrap(got.error(), "store: get {} (versión {})", key, v.versionId);
    }
    if (!take(std::move(*got))) continue;
    // The newest version with no marker above it is what a plain read returns, so it is not noted
    // as recovered.
    if (under_marker || stored > 1) {
      MutexLock lock(mu_);
      recovered_[key] = RecoveredObject{key, v.versionId, under_marker, stored > 1};
    }
    return v.versionId;
  }
  return kErrNotFound;
}

// Uploads within the call even in background mode, since the result carries the version id from
// the service's answer.
Result<S3::Stored> S3::PutNamed(const Context& ctx, const std::string& key, ByteView data) {
  auto put = client_->PutObject(ctx, bucket_, ObjectKey(key), data);
  if (!put.ok()) return Wrap(put.error(), "store: put {}", key);
  return Stored{static_cast<int64_t>(data.size()), put->versionId};
}

// Writes the old version's bytes again as a new object under the same key; the id returned is that
// of the new copy.
Result<S3::Stored> S3::RestoreVersion(const Context& ctx, const std::string& key, const std::string& version_id) {
  auto got = client_->GetObject(ctx, bucket_, ObjectKey(key), MaxObjectBytes(key), version_id);
  if (!got.ok()) return Wrap(got.error(), "store: get {} (versión {})", key, version_id);
  return PutNamed(ctx, key, *got);
}

Result<bool> S3::Exists(const Context& ctx, const std::string& key) {
  if (Pending(key)) return true;
  auto head = client_->HeadObject(ctx, bucket_, ObjectKey(key));
  if (head.ok()) return true;
  if (head.error().Is(s3client::kErrNotFound)) return false;
  return Wrap(head.error(), "store: head {}", key);
}

std::string S3::StoreKey(std::string key) const {
  return key.starts_with(prefix_) ? key.substr(prefix_.size()) : std::move(key);
}

Error S3::ListPages(const Context& ctx, const std::string& object_prefix, const std::string& delimiter,
                    const std::function<Error(s3client::ListPage&)>& fn) {
  std::string token;
  s3client::ListingGuard guard("ListObjectsV2");
  do {
    auto page = client_->ListObjectsV2(ctx, bucket_, object_prefix, token, page_size_, delimiter);
    if (!page.ok()) return page.error();
    VEL_TRY(guard.Page(page->nextContinuationToken, page->objects.size() + page->commonPrefixes.size()));
    // `fn` may move the objects out, as the guard has already counted them, but must leave
    // nextContinuationToken alone: it is read next.
    VEL_TRY(fn(*page));
    token = std::move(page->nextContinuationToken);
  } while (!token.empty());
  return {};
}

std::vector<ObjectInfo> S3::PendingUnder(const std::string& prefix) {
  std::vector<ObjectInfo> noted;
  MutexLock lock(mu_);
  for (const auto& [key, data] : pending_) {
    if (key.starts_with(prefix)) noted.push_back({key, static_cast<int64_t>(data->size()), kZeroTime});
  }
  return noted;
}

Result<std::vector<ObjectInfo>> S3::ListInfo(const Context& ctx, const std::string& prefix) {
  // Objects still on their way are listed as if stored. They are noted before the service is
  // asked: one stored meanwhile is then in the note or in the answer, never in neither.
  std::vector<ObjectInfo> noted = PendingUnder(prefix);
  std::vector<ObjectInfo> out;
  Error e = ListPages(ctx, ObjectKey(prefix), "", [&](s3client::ListPage& page) -> Error {
    for (s3client::ListedObject& o : page.objects) out.push_back({StoreKey(std::move(o.key)), o.size, o.lastModified});
    return {};
  });
  if (e) return Wrap(e, "store: list {}", prefix);
  if (noted.empty()) return out;
  // The service's own record of an object wins over the note (it knows the time).
  out.insert(out.end(), std::make_move_iterator(noted.begin()), std::make_move_iterator(noted.end()));
  // Service records come first in `out` and a stable sort keeps them ahead of a note with the same
  // key, so std::unique drops the note. Without notes the service's own order is returned.
  std::stable_sort(out.begin(), out.end(), [](const ObjectInfo& a, const ObjectInfo& b) { return a.Key < b.Key; });
  out.erase(
      std::unique(out.begin(), out.end(), [](const ObjectInfo& a, const ObjectInfo& b) { return a.Key == b.Key; }),
      out.end());
  return out;
}

// Hands over a batch per non-empty page, then the in-flight objects last. An object stored during
// the listing can appear in both, the second time with kZeroTime, so `fn` must accept repeats.
Error S3::ListEach(const Context& ctx, const std::string& prefix, const ListBatchFn& fn) {
  std::vector<ObjectInfo> noted = PendingUnder(prefix);
  Error stopped;  // the caller's own, passed back as it is
  Error e = ListPages(ctx, ObjectKey(prefix), "", [&](s3client::ListPage& page) -> Error {
    std::vector<ObjectInfo> batch;
    batch.reserve(page.objects.size());
    for (s3client::ListedObject& o : page.objects) {
      batch.push_back({StoreKey(std::move(o.key)), o.size, o.lastModified});
    }
    page.objects.clear();
    if (!batch.empty()) stopped = fn(batch);
    return stopped;
  });
  // Tested before `e`, since ListPages returns the same error and it would otherwise be wrapped.
  if (stopped) return stopped;
  if (e) return Wrap(e, "store: list {}", prefix);
  return noted.empty() ? Error() : fn(noted);
}

Result<bool> S3::AnyWithPrefix(const Context& ctx, const std::string& prefix) {
  if (!PendingUnder(prefix).empty()) return true;
  const std::string object_prefix = ObjectKey(prefix);
  // A page size of 1 is enough to answer whether something is there.
  auto page = client_->ListObjectsV2(ctx, bucket_, object_prefix, "", 1);
  if (!page.ok()) return Wrap(page.error(), "store: list {}", prefix);
  // Only a key under the prefix counts, whatever else a server lists.
  return std::any_of(page->objects.begin(), page->objects.end(),
                     [&](const s3client::ListedObject& o) { return o.key.starts_with(object_prefix); });
}

Result<std::vector<std::string>> S3::TopFolders(const Context& ctx) {
  std::set<std::string> folders;
  {
    MutexLock lock(mu_);
    for (const auto& [key, data] : pending_) {
      if (size_t slash = key.find('/'); slash != std::string::npos) folders.insert(key.substr(0, slash));
    }
  }
  auto add = [&](const std::vector<std::string>& groups) {
    for (const std::string& group : groups) {
      // "<prefix><folder>/"
      if (group.starts_with(prefix_) && group.size() > prefix_.size() + 1) {
        folders.insert(group.substr(prefix_.size(), group.size() - prefix_.size() - 1));
      }
    }
  };
  if (read_hidden_) {
    // A folder whose every object a delete marker hides still holds them: its versions say so.
    std::string key_marker, version_marker;
    s3client::ListingGuard guard("ListObjectVersions");
    do {
      auto page = client_->ListObjectVersions(ctx, bucket_, prefix_, key_marker, version_marker, "/", page_size_);
      if (!page.ok()) return Wrap(page.error(), "store: list {}", prefix_);
      // Both markers go into the token: when one key's versions span two pages the key marker
      // repeats and only the version marker moves on.
      const std::string next =
          page->nextKeyMarker.empty() ? std::string() : page->nextKeyMarker + " " + page->nextVersionIdMarker;
      if (Error e = guard.Page(next, page->commonPrefixes.size())) return Wrap(e, "store: list {}", prefix_);
      add(page->commonPrefixes);
      key_marker = std::move(page->nextKeyMarker);
      version_marker = std::move(page->nextVersionIdMarker);
    } while (!key_marker.empty());
    // The set has already sorted the names and merged folders found both in flight and in the
    // service.
    return std::vector<std::string>(folders.begin(), folders.end());
  }
  Error e = ListPages(ctx, prefix_, "/", [&](s3client::ListPage& page) -> Error {
    add(page.commonPrefixes);
    return {};
  });
  if (e) return Wrap(e, "store: list {}", prefix_);
  return std::vector<std::string>(folders.begin(), folders.end());
}

Result<std::vector<std::string>> S3::List(const Context& ctx, const std::string& prefix) {
  VEL_ASSIGN_OR_RETURN(std::vector<ObjectInfo> infos, ListInfo(ctx, prefix));
  std::vector<std::string> keys;
  keys.reserve(infos.size());
  for (ObjectInfo& i : infos) keys.push_back(std::move(i.Key));
  return keys;
}

}  // namespace vel::store

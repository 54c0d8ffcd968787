#include "engine/internal/previndex/stream.h"

#include "base/mutex.h"
#include "engine/internal/layout/keys.h"

namespace vel::previndex {
namespace {

// Entries handed over at a time, and batches read ahead of the questions at most: the reading
// thread stays a little ahead of the walk without holding the point in memory.
constexpr size_t kBatchEntries = 512;
constexpr size_t kBatchesAhead = 16;

const Error kErrOutOfOrder = Error::New("previndex: el punto no está en orden DFS");
const Error kErrStopped = Error::New("previndex: lectura detenida");

}  // namespace

PointStream::PointStream(const Context& ctx, SourceFn open, CheckFn check) : check_(std::move(check)) {
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  reader_ = std::thread([this, open = std::move(open)] { Read(open); });
}

PointStream::~PointStream() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.NotifyAll();
  cancel_();
  reader_.join();
}

void PointStream::Read(const SourceFn& open) {
  std::unique_ptr<layout::EntrySource> src = open();
  Batch batch;
  std::string last_key;
  int64_t position = 0;
  Error err = src->Walk(ctx_, "", [&](const layout::FileEntry& e) -> Error {
    VEL_TRY(ctx_.Err());
    std::string key = layout::DFSKey(e.path);
    if (position > 0 && key <= last_key) return kErrOutOfOrder;
    VEL_TRY(check_(e));
    last_key = key;
    batch.push_back(Item{std::move(key), e, position++});
    return batch.size() < kBatchEntries ? Error() : Hand(batch);
  });
  if (err && !err.Is(kErrOutOfOrder) && !err.Is(kErrStopped) && !batch.empty()) (void)Hand(batch);
  // Entries read before a failure to read are sound and answered from. Not so before an entry
  // out of order: an earlier one may stand too early, and questions between would be answered
  // "absent" while it is ahead; they go unanswered instead.
  if (!err && !batch.empty()) err = Hand(batch);
  {
    MutexLock lock(mu_);
    done_ = true;
    read_err_ = err;
  }
  cv_.NotifyAll();
}

Error PointStream::Hand(Batch& batch) {
  MutexLock lock(mu_);
  cv_.Wait(mu_, [&]() VEL_REQUIRES(mu_) { return stopping_ || ready_.size() < kBatchesAhead; });
  if (stopping_) return kErrStopped;
  ready_.push_back(std::move(batch));
  batch = Batch();
  batch.reserve(kBatchEntries);
  lock.Unlock();
  cv_.NotifyAll();
  return {};
}

// The next batch becomes the current one; false when the reading has ended (with `lost_` set
// when it ended early).
bool PointStream::NextBatch() {
  MutexLock lock(mu_);
  cv_.Wait(mu_, [&]() VEL_REQUIRES(mu_) { return done_ || !ready_.empty(); });
  if (ready_.empty()) {
    if (read_err_) lost_ = true;
    return false;
  }
  current_ = std::move(ready_.front());
  ready_.pop_front();
  pos_ = 0;
  lock.Unlock();
  cv_.NotifyAll();
  return true;
}

PointStream::Answer PointStream::Lookup(std::string_view path, const Item*& found) {
  if (lost_) return Answer::kLost;
  std::string key = layout::DFSKey(path);
  // Entries before the last question are gone: an earlier path cannot be answered any more.
  if (asked_ && key < last_asked_) lost_ = true;
  if (lost_) return Answer::kLost;
  asked_ = true;
  last_asked_ = key;
  while (true) {
    for (; pos_ < current_.size(); ++pos_) {
      const Item& head = current_[pos_];
      if (head.key < key) continue;
      if (head.key > key) return Answer::kAbsent;
      found = &head;
      return Answer::kFound;
    }
    if (!NextBatch()) return lost_ ? Answer::kLost : Answer::kAbsent;
  }
}

}  // namespace vel::previndex

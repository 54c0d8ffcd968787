#include "engine/internal/filebackup/upload.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "engine/internal/exclude/skip.h"
#include "engine/internal/filebackup/steady.h"
#include "engine/internal/layout/names.h"
#include "platform/fdio.h"
#include "platform/fsmeta.h"

namespace vel::filebackup {

Error SinkError(const Error& err) { return Wrap(err, "sink"); }

// --- ChunkCache ---

size_t ChunkCache::KeyHash::operator()(const Key& k) const {
  size_t h;
  std::memcpy(&h, k.data(), sizeof h);  // identifiers are keyed hashes: any 8 bytes spread well
  return h;
}

ChunkCache::Key ChunkCache::KeyOf(const std::string& id) {
  Key k{};
  std::optional<Bytes> raw = HexDecode(id);
  if (raw && raw->size() == k.size()) {
    std::memcpy(k.data(), raw->data(), k.size());
  } else {
    // Not an identifier of ours; still a stable key of its own.
    std::memcpy(k.data(), id.data(), std::min(id.size(), k.size()));
  }
  return k;
}

Result<int64_t> ChunkCache::Do(const std::string& id, const std::function<Result<int64_t>()>& upload) {
  Key k = KeyOf(id);
  MutexLock lock(mu_);
  auto it = m_.find(k);
  if (it != m_.end()) {
    // Entries are never removed and map nodes never move, so the reference stays good.
    Entry& e = it->second;
    done_.Wait(mu_, [&]() VEL_REQUIRES(mu_) { return e.done; });
    if (e.err) return e.err;
    return int64_t{0};
  }
  if (m_.size() >= cap_) {
    lock.Unlock();
    return upload();
  }
  Entry& e = m_[k];
  lock.Unlock();
  Result<int64_t> r = upload();
  lock.Lock();
  e.done = true;
  if (r.ok()) {
    e.uploaded = *r;
  } else {
    e.err = r.error();
  }
  done_.NotifyAll();
  return r;
}

namespace {

// --- hand-over queue from the feeder to the workers ---
//
// Records go out in DFS order, each to the first free worker. The queue holds many records, so
// that a worker finishing a file takes the next one at once instead of waiting for the feeding
// thread to be scheduled or to read the next page (with small files those waits cost more than
// the files' whole upload).
class Handoff {
 public:
  Handoff(const Context& ctx, size_t capacity)
      : cap_(capacity), hook_(ctx.OnDone([this] {
          MutexLock lock(mu_);
          cancelled_ = true;
          not_empty_.NotifyAll();
          not_full_.NotifyAll();
        })) {}

  // False when the run was cancelled first.
  bool Put(spool::Pending p) {
    MutexLock lock(mu_);
    not_full_.Wait(mu_, [&]() VEL_REQUIRES(mu_) { return q_.size() < cap_ || cancelled_; });
    if (cancelled_) return false;
    q_.push_back(std::move(p));
    not_empty_.NotifyOne();
    return true;
  }

  // The next record; none once the queue is closed and empty, or the run is cancelled (the
  // records left behind stay pending in the spool).
  std::optional<spool::Pending> Take() {
    MutexLock lock(mu_);
    not_empty_.Wait(mu_, [&]() VEL_REQUIRES(mu_) { return !q_.empty() || closed_ || cancelled_; });
    if (cancelled_ || q_.empty()) return std::nullopt;
    spool::Pending p = std::move(q_.front());
    q_.pop_front();
    // A feeder waits only on a full queue; woken when half of it has gone rather than at every
    // record, it hands over many records per wake-up instead of one.
    if (q_.size() == cap_ / 2) not_full_.NotifyOne();
    return p;
  }

  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
    not_empty_.NotifyAll();
  }

 private:
  const size_t cap_;
  Mutex mu_;
  CondVar not_empty_;
  CondVar not_full_;
  std::deque<spool::Pending> q_ VEL_GUARDED_BY(mu_);
  bool closed_ VEL_GUARDED_BY(mu_) = false;
  bool cancelled_ VEL_GUARDED_BY(mu_) = false;
  Context::Hook hook_;  // last: it may fire as soon as it exists
};

// Reads a file up to the size it had when it was opened: one that keeps growing (a log being
// written) is not followed to wherever its writer takes it.
class FdReader final : public cdc::Reader {
 public:
  FdReader(int fd, int64_t size) : fd_(fd), left_(size) {}
  Result<size_t> Read(uint8_t* buf, size_t n) override {
    if (left_ <= 0) return size_t{0};
    VEL_ASSIGN_OR_RETURN(size_t got, platform::ReadSome(fd_, buf, std::min(n, static_cast<size_t>(left_))));
    left_ -= static_cast<int64_t>(got);
    return got;
  }

 private:
  int fd_;
  int64_t left_;
};

// Chunks of large files in the helpers' hands at once: enough to keep up with one reader (which
// cuts about as fast as four threads seal), few enough to cost no more than four largest chunks.
constexpr size_t kChunkHelpers = 4;

// Threads that name and store the chunks of a large file while its worker reads and cuts the
// next ones, so that one large file is sealed and written on several cores, as many small files
// are. Each chunk in their hands is a copy of its own size, freed once it is stored: at most
// `size` of them exist, and none is held between large files. A worker that finds them all
// taken handles its chunk itself, as it always did.
class ChunkHelpers {
 public:
  explicit ChunkHelpers(size_t size) : size_(size) {}
  ~ChunkHelpers() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.NotifyAll();
    for (std::thread& t : threads_) t.join();
  }
  ChunkHelpers(const ChunkHelpers&) = delete;
  ChunkHelpers& operator=(const ChunkHelpers&) = delete;

  // Runs `job` on a helper over a copy of `chunk`; false, without running it, when `size` copies
  // are in the helpers' hands.
  bool Run(ByteView chunk, std::function<void(ByteView)> job) {
    Job j{nullptr, chunk.size(), std::move(job)};
    {
      MutexLock lock(mu_);
      if (in_hand_ >= size_) return false;
      ++in_hand_;
      // Threads start as they are first needed: a run of small files starts none.
      if (threads_.size() < in_hand_) threads_.emplace_back([this] { Serve(); });
    }
    j.buffer = std::make_unique_for_overwrite<uint8_t[]>(chunk.size());
    std::memcpy(j.buffer.get(), chunk.data(), chunk.size());
    {
      MutexLock lock(mu_);
      jobs_.push_back(std::move(j));
    }
    cv_.NotifyOne();
    return true;
  }

 private:
  struct Job {
    std::unique_ptr<uint8_t[]> buffer;
    size_t size = 0;
    std::function<void(ByteView)> fn;
  };

  void Serve() {
    MutexLock lock(mu_);
    for (;;) {
      cv_.Wait(mu_, [&]() VEL_REQUIRES(mu_) { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.Unlock();
      job.fn(ByteView(job.buffer.get(), job.size));
      job = Job{};
      lock.Lock();
      --in_hand_;
    }
  }

  const size_t size_;
  Mutex mu_;
  CondVar cv_;
  std::deque<Job> jobs_ VEL_GUARDED_BY(mu_);
  size_t in_hand_ VEL_GUARDED_BY(mu_) = 0;  // jobs queued or running
  bool stopping_ VEL_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ VEL_GUARDED_BY(mu_);
};

// The right to read into a large buffer: a fixed number of them, taken for the read of one file.
class LargeReads {
 public:
  explicit LargeReads(int n) : free_(n) {}

  // Held for the read of one file; gives the worker's grown buffer back to the allocator before
  // the right goes to the next worker.
  class Hold {
   public:
    Hold(LargeReads& reads, cdc::Splitter& splitter) : reads_(reads), splitter_(splitter) { reads_.Take(); }
    ~Hold() {
      splitter_.GiveBack();
      reads_.Give();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    LargeReads& reads_;
    cdc::Splitter& splitter_;
  };

 private:
  // A holder is always reading (never waiting on anything but its own file and the sink), so
  // a right always comes back.
  void Take() {
    MutexLock lock(mu_);
    freed_.Wait(mu_, [&]() VEL_REQUIRES(mu_) { return free_ > 0; });
    --free_;
  }
  void Give() {
    {
      MutexLock lock(mu_);
      ++free_;
    }
    freed_.NotifyOne();
  }

  Mutex mu_;
  CondVar freed_;
  int free_ VEL_GUARDED_BY(mu_);
};

// One chunk named and stored: its identifier, its size and what the sink stored of it.
struct ChunkDone {
  std::string id;
  int64_t size = 0;
  Result<int64_t> stored = int64_t{0};
};

// What became of one file.
struct FileRead {
  std::vector<std::string> ids;
  int64_t bytes = 0;
  Error err;
  bool fatal = false;  // a sink failure or a cancellation: the run stops
};

}  // namespace

class Uploader {
 public:
  Uploader(const Context& run_ctx, CancelFunc cancel, const UploadInput& in, spool::Spool& sp, Counters& c)
      : ctx_(run_ctx),
        cancel_(std::move(cancel)),
        in_(in),
        sp_(sp),
        c_(c),
        workers_(in.opts->Workers > 0 ? in.opts->Workers : 4),
        queue_(run_ctx, kHandoffDepth),
        helpers_(std::min<size_t>(static_cast<size_t>(workers_), kChunkHelpers)) {}

  ~Uploader() { Stop(); }

  // Starts the saver and the workers; once only.
  void Start() {
    if (started_) return;
    started_ = true;
    saver_ = std::thread([this] { SaveEvery(); });
    threads_.reserve(static_cast<size_t>(workers_));
    for (int i = 0; i < workers_; ++i) threads_.emplace_back([this] { Work(); });
  }

  // One pending file from the walk. The workers start once the queue is full, so that a small
  // tree is walked whole before any file is read. False once the run was cancelled.
  bool Hand(spool::Pending p) {
    if (!started_ && handed_ >= kHandoffDepth) Start();
    ++handed_;
    return queue_.Put(std::move(p));
  }

  // Ends the phase once feeding stopped with `feed_err`; `caller_ctx` is the run's caller's.
  Error Finish(const Error& feed_err, const Context& caller_ctx) {
    if (handed_ > 0) Start();  // a small tree's files are all still queued
    Stop();
    // Outcomes finished before a cancellation or a failure reach the spool all the same.
    Error last_save = Save(Context::Background());

    Error fatal;
    {
      MutexLock lock(c_.mu);
      fatal = c_.fatal;
    }
    cancel_();
    if (feed_err && !feed_err.Is(kErrUploadStopped)) return feed_err;
    if (fatal) return fatal;
    if (last_save) return last_save;
    return caller_ctx.Err();
  }

  // Hands every pending row to the workers, a page at a time; the saver saves the outcomes.
  // Stops without an error of its own when the run is cancelled.
  Error Feed() {
    Start();
    std::string after;
    for (;;) {
      auto page = sp_.PendingPage(ctx_, in_.root, after, kPendingPage);
      if (!page.ok()) return ctx_.Done() ? Error() : page.error();
      size_t rows = page->size();
      if (rows > 0) after = page->back().key;
      for (spool::Pending& p : *page) {
        if (!queue_.Put(std::move(p))) return {};
      }
      if (rows < static_cast<size_t>(kPendingPage)) return {};
    }
  }

 private:
  // Closes the queue, waits for the workers, then stops the saver.
  void Stop() {
    queue_.Close();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    if (!saver_.joinable()) return;
    {
      MutexLock lock(saver_mu_);
      stop_saver_ = true;
    }
    saver_cv_.NotifyAll();
    saver_.join();
  }

  // Saves the waiting outcomes in one transaction; on failure they wait for the next save.
  Error Save(const Context& ctx) {
    std::vector<spool::PendingResult> batch;
    {
      MutexLock lock(c_.mu);
      batch.swap(c_.results);
    }
    if (batch.empty()) return {};
    Error e = sp_.Resolve(ctx, batch);
    if (e) {
      MutexLock lock(c_.mu);
      c_.results.insert(c_.results.begin(), std::make_move_iterator(batch.begin()),
                        std::make_move_iterator(batch.end()));
    }
    return e;
  }

  // Saves every kSaveEvery, and at once when a worker finds kSaveBatch outcomes waiting.
  void SaveEvery() {
    MutexLock lock(saver_mu_);
    for (;;) {
      saver_cv_.WaitFor(saver_mu_, kSaveEvery, [&]() VEL_REQUIRES(saver_mu_) { return stop_saver_ || save_now_; });
      if (stop_saver_) return;
      save_now_ = false;
      lock.Unlock();
      (void)Save(ctx_);  // a failed save keeps its outcomes for the next one
      lock.Lock();
    }
  }

  // Called after an outcome was added.
  void SaveWhenBatchIsFull() VEL_REQUIRES(c_.mu) {
    if (c_.results.size() < kSaveBatch) return;
    {
      MutexLock lock(saver_mu_);
      save_now_ = true;
    }
    saver_cv_.NotifyOne();
  }

  void Work() {
    cdc::Splitter splitter(*in_.table);  // one buffer for every file of this worker
    while (std::optional<spool::Pending> rec = queue_.Take()) {
      Result<std::string> disk = layout::DiskPath(rec->entry);
      FileRead r = disk.ok() ? ReadFile(*disk, splitter) : FileRead{.err = disk.error()};
      MutexLock lock(c_.mu);
      if (!r.err) {
        rec->entry.chunkIds = std::move(r.ids);
        rec->entry.size = r.bytes;
        c_.stats.BytesRead += r.bytes;
        c_.results.push_back({std::move(rec->key), std::move(rec->entry), std::nullopt});
        SaveWhenBatchIsFull();
        continue;
      }
      if (r.fatal || ctx_.Done()) {
        // A cancelled run reports the cancellation itself, not a sink's failure wrapping it.
        if (!c_.fatal) c_.fatal = ctx_.Done() ? ctx_.Err() : r.err;
        lock.Unlock();
        cancel_();
        return;  // the file's row stays pending
      }
      if (r.err.Is(kErrChangedWhileRead)) {
        c_.results.push_back(KeptAsBefore(std::move(*rec)));
      } else {
        exclude::SkipEntry skip = exclude::NewSkip(rec->entry.path, r.err);
        c_.results.push_back({std::move(rec->key), std::move(rec->entry), std::move(skip)});
      }
      SaveWhenBatchIsFull();
    }
  }

  // Reads the file as one version of itself. A read during which the file changed is made again;
  // a file that changed through kReadAttempts reads is given up with kErrChangedWhileRead.
  FileRead ReadFile(const std::string& rel, cdc::Splitter& splitter) {
    for (int changed = 0; changed < kReadAttempts; ++changed) {
      FileRead r;
      auto fd = platform::OpenReadBeneath(in_.rootFd, rel);
      if (!fd.ok()) {
        r.err = fd.error();
        return r;
      }
      // The walk saw a regular file; what is there now may be a FIFO or a device put in its place.
      auto before = platform::Fstat(fd->get());
      if (!before.ok()) {
        r.err = before.error();
        return r;
      }
      if (before->kind != platform::FileKind::kRegular) {
        r.err = Errorf("filebackup: {} ya no es un fichero regular", Quote(rel));
        return r;
      }
      Result<bool> alone = LeftAlone(fd->get(), *before);
      if (!alone.ok()) {
        r.err = alone.error();  // a cancellation among them: the worker tells
        return r;
      }
      if (!*alone) continue;
      r = ReadOpen(fd->get(), *before, splitter);
      if (r.err) return r;
      auto after = platform::Fstat(fd->get());
      if (!after.ok()) {
        r.err = after.error();
        return r;
      }
      if (SameState(*before, *after) && r.bytes == before->size) return r;
    }
    return FileRead{.err = kErrChangedWhileRead};
  }

  // Waits until the open file, seen as `m`, has been left alone long enough for a read of it to
  // count: false when it changed meanwhile; the context's error when that ended first.
  Result<bool> LeftAlone(int fd, const platform::FileMeta& m) {
    const Clock& clock = in_.opts->RunClock != nullptr ? *in_.opts->RunClock : SystemClock();
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch());
    std::chrono::nanoseconds wait = QuietIn(m, now.count());
    if (wait.count() == 0) return true;
    VEL_TRY(ctx_.Sleep(wait));
    VEL_ASSIGN_OR_RETURN(platform::FileMeta again, platform::Fstat(fd));
    return SameState(m, again);
  }

  // Reads and stores the chunks of the open file, seen as `m`, up to its size then.
  FileRead ReadOpen(int fd, const platform::FileMeta& m, cdc::Splitter& splitter) {
    FileRead r;
    // A file of more than one largest chunk hands its chunks to the helpers while it is read.
    const bool large = m.size > in_.table->p.Max;
    std::optional<LargeReads::Hold> large_read;
    if (splitter.BufferFor(static_cast<size_t>(m.size)) > cdc::kKeptBuffer) large_read.emplace(large_reads_, splitter);
    FdReader reader(fd, m.size);
    splitter.Reset(reader, static_cast<size_t>(m.size));
    std::deque<std::future<ChunkDone>> handed;  // in the file's order
    Error fatal;
    // Takes the outcome of the file's next chunk.
    auto settle = [&](ChunkDone d) {
      if (!d.stored.ok()) {
        if (!fatal) fatal = SinkError(d.stored.error());
        return;
      }
      r.ids.push_back(std::move(d.id));
      r.bytes += d.size;
      Counted(*d.stored);
    };
    auto settle_ready = [&](bool wait) {
      while (!handed.empty() &&
             (wait || handed.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready)) {
        settle(handed.front().get());
        handed.pop_front();
      }
    };
    for (;;) {
      if (Error e = ctx_.Err()) {
        fatal = e;
        break;
      }
      auto chunk = splitter.Next();
      if (!chunk.ok()) {
        if (!chunk.error().Is(kErrEof)) r.err = chunk.error();
        break;
      }
      settle_ready(false);
      if (fatal) break;
      if (large) {
        auto job =
            std::make_shared<std::packaged_task<ChunkDone(ByteView)>>([this](ByteView data) { return Store(data); });
        std::future<ChunkDone> done = job->get_future();
        if (helpers_.Run(*chunk, [job](ByteView data) { (*job)(data); })) {
          handed.push_back(std::move(done));
          continue;
        }
      }
      ChunkDone done = Store(*chunk);
      if (handed.empty()) {
        settle(std::move(done));
        continue;
      }
      std::promise<ChunkDone> now;
      now.set_value(std::move(done));
      handed.push_back(now.get_future());
    }
    // The helpers hold copies of the chunks, never the file: all are waited for, also after
    // a failure, so that nothing of this file is stored once the worker moved on.
    settle_ready(true);
    if (fatal) return Fatal(std::move(r), fatal);
    return r;
  }

  // Names a chunk and stores it, once per run.
  ChunkDone Store(ByteView chunk) {
    ChunkDone d{in_.box->ChunkID(chunk), static_cast<int64_t>(chunk.size())};
    d.stored = cache_.Do(d.id, [&] { return in_.sink->Put(ctx_, d.id, chunk); });
    return d;
  }

  // A file that changed through every read: the point keeps the previous point's version of it,
  // with the mode, owner and attributes it has now, or, without one, the file as walked without
  // content. Either way it is a skip, and the next run reads it again (its size and times differ).
  static spool::PendingResult KeptAsBefore(spool::Pending rec) {
    layout::FileEntry e = std::move(rec.entry);
    exclude::SkipEntry skip{e.path, std::string(exclude::kReasonBusy), std::string(kChangedReadAgainText)};
    if (rec.previous) {
      const layout::FileEntry& was = *rec.previous;
      e.size = was.size;
      e.chunkIds = was.chunkIds;
      e.modTimeUnix = was.modTimeUnix;
      e.modTimeNsec = was.modTimeNsec;
      e.changeTimeUnixNano = was.changeTimeUnixNano;
      e.dev = was.dev;
      e.ino = was.ino;
      e.mountId = was.mountId;
      skip.Err = std::string(kChangedKeptText);
    }
    return {std::move(rec.key), std::move(e), std::move(skip)};
  }

  static FileRead Fatal(FileRead r, Error e) {
    r.err = std::move(e);
    r.fatal = true;
    return r;
  }

  void Counted(int64_t stored) {
    MutexLock lock(c_.mu);
    RunStats& s = c_.stats;
    s.chunksProcessed++;
    if (stored > 0) {
      s.ChunksUploaded++;
      s.BytesUploaded += stored;
    }
    if (in_.opts->OnProgress) in_.opts->OnProgress(Progress{s.chunksProcessed, s.ChunksTotal, s.BytesUploaded});
  }

  const Context& ctx_;
  CancelFunc cancel_;
  const UploadInput& in_;
  spool::Spool& sp_;
  Counters& c_;
  ChunkCache cache_;
  const int workers_;
  Handoff queue_;
  ChunkHelpers helpers_;  // after the fields its jobs use, so that it stops first
  LargeReads large_reads_{kLargeReaders};
  std::vector<std::thread> threads_;
  std::thread saver_;
  bool started_ = false;
  size_t handed_ = 0;  // files handed over by the walk
  Mutex saver_mu_;
  CondVar saver_cv_;
  bool stop_saver_ VEL_GUARDED_BY(saver_mu_) = false;
  bool save_now_ VEL_GUARDED_BY(saver_mu_) = false;
};

Error ProcessPending(const Context& ctx, const UploadInput& in, spool::Spool& sp, Counters& c) {
  auto [runCtx, cancel] = WithCancel(ctx);
  Uploader up(runCtx, cancel, in, sp, c);
  Error fed = up.Feed();
  return up.Finish(fed, ctx);
}

WalkFedUpload::WalkFedUpload(const Context& ctx, const UploadInput& in, spool::Spool& sp, Counters& c)
    : caller_ctx_(ctx) {
  auto [runCtx, cancel] = WithCancel(ctx);
  run_ctx_ = std::make_unique<Context>(std::move(runCtx));
  cancel_ = std::move(cancel);
  up_ = std::make_unique<Uploader>(*run_ctx_, cancel_, in, sp, c);
}

WalkFedUpload::~WalkFedUpload() {
  if (!finished_) (void)Finish(kErrUploadStopped);
}

bool WalkFedUpload::Hand(spool::Pending p) { return up_->Hand(std::move(p)); }

Error WalkFedUpload::Finish(const Error& walk_err) {
  finished_ = true;
  return up_->Finish(walk_err, caller_ctx_);
}

}  // namespace vel::filebackup

#include "engine/internal/restore/pipeline.h"

#include <algorithm>

#include "base/mutex.h"

namespace vel::restore {
namespace {

// The outcome of a chunk that was not fetched because its file or an earlier file failed.
const Error kErrSkipped = Error::New("restore: chunk omitido");

}  // namespace

struct Pipeline::File {
  uint64_t seq = 0;
  Place place;
  layout::FileEntry content;
  std::string path;
  bool report = false;

  struct Piece {
    Result<Bytes> plain;
    bool unreadable = false;  // no store gave the chunk whole
  };
  Mutex mu;                                          // guards the members below
  std::map<size_t, Piece> ready VEL_GUARDED_BY(mu);  // fetched chunks waiting for their turn
  size_t next VEL_GUARDED_BY(mu) = 0;                // the next chunk to write
  bool writing VEL_GUARDED_BY(mu) = false;           // a worker is writing this file now
  size_t abortFrom VEL_GUARDED_BY(mu) = SIZE_MAX;    // chunks after this one are not fetched

  // Touched only by the worker that is writing (the writing flag hands them over).
  std::unique_ptr<FileOut> out;  // none until the first chunk is written
  Error err;                     // the first failure in chunk order that stops the restore
  Error unreadable;              // the first chunk in order that could not be read
  bool incomplete = false;       // a chunk was skipped
};

Pipeline::Pipeline(const Context& ctx, const ChunkReader& chunks, const OutputTraits& traits, Shortfalls* shortfalls,
                   int workers, int max_chunks, int64_t window_bytes, DoneFn on_done, UnreadableFn on_unreadable)
    : ctx_(ctx),
      chunks_(chunks),
      traits_(traits),
      shortfalls_(shortfalls),
      window_(std::max<int64_t>(window_bytes, 1)),
      max_chunks_(std::max(max_chunks, 1)),
      on_done_(std::move(on_done)),
      on_unreadable_(std::move(on_unreadable)) {
  for (int i = 0; i < std::max(workers, 1); ++i) workers_.emplace_back([this] { Work(); });
}

Pipeline::~Pipeline() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    fail_seq_ = 0;  // whatever is queued is dropped
  }
  work_cv_.NotifyAll();
  for (std::jthread& w : workers_) w.join();
}

bool Pipeline::Submit(uint64_t seq, Place place, layout::FileEntry content, std::string path, bool report) {
  {
    MutexLock lock(mu_);
    if (fail_seq_ != UINT64_MAX) return false;
  }
  if (content.chunkIds.empty()) {
    Result<std::unique_ptr<FileOut>> out = FileOut::Create(std::move(place), path, traits_, shortfalls_);
    if (Error err = out.ok() ? (*out)->Commit(content) : out.error()) {
      RecordFailure(seq, err);
      return false;
    }
    if (report) on_done_(content.size);
    MutexLock lock(mu_);
    ReportDone();
    return fail_seq_ == UINT64_MAX;
  }
  auto f = std::make_shared<File>();
  f->seq = seq;
  f->place = std::move(place);
  f->content = std::move(content);
  f->path = std::move(path);
  f->report = report;

  const int64_t chunk_bytes = ChunkBytes(*f);
  MutexLock lock(mu_);
  ++open_files_;
  for (size_t i = 0; i < f->content.chunkIds.size(); ++i) {
    for (;;) {
      ReportDone();
      bool room = inflight_ == 0 || (inflight_ + chunk_bytes <= window_ && inflight_chunks_ < max_chunks_);
      if (room) break;
      caller_cv_.Wait(mu_);
    }
    tasks_.push_back(Task{f, i});
    inflight_ += chunk_bytes;
    ++inflight_chunks_;
    work_cv_.NotifyOne();
  }
  ReportDone();
  return fail_seq_ == UINT64_MAX;
}

int64_t Pipeline::ChunkBytes(const File& f) {
  auto n = static_cast<int64_t>(f.content.chunkIds.size());
  int64_t size = std::max<int64_t>(f.content.size, 0);
  return std::max<int64_t>(1, size / n + (size % n != 0 ? 1 : 0));
}

void Pipeline::Fail(uint64_t seq, Error err) { RecordFailure(seq, std::move(err)); }

Error Pipeline::Drain() {
  MutexLock lock(mu_);
  draining_ = true;
  for (;;) {
    ReportDone();
    if (open_files_ == 0 && done_.empty()) break;
    caller_cv_.Wait(mu_);
  }
  draining_ = false;
  return failures_.empty() ? Error() : failures_.begin()->second;
}

bool Pipeline::WakeCaller() const {
  return draining_ || (inflight_ <= window_ / 2 && inflight_chunks_ <= max_chunks_ / 2);
}

void Pipeline::Work() {
  for (;;) {
    Task t;
    bool skip = false;
    {
      MutexLock lock(mu_);
      work_cv_.Wait(mu_, [&]() VEL_REQUIRES(mu_) { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      t = std::move(tasks_.front());
      tasks_.pop_front();
      skip = t.file->seq > fail_seq_;  // dropped after an earlier file failed
    }
    File& f = *t.file;
    {
      MutexLock fl(f.mu);
      skip = skip || t.index > f.abortFrom;
    }
    if (skip) {
      Deliver(t.file, t.index, kErrSkipped, false);
      continue;
    }
    bool unreadable = false;
    Result<Bytes> plain = chunks_.Read(ctx_, f.content.chunkIds[t.index], f.path, unreadable);
    // A chunk the stores lack or hold damaged leaves its file out; the file's other chunks are
    // still read, so that every damaged one is told. A store that cannot be asked, or the end
    // of the context, stops the rest.
    if (!plain.ok() && !unreadable) {
      {
        MutexLock fl(f.mu);
        f.abortFrom = std::min(f.abortFrom, t.index);
      }
      // Later files are dropped at once; the text is recorded when the file is finished, as
      // an earlier chunk of it may have failed too.
      MutexLock lock(mu_);
      fail_seq_ = std::min(fail_seq_, f.seq);
    }
    Deliver(t.file, t.index, std::move(plain), unreadable);
  }
}

void Pipeline::Deliver(const std::shared_ptr<File>& f, size_t index, Result<Bytes> plain, bool unreadable) {
  {
    MutexLock fl(f->mu);
    f->ready.emplace(index, File::Piece{std::move(plain), unreadable});
    if (f->writing) return;
    f->writing = true;
  }
  WriteInOrder(f);
}

void Pipeline::WriteInOrder(const std::shared_ptr<File>& f) {
  MutexLock fl(f->mu);
  for (;;) {
    auto it = f->ready.find(f->next);
    if (it == f->ready.end()) break;
    Result<Bytes> chunk = std::move(it->second.plain);
    bool unreadable = it->second.unreadable;
    f->ready.erase(it);
    size_t index = f->next;
    fl.Unlock();
    bool failed = false;
    if (!chunk.ok()) {
      if (chunk.error().Is(kErrSkipped)) {
        f->incomplete = true;
      } else if (unreadable) {
        if (!f->unreadable) f->unreadable = chunk.error();
      } else if (!f->err) {
        f->err = chunk.error();
      }
    } else if (!f->err && !f->unreadable && !f->incomplete) {
      f->err = WriteChunk(*f, *chunk);
      failed = !f->err.ok();
    }
    chunk = kErrSkipped;  // frees the plaintext before the window opens again
    bool wake = false;
    {
      MutexLock lock(mu_);
      inflight_ -= ChunkBytes(*f);
      --inflight_chunks_;
      if (failed) fail_seq_ = std::min(fail_seq_, f->seq);
      wake = WakeCaller();
    }
    if (wake) caller_cv_.NotifyAll();
    fl.Lock();
    if (failed) f->abortFrom = std::min(f->abortFrom, index);
    ++f->next;
  }
  f->writing = false;
  bool finished = f->next == f->content.chunkIds.size();
  fl.Unlock();
  if (finished) Finish(f);
}

Error Pipeline::WriteChunk(File& f, ByteView plain) {
  if (!f.out) {
    VEL_ASSIGN_OR_RETURN(f.out, FileOut::Create(std::move(f.place), f.path, traits_, shortfalls_));
  }
  return f.out->Write(plain);
}

void Pipeline::Finish(const std::shared_ptr<File>& f) {
  Error err = f->err;
  bool committed = false;
  bool wake = false;
  if (!err && !f->unreadable && !f->incomplete) {
    err = f->out->Commit(f->content);
    committed = !err;
  }
  f->out.reset();  // an uncommitted temporary file goes away here
  {
    MutexLock lock(mu_);
    if (err) {
      failures_.emplace(f->seq, err);
      fail_seq_ = std::min(fail_seq_, f->seq);
    } else if (f->unreadable && !f->incomplete) {
      done_.push_back(Outcome{f->seq, f->content.size, f->path, f->unreadable});
    }
    if (committed && f->report) done_.push_back(Outcome{f->seq, f->content.size, f->path, {}});
    --open_files_;
    wake = WakeCaller();
  }
  if (wake) caller_cv_.NotifyAll();
}

void Pipeline::RecordFailure(uint64_t seq, Error err) {
  MutexLock lock(mu_);
  failures_.emplace(seq, std::move(err));
  fail_seq_ = std::min(fail_seq_, seq);
}

void Pipeline::ReportDone() {
  while (!done_.empty()) {
    std::vector<Outcome> batch;
    batch.swap(done_);
    mu_.Unlock();
    for (const Outcome& o : batch) {
      if (o.unreadable) {
        on_unreadable_(o.seq, o.path, o.unreadable);
      } else {
        on_done_(o.size);
      }
    }
    mu_.Lock();
  }
}

}  // namespace vel::restore

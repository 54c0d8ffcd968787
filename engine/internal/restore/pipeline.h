// The parallel part of a restore: worker threads fetch and open the chunks of the files that the
// walk hands over, ahead of the writing, within a bounded window of chunks; each file's chunks are
// written in order by whichever worker holds the next one, and the file is committed after its
// last. Folders, links and every other name in the output folder are made on the caller's
// thread; the workers only create temporary files (under new names, in folders the caller
// opened), fill them and rename them into place. Creating a file costs the file system about as
// much as writing a small one, so it is not left to the one thread that walks the point.
//
// Failures keep the meaning of a restore done one file after another: each file has the number
// of its place in the walk, files after a failed one are dropped, files before it are finished,
// and Drain reports the failure of the earliest file. A file whose data cannot be read is no
// such failure: it is left out, told, and the files after it go on.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "engine/internal/layout/manifest.h"
#include "engine/internal/restore/fileout.h"

namespace vel::restore {

class Pipeline {
 public:
  // Called on the caller's thread (inside Submit and Drain, with no lock held) with the recorded
  // size of each file committed, when the file was submitted with `report`.
  using DoneFn = std::function<void(int64_t size)>;
  // Called the same way for each file left out because a chunk of it could not be read, with
  // the failure of its first such chunk.
  using UnreadableFn = std::function<void(uint64_t seq, const std::string& path, const Error& why)>;

  // `workers` threads reading through `chunks`; at most `max_chunks` chunks fetched but not yet
  // written at any time, and together at most `window_bytes` of plaintext as each file's
  // recorded size over its chunks tells (one chunk is always let through, whatever its size).
  // Files are written as `traits` says; what they do not get is told to `shortfalls`.
  Pipeline(const Context& ctx, const ChunkReader& chunks, const OutputTraits& traits, Shortfalls* shortfalls,
           int workers, int max_chunks, int64_t window_bytes, DoneFn on_done, UnreadableFn on_unreadable);
  // Drops whatever is still queued and waits for the workers.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Queues the file to be written at `place` with the chunks and metadata of `content`, errors
  // naming `path`. `seq` is the entry's place in the walk (increasing). Waits for room in the
  // window. Returns false when an earlier file failed: the walk should stop and Drain.
  bool Submit(uint64_t seq, Place place, layout::FileEntry content, std::string path, bool report);
  // Records a failure of the walk itself at `seq`, so files after it are dropped.
  void Fail(uint64_t seq, Error err);
  // Waits until every queued file is committed or dropped; the earliest failure, if any.
  Error Drain();

 private:
  struct File;
  struct Task {
    std::shared_ptr<File> file;
    size_t index;
  };
  // The plaintext a chunk of `f` is expected to hold.
  static int64_t ChunkBytes(const File& f);

  void Work();
  // Stores the outcome of chunk `index` and writes what is next in order.
  void Deliver(const std::shared_ptr<File>& f, size_t index, Result<Bytes> plain, bool unreadable);
  void WriteInOrder(const std::shared_ptr<File>& f);
  // Writes a chunk of `f`, creating its temporary file before the first.
  Error WriteChunk(File& f, ByteView plain);
  void Finish(const std::shared_ptr<File>& f);
  void RecordFailure(uint64_t seq, Error err);
  // Whether the caller, when it waits for room, is woken: once half the window is free, so that
  // it queues many chunks at each turn rather than one, or at every file while it drains.
  bool WakeCaller() const VEL_REQUIRES(mu_);
  // Reports finished files; lets go of mu_ around the callbacks.
  void ReportDone() VEL_REQUIRES(mu_);

  // A file finished and not yet told to the caller.
  struct Outcome {
    uint64_t seq = 0;
    int64_t size = 0;
    std::string path;
    Error unreadable;  // none: committed
  };

  const Context ctx_;
  const ChunkReader& chunks_;
  const OutputTraits traits_;
  Shortfalls* const shortfalls_;
  const int64_t window_;
  const int max_chunks_;
  const DoneFn on_done_;
  const UnreadableFn on_unreadable_;

  Mutex mu_;
  CondVar work_cv_;    // tasks queued, or stopping
  CondVar caller_cv_;  // room in the window, a file done, or all drained
  std::deque<Task> tasks_ VEL_GUARDED_BY(mu_);
  int64_t inflight_ VEL_GUARDED_BY(mu_) = 0;  // expected plaintext of the chunks queued and not yet written or dropped
  int inflight_chunks_ VEL_GUARDED_BY(mu_) = 0;
  int open_files_ VEL_GUARDED_BY(mu_) = 0;         // files submitted and not yet finished
  std::vector<Outcome> done_ VEL_GUARDED_BY(mu_);  // finished files not yet reported
  uint64_t fail_seq_ VEL_GUARDED_BY(mu_) = UINT64_MAX;
  std::map<uint64_t, Error> failures_ VEL_GUARDED_BY(mu_);
  bool stopping_ VEL_GUARDED_BY(mu_) = false;
  bool draining_ VEL_GUARDED_BY(mu_) = false;
  std::vector<std::jthread> workers_;
};

}  // namespace vel::restore

// Temporary files at a folder destination outlive a writer that dies before moving them into
// place (a killed run leaves every unsynced chunk behind). Each writer therefore holds a lease:
// a file under ".velatra-writers" at the destination's root, locked while the writer lives and
// naming its host. The lease is durable before the writer makes its first temporary file, so
// that not even a power cut leaves such files without it. Its files carry the lease's token in
// their names ("<object>.<token>.<random>.tmp"). A sweep removes the files of every lease that
// no writer holds any more, and never those of a writer still running:
// - a lease locked by a live process, of this machine or of another that shares the lock, is
//   alive;
// - an unlocked lease of this machine is dead: the lock went with its holder;
// - an unlocked lease of another machine (whose locks may not reach this one) is alive while
//   its holder keeps writing to it, which it does every few minutes; it is dead once unchanged
//   for kStaleLease by the destination's own clock (the time of this writer's latest write).
// When a lease is dead the sweep walks the destination for its files, and there also takes a
// writer's file whose lease is not there at all once it is as old as a stale lease (a writer of
// an older version, whose lease a power cut could take away). So that such files go even when no
// lease dies, the sweep also walks the destination once every kWalkEvery (a mark beside the
// leases keeps the time of the latest walk). Like every call of the folder store, the sweep
// never follows a link below the root and removes only regular files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "platform/durablefs.h"
#include "platform/fdio.h"

namespace vel::store {

// The folder of the leases, under the destination's root. Its files end in ".tmp", so that no
// listing of the store shows them.
inline constexpr std::string_view kLeaseFolder = ".velatra-writers";
// Beside the leases, the file whose time is that of the latest whole walk of the destination.
// Its name ends in ".tmp" like theirs, so that no listing shows it, and is no lease's.
inline constexpr std::string_view kWalkedMark = "walked.tmp";
inline constexpr std::chrono::minutes kLeaseHeartbeat{5};
inline constexpr std::chrono::hours kStaleLease{1};
inline constexpr std::chrono::hours kWalkEvery{24 * 7};

class WriterLease {
 public:
  // Takes a new lease at the destination whose root folder is open as `root_fd` (the folder of
  // the leases is made when missing), through `files`. On return the lease and its name are
  // durable.
  static Result<std::unique_ptr<WriterLease>> Take(platform::FileSystem& files, int root_fd);
  // Stops the heartbeat and lets the lease go: removed with `remove` (nothing of this writer is
  // left behind), else only unlocked, so that the next sweep takes away what is.
  void Release(bool remove);
  ~WriterLease();
  WriterLease(const WriterLease&) = delete;
  WriterLease& operator=(const WriterLease&) = delete;

  // What the names of this writer's temporary files carry ("<object>.<token>.<random>.tmp").
  const std::string& token() const { return token_; }
  // Removes the temporary files of dead writers at the destination; returns how many went.
  Result<int64_t> Sweep();
  // Records a whole walk of the destination as made now.
  void NoteWalk();

 private:
  WriterLease(platform::FileSystem& files, platform::UniqueFd root, platform::UniqueFd folder, std::string token,
              platform::UniqueFd lock, platform::WritableFilePtr journal);
  Error Append(std::string_view line);
  void Heartbeat(std::stop_token stop);
  // Whether the destination was last walked whole at least kWalkEvery before `now`, or never.
  bool WalkDue(Time now) const;

  platform::FileSystem& files_;
  const platform::UniqueFd root_;
  const platform::UniqueFd folder_;  // the folder of the leases
  const std::string token_;
  platform::UniqueFd lock_;  // holds the lease's lock while the writer lives
  Mutex mu_;                 // guards journal_
  platform::WritableFilePtr journal_ VEL_GUARDED_BY(mu_);
  std::condition_variable_any wake_;
  std::jthread heartbeat_;
};

}  // namespace vel::store

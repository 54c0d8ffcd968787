// Temporary files at a folder destination outlive a writer that dies before moving them into
// place (a killed run leaves every unsynced chunk behind). Each writer therefore holds a lease:
// a file under ".velatra-writers" at the destination's root, locked while the writer lives,
// naming its host and noting every folder before it leaves a temporary file there. Its files
// carry the lease's token in their names. A sweep removes the files of every lease that no
// writer holds any more, and never those of a writer still running:
// - a lease locked by a live process, of this machine or of another that shares the lock, is
//   alive;
// - an unlocked lease of this machine is dead: the lock went with its holder;
// - an unlocked lease of another machine (whose locks may not reach this one) is alive while
//   its holder keeps writing to it, which it does every few minutes; it is dead once unchanged
//   for kStaleLease by the destination's own clock (the time of this writer's latest write).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/error.h"
#include "platform/files.h"
#include "platform/lockfile.h"

namespace vel::store {

// The folder of the leases, under the destination's root. Its files end in ".tmp", so that no
// listing of the store shows them.
inline constexpr std::string_view kLeaseFolder = ".velatra-writers";
inline constexpr std::chrono::minutes kLeaseHeartbeat{5};
inline constexpr std::chrono::hours kStaleLease{1};

class WriterLease {
 public:
  // Takes a new lease at `root` (the folder of the leases created when missing).
  static Result<std::unique_ptr<WriterLease>> Take(const std::string& root);
  // Stops the heartbeat and lets the lease go: removed with `remove` (nothing of this writer is
  // left behind), else only unlocked, so that the next sweep takes away what is.
  void Release(bool remove);
  ~WriterLease();
  WriterLease(const WriterLease&) = delete;
  WriterLease& operator=(const WriterLease&) = delete;

  // What the names of this writer's temporary files carry ("<object>.<token>.<random>.tmp").
  const std::string& token() const { return token_; }
  // Notes the folder `relDir` (relative to the root; "" for the root) before the first
  // temporary file is written there.
  Error Note(const std::string& relDir);
  // Removes the temporary files of dead writers at the root; returns how many files went.
  Result<int64_t> Sweep();

 private:
  WriterLease(std::string root, std::string token, std::unique_ptr<platform::FileLock> lock, platform::FilePtr journal);
  Error Append(std::string_view line);
  void Heartbeat(std::stop_token stop);

  const std::string root_;
  const std::string token_;
  std::unique_ptr<platform::FileLock> lock_;
  std::mutex mu_;  // guards journal_
  platform::FilePtr journal_;
  // Apart from the journal's, so that every Put's look-up never waits for a line being written.
  std::mutex notedMu_;
  std::set<std::string> noted_;
  std::condition_variable_any wake_;
  std::jthread heartbeat_;
};

}  // namespace vel::store

#include "engine/internal/store/tempfiles.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "platform/dirfd.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/fsmeta.h"
#include "platform/lockfile.h"

namespace vel::store {
namespace {

constexpr std::string_view kHeader = "velatra-writer ";
constexpr std::string_view kBeat = ".";
constexpr std::string_view kTempEnd = ".tmp";
constexpr size_t kTokenBytes = 8;
// Enough of a lease to read its first line.
constexpr size_t kLeaseHead = 4096;

std::string LeaseName(std::string_view token) { return std::string(token) + std::string(kTempEnd); }

bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsToken(std::string_view s) { return s.size() == 2 * kTokenBytes && IsHex(s); }

// The token in the name of a writer's temporary file ("<object>.<token>.<random>.tmp"); empty
// for any other name.
std::string TokenOf(std::string_view name) {
  if (!name.ends_with(kTempEnd)) return {};
  name.remove_suffix(kTempEnd.size());
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot - 1 != 16 || !IsHex(name.substr(dot + 1))) return {};
  name = name.substr(0, dot);
  dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot - 1 != 2 * kTokenBytes) return {};
  std::string_view token = name.substr(dot + 1);
  return IsToken(token) ? std::string(token) : std::string();
}

Time ModTime(const platform::FileMeta& m) { return FromUnix(m.mtimeUnix); }

// A lease that no writer holds any more, locked by the sweep until it is removed.
struct DeadLease {
  std::string token;
  platform::UniqueFd lock;
};

// What the sweep takes away as it walks the destination.
class TempRemover {
 public:
  TempRemover(platform::FileSystem& files, std::set<std::string> dead, std::set<std::string> known, Time now)
      : files_(files), dead_(std::move(dead)), known_(std::move(known)), now_(now) {}

  // Walks the folder `dir_fd` and everything below it, one name at a time, never into a link.
  Error Walk(int dir_fd, bool at_root) {
    VEL_ASSIGN_OR_RETURN(std::vector<platform::DirEntry> entries, platform::ListEntries(dir_fd));
    for (const platform::DirEntry& e : entries) {
      if (e.kind == platform::FileKind::kDir) {
        if (at_root && e.name == kLeaseFolder) continue;
        Result<platform::UniqueFd> sub = platform::OpenDirNoFollow(dir_fd, e.name);
        if (!sub.ok()) continue;  // gone, or swapped for a link, since the folder was read
        VEL_TRY(Walk(sub->get(), false));
      } else if (e.kind == platform::FileKind::kRegular && Dead(dir_fd, e.name)) {
        // The entry itself goes, whatever it became meanwhile: never a link's target.
        if (!files_.RemoveAt(dir_fd, e.name)) ++removed_;
      }
    }
    return {};
  }
  int64_t removed() const { return removed_; }

 private:
  bool Dead(int dir_fd, const std::string& name) const {
    const std::string token = TokenOf(name);
    if (token.empty()) return false;
    if (dead_.contains(token)) return true;
    if (known_.contains(token)) return false;
    Result<platform::FileMeta> meta = platform::StatAt(dir_fd, name);
    return meta.ok() && now_ - ModTime(*meta) >= kStaleLease;
  }

  platform::FileSystem& files_;
  const std::set<std::string> dead_;
  const std::set<std::string> known_;
  const Time now_;
  int64_t removed_ = 0;
};

}  // namespace

WriterLease::WriterLease(platform::FileSystem& files, platform::UniqueFd root, platform::UniqueFd folder,
                         std::string token, platform::UniqueFd lock, platform::WritableFilePtr journal)
    : files_(files),
      root_(std::move(root)),
      folder_(std::move(folder)),
      token_(std::move(token)),
      lock_(std::move(lock)),
      journal_(std::move(journal)) {
  heartbeat_ = std::jthread([this](std::stop_token stop) { Heartbeat(stop); });
}

Result<std::unique_ptr<WriterLease>> WriterLease::Take(platform::FileSystem& files, int root_fd) {
  Error made = files.MakeDirAt(root_fd, std::string(kLeaseFolder), platform::kPrivateDirMode);
  if (made && !made.Is(ErrKind::kExists)) return made;
  VEL_ASSIGN_OR_RETURN(platform::UniqueFd folder, platform::OpenDirBeneath(root_fd, kLeaseFolder));
  if (!made) VEL_TRY(files.SyncDirFd(root_fd));
  VEL_ASSIGN_OR_RETURN(platform::UniqueFd root, platform::OpenDirNoFollow(root_fd, "."));
  // A sweep may hold a lease it is looking at for a moment, also one just created: then
  // another token.
  Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Bytes raw(kTokenBytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return Error::New("store: sin bytes aleatorios");
    const std::string token = HexEncode(raw);
    const std::string name = LeaseName(token);
    Result<platform::WritableFilePtr> journal = files.CreateAt(folder.get(), name, platform::kPrivateFileMode);
    if (!journal.ok()) {
      last = journal.error();
      if (last.Is(ErrKind::kExists)) continue;
      return last;
    }
    // The lock is held through a reading descriptor of its own: the journal is written through
    // `files`, which tests replace.
    VEL_ASSIGN_OR_RETURN(platform::UniqueFd lock, platform::OpenReadBeneath(folder.get(), name));
    if (Error e = platform::TryLockFd(lock.get())) {
      last = e;
      (void)files.RemoveAt(folder.get(), name);
      continue;
    }
    std::unique_ptr<WriterLease> lease(
        new WriterLease(files, std::move(root), std::move(folder), token, std::move(lock), std::move(*journal)));
    VEL_TRY(lease->Append(std::string(kHeader) + platform::HostName()));
    {
      MutexLock lock_journal(lease->mu_);
      VEL_TRY(lease->journal_->Sync());
    }
    VEL_TRY(files.SyncDirFd(lease->folder_.get()));
    return lease;
  }
  return last;
}

WriterLease::~WriterLease() { Release(false); }

void WriterLease::Release(bool remove) {
  if (heartbeat_.joinable()) {
    heartbeat_.request_stop();
    wake_.notify_all();
    heartbeat_.join();
  }
  {
    MutexLock lock(mu_);
    if (journal_) (void)journal_->Close();
    journal_.reset();
  }
  if (!lock_.valid()) return;
  // Removed while still locked, so no sweep takes it for a dead writer's in between.
  if (remove) (void)files_.RemoveAt(folder_.get(), LeaseName(token_));
  lock_.reset();
}

Error WriterLease::Append(std::string_view line) {
  MutexLock lock(mu_);
  if (!journal_) return Error::New("store: concesión de escritura ya liberada");
  std::string text = std::string(line) + "\n";
  return journal_->Write(AsBytes(text));
}

// Keeps the lease visibly alive for writers on other machines, whose locks may not reach it.
void WriterLease::Heartbeat(std::stop_token stop) {
  std::mutex m;
  std::unique_lock lock(m);
  while (!wake_.wait_for(lock, stop, kLeaseHeartbeat, [] { return false; })) {
    if (stop.stop_requested()) return;
    (void)Append(kBeat);
  }
}

// A walk of the whole destination costs a look at each of its folders, thousands on a large
// one: besides the walks a dead lease asks for, only one every kWalkEvery, which finds the files
// of writers whose lease is gone for good.
bool WriterLease::WalkDue(Time now) const {
  Result<platform::FileMeta> mark = platform::StatAt(folder_.get(), std::string(kWalkedMark));
  return !mark.ok() || mark->kind != platform::FileKind::kRegular || now - ModTime(*mark) >= kWalkEvery;
}

// Made anew, so that its time is the destination's. A mark that cannot be made only brings the
// next walk sooner.
void WriterLease::NoteWalk() {
  const std::string name(kWalkedMark);
  (void)files_.RemoveAt(folder_.get(), name);
  Result<platform::WritableFilePtr> mark = files_.CreateAt(folder_.get(), name, platform::kPrivateFileMode);
  if (mark.ok()) (void)(*mark)->Close();
}

Result<int64_t> WriterLease::Sweep() {
  // The destination's own clock: the time of this writer's latest write to its lease.
  VEL_TRY(Append(kBeat));
  VEL_ASSIGN_OR_RETURN(platform::FileMeta own, platform::Fstat(lock_.get()));
  const Time now = ModTime(own);
  const std::string host = platform::HostName();
  VEL_ASSIGN_OR_RETURN(std::vector<platform::DirEntry> entries, platform::ListEntries(folder_.get()));
  std::set<std::string> known;
  std::vector<DeadLease> dead;
  for (const platform::DirEntry& e : entries) {
    if (!e.name.ends_with(kTempEnd)) continue;
    const std::string token = e.name.substr(0, e.name.size() - kTempEnd.size());
    // No writer's lease (the mark of the latest walk, or something planted): no writer's files
    // carry that name.
    if (!IsToken(token)) continue;
    known.insert(token);
    if (token == token_ || e.kind != platform::FileKind::kRegular) continue;
    Result<platform::UniqueFd> fd = platform::OpenReadBeneath(folder_.get(), e.name);
    if (!fd.ok()) continue;
    // Held by a live writer: left alone.
    if (platform::TryLockFd(fd->get())) continue;
    // The writer may have removed it and let go between the open and the lock.
    Result<platform::FileMeta> held = platform::Fstat(fd->get());
    Result<platform::FileMeta> named = platform::StatAt(folder_.get(), e.name);
    if (!held.ok() || !named.ok() || held->kind != platform::FileKind::kRegular || held->ino != named->ino ||
        held->dev != named->dev) {
      continue;
    }
    Result<Bytes> head = platform::ReadUpTo(fd->get(), kLeaseHead, kLeaseHead);
    if (!head.ok()) continue;
    const std::string_view text = AsText(*head);
    const bool ours = !host.empty() && text.substr(0, text.find('\n')) == std::string(kHeader) + host;
    // Not ours to judge by its lock: dead only once it has not been written to for long.
    if (!ours && now - ModTime(*held) < kStaleLease) continue;
    dead.push_back({token, std::move(*fd)});
  }
  const bool due = WalkDue(now);
  if (dead.empty() && !due) return int64_t{0};
  std::set<std::string> dead_tokens;
  for (const DeadLease& d : dead) dead_tokens.insert(d.token);
  TempRemover remover(files_, std::move(dead_tokens), std::move(known), now);
  VEL_TRY(remover.Walk(root_.get(), true));
  NoteWalk();
  // Each goes while the sweep still holds its lock.
  for (DeadLease& d : dead) {
    (void)files_.RemoveAt(folder_.get(), LeaseName(d.token));
    d.lock.reset();
  }
  return remover.removed();
}

}  // namespace vel::store

#include "engine/internal/store/tempfiles.h"

#include <openssl/rand.h>

#include <filesystem>

#include "base/strings.h"
#include "platform/env.h"

namespace vel::store {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "velatra-writer ";
constexpr std::string_view kBeat = ".";
constexpr size_t kTokenBytes = 8;

std::string LeasePath(const std::string& root, std::string_view token) {
  return platform::JoinPath(platform::JoinPath(root, kLeaseFolder), std::string(token) + ".tmp");
}

// A folder noted in a lease, as a path under the root; none for a line that could name a place
// outside it.
std::optional<std::string> NotedFolder(const std::string& root, const std::string& rel) {
  if (rel.empty()) return root;
  if (rel.front() == '/') return std::nullopt;
  for (const std::string& part : Split(rel, '/')) {
    if (part == "..") return std::nullopt;
  }
  return platform::JoinPath(root, rel);
}

// Removes the temporary files that carry `token` in the folders the lease's lines note.
int64_t RemoveTemps(const std::string& root, const std::string& token, const std::vector<std::string>& lines) {
  const std::string mark = "." + token + ".";
  int64_t removed = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i] == kBeat) continue;
    std::optional<std::string> dir = NotedFolder(root, lines[i]);
    if (!dir) continue;
    std::error_code ec;
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!HasSuffix(name, ".tmp") || name.find(mark) == std::string::npos) continue;
      if (!platform::RemoveFile(it->path().string())) ++removed;
    }
  }
  return removed;
}

}  // namespace

WriterLease::WriterLease(std::string root, std::string token, std::unique_ptr<platform::FileLock> lock,
                         platform::FilePtr journal)
    : root_(std::move(root)), token_(std::move(token)), lock_(std::move(lock)), journal_(std::move(journal)) {
  heartbeat_ = std::jthread([this](std::stop_token stop) { Heartbeat(stop); });
}

Result<std::unique_ptr<WriterLease>> WriterLease::Take(const std::string& root) {
  VEL_TRY(platform::MkdirAll(platform::JoinPath(root, kLeaseFolder), platform::kPrivateDirMode));
  // A sweep may hold a lease it is looking at for a moment, also one just created: then
  // another token.
  Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Bytes raw(kTokenBytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return Error::New("store: sin bytes aleatorios");
    std::string token = HexEncode(raw);
    std::string path = LeasePath(root, token);
    Result<std::unique_ptr<platform::FileLock>> lock = platform::FileLock::TryLock(path);
    if (!lock.ok()) {
      last = lock.error();
      continue;
    }
    VEL_ASSIGN_OR_RETURN(platform::FilePtr journal, platform::OpenAppend(path));
    std::unique_ptr<WriterLease> lease(new WriterLease(root, token, std::move(*lock), std::move(journal)));
    VEL_TRY(lease->Append(std::string(kHeader) + platform::HostName()));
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
    std::lock_guard lock(mu_);
    journal_.reset();
  }
  if (!lock_) return;
  if (remove) lock_->RemoveAndUnlock();
  lock_.reset();
}

Error WriterLease::Append(std::string_view line) {
  std::lock_guard lock(mu_);
  if (!journal_) return Error::New("store: concesión de escritura ya liberada");
  std::string text = std::string(line) + "\n";
  if (std::fwrite(text.data(), 1, text.size(), journal_.get()) != text.size() || std::fflush(journal_.get()) != 0) {
    return Error::FromErrno(errno, "write", LeasePath(root_, token_));
  }
  return {};
}

// Two writers into a new folder may both write its line; the folder counts as noted only once
// a line is written, so neither leaves a file there before that.
Error WriterLease::Note(const std::string& relDir) {
  {
    std::lock_guard lock(notedMu_);
    if (noted_.contains(relDir)) return {};
  }
  VEL_TRY(Append(relDir));
  std::lock_guard lock(notedMu_);
  noted_.insert(relDir);
  return {};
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

Result<int64_t> WriterLease::Sweep() {
  // The destination's own clock: the time of this writer's latest write to its lease.
  VEL_TRY(Append(kBeat));
  std::error_code ec;
  const fs::file_time_type now = fs::last_write_time(LeasePath(root_, token_), ec);
  if (ec) return Error::FromErrno(ec.value(), "stat", LeasePath(root_, token_));
  const std::string host = platform::HostName();
  int64_t removed = 0;
  const fs::path folder = fs::path(root_) / kLeaseFolder;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!HasSuffix(name, ".tmp")) continue;
    const std::string token = name.substr(0, name.size() - 4);
    if (token == token_) continue;
    // Held by a live writer, or not ours to judge: left alone.
    Result<std::unique_ptr<platform::FileLock>> held = platform::FileLock::TryLock(it->path().string());
    if (!held.ok()) continue;
    Result<std::string> text = platform::ReadFile(it->path().string());
    if (!text.ok()) continue;
    std::vector<std::string> lines = Split(*text, '\n');
    const bool ours = !lines.empty() && lines[0] == std::string(kHeader) + host && !host.empty();
    if (!ours) {
      std::error_code mec;
      fs::file_time_type written = fs::last_write_time(it->path(), mec);
      if (mec || now - written < kStaleLease) continue;
    }
    removed += RemoveTemps(root_, token, lines);
    (*held)->RemoveAndUnlock();
  }
  return removed;
}

}  // namespace vel::store

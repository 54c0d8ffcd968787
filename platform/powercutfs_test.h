// A file system for tests that sits on the real one and remembers what is not durable yet: file
// contents written since the file's last sync, and folder entries (files created, renamed, linked
// or removed, folders made) since their folder's last sync. At a chosen sync the power goes: that
// sync does not happen, the disk is put back to what a machine would find after the cut (unsynced
// contents cut off, unsynced entries undone) and every later call fails. It can also fail one
// chosen call without cutting anything.
//
// A real file system may also write a folder's entries before it is asked to (a rename reaches
// the journal before the renamed file's data reaches the disk): in the mode that keeps unsynced
// entries, a cut loses unsynced contents only, so a name that appears before its contents were
// synced shows cut short.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/mutex.h"
#include "platform/durablefs.h"
#include "platform/files.h"

namespace vel::platform::testing {

inline const Error kErrPowerCut = Error::New("corte de corriente simulado");

class PowerCutFS final : public FileSystem {
 public:
  enum class Entries { kLost, kKept };
  explicit PowerCutFS(Entries unsynced = Entries::kLost, FileSystem& real = RealFileSystem())
      : real_(real), unsynced_entries_(unsynced) {}

  // The power goes at the `n`-th sync (1-based) of a file, a folder or the file systems.
  void CutAtSync(int n) {
    MutexLock lock(mu_);
    cut_at_ = n;
  }
  // The `n`-th call of any kind (1-based) fails with `err` and does nothing.
  void FailCall(int n, Error err) {
    MutexLock lock(mu_);
    fail_at_ = n;
    fail_err_ = std::move(err);
  }
  // Every call from now on fails with `err` and does nothing, until called with no error.
  void FailAll(Error err) {
    MutexLock lock(mu_);
    fail_all_ = std::move(err);
  }
  // The power goes now.
  void CutNow() {
    MutexLock lock(mu_);
    if (!cut_) Cut();
  }
  int syncs() const {
    MutexLock lock(mu_);
    return syncs_;
  }
  int calls() const {
    MutexLock lock(mu_);
    return calls_;
  }
  bool cut() const {
    MutexLock lock(mu_);
    return cut_;
  }

  Result<WritableFilePtr> Create(const std::string& path, mode_t mode) override {
    MutexLock lock(mu_);
    VEL_TRY(Begin(false));
    VEL_ASSIGN_OR_RETURN(WritableFilePtr inner, real_.Create(path, mode));
    auto rec = std::make_shared<FileRec>();
    at_[Norm(path)] = rec;
    Log({Op::kCreate, Norm(path), "", std::nullopt, {Dir(path)}});
    return WritableFilePtr(std::make_unique<File>(*this, std::move(inner), rec));
  }
  Error Rename(const std::string& from, const std::string& to) override {
    MutexLock lock(mu_);
    VEL_TRY(Begin(false));
    std::optional<std::string> old = ReadIfFile(to);
    VEL_TRY(real_.Rename(from, to));
    Move(Norm(from), Norm(to));
    Log({Op::kRename, Norm(to), Norm(from), std::move(old), {Dir(from), Dir(to)}});
    return {};
  }
  Error Link(const std::string& from, const std::string& to) override {
    MutexLock lock(mu_);
    VEL_TRY(Begin(false));
    VEL_TRY(real_.Link(from, to));
    if (auto it = at_.find(Norm(from)); it != at_.end()) at_[Norm(to)] = it->second;
    Log({Op::kLink, Norm(to), "", std::nullopt, {Dir(to)}});
    return {};
  }
  Error Remove(const std::string& path) override {
    MutexLock lock(mu_);
    VEL_TRY(Begin(false));
    std::optional<std::string> old = ReadIfFile(path);
    VEL_TRY(real_.Remove(path));
    at_.erase(Norm(path));
    if (old) Log({Op::kRemove, Norm(path), "", std::move(old), {Dir(path)}});
    return {};
  }
  Error MakeDir(const std::string& path, mode_t mode) override {
    MutexLock lock(mu_);
    VEL_TRY(Begin(false));
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return {};
    VEL_TRY(real_.MakeDir(path, mode));
    Log({Op::kMakeDir, Norm(path), "", std::nullopt, {Dir(path)}});
    return {};
  }
  Error SyncDir(const std::string& dir) override {
    MutexLock lock(mu_);
    VEL_TRY(Begin(true));
    VEL_TRY(real_.SyncDir(dir));
    std::string d = Norm(dir);
    std::erase_if(log_, [&](Op& op) {
      op.dirs.erase(d);
      return op.dirs.empty();
    });
    return {};
  }
  Error SyncFileSystemsOf(const std::vector<std::string>& paths) override {
    MutexLock lock(mu_);
    VEL_TRY(Begin(true));
    VEL_TRY(real_.SyncFileSystemsOf(paths));
    for (auto& [path, rec] : at_) rec->synced = rec->size;
    log_.clear();
    return {};
  }
  Result<std::vector<std::string>> List(const std::string& dir) override {
    MutexLock lock(mu_);
    VEL_TRY(Begin(false));
    return real_.List(dir);
  }

  // Calls inside an open folder are the same calls on the path that folder has now.
  Result<WritableFilePtr> CreateAt(int dir_fd, const std::string& name, mode_t mode) override {
    MutexLock lock(mu_);
    VEL_TRY(Begin(false));
    VEL_ASSIGN_OR_RETURN(WritableFilePtr inner, real_.CreateAt(dir_fd, name, mode));
    const std::string path = At(dir_fd, name);
    auto rec = std::make_shared<FileRec>();
    at_[path] = rec;
    Log({Op::kCreate, path, "", std::nullopt, {Dir(path)}});
    return WritableFilePtr(std::make_unique<File>(*this, std::move(inner), rec));
  }
  Error RenameAt(int dir_fd, const std::string& from, const std::string& to) override {
    MutexLock lock(mu_);
    VEL_TRY(Begin(false));
    const std::string f = At(dir_fd, from), t = At(dir_fd, to);
    std::optional<std::string> old = ReadIfFile(t);
    VEL_TRY(real_.RenameAt(dir_fd, from, to));
    Move(f, t);
    Log({Op::kRename, t, f, std::move(old), {Dir(t)}});
    return {};
  }
  Error RenameBetween(int from_dir_fd, const std::string& from, int to_dir_fd, const std::string& to) override {
    MutexLock lock(mu_);
    VEL_TRY(Begin(false));
    const std::string f = At(from_dir_fd, from), t = At(to_dir_fd, to);
    std::optional<std::string> old = ReadIfFile(t);
    VEL_TRY(real_.RenameBetween(from_dir_fd, from, to_dir_fd, to));
    Move(f, t);
    Log({Op::kRename, t, f, std::move(old), {Dir(f), Dir(t)}});
    return {};
  }
  Error RemoveAt(int dir_fd, const std::string& name) override {
    MutexLock lock(mu_);
    VEL_TRY(Begin(false));
    const std::string path = At(dir_fd, name);
    std::optional<std::string> old = ReadIfFile(path);
    VEL_TRY(real_.RemoveAt(dir_fd, name));
    at_.erase(path);
    if (old) Log({Op::kRemove, path, "", std::move(old), {Dir(path)}});
    return {};
  }
  Error MakeDirAt(int dir_fd, const std::string& name, mode_t mode) override {
    MutexLock lock(mu_);
    VEL_TRY(Begin(false));
    VEL_TRY(real_.MakeDirAt(dir_fd, name, mode));
    const std::string path = At(dir_fd, name);
    Log({Op::kMakeDir, path, "", std::nullopt, {Dir(path)}});
    return {};
  }
  Error SyncDirFd(int dir_fd) override {
    MutexLock lock(mu_);
    VEL_TRY(Begin(true));
    VEL_TRY(real_.SyncDirFd(dir_fd));
    const std::string d = Norm(FdPath(dir_fd));
    std::erase_if(log_, [&](Op& op) {
      op.dirs.erase(d);
      return op.dirs.empty();
    });
    return {};
  }
  Error SyncFileAt(int dir_fd, const std::string& name) override {
    MutexLock lock(mu_);
    VEL_TRY(Begin(true));
    VEL_TRY(real_.SyncFileAt(dir_fd, name));
    if (auto it = at_.find(At(dir_fd, name)); it != at_.end()) it->second->synced = it->second->size;
    return {};
  }
  Error SyncFileSystemOf(int fd) override {
    MutexLock lock(mu_);
    VEL_TRY(Begin(true));
    VEL_TRY(real_.SyncFileSystemOf(fd));
    for (auto& [path, rec] : at_) rec->synced = rec->size;
    log_.clear();
    return {};
  }

 private:
  // What the disk holds durably of a file's contents: its first `synced` bytes.
  struct FileRec {
    uint64_t size = 0;
    uint64_t synced = 0;
  };
  // A folder entry change not yet durable in every folder of `dirs`.
  struct Op {
    enum Kind { kCreate, kRename, kLink, kRemove, kMakeDir } kind;
    std::string path;                // the name made, renamed to or removed
    std::string from;                // a rename's old name
    std::optional<std::string> old;  // the file that a rename replaced or a removal took away
    std::set<std::string> dirs;
  };

  class File final : public WritableFile {
   public:
    File(PowerCutFS& fs, WritableFilePtr inner, std::shared_ptr<FileRec> rec)
        : fs_(fs), inner_(std::move(inner)), rec_(std::move(rec)) {}
    Error Write(ByteView data) override {
      MutexLock lock(fs_.mu_);
      VEL_TRY(fs_.Begin(false));
      VEL_TRY(inner_->Write(data));
      rec_->size += data.size();
      return {};
    }
    Error Sync() override {
      MutexLock lock(fs_.mu_);
      VEL_TRY(fs_.Begin(true));
      VEL_TRY(inner_->Sync());
      rec_->synced = rec_->size;
      return {};
    }
    Error Close() override {
      MutexLock lock(fs_.mu_);
      return inner_->Close();  // not counted: a close must always be possible
    }

   private:
    PowerCutFS& fs_;
    WritableFilePtr inner_;
    std::shared_ptr<FileRec> rec_;
  };

  static std::string Norm(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }
  // Where an open folder is now.
  static std::string FdPath(int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  }
  static std::string At(int dir_fd, const std::string& name) { return Norm(FdPath(dir_fd) + "/" + name); }
  static std::string Dir(const std::string& path) { return Norm(DirName(Norm(path))); }

  static std::optional<std::string> ReadIfFile(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void WriteBack(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }

  // Counts a call; fails it when it is the chosen one, after a cut, or when it is the cut.
  Error Begin(bool is_sync) VEL_REQUIRES(mu_) {
    if (cut_) return kErrPowerCut;
    if (fail_all_) return fail_all_;
    if (++calls_ == fail_at_) return fail_err_;
    if (is_sync && ++syncs_ == cut_at_) {
      Cut();
      return kErrPowerCut;
    }
    return {};
  }

  void Log(Op op) VEL_REQUIRES(mu_) { log_.push_back(std::move(op)); }

  void Move(const std::string& from, const std::string& to) VEL_REQUIRES(mu_) {
    auto it = at_.find(from);
    if (it == at_.end()) {
      at_.erase(to);
      return;
    }
    at_[to] = it->second;
    at_.erase(from);
  }

  // Puts the disk back to its durable state: contents first (by the names the files have now),
  // then the folder entries, newest first.
  void Cut() VEL_REQUIRES(mu_) {
    cut_ = true;
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& [path, rec] : at_) {
      if (rec->size > rec->synced && fs::is_regular_file(fs::symlink_status(path, ec))) {
        fs::resize_file(path, rec->synced, ec);
      }
    }
    for (auto it = log_.rbegin(); unsynced_entries_ == Entries::kLost && it != log_.rend(); ++it) {
      switch (it->kind) {
        case Op::kCreate:
        case Op::kLink: fs::remove(it->path, ec); break;
        case Op::kRename:
          fs::rename(it->path, it->from, ec);
          if (it->old) WriteBack(it->path, *it->old);
          break;
        case Op::kRemove: WriteBack(it->path, *it->old); break;
        case Op::kMakeDir: fs::remove_all(it->path, ec); break;
      }
    }
    log_.clear();
    at_.clear();
  }

  FileSystem& real_;
  const Entries unsynced_entries_;
  mutable Mutex mu_;
  int calls_ VEL_GUARDED_BY(mu_) = 0;
  int syncs_ VEL_GUARDED_BY(mu_) = 0;
  int cut_at_ VEL_GUARDED_BY(mu_) = 0;
  int fail_at_ VEL_GUARDED_BY(mu_) = 0;
  Error fail_err_ VEL_GUARDED_BY(mu_);
  Error fail_all_ VEL_GUARDED_BY(mu_);
  bool cut_ VEL_GUARDED_BY(mu_) = false;
  // Tracked files by their names now.
  std::unordered_map<std::string, std::shared_ptr<FileRec>> at_ VEL_GUARDED_BY(mu_);
  std::vector<Op> log_ VEL_GUARDED_BY(mu_);  // entry changes not yet durable
};

}  // namespace vel::platform::testing

/*
 * Writes files so that a crash leaves the old content or the new one, never half of it. Data goes
 * to a temporary file, is synced and closed, then gets its final name by rename or link, and last
 * the folder is synced so that the name survives too. FileWriter holds this sequence and removes
 * the temporary file when it is abandoned; the unique-temp functions stop after the write and
 * leave naming to the caller. Everything goes through the FileSystem interface, whose
 * implementation on the real system is here.
 */
#include "platform/durablefs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <random>
#include <thread>
#include <utility>

#include "platform/dirfd.h"
#include "platform/fdio.h"
#include "platform/files.h"

namespace vel::platform {
namespace {

// Owns the descriptor; fd_ is -1 once closed, which makes a second Close a harmless success. path_
// serves only for error messages.
class PosixFile final : public WritableFile {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // A close error is lost here, so a caller that needs it must call Close itself.
  ~PosixFile() override { (void)Close(); }

  Error Write(ByteView data) override { return WriteAll(fd_, data, path_); }
  Error Sync() override {
    if (::fsync(fd_) != 0) return Error::FromErrno(errno, "fsync", path_);
    return {};
  }
  // Only a head start: a file system that cannot do it is synced in full later all the same.
  void StartSync() override { (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE); }
  Error Close() override {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    // Cleared even when close fails: Linux has released the number by then, and a second close
    // could hit a descriptor opened meanwhile by another thread.
    fd_ = -1;
    if (rc != 0) return Error::FromErrno(errno, "close", path_);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

// Keeps no state, so one instance serves all callers. The path methods and the folder-descriptor
// methods treat existing or missing entries differently in places, as noted at each.
class PosixFileSystem final : public FileSystem {
 public:
  Result<WritableFilePtr> Create(const std::string& path, mode_t mode) override {
    VEL_TRY(CheckPathText(path));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return Error::FromErrno(errno, "open", path);
    // The file object owns the descriptor before the chmod, so a failure there still closes it.
    auto file = std::make_unique<PosixFile>(fd, path);
    // The umask may have narrowed the mode; the caller's mode is the one that counts.
    if (::fchmod(fd, mode) != 0) return Error::FromErrno(errno, "chmod", path);
    return WritableFilePtr(std::move(file));
  }
  Error Rename(const std::string& from, const std::string& to) override { return platform::Rename(from, to); }
  Error Link(const std::string& from, const std::string& to) override {
    VEL_TRY(CheckPathText(from));
    VEL_TRY(CheckPathText(to));
    if (::link(from.c_str(), to.c_str()) != 0) return Error::FromErrno(errno, "link", to);
    return {};
  }
  Error Remove(const std::string& path) override { return RemoveFile(path); }
  Error MakeDir(const std::string& path, mode_t mode) override {
    VEL_TRY(CheckPathText(path));
    // An existing entry counts as success and keeps the mode it has, so the call can be repeated.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Error::FromErrno(errno, "mkdir", path);
    return {};
  }
  Error SyncDir(const std::string& dir) override { return FsyncDir(dir); }
  Error SyncFileSystemsOf(const std::vector<std::string>& paths) override { return platform::SyncFileSystemsOf(paths); }
  Result<std::vector<std::string>> List(const std::string& dir) override {
    VEL_TRY(CheckPathText(dir));
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
    if (!d) return Error::FromErrno(errno, "opendir", dir);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (const dirent* e = ::readdir(d.get())) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) return Error::FromErrno(errno, "readdir", dir);
    return names;
  }

  Result<WritableFilePtr> CreateAt(int dir_fd, const std::string& name, mode_t mode) override {
    VEL_ASSIGN_OR_RETURN(UniqueFd fd, CreateFileAt(dir_fd, name, mode));
    // release() passes ownership on to the file object, which then closes the descriptor. Its path
    // is the bare entry name.
    return WritableFilePtr(std::make_unique<PosixFile>(fd.release(), name));
  }
  Error RenameAt(int dir_fd, const std::string& from, const std::string& to) override {
    return platform::RenameAt(dir_fd, from, to);
  }
  Error RenameBetween(int from_dir_fd, const std::string& from, int to_dir_fd, const std::string& to) override {
    VEL_TRY(CheckPathText(from));
    VEL_TRY(CheckPathText(to));
    if (::renameat(from_dir_fd, from.c_str(), to_dir_fd, to.c_str()) != 0) return Error::FromErrno(errno, "rename", to);
    return {};
  }
  Error RemoveAt(int dir_fd, const std::string& name) override {
    Error e = platform::RemoveAt(dir_fd, name, false);
    // An entry that is already gone counts as removed, so cleanup can run twice.
    return e && e.sys_errno() == ENOENT ? Error() : e;
  }
  Error MakeDirAt(int dir_fd, const std::string& name, mode_t mode) override {
    VEL_TRY(CheckPathText(name));
    // Unlike MakeDir, something already there is an error, and the umask may narrow `mode`.
    if (::mkdirat(dir_fd, name.c_str(), mode) != 0) return Error::FromErrno(errno, "mkdir", name);
    return {};
  }
  Error SyncDirFd(int dir_fd) override {
    // Some file systems cannot sync a folder; what they hold is then as durable as it gets.
    if (::fsync(dir_fd) != 0 && errno != EINVAL) return Error::FromErrnoOp(errno, "fsync");
    return {};
  }
  Error SyncFileAt(int dir_fd, const std::string& name) override {
    VEL_TRY(CheckPathText(name));
    // Reading permission is enough, as fsync flushes the file's data whichever descriptor wrote
    // it.
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return Error::FromErrno(errno, "open", name);
    if (::fsync(fd.get()) != 0) return Error::FromErrno(errno, "fsync", name);
    return {};
  }
  Error SyncFileSystemOf(int fd) override {
    // Flushes the whole file system that holds `fd`, so one call can cover many files written
    // there.
    if (::syncfs(fd) != 0) return Error::FromErrnoOp(errno, "syncfs");
    return {};
  }
};

// A suffix that makes a temporary name unlikely to be taken; the exclusive create makes sure
// it is not.
std::string RandomSuffix() {
  // Each thread has its own generator, so no lock is needed; process and thread ids are mixed into
  // the seed to keep them apart.
  thread_local std::mt19937_64 gen{std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32) ^
                                   std::hash<std::thread::id>{}(std::this_thread::get_id())};
  // Padded to 16 hex digits, so the names keep one length: 255 becomes 00000000000000ff.
  return fmt::format("{:016x}", gen());
}

// Writes `data` through a new file from `create`, named after `base` and a random suffix,
// trying another suffix when one is taken; returns the name.
template <class CreateFn, class RemoveFn>
Result<std::string> WriteUnique(const std::string& base, ByteView data, TempFlush flush, CreateFn create,
                                RemoveFn remove) {
  for (int tries = 0;; ++tries) {
    // A base of "a.json" gives "a.json.", 16 hex digits and ".tmp", in the same folder as the
    // base, so a later rename stays within one file system.
    std::string tmp = fmt::format("{}.{}.tmp", base, RandomSuffix());
    auto file = create(tmp);
    if (!file.ok()) {
      // Tries 0 to 7 go round again on a taken name; the ninth failure is returned, as is any
      // other error at once.
      if (file.error().Is(ErrKind::kExists) && tries < 8) continue;
      return file.error();
    }
    Error e = (*file)->Write(data);
    // Only kDurable waits for the disk and can report its failure. kStarted merely begins the
    // writing, and kLater leaves it all to the caller.
    if (!e && flush == TempFlush::kDurable) e = (*file)->Sync();
    if (!e && flush == TempFlush::kStarted) (*file)->StartSync();
    // Close runs even after a failure, and its own error counts only when there is no earlier one.
    if (Error c = (*file)->Close(); c && !e) e = c;
    if (e) {
      (void)remove(tmp);
      return e;
    }
    return tmp;
  }
}

}  // namespace

FileSystem& RealFileSystem() {
  static PosixFileSystem real;
  return real;
}

// Clears a leftover, such as a temporary file from an interrupted run, and creates once more. If
// the name is taken again in between, the second create reports it.
Result<WritableFilePtr> CreateReplacing(FileSystem& fs, const std::string& path, mode_t mode) {
  auto file = fs.Create(path, mode);
  if (file.ok() || !file.error().Is(ErrKind::kExists)) return file;
  VEL_TRY(fs.Remove(path));
  return fs.Create(path, mode);
}

FileWriter::~FileWriter() { Discard(); }

// The name is taken out of the source, so that its destructor does not remove the file that now
// belongs to this writer.
FileWriter::FileWriter(FileWriter&& o) noexcept
    : fs_(o.fs_), file_(std::move(o.file_)), tmp_(std::exchange(o.tmp_, {})), size_(o.size_) {}

FileWriter& FileWriter::operator=(FileWriter&& o) noexcept {
  if (this != &o) {
    // This writer's own unfinished file is closed and removed before the other's takes its place.
    Discard();
    fs_ = o.fs_;
    file_ = std::move(o.file_);
    tmp_ = std::exchange(o.tmp_, {});
    size_ = o.size_;
  }
  return *this;
}

Result<FileWriter> FileWriter::Create(FileSystem& fs, std::string tmp_path, mode_t mode) {
  // On failure no writer exists yet, so nothing is left to discard.
  VEL_ASSIGN_OR_RETURN(WritableFilePtr file, CreateReplacing(fs, tmp_path, mode));
  FileWriter w;
  w.fs_ = &fs;
  w.file_ = std::move(file);
  w.tmp_ = std::move(tmp_path);
  return w;
}

Error FileWriter::Write(ByteView data) {
  if (!file_) return Error::New("escribir: el fichero ya está cerrado");
  VEL_TRY(file_->Write(data));
  // Counted only after a successful write, so a failed one adds nothing to the size.
  size_ += data.size();
  return {};
}

Error FileWriter::SyncAndClose() {
  if (!file_) return Error::New("escribir: el fichero ya está cerrado");
  // Sync comes first because it needs the open descriptor and reports write errors that close may
  // not. The file is closed even if it fails, and later writes are refused.
  Error e = file_->Sync();
  if (Error c = file_->Close(); c && !e) e = c;
  file_.reset();
  return e;
}

Error FileWriter::Commit(const std::string& path) {
  Error e = SyncAndClose();
  // Renamed only after the sync: otherwise a crash could leave the final name on data that never
  // reached the disk.
  if (!e) e = fs_->Rename(tmp_, path);
  if (e) {
    Discard();
    return e;
  }
  // The temporary name no longer exists; forgetting it keeps the destructor from removing a file
  // created later under that name.
  tmp_.clear();
  // Makes the rename itself durable. An error from here comes after the replacement, so `path`
  // already holds the new content.
  return fs_->SyncDir(DirName(path));
}

Error FileWriter::CommitNew(const std::string& path) {
  Error e = SyncAndClose();
  // A link fails when the target exists, unlike a rename: no existing file is ever replaced.
  if (!e) e = fs_->Link(tmp_, path);
  // After a link the file has two names, and this removes the temporary one; after a failure it
  // removes the only one. It runs before the folder sync, which then covers both changes.
  Discard();
  if (e) return e;
  return fs_->SyncDir(DirName(path));
}

// Can be called at any time and more than once: an empty name means there is nothing to remove, so
// a moved-from or committed writer does nothing here.
void FileWriter::Discard() {
  if (file_) (void)file_->Close();
  file_.reset();
  if (!tmp_.empty()) (void)fs_->Remove(tmp_);
  tmp_.clear();
}

Error WriteFileAtomic(FileSystem& fs, const std::string& path, ByteView data, mode_t mode) {
  VEL_ASSIGN_OR_RETURN(FileWriter w, FileWriter::Create(fs, path + ".tmp", mode));
  // On an early return the writer's destructor removes the temporary file, and `path` stays
  // untouched.
  VEL_TRY(w.Write(data));
  return w.Commit(path);
}

Error WriteFileNew(FileSystem& fs, const std::string& path, ByteView data, mode_t mode) {
  VEL_ASSIGN_OR_RETURN(FileWriter w, FileWriter::Create(fs, path + ".tmp", mode));
  VEL_TRY(w.Write(data));
  // Differs from WriteFileAtomic in this step alone: an existing `path` makes it fail with the old
  // file intact.
  return w.CommitNew(path);
}

// With `sync` false the data may still be only in memory on return, so the caller must sync it
// before relying on the file after a crash.
Result<std::string> WriteUniqueTemp(FileSystem& fs, const std::string& path, ByteView data, mode_t mode, bool sync) {
  return WriteUnique(
      path, data, sync ? TempFlush::kDurable : TempFlush::kLater,
      [&](const std::string& tmp) { return fs.Create(tmp, mode); },
      [&](const std::string& tmp) { return fs.Remove(tmp); });
}

Result<std::string> WriteUniqueTempAt(FileSystem& fs, int dir_fd, const std::string& name, ByteView data, mode_t mode,
                                      TempFlush flush) {
  // The returned name is relative to `dir_fd`, as is the removal after a failed write.
  return WriteUnique(
      name, data, flush, [&](const std::string& tmp) { return fs.CreateAt(dir_fd, tmp, mode); },
      [&](const std::string& tmp) { return fs.RemoveAt(dir_fd, tmp); });
}

}  // namespace vel::platform

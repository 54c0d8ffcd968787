// The file-system calls of the writers whose safety rests on the order of syncs and renames (a
// file is whole before its name appears, a folder entry is synced before anything names it).
// They reach the disk through this interface, handed to them in their options, so that tests
// can put a file system in between that loses what was not synced yet, as a power cut would.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "platform/files.h"

namespace vel::platform {

// A file open for writing; closed when it goes away.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Error Write(ByteView data) = 0;
  // Makes the file's contents durable (not its name: that is its folder's sync).
  virtual Error Sync() = 0;
  // Starts writing the contents to the disk without waiting for them, so that a later sync of
  // the file or of its file system has less left to wait for. Makes nothing durable.
  virtual void StartSync() {}
  virtual Error Close() = 0;
};

using WritableFilePtr = std::unique_ptr<WritableFile>;

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates `path` exclusively with `mode` (a link there is not followed): ErrKind::kExists when
  // something is there.
  virtual Result<WritableFilePtr> Create(const std::string& path, mode_t mode) = 0;
  // Renames `from` onto `to`, replacing a file already there.
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  // Gives the file `from` the second name `to`; ErrKind::kExists when `to` exists (even in a race).
  virtual Error Link(const std::string& from, const std::string& to) = 0;
  // Removes a file; a missing file is not an error.
  virtual Error Remove(const std::string& path) = 0;
  // Creates one folder; an existing folder is not an error.
  virtual Error MakeDir(const std::string& path, mode_t mode) = 0;
  // Makes the entries of folder `dir` durable: files created, renamed or removed in it.
  virtual Error SyncDir(const std::string& dir) = 0;
  // Makes durable everything written so far on the file systems of `paths`, with one sweep of
  // each: far cheaper than one sync per file after thousands of small files.
  virtual Error SyncFileSystemsOf(const std::vector<std::string>& paths) = 0;
  // The names in folder `dir`, without "." and "..", in no particular order.
  virtual Result<std::vector<std::string>> List(const std::string& dir) = 0;

  // The same inside the open folder `dir_fd`, where `name` is one entry, never a path, and a link
  // found there is never followed: what a writer uses below a folder that others may write to.
  virtual Result<WritableFilePtr> CreateAt(int dir_fd, const std::string& name, mode_t mode) = 0;
  virtual Error RenameAt(int dir_fd, const std::string& from, const std::string& to) = 0;
  // Moves the entry `from` of the open folder `from_dir_fd` to `to` in the open folder `to_dir_fd`,
  // replacing a file there; fails with EXDEV when the two are on different file systems.
  virtual Error RenameBetween(int from_dir_fd, const std::string& from, int to_dir_fd, const std::string& to) = 0;
  // A missing entry is not an error.
  virtual Error RemoveAt(int dir_fd, const std::string& name) = 0;
  // Creates one folder; ErrKind::kExists when anything, a link included, is there.
  virtual Error MakeDirAt(int dir_fd, const std::string& name, mode_t mode) = 0;
  // Makes the entries of the open folder durable.
  virtual Error SyncDirFd(int dir_fd) = 0;
  // Makes the contents of the file `name` in the open folder `dir_fd` durable, written earlier
  // and closed since (not its name: that is its folder's sync).
  virtual Error SyncFileAt(int dir_fd, const std::string& name) = 0;
  // Makes durable everything written so far on the file system that holds the open `fd`.
  virtual Error SyncFileSystemOf(int fd) = 0;
};

// The operating system's file system; what every writer uses outside tests.
FileSystem& RealFileSystem();
// `fs`, or the real file system when it is null: what options that hold a FileSystem* use.
inline FileSystem& OrReal(FileSystem* fs) { return fs != nullptr ? *fs : RealFileSystem(); }

// Creates `path` afresh; a leftover of an earlier crash under that name is replaced (nobody else
// writes the system's private files).
Result<WritableFilePtr> CreateReplacing(FileSystem& fs, const std::string& path, mode_t mode);
// A file written piece by piece under a temporary name and put in place only when whole, for
// contents too large to hold in memory; WriteFileAtomic and WriteFileNew write through it.
class FileWriter {
 public:
  FileWriter() = default;
  ~FileWriter();  // removes the temporary file unless it was committed
  FileWriter(FileWriter&& o) noexcept;
  FileWriter& operator=(FileWriter&& o) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Creates `tmp_path` afresh on `fs` with `mode` (see CreateReplacing).
  static Result<FileWriter> Create(FileSystem& fs, std::string tmp_path, mode_t mode = kPrivateFileMode);

  Error Write(ByteView data);
  uint64_t size() const { return size_; }

  // Syncs the file, renames it onto `path`, replacing what is there, and syncs the folder.
  Error Commit(const std::string& path);
  // The same, but puts the file at `path` only when nothing is there: an existing `path` is
  // kept and the result is an error of kind Exists (even when another writer races us).
  Error CommitNew(const std::string& path);
  // Closes and removes the temporary file.
  void Discard();

 private:
  Error SyncAndClose();
  FileSystem* fs_ = nullptr;
  WritableFilePtr file_;
  std::string tmp_;
  uint64_t size_ = 0;
};

// Writes `data` to `path` + ".tmp", syncs it, renames it over `path` and syncs the folder, so a
// crash leaves either the old or the new whole file.
Error WriteFileAtomic(FileSystem& fs, const std::string& path, ByteView data, mode_t mode);
// Same, but fails with ErrKind::kExists when `path` already exists (even in a race).
Error WriteFileNew(FileSystem& fs, const std::string& path, ByteView data, mode_t mode);
// Writes `data` to a new file named `path` + "." + a random suffix + ".tmp", so that concurrent
// writers of one path never share a file, and syncs it when `sync` is set. Returns the file's
// name; removes the file on failure.
Result<std::string> WriteUniqueTemp(FileSystem& fs, const std::string& path, ByteView data, mode_t mode, bool sync);
// What becomes of a temporary file's contents once written: left to a later sync, on their way
// to the disk (StartSync), or durable.
enum class TempFlush { kLater, kStarted, kDurable };
// The same in the open folder `dir_fd`, for the entry `name`; returns the temporary file's name.
Result<std::string> WriteUniqueTempAt(FileSystem& fs, int dir_fd, const std::string& name, ByteView data, mode_t mode,
                                      TempFlush flush);

}  // namespace vel::platform

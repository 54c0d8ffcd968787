/*
 * Streams data into an exclusively created temporary file, then syncs it, gives it its final name
 * and syncs the folder. An open descriptor and a non-empty temporary name mark what the writer
 * still owns; Discard releases both, and the destructor and the failure paths rely on it.
 */
#include "platform/filewriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fdio.h"
#include "platform/files.h"

namespace vel::platform {
namespace {

int OpenFresh(const std::string& path, mode_t mode) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
}

}  // namespace

FileWriter::~FileWriter() { Discard(); }

FileWriter::FileWriter(FileWriter&& o) noexcept : fd_(o.fd_), tmp_(std::move(o.tmp_)), size_(o.size_) {
  // Emptied so that the source's destructor neither closes the descriptor nor unlinks the file now
  // owned here.
  o.fd_ = -1;
  o.tmp_.clear();
}

FileWriter& FileWriter::operator=(FileWriter&& o) noexcept {
  if (this != &o) {
    // Releases this writer's own unfinished file first, or its descriptor would leak and its
    // temporary file stay behind.
    Discard();
    fd_ = o.fd_;
    tmp_ = std::move(o.tmp_);
    size_ = o.size_;
    o.fd_ = -1;
    o.tmp_.clear();
  }
  return *this;
}

Result<FileWriter> FileWriter::Create(std::string tmp_path, mode_t mode) {
  VEL_TRY(CheckPathText(tmp_path));
  int fd = OpenFresh(tmp_path, mode);
  if (fd < 0 && errno == EEXIST) {
    ::unlink(tmp_path.c_str());
    fd = OpenFresh(tmp_path, mode);
  }
  if (fd < 0) return Error::FromErrno(errno, "open", tmp_path);
  // From here the writer owns the file, so an early return closes and removes it.
  FileWriter w;
  w.fd_ = fd;
  w.tmp_ = std::move(tmp_path);
  // The umask may have narrowed the mode; the caller's mode is the one that counts.
  if (::fchmod(fd, mode) != 0) return Error::FromErrno(errno, "chmod", w.tmp_);
  return w;
}

Error FileWriter::Write(ByteView data) {
  if (fd_ < 0) return Error::New("escribir: el fichero ya está cerrado");
  VEL_TRY(WriteAll(fd_, data, tmp_));
  // Counts only after WriteAll succeeds; a failed write leaves the size unchanged.
  size_ += data.size();
  return {};
}

Error FileWriter::SyncAndClose() {
  if (fd_ < 0) return Error::New("escribir: el fichero ya está cerrado");
  Error e;
  if (::fsync(fd_) != 0) e = Error::FromErrno(errno, "fsync", tmp_);
  // A close error is reported only when fsync succeeded, so the first failure wins.
  if (::close(fd_) != 0 && !e) e = Error::FromErrno(errno, "close", tmp_);
  fd_ = -1;
  return e;
}

Error FileWriter::Commit(const std::string& path) {
  VEL_TRY(CheckPathText(path));
  if (Error e = SyncAndClose()) {
    Discard();
    return e;
  }
  if (::rename(tmp_.c_str(), path.c_str()) != 0) {
    // Taken before Discard, whose system calls may overwrite errno.
    Error e = Error::FromErrno(errno, "rename", tmp_);
    Discard();
    return e;
  }
  // The temporary name is gone; an error from the folder sync below leaves the new file in place.
  tmp_.clear();
  return FsyncDir(DirName(path));
}

Error FileWriter::CommitNew(const std::string& path) {
  VEL_TRY(CheckPathText(path));
  if (Error e = SyncAndClose()) {
    Discard();
    return e;
  }
  // link() fails when the target exists, unlike rename: no existing file is ever replaced.
  if (::link(tmp_.c_str(), path.c_str()) != 0) {
    Error e = Error::FromErrno(errno, "link", path);
    Discard();
    return e;
  }
  Discard();
  return FsyncDir(DirName(path));
}

void FileWriter::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

}  // namespace vel::platform

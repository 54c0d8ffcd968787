// A file written piece by piece into a temporary name and put in place only when complete, for
// contents too large to hold in memory (WriteFileAtomic in files.h takes a whole buffer).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/strings.h"
#include "platform/files.h"

namespace vel::platform {

class FileWriter {
 public:
  FileWriter() = default;
  ~FileWriter();  // removes the temporary file unless it was committed
  FileWriter(FileWriter&& o) noexcept;
  FileWriter& operator=(FileWriter&& o) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Creates `tmp_path` afresh with `mode`; a leftover of an earlier crash under that name is
  // replaced (nobody else writes the system's private files).
  static Result<FileWriter> Create(std::string tmp_path, mode_t mode = kPrivateFileMode);

  Error Write(ByteView data);
  uint64_t size() const { return size_; }

  // Syncs the file and renames it onto `path`, replacing what is there.
  Error Commit(const std::string& path);
  // Syncs the file and puts it at `path` only when nothing is there: an existing `path` is
  // kept and the result is an error of kind Exists (even when another writer races us).
  Error CommitNew(const std::string& path);
  // Closes and removes the temporary file.
  void Discard();

 private:
  Error SyncAndClose();
  int fd_ = -1;
  std::string tmp_;
  uint64_t size_ = 0;
};

}  // namespace vel::platform

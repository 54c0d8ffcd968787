// One regular file of a restore: its chunks fetched and opened, its content written under a
// temporary name beside it, and only the whole file renamed onto its own name with its recorded
// mode, owner, attributes and time. A failed chunk so leaves an earlier copy in place, and a file
// recorded read-only, or a link or a second name of some other file at the path, is replaced
// rather than written through.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/layout/manifest.h"
#include "engine/internal/restore/outdir.h"
#include "engine/internal/restore/shortfall.h"
#include "engine/internal/store/store.h"
#include "platform/fsmeta.h"

namespace vel::restore {

// Reads the chunks of a point: from the store the point is read from or, where that one lacks a
// chunk or holds it damaged, from the first of the other stores that holds it whole.
// The failure of a chunk that some store lacks or holds damaged while another did not answer.
inline const Error kErrUnanswered = Error::New("restore: un destino no respondió");

class ChunkReader {
 public:
  ChunkReader(store::StorePtr st, std::vector<store::StorePtr> copies, cryptobox::BoxPtr box, const layout::Manifest& m,
              DamagedFn on_damaged);

  // The plaintext of chunk `id`, for the file `path` (named in the errors). When no store gives
  // it whole: `damaged` when some store answered that it lacks the chunk or holds it damaged, the
  // failure being that store's ("chunk %s de %s: %w" when fetching failed, "descifrar chunk %s
  // de %s: %w" when it did not open, told to have failed at other stores too); otherwise no
  // store could be asked and the failure is the first store's. The context's error once it has
  // ended.
  Result<Bytes> Read(const Context& ctx, const std::string& id, std::string_view path, bool& damaged) const;

 private:
  std::vector<store::StorePtr> stores_;  // the point's own first
  cryptobox::BoxPtr box_;
  const layout::Manifest& m_;
  DamagedFn on_damaged_;
};

// A new name in the same folder that no entry of a point takes for long.
std::string TempName();
// Whether `name` is one that TempName gives in another process: what a restore stopped before
// its end (killed, or the power cut) left behind.
bool LeftByAnotherRestore(std::string_view name);
// Removes from the open folder what restores stopped before their end left there (never a
// folder, nor any other name); a removal that fails ends it with an error naming the file
// (`folder` is the folder's path in the point, "" for the output folder).
Error RemoveLeftovers(int dir_fd, std::string_view folder);

// What holds for every file a restore writes into one output folder, looked up once rather than
// for each file.
struct OutputTraits {
  // The unit of holes: the block size of the output folder's file system (4 KiB where it does
  // not tell). A file system mounted below it with other blocks only gets holes of another
  // size; the content is the same.
  size_t holeBlock = 4096;
  bool root = false;  // the process may give entries any owner
  static OutputTraits Of(int out_dir_fd);
};

class FileOut {
 public:
  // Creates the temporary file beside `place`; errors name `path` (the entry's). Attributes
  // that the file does not get are told to `shortfalls` (when given).
  static Result<std::unique_ptr<FileOut>> Create(Place place, std::string_view path, const OutputTraits& traits,
                                                 Shortfalls* shortfalls);
  ~FileOut();  // removes the temporary file unless committed
  FileOut(const FileOut&) = delete;
  FileOut& operator=(const FileOut&) = delete;

  // Appends `data`. Whole blocks of zeros (of the file system's block size) are not written but
  // left as holes, so that a sparse file takes no more room than it did.
  Error Write(ByteView data);
  // Gives the file the metadata of `e` and renames it into place. Mode, owner, attributes and
  // time are best effort, as the file is whole either way; the rename is not.
  Error Commit(const layout::FileEntry& e);

 private:
  FileOut(Place place, std::string path, std::string tmp, platform::UniqueFd fd, const OutputTraits& traits,
          Shortfalls* shortfalls);
  // `err` of the system, retold with the entry's path.
  Error Named(const Error& err, std::string_view op) const;

  // The length of the bytes from `from` on that are written rather than left as a hole: up to
  // the next whole block of zeros, or the end.
  size_t WrittenRun(ByteView data, size_t from) const;

  Place place_;
  std::string path_;
  std::string tmp_;
  platform::UniqueFd fd_;
  Shortfalls* shortfalls_;
  size_t block_;
  bool root_;
  int64_t size_ = 0;  // bytes appended so far, holes included, the tail not
  int64_t hole_ = 0;  // whole blocks of zeros at the end, not written yet
  Bytes tail_;        // zeros from the start of a block on, at the very end, not written yet
  bool committed_ = false;
};

// The ACLs of an entry, as the file system keeps them: its own (access) and, for a folder, the
// default one that every entry made inside it afterwards inherits.
inline constexpr std::string_view kAccessAclAttr = "system.posix_acl_access";
inline constexpr std::string_view kDefaultAclAttr = "system.posix_acl_default";

// Whether ApplyOwnerAndXattrs deals with a folder's default ACL, or leaves it to GiveDefaultAcl
// once the folder's content is in, so that nothing restored inside inherits it.
enum class DefaultAcl { kNow, kLater };

// The owner and group an entry has.
struct Owner {
  uint32_t uid = 0;
  uint32_t gid = 0;
  static Owner Of(const platform::FileMeta& m) { return {m.uid, m.gid}; }
};

// Applies owner and extended attributes of `e` to an open entry (of the kind `e` records), where
// the entry carries Unix metadata, and gives the owner and group the entry has now (none when it
// cannot be looked at). The owner is given only by a root process (`root`; any other user may
// still give the entry its recorded group, when it belongs to it). File capabilities are given as the setuid bit is: by
// a root process, to an entry that has its recorded owner, after that owner is set (a change of owner clears them).
// Other security and trusted attributes are never given, so that a point cannot hand out privileged attributes. The
// entry ends with the ACLs it recorded and no others: those it got from the folder it was made in are taken away.
// Whatever the entry (at `path`) does not get is told to `s`.
std::optional<Owner> ApplyOwnerAndXattrs(int fd, const layout::FileEntry& e, std::string_view path, bool root,
                                         Shortfalls* s, DefaultAcl default_acl = DefaultAcl::kNow);
// Gives the open folder the default ACL that `e` records, or takes away the one it has when `e`
// records none (where `e` carries Unix metadata); a failure is told to `s`.
void GiveDefaultAcl(int fd, const layout::FileEntry& e, std::string_view path, Shortfalls* s);
// Takes an ACL inherited from its folder away from the entry `name` of the open folder, made by
// name (a named pipe), when `e` records none; a failure is told to `s`.
void DropInheritedAcl(int dir_fd, const std::string& name, const layout::FileEntry& e, std::string_view path,
                      Shortfalls* s);

// The mode to give a restored entry that now has the owner and group of `now`: the recorded
// permission bits, and, where the entry carries Unix metadata, its sticky bit, its setuid bit
// when the entry belongs to the recorded owner and its setgid bit when it has the recorded group.
// A restore so never makes a program that runs as someone other than its recorded owner. The
// bits left out are told to `s` (when given) for the entry at `path`.
uint32_t RestoredMode(const layout::FileEntry& e, Owner now, std::string_view path = {}, Shortfalls* s = nullptr);

// Writes one regular file at `place` from the chunks of `content`, one chunk at a time; errors
// name `path`. Attributes it does not get are told to `shortfalls` (when given). A chunk that the
// stores lack or hold damaged leaves the place as it was: its failure goes to `unreadable` and no
// error is returned, so that the restore goes on with the other files.
Error RestoreFile(const Context& ctx, const ChunkReader& chunks, Place place, const OutputTraits& traits,
                  const layout::FileEntry& content, std::string_view path, Shortfalls* shortfalls, Error& unreadable);

}  // namespace vel::restore

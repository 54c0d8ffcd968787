#include "engine/internal/restore/fileout.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <random>

#include "base/strings.h"
#include "engine/internal/layout/names.h"
#include "platform/dirfd.h"

namespace vel::restore {

ChunkReader::ChunkReader(store::StorePtr st, std::vector<store::StorePtr> copies, cryptobox::BoxPtr box,
                         const layout::Manifest& m, DamagedFn on_damaged)
    : box_(std::move(box)), m_(m), on_damaged_(std::move(on_damaged)) {
  stores_.push_back(std::move(st));
  for (store::StorePtr& c : copies) stores_.push_back(std::move(c));
}

Result<Bytes> ChunkReader::Read(const Context& ctx, const std::string& id, std::string_view path, bool& damaged) const {
  damaged = false;
  Result<std::string> key = m_.ChunkKey(id);
  if (!key.ok()) return Wrap(key.error(), "chunk {} de {}", id, path);
  Error verdict;  // the first store that lacks the chunk or holds it damaged
  Error unasked;  // the first store that could not be asked (network, access, a read error)
  Error unasked_why;
  int verdicts = 0;
  for (size_t i = 0; i < stores_.size(); ++i) {
    VEL_TRY(ctx.Err());
    Error get_failure;
    // Only the chunk sealed under its own identifier opens: one damaged or written over is read
    // from an earlier version where the store keeps them.
    Result<Bytes> plain = store::GetOpened<Bytes>(
        ctx, *stores_[i], *key,
        [&](Bytes sealed) -> Result<Bytes> {
          Result<Bytes> opened = box_->Open(std::move(sealed), id);
          if (!opened.ok()) return Wrap(opened.error(), "descifrar chunk {} de {}", id, path);
          return opened;
        },
        [&](const Error& e) {
          get_failure = e;
          return Wrap(e, "chunk {} de {}", id, path);
        });
    if (plain.ok()) return plain;
    VEL_TRY(ctx.Err());
    Error failed = plain.error();
    // A failure of the request itself says nothing of what the store holds; an object that is
    // no chunk (too large, not a file) is damage.
    if (!failed.Is(store::kErrNotFound) && !failed.Is(ErrKind::kCorrupt)) {
      if (!unasked) {
        unasked = std::move(failed);
        unasked_why = get_failure ? get_failure : unasked;
      }
      continue;
    }
    if (on_damaged_) on_damaged_(i, id);
    ++verdicts;
    if (!verdict) verdict = std::move(failed);
  }
  if (!verdict) return unasked;
  damaged = true;
  if (stores_.size() == 1) return verdict;
  std::string text = verdict.text();
  const int others = verdicts - 1;
  if (!unasked) {
    text += others == 1 ? " (tampoco en el otro destino)" : fmt::format(" (tampoco en los otros {} destinos)", others);
  } else {
    if (others > 0) {
      text += others == 1 ? " (tampoco en otro destino)" : fmt::format(" (tampoco en otros {} destinos)", others);
    }
    text += fmt::format(" (otro destino no respondió: {})", unasked_why);
    return Error::Wrap(std::move(text), kErrUnanswered);
  }
  return Error::Wrap(std::move(text), verdict);
}

namespace {

constexpr std::string_view kTempStart = ".velatra-";
constexpr std::string_view kTempEnd = ".tmp";
constexpr size_t kTagDigits = 16;

// This process's part of every temporary name, so that names of restores running now (in this
// process) are told from those of restores that ended without their end.
uint64_t ProcessTag() {
  static const uint64_t kTag = std::random_device{}() * 0x9E3779B97F4A7C15ull ^ std::random_device{}();
  return kTag;
}

}  // namespace

std::string TempName() {
  static std::atomic<uint64_t> counter{0};
  return fmt::format("{}{:0{}x}-{}{}", kTempStart, ProcessTag(), kTagDigits, counter.fetch_add(1), kTempEnd);
}

bool LeftByAnotherRestore(std::string_view name) {
  // ".velatra-" 16 hexadecimal digits "-" a decimal count ".tmp"
  if (!name.starts_with(kTempStart) || !name.ends_with(kTempEnd)) return false;
  std::string_view middle = name.substr(kTempStart.size(), name.size() - kTempStart.size() - kTempEnd.size());
  if (middle.size() < kTagDigits + 2 || middle[kTagDigits] != '-') return false;
  std::string_view tag = middle.substr(0, kTagDigits), count = middle.substr(kTagDigits + 1);
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!std::all_of(tag.begin(), tag.end(), hex) || !std::all_of(count.begin(), count.end(), digit)) return false;
  return tag != fmt::format("{:0{}x}", ProcessTag(), kTagDigits);
}

Error RemoveLeftovers(int dir_fd, std::string_view folder) {
  VEL_ASSIGN_OR_RETURN(std::vector<platform::DirEntry> entries, platform::ListEntries(dir_fd));
  for (const platform::DirEntry& e : entries) {
    if (!LeftByAnotherRestore(e.name)) continue;
    platform::FileKind kind = e.kind;
    if (kind == platform::FileKind::kUnknown) {
      Result<platform::FileMeta> meta = platform::StatAt(dir_fd, e.name);
      if (meta.ok()) kind = meta->kind;
    }
    if (kind == platform::FileKind::kDir) continue;
    if (Error err = platform::RemoveAt(dir_fd, e.name, false); err && err.sys_errno() != ENOENT) {
      std::string path = folder.empty() ? e.name : std::string(folder) + "/" + e.name;
      return Wrapf(err, "restore: no se pudo borrar {}, que dejó una restauración interrumpida", Quote(path));
    }
  }
  return {};
}

Result<std::unique_ptr<FileOut>> FileOut::Create(Place place, std::string_view path, const OutputTraits& traits,
                                                 Shortfalls* shortfalls) {
  for (;;) {
    std::string tmp = TempName();
    // Owner-writable while it is written; the recorded mode comes at Commit.
    Result<platform::UniqueFd> fd = platform::CreateFileAt(place.dir->get(), tmp, 0600);
    if (fd.ok()) {
      return std::unique_ptr<FileOut>(
          new FileOut(std::move(place), std::string(path), std::move(tmp), std::move(*fd), traits, shortfalls));
    }
    if (!fd.error().Is(ErrKind::kExists)) return Error::FromErrno(fd.error().sys_errno(), "open", path);
  }
}

namespace {

// Holes are made a block at a time. Blocks above this size are taken in pieces of it, which the
// file system still allocates only where the data is.
constexpr size_t kMaxHoleBlock = 64 << 10;

bool AllZero(ByteView b) {
  static const std::array<uint8_t, kMaxHoleBlock> kZeros{};
  return std::memcmp(b.data(), kZeros.data(), b.size()) == 0;
}

}  // namespace

OutputTraits OutputTraits::Of(int out_dir_fd) {
  OutputTraits t;
  t.root = platform::CanChown();
  Result<platform::FileMeta> m = platform::Fstat(out_dir_fd);
  if (m.ok() && m->blockSize >= 512) t.holeBlock = std::min(static_cast<size_t>(m->blockSize), kMaxHoleBlock);
  return t;
}

FileOut::FileOut(Place place, std::string path, std::string tmp, platform::UniqueFd fd, const OutputTraits& traits,
                 Shortfalls* shortfalls)
    : place_(std::move(place)),
      path_(std::move(path)),
      tmp_(std::move(tmp)),
      fd_(std::move(fd)),
      shortfalls_(shortfalls),
      block_(traits.holeBlock),
      root_(traits.root) {}

FileOut::~FileOut() {
  if (!committed_) (void)platform::RemoveAt(place_.dir->get(), tmp_, false);
}

Error FileOut::Named(const Error& err, std::string_view op) const {
  return err.sys_errno() != 0 ? Error::FromErrno(err.sys_errno(), op, path_) : err;
}

size_t FileOut::WrittenRun(ByteView data, size_t from) const {
  size_t at = from;
  while (at < data.size()) {
    auto pos = static_cast<uint64_t>(size_) + at;
    size_t misalign = pos % block_;
    if (misalign == 0 && at + block_ <= data.size() && AllZero(data.subspan(at, block_))) break;
    at += misalign == 0 ? block_ : block_ - misalign;
  }
  return std::min(at, data.size()) - from;
}

Error FileOut::Write(ByteView data) {
  // Zeros that began a block at the end of the last piece may be the start of a hole.
  Bytes joined;
  if (!tail_.empty()) {
    joined = std::move(tail_);
    joined.insert(joined.end(), data.begin(), data.end());
    data = joined;
    tail_.clear();
  }
  // Zeros that begin a block at the end of this piece wait for the next one, so that chunk
  // boundaries inside a run of zeros cost no block of it.
  size_t partial = static_cast<size_t>((static_cast<uint64_t>(size_) + data.size()) % block_);
  if (partial != 0 && partial <= data.size() && AllZero(data.last(partial))) {
    tail_.assign(data.end() - static_cast<ptrdiff_t>(partial), data.end());
    data = data.first(data.size() - partial);
  }
  size_t at = 0;
  while (at < data.size()) {
    size_t run = WrittenRun(data, at);
    if (run == 0) {
      hole_ += static_cast<int64_t>(block_);
      at += block_;
      continue;
    }
    if (hole_ > 0) {
      if (Error err = platform::SkipFd(fd_.get(), hole_)) return Named(err, "write");
      hole_ = 0;
    }
    if (Error err = platform::WriteAll(fd_.get(), data.subspan(at, run))) return Named(err, "write");
    at += run;
  }
  size_ += static_cast<int64_t>(data.size());
  return {};
}

namespace {

bool Privileged(std::string_view attr) { return attr.starts_with("security.") || attr.starts_with("trusted."); }

void Tell(Shortfalls* s, std::string_view attr, std::string_view reason, std::string_view path) {
  if (s != nullptr) s->Attr(attr, reason, path);
}

// Why an entry that did not take its recorded owner lacks what goes with that owner.
std::string_view WithoutOwner() { return platform::CanChown() ? kOwnerDiffers : kNeedsRoot; }

}  // namespace

namespace {

// Gives the open entry the recorded owner and group where the process may; what it has after.
std::optional<Owner> GiveOwner(int fd, const layout::FileEntry& e, bool root) {
  if (root && !platform::ChownFd(fd, e.uid, e.gid)) return Owner{e.uid, e.gid};
  Result<platform::FileMeta> meta = platform::Fstat(fd);
  if (!meta.ok()) return std::nullopt;
  Owner now = Owner::Of(*meta);
  if (!root && now.gid != e.gid && !platform::ChownFd(fd, platform::kKeepOwner, e.gid)) {
    now.gid = e.gid;  // given: the user is in that group
  }
  return now;
}

}  // namespace

std::optional<Owner> ApplyOwnerAndXattrs(int fd, const layout::FileEntry& e, std::string_view path, bool root,
                                         Shortfalls* s, DefaultAcl default_acl) {
  if (e.unixMode == 0) return std::nullopt;  // the walk that made the point kept no Unix metadata
  std::optional<Owner> now = GiveOwner(fd, e, root);
  if (!now) return std::nullopt;
  if (now->uid != e.uid) Tell(s, kOwnerAttr, root ? kRefused : kNeedsRoot, path);
  if (now->gid != e.gid) Tell(s, kGroupAttr, root ? kRefused : kNeedsRoot, path);
  const std::map<std::string, Bytes> recorded = layout::DiskXattrs(e);
  for (const auto& [name, value] : recorded) {
    std::string_view why;
    if (name == kCapabilityAttr) {
      if (!root || now->uid != e.uid) why = WithoutOwner();
    } else if (Privileged(name)) {
      why = kPrivileged;
    } else if (name == kDefaultAclAttr && default_acl == DefaultAcl::kLater) {
      continue;
    }
    if (why.empty() && platform::SetXattrFd(fd, name, value)) why = kRefused;
    if (!why.empty()) Tell(s, layout::EscapePath(name), why, path);
  }
  // What the folder the entry was made in handed down, beyond what the entry recorded.
  std::vector<std::string_view> inherited = {kAccessAclAttr};
  if (e.isDir && default_acl == DefaultAcl::kNow) inherited.push_back(kDefaultAclAttr);
  for (std::string_view acl : inherited) {
    if (!recorded.contains(std::string(acl)) && platform::RemoveXattrFd(fd, std::string(acl))) {
      Tell(s, acl, kRefused, path);
    }
  }
  return now;
}

void GiveDefaultAcl(int fd, const layout::FileEntry& e, std::string_view path, Shortfalls* s) {
  if (e.unixMode == 0) return;
  const std::map<std::string, Bytes> recorded = layout::DiskXattrs(e);
  const std::string acl(kDefaultAclAttr);
  auto it = recorded.find(acl);
  Error err = it != recorded.end() ? platform::SetXattrFd(fd, acl, it->second) : platform::RemoveXattrFd(fd, acl);
  if (err) Tell(s, acl, kRefused, path);
}

void DropInheritedAcl(int dir_fd, const std::string& name, const layout::FileEntry& e, std::string_view path,
                      Shortfalls* s) {
  if (e.unixMode == 0 || layout::DiskXattrs(e).contains(std::string(kAccessAclAttr))) return;
  if (platform::RemoveXattrAt(dir_fd, name, std::string(kAccessAclAttr))) Tell(s, kAccessAclAttr, kRefused, path);
}

uint32_t RestoredMode(const layout::FileEntry& e, Owner now, std::string_view path, Shortfalls* s) {
  uint32_t mode = e.mode & 0777u;
  if (e.unixMode == 0) return mode;
  uint32_t special = e.unixMode & (S_ISUID | S_ISGID | S_ISVTX);
  if ((special & S_ISUID) != 0 && now.uid != e.uid) {
    special &= ~static_cast<uint32_t>(S_ISUID);
    Tell(s, kSetuidAttr, WithoutOwner(), path);
  }
  if ((special & S_ISGID) != 0 && now.gid != e.gid) {
    special &= ~static_cast<uint32_t>(S_ISGID);
    Tell(s, kSetgidAttr, WithoutOwner(), path);
  }
  return mode | special;
}

Error FileOut::Commit(const layout::FileEntry& e) {
  if (hole_ > 0 || !tail_.empty()) {
    // Zeros at the end: the length alone makes them.
    if (Error err = platform::SetSizeFd(fd_.get(), size_ + static_cast<int64_t>(tail_.size()))) {
      return Named(err, "write");
    }
  }
  std::optional<Owner> now = ApplyOwnerAndXattrs(fd_.get(), e, path_, root_, shortfalls_);
  // After the owner: a change of owner clears the setuid and setgid bits.
  (void)platform::ChmodFd(fd_.get(), now ? RestoredMode(e, *now, path_, shortfalls_) : e.mode & 0777u);
  (void)platform::SetModTimeFd(fd_.get(), e.modTimeUnix, e.modTimeNsec);
  if (Error err = platform::RenameAt(place_.dir->get(), tmp_, place_.name)) return Named(err, "rename");
  committed_ = true;
  fd_.reset();
  return {};
}

Error RestoreFile(const Context& ctx, const ChunkReader& chunks, Place place, const OutputTraits& traits,
                  const layout::FileEntry& content, std::string_view path, Shortfalls* shortfalls, Error& unreadable) {
  VEL_ASSIGN_OR_RETURN(std::unique_ptr<FileOut> out, FileOut::Create(std::move(place), path, traits, shortfalls));
  for (const std::string& id : content.chunkIds) {
    bool damaged = false;
    Result<Bytes> plain = chunks.Read(ctx, id, path, damaged);
    if (!plain.ok()) {
      if (!damaged) return plain.error();
      // The file's later chunks are still read, so that every damaged one is told.
      if (!unreadable) unreadable = plain.error();
    } else if (!unreadable) {
      VEL_TRY(out->Write(*plain));
    }
  }
  return unreadable ? Error() : out->Commit(content);
}

}  // namespace vel::restore

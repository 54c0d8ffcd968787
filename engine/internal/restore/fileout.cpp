#include "engine/internal/restore/fileout.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <random>

#include "base/strings.h"
#include "platform/dirfd.h"

namespace vel::restore {

Result<Bytes> FetchChunk(const Context& ctx, store::Store& st, const cryptobox::Box& box, const layout::Manifest& m,
                         const std::string& id, std::string_view path) {
  Result<std::string> key = m.ChunkKey(id);
  if (!key.ok()) return Wrapf(key.error(), "chunk {} de {}: {}", id, path, key.error());
  VEL_TRY(ctx.Err());
  Result<Bytes> sealed = st.Get(ctx, *key);
  if (!sealed.ok()) return Wrapf(sealed.error(), "chunk {} de {}: {}", id, path, sealed.error());
  Result<Bytes> plain = box.Open(*sealed, id);
  if (!plain.ok()) return Wrapf(plain.error(), "descifrar chunk {} de {}: {}", id, path, plain.error());
  return plain;
}

std::string TempName() {
  static const uint64_t process_tag = std::random_device{}() * 0x9E3779B97F4A7C15ull ^ std::random_device{}();
  static std::atomic<uint64_t> counter{0};
  return fmt::format(".velatra-{:016x}-{}.tmp", process_tag, counter.fetch_add(1));
}

Result<std::unique_ptr<FileOut>> FileOut::Create(Place place, std::string_view path) {
  for (;;) {
    std::string tmp = TempName();
    // Owner-writable while it is written; the recorded mode comes at Commit.
    Result<platform::UniqueFd> fd = platform::CreateFileAt(place.dir->get(), tmp, 0600);
    if (fd.ok()) {
      return std::unique_ptr<FileOut>(new FileOut(std::move(place), std::string(path), std::move(tmp), std::move(*fd)));
    }
    if (!fd.error().Is(ErrKind::Exists)) return Error::FromErrno(fd.error().sys_errno(), "open", path);
  }
}

FileOut::FileOut(Place place, std::string path, std::string tmp, platform::UniqueFd fd)
    : place_(std::move(place)), path_(std::move(path)), tmp_(std::move(tmp)), fd_(std::move(fd)) {}

FileOut::~FileOut() {
  if (!committed_) (void)platform::RemoveAt(place_.dir->get(), tmp_, false);
}

Error FileOut::Named(const Error& err, std::string_view op) const {
  return err.sys_errno() != 0 ? Error::FromErrno(err.sys_errno(), op, path_) : err;
}

Error FileOut::Write(ByteView data) {
  Error err = platform::WriteAll(fd_.get(), data);
  return err ? Named(err, "write") : err;
}

void ApplyOwnerAndXattrs(int fd, const layout::FileEntry& e) {
  if (e.unixMode == 0) return;  // the walk that made the point kept no Unix metadata
  if (platform::CanChown()) {
    (void)platform::ChownFd(fd, e.uid, e.gid);
  } else if (Result<platform::FileMeta> now = platform::Fstat(fd); now.ok() && now->gid != e.gid) {
    (void)platform::ChownFd(fd, platform::kKeepOwner, e.gid);  // refused unless the user is in the group
  }
  platform::Xattrs attrs;
  for (const auto& [name, value] : e.xattrs) {
    if (!HasPrefix(name, "security.") && !HasPrefix(name, "trusted.")) attrs.emplace(name, value);
  }
  (void)platform::SetXattrsFd(fd, attrs);
}

uint32_t RestoredMode(const layout::FileEntry& e, const platform::FileMeta& now) {
  uint32_t mode = e.mode & 0777u;
  if (e.unixMode == 0) return mode;
  uint32_t special = e.unixMode & (S_ISUID | S_ISGID | S_ISVTX);
  if (now.uid != e.uid) special &= ~static_cast<uint32_t>(S_ISUID);
  if (now.gid != e.gid) special &= ~static_cast<uint32_t>(S_ISGID);
  return mode | special;
}

Error FileOut::Commit(const layout::FileEntry& e) {
  ApplyOwnerAndXattrs(fd_.get(), e);
  // After the owner: a change of owner clears the setuid and setgid bits.
  Result<platform::FileMeta> now = platform::Fstat(fd_.get());
  (void)platform::ChmodFd(fd_.get(), now.ok() ? RestoredMode(e, *now) : e.mode & 0777u);
  (void)platform::SetModTimeFd(fd_.get(), e.modTimeUnix);
  if (Error err = platform::RenameAt(place_.dir->get(), tmp_, place_.name)) return Named(err, "rename");
  committed_ = true;
  fd_.reset();
  return {};
}

Error restoreFile(const Context& ctx, store::Store& st, const cryptobox::Box& box, const layout::Manifest& m,
                  Place place, const layout::FileEntry& content, std::string_view path) {
  VEL_ASSIGN_OR_RETURN(std::unique_ptr<FileOut> out, FileOut::Create(std::move(place), path));
  for (const std::string& id : content.chunkIds) {
    VEL_ASSIGN_OR_RETURN(Bytes plain, FetchChunk(ctx, st, box, m, id, path));
    VEL_TRY(out->Write(plain));
  }
  return out->Commit(content);
}

}  // namespace vel::restore

#include "engine/internal/previndex/previndex.h"

#include <openssl/evp.h>

#include <array>
#include <functional>

#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "engine/internal/filebackup/prev.h"
#include "engine/internal/layout/keys.h"
#include "platform/files.h"

namespace vel::previndex {
namespace {

// Both tables in one execution, created when missing at every open.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS prev_entry ("
    " path TEXT PRIMARY KEY,"
    " size INTEGER NOT NULL,"
    " mtime INTEGER NOT NULL,"
    " ids BLOB NOT NULL, -- ids concatenados en binario (32 B cada uno)\n"
    " nsec INTEGER NOT NULL DEFAULT 0,"
    " ctime INTEGER NOT NULL DEFAULT 0,"
    " dev INTEGER NOT NULL DEFAULT 0,"
    " ino INTEGER NOT NULL DEFAULT 0,"
    " mnt INTEGER NOT NULL DEFAULT 0"
    ") WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS prev_meta ("
    " k TEXT PRIMARY KEY,"
    " v TEXT NOT NULL"
    ")";
// Files of an older layout (without the change members or the mount, racy entries kept) are
// rebuilt.
constexpr std::string_view kLayout = "3";
constexpr std::string_view kDropTables = "DROP TABLE IF EXISTS prev_entry; DROP TABLE IF EXISTS prev_meta";
constexpr std::string_view kInsertEntry =
    "INSERT OR REPLACE INTO prev_entry (path, size, mtime, ids, nsec, ctime, dev, ino, mnt) VALUES (?, ?, ?, ?, ?, ?, "
    "?, "
    "?, ?)";
constexpr std::string_view kInsertMeta = "INSERT OR REPLACE INTO prev_meta (k, v) VALUES (?, ?)";
constexpr std::string_view kLookup =
    "SELECT size, mtime, ids, nsec, ctime, dev, ino, mnt FROM prev_entry WHERE path = ?";

constexpr size_t kIDBytes = 32;

Result<Bytes> PackIDs(const std::vector<std::string>& ids) {
  Bytes out;
  out.reserve(ids.size() * kIDBytes);
  for (const std::string& id : ids) {
    std::optional<Bytes> raw = HexDecode(id);
    if (!raw || raw->size() != kIDBytes) return Errorf("previndex: id inválido {}", Quote(id));
    out.insert(out.end(), raw->begin(), raw->end());
  }
  return out;
}

// A trailing piece shorter than an identifier is dropped.
std::vector<std::string> UnpackIDs(ByteView blob) {
  std::vector<std::string> ids;
  ids.reserve(blob.size() / kIDBytes);
  for (size_t off = 0; off + kIDBytes <= blob.size(); off += kIDBytes) {
    ids.push_back(HexEncode(blob.subspan(off, kIDBytes)));
  }
  return ids;
}

// What a lookup answers of a recordable entry, as the file gives it back: size, times, device,
// inode, mount and the chunks in lower case; an identifier that is not 32 bytes of hex is an error.
Result<std::optional<layout::FileEntry>> Picked(const layout::FileEntry& e, int64_t run_start_nano) {
  if (!filebackup::TakenOver(e, run_start_nano)) return std::optional<layout::FileEntry>();
  VEL_ASSIGN_OR_RETURN(Bytes ids, PackIDs(e.chunkIds));
  layout::FileEntry out;
  out.path = e.path;
  out.size = e.size;
  out.modTimeUnix = e.modTimeUnix;
  out.chunkIds = UnpackIDs(ids);
  out.modTimeNsec = e.modTimeNsec;
  out.changeTimeUnixNano = e.changeTimeUnixNano;
  out.dev = e.dev;
  out.ino = e.ino;
  out.mountId = e.mountId;
  return std::optional<layout::FileEntry>(std::move(out));
}

// SQLite keeps signed 64-bit integers; device and inode numbers travel bit for bit.
int64_t AsStored(uint64_t v) { return static_cast<int64_t>(v); }
uint64_t FromStored(int64_t v) { return static_cast<uint64_t>(v); }

// An empty work folder means the user's private temporary folder, never a shared one where a
// predictable file name could be planted by someone else.
Result<std::string> FolderFor(const std::string& work_dir) {
  if (!work_dir.empty()) return work_dir;
  return platform::PrivateTempDir();
}

}  // namespace

std::string FileName(std::string_view manifest_key) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(manifest_key.data(), manifest_key.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return "velatra-prev-" + HexEncode(ByteView(digest.data(), 8)) + ".db";
}

// Opening, filling and reusing the file behind an Index.
class Builder {
 public:
  // Gives the point's entries; called only when the file has to be filled.
  using SourceFn = std::function<layout::EntrySource&()>;

  static Result<std::unique_ptr<Index>> Run(const Context& ctx, const std::string& key, int64_t run_start_nano,
                                            const std::string& work_dir, const SourceFn& source) {
    VEL_ASSIGN_OR_RETURN(std::string dir, FolderFor(work_dir));
    VEL_ASSIGN_OR_RETURN(std::unique_ptr<Index> idx, Open(platform::JoinPath(dir, FileName(key))));
    Error e;
    {
      MutexLock lock(idx->mu_);  // nobody else sees the index yet
      if (Complete(*idx, ctx, key)) return idx;
      e = Refill(*idx, ctx, key, run_start_nano, source);
    }
    if (e) {
      (void)idx->Close();
      return e;
    }
    return idx;
  }

  // A stream over the point's entries, read on a thread of its own while the walk asks; it
  // fills no file.
  static std::unique_ptr<Index> Stream(const Context& ctx, std::string path, store::StorePtr st, cryptobox::BoxPtr box,
                                       const layout::Manifest& m) {
    auto point = std::make_shared<const layout::Manifest>(m);
    std::unique_ptr<Index> idx(new Index(nullptr, std::move(path)));
    idx->start_ = filebackup::RunStartNano(m);
    MutexLock lock(idx->mu_);
    // Entries whose chunks a run could take over are checked as the file's are when filled.
    idx->stream_ = std::make_unique<PointStream>(
        ctx, [point, st, box] { return layout::EntriesOneByOne(*point, st, box); },
        [](const layout::FileEntry& e) { return PackIDs(e.chunkIds).error(); });
    return idx;
  }

 private:
  static Result<std::unique_ptr<Index>> Open(const std::string& path) {
    VEL_ASSIGN_OR_RETURN(std::unique_ptr<sqlite::Db> db, sqlite::Db::Open(path));
    std::unique_ptr<Index> idx(new Index(std::move(db), path));
    Error e;
    {
      MutexLock lock(idx->mu_);
      e = idx->db_->Exec(kSchema);
    }
    if (e) {
      (void)idx->Close();
      return e;
    }
    return idx;
  }

  // Whether the file was filled completely for `key` by this layout; its entries counted then.
  static bool Complete(Index& idx, const Context& ctx, const std::string& key) VEL_REQUIRES(idx.mu_) {
    if (Meta(idx, "complete") != "1" || Meta(idx, "key") != key || Meta(idx, "layout") != kLayout) return false;
    Result<int64_t> n = Count(idx, ctx);
    idx.entries_ = n.ok() ? *n : 0;
    return true;
  }

  // The value of a meta key; "" when it is missing or cannot be read.
  static std::string Meta(Index& idx, std::string_view key) VEL_REQUIRES(idx.mu_) {
    return idx.db_->With([&](sqlite::Conn& c) -> std::string {
      Result<sqlite::Stmt*> q = c.Prepare("SELECT v FROM prev_meta WHERE k = ?");
      if (!q.ok()) return {};
      (*q)->Bind(1, key);
      Result<bool> row = (*q)->Step();
      std::string v = row.ok() && *row ? (*q)->Text(0) : std::string();
      (*q)->Reset();
      return v;
    });
  }

  static Result<int64_t> Count(Index& idx, const Context& ctx) VEL_REQUIRES(idx.mu_) {
    VEL_TRY(ctx.Err());
    return idx.db_->With([&](sqlite::Conn& c) -> Result<int64_t> {
      VEL_ASSIGN_OR_RETURN(sqlite::Stmt * q, c.Prepare("SELECT COUNT(*) FROM prev_entry"));
      Result<bool> row = q->Step();
      int64_t n = row.ok() && *row ? q->Int(0) : 0;
      q->Reset();
      if (!row.ok()) return row.error();
      return n;
    });
  }

  static Error Refill(Index& idx, const Context& ctx, const std::string& key, int64_t run_start_nano,
                      const SourceFn& source) VEL_REQUIRES(idx.mu_) {
    // Made anew rather than emptied, so a file of an older layout gets the current columns.
    VEL_TRY(idx.db_->Exec(kDropTables));
    VEL_TRY(idx.db_->Exec(kSchema));
    VEL_TRY(Fill(idx, ctx, source(), run_start_nano));
    // "complete" goes last and on its own, so a file is never complete without its key.
    VEL_TRY(SetMeta(idx, "key", key));
    VEL_TRY(SetMeta(idx, "layout", kLayout));
    return SetMeta(idx, "complete", "1");
  }

  static Error SetMeta(Index& idx, std::string_view k, std::string_view v) VEL_REQUIRES(idx.mu_) {
    return idx.db_->With([&](sqlite::Conn& c) -> Error {
      VEL_ASSIGN_OR_RETURN(sqlite::Stmt * q, c.Prepare(kInsertMeta));
      q->BindAll(k, v);
      Error e = q->Run();
      q->Reset();
      return e;
    });
  }

  // Records the walked entries in transactions of kRowsPerTx rows; a failure rolls back the open
  // one and leaves the committed ones.
  static Error Fill(Index& idx, const Context& ctx, layout::EntrySource& src, int64_t run_start_nano)
      VEL_REQUIRES(idx.mu_) {
    std::optional<sqlite::Tx> tx;
    sqlite::Stmt* ins = nullptr;
    int rows_in_tx = 0;
    Error err = src.Walk(ctx, "", [&](const layout::FileEntry& e) VEL_REQUIRES(idx.mu_) -> Error {
      VEL_TRY(ctx.Err());
      if (!filebackup::TakenOver(e, run_start_nano)) return {};
      if (!tx) {
        VEL_ASSIGN_OR_RETURN(sqlite::Tx begun, idx.db_->Begin(ctx));
        tx.emplace(std::move(begun));
        VEL_ASSIGN_OR_RETURN(ins, tx->Prepare(kInsertEntry));
      }
      VEL_ASSIGN_OR_RETURN(Bytes ids, PackIDs(e.chunkIds));
      ins->BindAll(e.path, e.size, e.modTimeUnix, sqlite::AsBlob(ids), static_cast<int64_t>(e.modTimeNsec),
                   e.changeTimeUnixNano, AsStored(e.dev), AsStored(e.ino), AsStored(e.mountId));
      Error run = ins->Run();
      ins->Reset();
      VEL_TRY(run);
      ++idx.entries_;
      if (++rows_in_tx < kRowsPerTx) return {};
      rows_in_tx = 0;
      ins = nullptr;
      Error committed = tx->Commit();
      tx.reset();
      return committed;
    });
    if (err) {
      if (tx) (void)tx->Rollback();
      return err;
    }
    return tx ? tx->Commit() : Error();
  }
};

std::optional<layout::FileEntry> Index::Lookup(std::string_view path) {
  MutexLock lock(mu_);
  if (!stream_) return FromFile(path);
  const PointStream::Item* found = FromStream(path);
  if (found == nullptr) return std::nullopt;
  Result<std::optional<layout::FileEntry>> picked = Picked(found->entry, start_);
  return picked.ok() ? *picked : std::nullopt;
}

std::optional<filebackup::PrevRecord> Index::Recorded(std::string_view path) {
  MutexLock lock(mu_);
  if (!stream_) return std::nullopt;
  const PointStream::Item* found = FromStream(path);
  if (found == nullptr || filebackup::Racy(found->entry, start_)) return std::nullopt;
  return filebackup::PrevRecord{found->entry, found->position};
}

const PointStream::Item* Index::FromStream(std::string_view path) {
  // A stream that can no longer answer leaves the path unanswered, which is always safe: the
  // file is read again, and its details too.
  const PointStream::Item* found = nullptr;
  return stream_->Lookup(path, found) == PointStream::Answer::kFound ? found : nullptr;
}

std::optional<layout::FileEntry> Index::FromFile(std::string_view path) {
  if (!db_) return std::nullopt;
  return db_->With([&](sqlite::Conn& c) -> std::optional<layout::FileEntry> {
    Result<sqlite::Stmt*> q = c.Prepare(kLookup);
    if (!q.ok()) return std::nullopt;
    sqlite::Stmt& s = **q;
    s.Bind(1, path);
    Result<bool> row = s.Step();
    std::optional<layout::FileEntry> found;
    if (row.ok() && *row) {
      layout::FileEntry e;
      e.path = std::string(path);
      e.size = s.Int(0);
      e.modTimeUnix = s.Int(1);
      e.chunkIds = UnpackIDs(s.BlobView(2));
      e.modTimeNsec = static_cast<uint32_t>(s.Int(3));
      e.changeTimeUnixNano = s.Int(4);
      e.dev = FromStored(s.Int(5));
      e.ino = FromStored(s.Int(6));
      e.mountId = FromStored(s.Int(7));
      found = std::move(e);
    }
    s.Reset();
    return found;
  });
}

Error Index::Close() {
  MutexLock lock(mu_);
  stream_.reset();
  return db_ ? db_->Close() : Error();
}

int64_t Index::Entries() const {
  MutexLock lock(mu_);
  return entries_;
}

std::string Index::String() const {
  json::Value v = json::Value::object();
  v["entries"] = Entries();
  v["path"] = path_;
  return json::Encode(v);
}

Result<std::unique_ptr<Index>> Build(const Context& ctx, store::StorePtr st, cryptobox::BoxPtr box,
                                     const std::string& manifest_key, const layout::Manifest& m,
                                     const std::string& work_dir) {
  std::unique_ptr<layout::EntrySource> entries;
  return Builder::Run(ctx, manifest_key, filebackup::RunStartNano(m), work_dir, [&]() -> layout::EntrySource& {
    entries = layout::Entries(m, st, box);
    return *entries;
  });
}

Result<std::unique_ptr<Index>> Open(const Context& ctx, store::StorePtr st, cryptobox::BoxPtr box,
                                    const std::string& manifest_key, const layout::Manifest& m,
                                    const std::string& work_dir) {
  VEL_ASSIGN_OR_RETURN(std::string dir, FolderFor(work_dir));
  return Builder::Stream(ctx, platform::JoinPath(dir, FileName(manifest_key)), std::move(st), std::move(box), m);
}

Result<std::unique_ptr<Index>> BuildFrom(const Context& ctx, layout::EntrySource& src, const std::string& manifest_key,
                                         int64_t run_start_nano, const std::string& work_dir) {
  return Builder::Run(ctx, manifest_key, run_start_nano, work_dir, [&]() -> layout::EntrySource& { return src; });
}

}  // namespace vel::previndex

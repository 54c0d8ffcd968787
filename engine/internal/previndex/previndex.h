// The file entries of one destination's latest backup point, asked by path whether a file
// changed since, without holding the point in memory: kept in a local SQLite file that Build
// fills once per point and reuses for that point, or, for a run's walk, read as a stream beside
// the walk (Open). Both answer alike.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sqlite.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/filebackup/options.h"
#include "engine/internal/layout/manifest.h"
#include "engine/internal/layout/source.h"
#include "engine/internal/previndex/stream.h"
#include "engine/internal/store/store.h"

namespace vel::previndex {

// Rows inserted per transaction while a file is filled.
inline constexpr int kRowsPerTx = 5000;

// "velatra-prev-" + the first 8 bytes of SHA-256(manifest_key) in lower-case hex + ".db".
std::string FileName(std::string_view manifest_key);

class Index final : public filebackup::PrevLookup {
 public:
  // The recorded entry of `path` (size, modification and change times, device, inode, mount and chunks
  // only); none when the point lacks it, when it cannot be taken over (filebackup::TakenOver),
  // or on any error. Safe from several threads: they are serialised.
  std::optional<layout::FileEntry> Lookup(std::string_view path) override;
  // The whole entry, for an index that reads the point as a stream (Open); a file (Build) keeps
  // only what Lookup answers, and answers none here.
  std::optional<filebackup::PrevRecord> Recorded(std::string_view path) override;
  // Stops reading the point and closes the database; the file stays for later runs.
  Error Close();
  // {"entries":<count>,"path":<file>}
  std::string String() const;

  int64_t Entries() const;
  const std::string& path() const { return path_; }

 private:
  friend class Builder;
  Index(std::unique_ptr<sqlite::Db> db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}

  // The stream's entry of `path`, or null: valid until the next question.
  const PointStream::Item* FromStream(std::string_view path) VEL_REQUIRES(mu_);

  std::optional<layout::FileEntry> FromFile(std::string_view path) VEL_REQUIRES(mu_);

  mutable Mutex mu_;
  std::unique_ptr<PointStream> stream_ VEL_GUARDED_BY(mu_);  // Open's: the point compared as a stream
  std::unique_ptr<sqlite::Db> db_ VEL_GUARDED_BY(mu_);       // Build's: the file's one connection
  std::string path_;
  int64_t start_ = 0;  // RunStartNano of the streamed point
  int64_t entries_ VEL_GUARDED_BY(mu_) = 0;
};

// The index of the point whose manifest `m` lies under `manifest_key`, in `work_dir` (or, when that
// is empty, in the user's private temporary folder). A complete file of the same key is reused
// without reading anything; otherwise the file is emptied and filled from the point's entries
// (read from `st` with `box` for a sharded point). On failure the file is left incomplete, so the
// next Build refills it.
Result<std::unique_ptr<Index>> Build(const Context& ctx, store::StorePtr st, cryptobox::BoxPtr box,
                                     const std::string& manifest_key, const layout::Manifest& m,
                                     const std::string& work_dir);

// The lookup a run's walk uses, answering as Build's file would without making one: the point's
// entries are read (from `st` with `box` for a sharded point) on a thread of their own while the
// walk asks for paths in DFS order, and both advance together. Runs write their points in that
// order (the shard writer refuses any other) and the walk asks in it, so nothing else is needed:
// when the order breaks all the same (a damaged point, a question before one already answered)
// or the reading fails, every later path goes unanswered and its file is read again.
Result<std::unique_ptr<Index>> Open(const Context& ctx, store::StorePtr st, cryptobox::BoxPtr box,
                                    const std::string& manifest_key, const layout::Manifest& m,
                                    const std::string& work_dir);

// Same as Build, from entries at hand in place of a stored point whose run began at `run_start_nano`.
Result<std::unique_ptr<Index>> BuildFrom(const Context& ctx, layout::EntrySource& src, const std::string& manifest_key,
                                         int64_t run_start_nano, const std::string& work_dir);

}  // namespace vel::previndex

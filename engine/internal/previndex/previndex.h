// The file entries of one destination's latest backup point, kept in a local SQLite file so that
// a run can ask by path whether a file changed since, without holding the point in memory. A
// file is filled once per point and reused by every later run that starts from that point.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/filebackup/options.h"
#include "engine/internal/layout/manifest.h"
#include "engine/internal/layout/source.h"
#include "engine/internal/store/store.h"

namespace vel::previndex {

// Rows inserted per transaction while a file is filled.
inline constexpr int kRowsPerTx = 5000;

// "velatra-prev-" + the first 8 bytes of SHA-256(manifestKey) in lower-case hex + ".db".
std::string FileName(std::string_view manifestKey);

class Index final : public filebackup::PrevLookup {
 public:
  // The recorded entry of `path` (size, modification and change times, device, inode and chunks
  // only); none when the point lacks it, when it was left out (folders, links, special files,
  // files that failed, racy entries), or on any error. Safe from several threads: the one connection serialises them.
  std::optional<layout::FileEntry> Lookup(std::string_view path) override;
  // Closes the database; the file stays for later runs.
  Error Close();
  // {"entries":<count>,"path":<file>}
  std::string String() const;

  int64_t Entries() const { return entries_; }
  const std::string& path() const { return path_; }

 private:
  friend class Builder;
  Index(std::unique_ptr<sqlite::Db> db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}

  std::unique_ptr<sqlite::Db> db_;  // one connection: it serialises every lookup
  std::string path_;
  int64_t entries_ = 0;
};

// The index of the point whose manifest `m` lies under `manifestKey`, in `workDir` (or, when that
// is empty, in the user's private temporary folder). A complete file of the same key is reused
// without reading anything; otherwise the file is emptied and filled from the point's entries
// (read from `st` with `box` for a sharded point). On failure the file is left incomplete, so the
// next Build refills it.
Result<std::unique_ptr<Index>> Build(const Context& ctx, store::StorePtr st, cryptobox::BoxPtr box,
                                     const std::string& manifestKey, const layout::Manifest& m,
                                     const std::string& workDir);

// Same, from entries at hand in place of a stored point whose run began at `runStartNano`.
Result<std::unique_ptr<Index>> BuildFrom(const Context& ctx, layout::EntrySource& src,
                                         const std::string& manifestKey, int64_t runStartNano,
                                         const std::string& workDir);

}  // namespace vel::previndex

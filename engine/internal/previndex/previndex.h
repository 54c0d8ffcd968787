// The file entries of one destination's latest backup point, kept in a local SQLite file so that
// a run can ask by path whether a file changed since, without holding the point in memory. A
// file is filled once per point and reused by every later run that starts from that point.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
#include "engine/internal/previndex/stream.h"
#include "engine/internal/store/store.h"

namespace vel::previndex {

// Rows inserted per transaction while a file is filled.
inline constexpr int kRowsPerTx = 5000;

// "velatra-prev-" + the first 8 bytes of SHA-256(manifestKey) in lower-case hex + ".db".
std::string FileName(std::string_view manifestKey);

class Index final : public filebackup::PrevLookup {
 public:
  // The recorded entry of `path` (size, modification and change times, device, inode, mount and chunks
  // only); none when the point lacks it, when it was left out (folders, links, special files,
  // files that failed, racy entries), or on any error. Safe from several threads: they are
  // serialised.
  std::optional<layout::FileEntry> Lookup(std::string_view path) override;
  // Stops reading the point and closes the database; the file stays for later runs.
  Error Close();
  // {"entries":<count>,"path":<file>}
  std::string String() const;

  int64_t Entries() const { return entries_; }
  const std::string& path() const { return path_; }

 private:
  friend class Builder;
  Index(std::unique_ptr<sqlite::Db> db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}

  // Filling the file in place of a stream that can no longer answer.
  struct Fallback {
    Context ctx = Context::Background();
    std::string key;
    int64_t runStartNano = 0;
    // The point's entries: decoded one by one for the stream, or as Build reads them.
    std::function<std::unique_ptr<layout::EntrySource>(bool oneByOne)> open;
  };
  std::optional<layout::FileEntry> FromFile(std::string_view path);

  std::mutex mu_;
  std::unique_ptr<PointStream> stream_;  // while the point is compared as a stream
  Fallback fallback_;                    // with stream_: how to fill the file when it is lost
  std::unique_ptr<sqlite::Db> db_;       // the file's one connection; none while streaming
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

// The lookup a run's walk uses. A complete file of the same key answers as Build's does, without
// reading anything. Otherwise no file is filled: the point's entries are read (from `st` with
// `box` for a sharded point) on a thread of their own while the walk asks for paths in DFS
// order, and both advance together. When that order cannot be relied on (a point out of order,
// a question before one already answered) or the reading fails, the file is filled as Build
// fills it and answers from then on; a fill that fails leaves every later path unanswered.
Result<std::unique_ptr<Index>> Open(const Context& ctx, store::StorePtr st, cryptobox::BoxPtr box,
                                    const std::string& manifestKey, const layout::Manifest& m,
                                    const std::string& workDir);

// Same as Build, from entries at hand in place of a stored point whose run began at `runStartNano`.
Result<std::unique_ptr<Index>> BuildFrom(const Context& ctx, layout::EntrySource& src, const std::string& manifestKey,
                                         int64_t runStartNano, const std::string& workDir);

}  // namespace vel::previndex

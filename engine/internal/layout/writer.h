// How a backup run records a point's entries: in memory (inline manifest, version 1) or in
// sealed shards stored as they fill (version 2).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/layout/manifest.h"
#include "engine/internal/store/store.h"

namespace vel::layout {

inline const Error kErrOutOfOrder = Error::New("filebackup: entradas fuera de orden DFS", ErrKind::kInvalid);

inline constexpr int kDefaultShardSize = 50000;

class ManifestWriter {
 public:
  virtual ~ManifestWriter() = default;
  virtual Error Add(const Context& ctx, const FileEntry& e) = 0;
  // An entry given as its compact JSON text (as json::Encode writes it) and its path: a writer
  // that stores text takes it as it is, without decoding or encoding the entry again; any other
  // decodes it.
  virtual Error AddEncoded(const Context& ctx, std::string_view path, std::string_view text);
  // Completes `m` with the entries (version, files or shards, filesTotal).
  virtual Error Finish(const Context& ctx, Manifest& m) = 0;
};

// Keeps every entry in memory, in the order added, for an inline manifest.
class MemWriter : public ManifestWriter {
 public:
  Error Add(const Context& ctx, const FileEntry& e) override;
  Error Finish(const Context& ctx, Manifest& m) override;

 private:
  std::vector<FileEntry> entries_;
};

// Takes entries in strictly ascending DFS order and stores them in sealed shards of at most
// `size` entries, so writing a point never holds more than one shard in memory. A shard is
// kept as its JSON text, each entry encoded as it comes, not as a list of entries.
class ShardWriter : public ManifestWriter {
 public:
  using KeyFn = std::function<std::string(int64_t index)>;
  // `size` 0 or less means kDefaultShardSize.
  ShardWriter(store::StorePtr store, cryptobox::BoxPtr box, KeyFn key_fn, int size = 0);

  // Fails with kErrOutOfOrder unless the entry's DFS key is above the previous one.
  Error Add(const Context& ctx, const FileEntry& e) override;
  Error AddEncoded(const Context& ctx, std::string_view path, std::string_view text) override;
  Error Finish(const Context& ctx, Manifest& m) override;

  const std::vector<ShardInfo>& shards() const { return shards_; }

 private:
  Error Flush(const Context& ctx);
  Error Append(const Context& ctx, std::string_view path, std::string_view text);

  store::StorePtr store_;
  cryptobox::BoxPtr box_;
  KeyFn key_fn_;
  int size_;
  std::string text_;       // the open shard's JSON text, without its closing brackets
  int64_t count_ = 0;      // entries in the open shard
  std::string first_key_;  // DFS key of the open shard's first entry
  std::vector<ShardInfo> shards_;
  std::string last_;
  bool any_ = false;
};

// The shard writer of the point of `machine_id` created at `created_at_unix` (take that second
// from ReservePointTime).
std::unique_ptr<ShardWriter> NewShardWriter(store::StorePtr store, cryptobox::BoxPtr box, std::string_view machine_id,
                                            int64_t created_at_unix);

}  // namespace vel::layout

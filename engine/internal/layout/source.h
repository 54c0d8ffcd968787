// Reading a point's entries, whole or one folder's subtree, in DFS order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/layout/manifest.h"
#include "engine/internal/store/store.h"

namespace vel::layout {

// Called with each entry; an error stops the walk and is returned by it.
using WalkFn = std::function<Error(const FileEntry&)>;

class EntrySource {
 public:
  virtual ~EntrySource() = default;
  // Calls `fn` for the entry of `folder` and every entry below it ("" or "/" for all), in DFS
  // order.
  virtual Error Walk(const Context& ctx, std::string_view folder, const WalkFn& fn) = 0;
};

// The entries of `m`: its inline list for version 1, else its shards, read from `store` and
// opened with `box` afresh on every walk (only the shards that meet the folder's range).
std::unique_ptr<EntrySource> Entries(const Manifest& m, store::StorePtr store, cryptobox::BoxPtr box);

// The same entries, each shard decoded one entry at a time as it is read, so that a shard costs
// its text and one entry in memory rather than a document of all its entries. Stricter than
// Entries: a shard that is not an object with one list "entries" (as ShardWriter writes it) is
// an error, possibly after some of its entries were handed over.
std::unique_ptr<EntrySource> EntriesOneByOne(const Manifest& m, store::StorePtr store, cryptobox::BoxPtr box);

// The entry whose path is `path` without "/" at either end; none when the point lacks it.
Result<std::optional<FileEntry>> Lookup(const Context& ctx, EntrySource& src, std::string_view path);

}  // namespace vel::layout

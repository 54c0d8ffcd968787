/*
 * Walks the entries of a point, either from a list held in memory or from sealed shards, as the
 * manifest's version decides. A shard walk skips the shards outside the folder's key range,
 * fetches and opens the others in manifest order, decodes them and hands over the entries in
 * range. An error from the callback ends the walk, and Lookup uses this to stop at its match. Both
 * sources keep the order they are given and sort nothing, so DFS order rests on the writer.
 */
#include "engine/internal/layout/source.h"

#include "engine/internal/layout/keys.h"

namespace vel::layout {
namespace {

// Ends a Lookup's walk at the entry it wanted; never reported.
const Error kErrStopWalk = Error::New("filebackup: fin del recorrido");

constexpr std::string_view kShardList = "entries";

// A shard's plaintext.
struct ShardText {
  std::vector<FileEntry> entries;
};

// Both decoders below go through this one table, so the list's name and type cannot drift apart
// between them.
constexpr auto kShardTextFields = json::Fields(json::Field(kShardList, &ShardText::entries));

Error Decode(const json::Value& v, ShardText& out) { return kShardTextFields.Decode(v, out); }
bool Read(const json::Node& v, ShardText& out) { return kShardTextFields.Decode(v, out); }

class MemSource : public EntrySource {
 public:
  explicit MemSource(std::vector<FileEntry> files) : files_(std::move(files)) {}

  Error Walk(const Context&, std::string_view folder, const WalkFn& fn) override {
    DfsRange range = DfsRangeOf(folder);
    for (const FileEntry& e : files_) {
      if (!range.Contains(DFSKey(e.path))) continue;
      VEL_TRY(fn(e));
    }
    return {};
  }

 private:
  std::vector<FileEntry> files_;
};

class ShardSource : public EntrySource {
 public:
  ShardSource(std::vector<ShardInfo> shards, store::StorePtr store, cryptobox::BoxPtr box, bool one_by_one)
      : shards_(std::move(shards)), store_(std::move(store)), box_(std::move(box)), one_by_one_(one_by_one) {}

  Error Walk(const Context& ctx, std::string_view folder, const WalkFn& fn) override {
    DfsRange range = DfsRangeOf(folder);
    // A shard that meets the range may also hold entries outside it, so each one is tested: for
    // folder b, a shard of a/3, "a b" and b hands over only b.
    auto in_range = [&](const FileEntry& e) -> Error { return range.Contains(DFSKey(e.path)) ? fn(e) : Error(); };
    for (const ShardInfo& shard : shards_) {
      VEL_TRY(ctx.Err());
      if (!range.Overlaps(shard.first, shard.last)) continue;
      VEL_ASSIGN_OR_RETURN(Bytes plain, Read(ctx, shard.key));
      if (one_by_one_) {
        VEL_TRY(EachOf(ctx, shard.key, plain, in_range));
        continue;
      }
      VEL_ASSIGN_OR_RETURN(std::vector<FileEntry> entries, Decoded(ctx, shard.key, plain));
      for (const FileEntry& e : entries) VEL_TRY(in_range(e));
    }
    return {};
  }

 private:
  Result<Bytes> Read(const Context& ctx, const std::string& key) {
    // A shard damaged or written over is read from an earlier version where the store keeps them.
    return store::GetOpened<Bytes>(
        ctx, *store_, key,
        [&](Bytes sealed) -> Result<Bytes> {
          // Opening under the shard's own key refuses bytes that were sealed for another key.
          Result<Bytes> opened = box_->Open(std::move(sealed), key);
          if (!opened.ok()) return Wrap(opened.error(), "descifrar shard {}", key);
          return opened;
        },
        [&](const Error& e) { return Wrap(e, "shard {}", key); });
  }

  static Result<std::vector<FileEntry>> Decoded(const Context& ctx, const std::string& key, const Bytes& plain) {
    ShardText shard;
    size_t handed = 0;
    Error stop;
    auto keep = [&](FileEntry&& e) {
      shard.entries.push_back(std::move(e));
      return Error();
    };
    if (json::EachListed<FileEntry>(AsText(plain), kShardList, ctx, keep, handed, stop))
      return std::move(shard.entries);
    // Returned before the second attempt, so that a stopped read is not decoded again or reported
    // as an invalid shard.
    if (stop) return stop;
    if (Error e = json::Unmarshal(AsText(plain), shard)) return WrapCorrupt(e, "shard {} inválido", key);
    return std::move(shard.entries);
  }

  // The shard's entries decoded and handed over one at a time; errors of `fn` come back as they are.
  static Error EachOf(const Context& ctx, const std::string& key, const Bytes& plain, const WalkFn& fn) {
    // Remembers the callback's error to tell it from a decoding error; otherwise the stop of a
    // Lookup would come back wrapped as an invalid shard.
    Error fn_err;
    Error e = json::ReadEach<FileEntry>(
        AsText(plain), kShardList,
        [&](FileEntry&& entry) -> Error {
          fn_err = fn(entry);
          return fn_err;
        },
        ctx);
    if (!e || (fn_err && e.Is(fn_err))) return e;
    return WrapCorrupt(e, "shard {} inválido", key);
  }

  std::vector<ShardInfo> shards_;
  store::StorePtr store_;
  cryptobox::BoxPtr box_;
  bool one_by_one_;
};

}  // namespace

std::unique_ptr<EntrySource> Entries(const Manifest& m, store::StorePtr store, cryptobox::BoxPtr box) {
  // An inline list needs neither store nor box, so both may be null for version 1.
  if (m.version < 2) return std::make_unique<MemSource>(m.files);
  return std::make_unique<ShardSource>(m.shards, std::move(store), std::move(box), false);
}

std::unique_ptr<EntrySource> EntriesOneByOne(const Manifest& m, store::StorePtr store, cryptobox::BoxPtr box) {
  if (m.version < 2) return std::make_unique<MemSource>(m.files);
  return std::make_unique<ShardSource>(m.shards, std::move(store), std::move(box), true);
}

Result<std::optional<FileEntry>> Lookup(const Context& ctx, EntrySource& src, std::string_view path) {
  std::string_view want = TrimSlashes(path);
  std::optional<FileEntry> found;
  Error err = src.Walk(ctx, want, [&](const FileEntry& e) -> Error {
    // The range of a path takes in the entries below it too: looking up b in a point that holds
    // only b/1 reaches this line with b/1, which must not match.
    if (e.path != want) return {};
    found = e;
    return kErrStopWalk;
  });
  if (err && !err.Is(kErrStopWalk)) return err;
  return found;
}

}  // namespace vel::layout

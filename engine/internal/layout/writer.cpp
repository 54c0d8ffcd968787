#include "engine/internal/layout/writer.h"

#include <algorithm>

#include "engine/internal/layout/keys.h"

namespace vel::layout {
namespace {

// The most a shard's text reserves ahead.
constexpr size_t kShardTextReserve = 64 << 20;

}  // namespace

Error ManifestWriter::AddEncoded(const Context& ctx, std::string_view, std::string_view text) {
  VEL_ASSIGN_OR_RETURN(FileEntry e, DecodeEntry(text));
  return Add(ctx, e);
}

Error MemWriter::Add(const Context&, const FileEntry& e) {
  entries_.push_back(e);
  return {};
}

Error MemWriter::Finish(const Context&, Manifest& m) {
  m.version = 1;
  m.files = entries_;
  m.filesTotal = static_cast<int64_t>(entries_.size());
  m.shards.clear();
  return {};
}

ShardWriter::ShardWriter(store::StorePtr store, cryptobox::BoxPtr box, KeyFn key_fn, int size)
    : store_(std::move(store)),
      box_(std::move(box)),
      key_fn_(std::move(key_fn)),
      size_(size > 0 ? size : kDefaultShardSize) {}

Error ShardWriter::Add(const Context& ctx, const FileEntry& e) { return Append(ctx, e.path, EncodeEntry(e)); }

Error ShardWriter::AddEncoded(const Context& ctx, std::string_view path, std::string_view text) {
  return Append(ctx, path, text);
}

Error ShardWriter::Append(const Context& ctx, std::string_view path, std::string_view text) {
  std::string key = DFSKey(path);
  if (any_ && !(key > last_)) {
    return Error::Wrap(fmt::format("{}: {} tras {}", kErrOutOfOrder.text(), Quote(path), Quote(last_)), kErrOutOfOrder);
  }
  any_ = true;
  // The same text as the compact encoding of {"entries": [...]} with the whole list.
  if (count_ == 0) {
    // Room for a shard of entries like the first one, twice over, so the text is not copied
    // again and again as it grows; the room left unwritten costs address space, not memory.
    text_.reserve(std::min(kShardTextReserve, static_cast<size_t>(size_) * (text.size() + 1) * 2));
    text_ = R"({"entries":[)";
    first_key_ = key;
  } else {
    text_ += ',';
  }
  text_ += text;
  count_++;
  last_ = std::move(key);
  if (count_ >= size_) return Flush(ctx);
  return {};
}

Error ShardWriter::Flush(const Context& ctx) {
  if (count_ == 0) return {};
  std::string key = key_fn_(static_cast<int64_t>(shards_.size()));
  // A failed seal or write keeps the open shard for the next Flush.
  constexpr std::string_view kClose = "]}";
  text_ += kClose;
  Result<Bytes> sealed = box_->Seal(AsBytes(text_), key);
  Error e = sealed.ok() ? store_->Put(ctx, key, *sealed) : sealed.error();
  if (e) {
    text_.resize(text_.size() - kClose.size());
    return sealed.ok() ? Wrap(e, "subiendo shard {}", key) : e;
  }
  std::string().swap(text_);
  shards_.push_back(ShardInfo{key, std::move(first_key_), last_, count_});
  count_ = 0;
  return {};
}

Error ShardWriter::Finish(const Context& ctx, Manifest& m) {
  VEL_TRY(Flush(ctx));
  m.version = 2;
  m.files.clear();
  m.shards = shards_;
  m.filesTotal = 0;
  for (const ShardInfo& s : shards_) m.filesTotal += s.entries;
  return {};
}

std::unique_ptr<ShardWriter> NewShardWriter(store::StorePtr store, cryptobox::BoxPtr box, std::string_view machine_id,
                                            int64_t created_at_unix) {
  std::string machine(machine_id);
  auto key_fn = [machine, created_at_unix](int64_t index) { return ShardKey(machine, created_at_unix, index); };
  return std::make_unique<ShardWriter>(std::move(store), std::move(box), std::move(key_fn));
}

}  // namespace vel::layout

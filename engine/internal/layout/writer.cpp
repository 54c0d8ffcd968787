#include "engine/internal/layout/writer.h"

#include "engine/internal/layout/keys.h"

namespace vel::layout {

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

ShardWriter::ShardWriter(store::StorePtr store, cryptobox::BoxPtr box, KeyFn keyFn, int size)
    : store_(std::move(store)), box_(std::move(box)), keyFn_(std::move(keyFn)), size_(size > 0 ? size : kDefaultShardSize) {}

Error ShardWriter::Add(const Context& ctx, const FileEntry& e) {
  std::string key = DFSKey(e.path);
  if (any_ && !(key > last_)) {
    return Error::Wrap(fmt::format("{}: {} tras {}", ErrOutOfOrder.text(), Quote(e.path), Quote(last_)), ErrOutOfOrder);
  }
  any_ = true;
  last_ = std::move(key);
  buffer_.push_back(e);
  if (static_cast<int>(buffer_.size()) >= size_) return Flush(ctx);
  return {};
}

Error ShardWriter::Flush(const Context& ctx) {
  if (buffer_.empty()) return {};
  std::string key = keyFn_(static_cast<int64_t>(shards_.size()));
  json::Value doc = json::Value::object();
  doc["entries"] = buffer_;
  std::string text = json::Encode(doc);
  VEL_ASSIGN_OR_RETURN(Bytes sealed, box_->Seal(AsBytes(text), key));
  if (Error e = store_->Put(ctx, key, sealed)) return Wrapf(e, "subiendo shard {}: {}", key, e);
  shards_.push_back(ShardInfo{key, DFSKey(buffer_.front().path), DFSKey(buffer_.back().path),
                              static_cast<int64_t>(buffer_.size())});
  buffer_.clear();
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

std::unique_ptr<ShardWriter> NewShardWriter(store::StorePtr store, cryptobox::BoxPtr box, std::string_view machineId,
                                            int64_t createdAtUnix) {
  std::string machine(machineId);
  auto keyFn = [machine, createdAtUnix](int64_t index) { return ShardKey(machine, createdAtUnix, index); };
  return std::make_unique<ShardWriter>(std::move(store), std::move(box), std::move(keyFn));
}

}  // namespace vel::layout

// The chunk sink of a single destination: seals each new chunk and stores it under its key.
#pragma once

#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/store/chunksink.h"
#include "engine/internal/store/keylayout.h"
#include "engine/internal/store/store.h"

namespace vel::store {

class SimpleSink final : public ChunkSink, public Flusher {
 public:
  SimpleSink(StorePtr store, cryptobox::BoxPtr box, KeyLayout layout)
      : store_(std::move(store)), box_(std::move(box)), layout_(std::move(layout)) {}

  // A chunk already present is neither sealed nor written (0 bytes); otherwise the sealed bytes
  // are stored, with the identifier as associated data, and their length is returned.
  Result<int64_t> Put(const Context& ctx, const std::string& id, ByteView plaintext) override;
  Flusher* AsFlusher() override { return this; }
  // Makes the chunks durable when the store batches its syncs (a folder store with deferred
  // syncs); nothing to do otherwise.
  Error Flush() override;

  const KeyLayout& layout() const { return layout_; }

 private:
  StorePtr store_;
  cryptobox::BoxPtr box_;
  KeyLayout layout_;
};

}  // namespace vel::store

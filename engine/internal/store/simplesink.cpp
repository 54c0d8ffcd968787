/*
 * Looks up the chunk's key before sealing, so a chunk already stored costs one Exists call and no
 * encryption.
 */
#include "engine/internal/store/simplesink.h"

#include "engine/internal/store/syncer.h"

namespace vel::store {

Result<int64_t> SimpleSink::Put(const Context& ctx, const std::string& id, ByteView plaintext) {
  std::string key = layout_.Key(id);
  VEL_ASSIGN_OR_RETURN(bool exists, store_->Exists(ctx, key));
  if (exists) return int64_t{0};
  VEL_ASSIGN_OR_RETURN(cryptobox::SealedBuffer sealed, box_->SealInPlace(plaintext, id));
  VEL_TRY(store_->Put(ctx, key, sealed.view()));
  return static_cast<int64_t>(sealed.size());
}

Error SimpleSink::Flush() {
  Syncer* s = AsSyncer(*store_);
  // Without a Syncer the result is an empty Error, which callers read as success.
  return s ? s->Sync() : Error();
}

}  // namespace vel::store

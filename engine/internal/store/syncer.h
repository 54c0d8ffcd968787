// Stores that may hold writes which are not durable yet offer Syncer, so that a caller can make
// a whole batch durable at once before it records the batch as stored (in the chunk index).
#pragma once

#include "base/error.h"
#include "engine/internal/store/store.h"

namespace vel::store {

class Syncer {
 public:
  virtual ~Syncer() = default;
  // Makes every object written so far durable; no error means a power cut can no longer lose
  // or truncate any of them.
  virtual Error Sync() = 0;
};

// The store's Syncer, or nullptr when every Put of the store is durable on its own.
inline Syncer* AsSyncer(Store& s) { return dynamic_cast<Syncer*>(&s); }

}  // namespace vel::store

// Stores that may hold writes which are not durable yet offer Syncer, so that a caller can make
// a whole batch durable at once before it records the batch as stored (in the chunk index).
#pragma once

#include <functional>

#include "base/error.h"
#include "engine/internal/store/store.h"

namespace vel::store {

class Syncer {
 public:
  virtual ~Syncer() = default;
  // Makes every object written so far durable; no error means a power cut can no longer lose
  // or truncate any of them.
  virtual Error Sync() = 0;
  // Calls `then` once every object whose Put returned before this call is durable, with the
  // error of the sync that made it so. The call may come at once on the caller's thread or
  // later on a thread of the store, which groups the waits of many callers into one sync; it
  // must not call back into the store. By default: a Sync of its own, at once.
  virtual void AfterSync(std::function<void(const Error&)> then) { then(Sync()); }
};

// The store's Syncer, or nullptr when every Put of the store is durable on its own.
inline Syncer* AsSyncer(Store& s) { return dynamic_cast<Syncer*>(&s); }

}  // namespace vel::store

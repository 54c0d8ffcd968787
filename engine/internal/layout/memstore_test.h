// The store and the sealing box of the layout tests: the shared in-memory test store, which
// counts reads and writes and can fail writes, and a box under fixed keys.
#pragma once

#include <cstdlib>

#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/store/testing/memstore.h"

namespace vel::layout::testing {

using CountingStore = store::testing::MemStore;

inline cryptobox::BoxPtr TestBox() {
  auto box = cryptobox::Box::New(Bytes(32, 0x11), Bytes(32, 0x22));
  if (!box.ok()) std::abort();
  return *box;
}

}  // namespace vel::layout::testing

// The store of the layout tests: the shared in-memory test store, which counts reads and
// writes and can fail writes.
#pragma once

#include "engine/internal/store/testing/memstore.h"

namespace vel::layout::testing {

using CountingStore = store::testing::MemStore;

}  // namespace vel::layout::testing

#include "platform/memory.h"

#include <malloc.h>

namespace vel::platform {
namespace {

// Buffers up to this size come from the heap (the C library's ceiling for the setting).
constexpr int kMmapThreshold = 32 << 20;
// Free memory at the top of a heap is given back only beyond this much: enough for the
// buffers of a few workers to be reused rather than faulted in again.
constexpr int kTrimThreshold = 128 << 20;
// Heaps that threads share. Each heap keeps its freed buffers for reuse, so one heap per
// thread (the library's default) makes every worker hold buffers of its own: eight workers
// kept 250 to 330 MiB where two heaps keep 140 to 160, with no slower runs, as the large
// buffers are taken and given back only once per chunk.
constexpr int kArenas = 2;

}  // namespace

Error TuneAllocatorForLargeBuffers() {
  if (mallopt(M_MMAP_THRESHOLD, kMmapThreshold) != 1 || mallopt(M_TRIM_THRESHOLD, kTrimThreshold) != 1 ||
      mallopt(M_ARENA_MAX, kArenas) != 1) {
    return Error::New("platform: no se pudo ajustar el asignador de memoria");
  }
  return {};
}

void GiveBackFreeMemory() { malloc_trim(0); }

}  // namespace vel::platform

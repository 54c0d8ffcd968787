// The process's memory allocator.
#pragma once

#include "base/error.h"

namespace vel::platform {

// Tunes the allocator for a process whose threads allocate and free many buffers of a few
// megabytes at once (sealed chunks, decompressed objects): such buffers are then served from
// the heap and kept for reuse, instead of being mapped and unmapped each time, which costs a
// page fault per page and stalls every thread on the address-space lock. Threads share a few
// heaps, so that freed buffers are not held once per thread. Programs call it once at start,
// before they start threads.
Error TuneAllocatorForLargeBuffers();

}  // namespace vel::platform

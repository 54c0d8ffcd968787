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

// Gives what the heaps hold free back to the system. For the point between a phase that took
// many large buffers and one that takes others of another size: the heaps keep freed buffers for
// reuse, and the second phase, not served from those, would add its memory on top of them.
void GiveBackFreeMemory();

}  // namespace vel::platform

#include "platform/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace vel::platform {
namespace {

TEST(Memory, ChunkSizedBuffersComeFromTheHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own allocator takes the place of the C library's";
#endif
  ASSERT_FALSE(TuneAllocatorForLargeBuffers());
  size_t mapped_before = mallinfo2().hblks;
  auto buf = std::make_unique<char[]>(8u << 20);  // the largest chunk
  std::memset(buf.get(), 1, 8u << 20);
  EXPECT_EQ(mallinfo2().hblks, mapped_before);
}

// Resident bytes of this process, from the kernel's own count.
size_t Resident() {
  std::ifstream statm("/proc/self/statm");
  size_t total = 0;
  size_t resident = 0;
  statm >> total >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Chunk-sized buffers freed between small allocations that stay, as a run leaves them: the
// heaps keep them for reuse until asked to give them back.
TEST(Memory, FreedBuffersGoBackToTheSystemWhenAsked) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own allocator takes the place of the C library's";
#endif
  ASSERT_FALSE(TuneAllocatorForLargeBuffers());
  constexpr size_t kBuffers = 32;
  constexpr size_t kSize = 2u << 20;
  std::vector<std::unique_ptr<char[]>> buffers;
  std::vector<std::unique_ptr<char[]>> kept;  // small ones between the buffers, still in use
  for (size_t i = 0; i < kBuffers; ++i) {
    buffers.push_back(std::make_unique<char[]>(kSize));
    std::memset(buffers.back().get(), 1, kSize);
    kept.push_back(std::make_unique<char[]>(64));
  }
  buffers.clear();
  const size_t before = Resident();
  GiveBackFreeMemory();
  EXPECT_GE(before - std::min(before, Resident()), kBuffers * kSize / 2);
}

}  // namespace
}  // namespace vel::platform

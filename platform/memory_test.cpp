#include "platform/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <memory>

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

}  // namespace
}  // namespace vel::platform

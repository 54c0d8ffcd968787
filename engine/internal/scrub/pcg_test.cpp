#include "engine/internal/scrub/pcg.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace vel::scrub {
namespace {

TEST(Pcg, SameSeedSameSequenceOtherSeedOther) {
  Pcg a(42, 7), b(42, 7), c(43, 7), d(42, 8);
  std::set<uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    uint64_t x = a.Next();
    EXPECT_EQ(x, b.Next());
    EXPECT_NE(x, c.Next());
    EXPECT_NE(x, d.Next());
    seen.insert(x);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Pcg, BelowStaysBelowAndSpreadsEvenly) {
  Pcg rng(1, 2);
  EXPECT_EQ(rng.Below(1), 0u);
  // A small bound, and one just over 2^63 where nearly half the raw values are rejected.
  constexpr uint64_t kBuckets = 6;
  std::array<int, kBuckets> low{}, high{};
  constexpr int kDraws = 60000;
  for (int i = 0; i < kDraws; ++i) {
    uint64_t big = rng.Below((1ull << 63) + 1);
    ++high[big / ((1ull << 63) / kBuckets + 1)];
    uint64_t small = rng.Below(kBuckets);
    ASSERT_LT(small, kBuckets);
    ++low[small];
  }
  for (uint64_t k = 0; k < kBuckets; ++k) {
    EXPECT_NEAR(low[k], kDraws / 6, kDraws / 60) << k;
  }
  // The large bound's draws cover its whole range evenly too.
  EXPECT_NEAR(high[0] + high[1] + high[2], kDraws / 2, kDraws / 20);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(rng.Below(8), 8u);
}

}  // namespace
}  // namespace vel::scrub

#include "engine/internal/scrub/pcg.h"

namespace vel::scrub {
namespace {

using U128 = unsigned __int128;

constexpr U128 Make(uint64_t hi, uint64_t lo) { return (static_cast<U128>(hi) << 64) | lo; }

// The 128-bit LCG multiplier and increment of the PCG family.
constexpr U128 kMul = Make(2549297995355413924ull, 4865540595714422341ull);
constexpr U128 kInc = Make(6364136223846793005ull, 1442695040888963407ull);
// DXSM's own 64-bit multiplier.
constexpr uint64_t kCheapMul = 0xda942042e4dd58b5ull;

}  // namespace

uint64_t Pcg::Next() {
  state_ = state_ * kMul + kInc;
  uint64_t hi = static_cast<uint64_t>(state_ >> 64);
  uint64_t lo = static_cast<uint64_t>(state_);
  hi ^= hi >> 32;
  hi *= kCheapMul;
  hi ^= hi >> 48;
  hi *= lo | 1;
  return hi;
}

uint64_t Pcg::Below(uint64_t n) {
  if ((n & (n - 1)) == 0) return Next() & (n - 1);
  // Lemire's multiply-and-reject: the high word of x*n is uniform once the few low words below
  // 2^64 mod n are rejected.
  U128 m = static_cast<U128>(Next()) * n;
  uint64_t low = static_cast<uint64_t>(m);
  if (low < n) {
    uint64_t threshold = (0 - n) % n;
    while (low < threshold) {
      m = static_cast<U128>(Next()) * n;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

}  // namespace vel::scrub

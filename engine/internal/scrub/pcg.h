// The sampling generator of the scrub: a permuted congruential generator with 128 bits of state
// and the DXSM output function, seeded with two 64-bit words, and an unbiased draw below a bound.
// Seeded alike, it draws alike on every machine, so a sample can be drawn again.
#pragma once

#include <cstdint>

namespace vel::scrub {

class Pcg {
 public:
  // `hi` and `lo` are the two halves of the initial state.
  Pcg(uint64_t hi, uint64_t lo) : state_((static_cast<unsigned __int128>(hi) << 64) | lo) {}

  uint64_t Next();
  // A uniform value from 0 to n-1 (n > 0), without the bias of a plain remainder.
  uint64_t Below(uint64_t n);

 private:
  unsigned __int128 state_;
};

}  // namespace vel::scrub

// Inputs shared by the benchmarks: incompressible bytes and text-like compressible bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/strings.h"
#include "base/testutil/testutil.h"

namespace vel::bench {

inline Bytes RandomData(size_t n, uint64_t seed = 1) { return testutil::PseudoRandomBytes(n, seed); }

// Words of a small vocabulary in pseudo-random order: compresses about as well as documents.
inline Bytes TextData(size_t n, uint64_t seed = 1) {
  static constexpr std::string_view kWords[] = {
      "copia ",  "de ",      "seguridad ", "cifrada ",    "incremental ", "inmutable ", "archivo ", "carpeta ",
      "equipo ", "destino ", "fragmento ", "manifiesto ", "2024-05-17 ",  "factura ",   "cliente ", "total\n"};
  Bytes noise = testutil::PseudoRandomBytes(n / 4 + 1, seed);
  Bytes out;
  out.reserve(n + 16);
  for (size_t i = 0; out.size() < n; ++i) {
    std::string_view w = kWords[noise[i % noise.size()] % 16];
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(n);
  return out;
}

}  // namespace vel::bench

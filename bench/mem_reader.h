// A chunker input over bytes already in memory, so a benchmark times the chunker and not a file.
#pragma once

#include <algorithm>

#include "base/strings.h"
#include "engine/internal/cdc/cdc.h"

namespace vel::bench {

class MemReader final : public cdc::Reader {
 public:
  explicit MemReader(ByteView data) : data_(data) {}
  Result<size_t> Read(uint8_t* buf, size_t n) override {
    size_t k = std::min(n, data_.size());
    std::copy_n(data_.begin(), k, buf);
    data_ = data_.subspan(k);
    return k;
  }

 private:
  ByteView data_;
};

}  // namespace vel::bench

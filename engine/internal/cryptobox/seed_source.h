// Lets the chunker draw its gear seed from the sealing box's sub-keys.
#pragma once

#include "engine/internal/cdc/cdc.h"
#include "engine/internal/cryptobox/cryptobox.h"

namespace vel::cryptobox {

class BoxSeedSource final : public cdc::SeedSource {
 public:
  // The box must outlive this adapter.
  explicit BoxSeedSource(const Box& box) : box_(box) {}
  Result<Bytes> Subkey(std::string_view info, int n) const override { return box_.Subkey(info, n); }

 private:
  const Box& box_;
};

}  // namespace vel::cryptobox

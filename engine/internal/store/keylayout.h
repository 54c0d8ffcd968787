// Where a chunk lives in a destination: its identifier under a prefix, spread over folder levels
// of two identifier characters each so that no folder grows too large.
#pragma once

#include <string>
#include <string_view>

namespace vel::store {

struct KeyLayout {
  std::string Prefix;  // ends in "/" by convention; nothing is inserted after it
  int Shard = 0;       // number of two-character levels

  // Prefix, then Shard levels "xy/" taken from the identifier's front, then the identifier.
  // Without levels (Shard <= 0, or an identifier shorter than 2*Shard) Prefix + identifier.
  std::string Key(std::string_view id) const;
};

// The part of `key` after its last "/" (the whole key when it has none).
std::string IDFromKey(std::string_view key);

}  // namespace vel::store

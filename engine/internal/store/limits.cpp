/*
 * Picks a read's size bound from the last part of the key alone, so the folders before it do not
 * matter.
 */
#include "engine/internal/store/limits.h"

#include <algorithm>

#include "engine/internal/cdc/cdc.h"
#include "engine/internal/cryptobox/cryptobox.h"

namespace vel::store {
namespace {

// 64 lower-case hexadecimal characters.
bool IsChunkID(std::string_view name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

size_t MaxChunkObjectBytes() {
  // Worked out on the first call and kept; the initialisation of a local static is safe across
  // threads.
  static const size_t kBound = cryptobox::SealedBound(static_cast<size_t>(cdc::kDefaultParams.Max));
  return kBound;
}

size_t MaxObjectBytes(std::string_view key) {
  size_t slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  return IsChunkID(name) ? MaxChunkObjectBytes() : kMaxMetaObjectBytes;
}

}  // namespace vel::store

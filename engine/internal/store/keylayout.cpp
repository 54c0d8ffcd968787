/*
 * Builds keys and takes the identifier back out; the round trip works because the whole identifier
 * stays the last part, provided it holds no "/" itself.
 */
#include "engine/internal/store/keylayout.h"

namespace vel::store {

std::string KeyLayout::Key(std::string_view id) const {
  std::string key = Prefix;
  if (Shard > 0 && id.size() >= 2 * static_cast<size_t>(Shard)) {
    for (int i = 0; i < Shard; ++i) {
      key += id.substr(2 * static_cast<size_t>(i), 2);
      key += '/';
    }
  }
  key += id;
  return key;
}

std::string IDFromKey(std::string_view key) {
  size_t slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

}  // namespace vel::store

// The derivation labels of the machine keys. They determine every key of every repository, so
// they are fixed for all time: changing one would make every existing backup unreadable.
#pragma once

#include <string_view>

namespace vel::cryptobox {

// HKDF info of the AES-256-GCM data key.
inline constexpr std::string_view kDataKeyLabel = "velatra/v1/data-key/aes";
// HKDF info of the HMAC-SHA256 identifier key.
inline constexpr std::string_view kIdKeyLabel = "velatra/v1/id-key/mac";

static_assert(kDataKeyLabel.size() == 23 && kIdKeyLabel.size() == 21);

}  // namespace vel::cryptobox

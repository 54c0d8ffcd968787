// The update manifest ("latest.json" at the update address) and the program versions it names.
//
//   {"version": "0.1.3",
//    "url": "https://…/velatra-ui-0.1.3",
//    "signature": "<the text of the package's minisign signature file>",
//    "notes": "optional, for people"}
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vel::updater {

// A release version: three dot-separated decimal numbers, compared number by number.
struct Version {
  std::array<uint32_t, 3> parts{};
  friend auto operator<=>(const Version&, const Version&) = default;
};

Result<Version> ParseVersion(std::string_view text);

struct Manifest {
  std::string version;
  std::string url;
  std::string signature;
  std::string notes;
};

// Reads a manifest; every member but `notes` is required and must be a non-empty text, and the
// version must be readable.
Result<Manifest> ParseManifest(std::string_view text);

}  // namespace vel::updater

// The sealing box every benchmark and bench tool uses: keys derived from a fixed master key for
// one machine name, so restore_tool opens what backup_tool sealed. Never a user's keys.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/strings.h"
#include "engine/internal/cryptobox/cryptobox.h"

namespace vel::bench {

constexpr std::string_view kMachine = "bench";

inline Result<cryptobox::BoxPtr> FixedBox() {
  VEL_ASSIGN_OR_RETURN(cryptobox::MachineKeys keys, cryptobox::DeriveMachineKeys(Bytes(32, 0x42), kMachine));
  return cryptobox::Box::New(keys.dataKey, keys.idKey);
}

}  // namespace vel::bench

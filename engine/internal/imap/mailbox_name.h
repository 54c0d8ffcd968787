// Mailbox names on the wire: IMAP4rev1 names mailboxes in modified UTF-7 (printable ASCII as
// itself, "&" as "&-", every other character as "&" + UTF-16 in base64 with "," for "/" + "-"),
// so "Café" travels as "Caf&AOk-" and "日本語" as "&ZeVnLIqe-".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vel::imap {

// The UTF-8 text of a wire name, or nullopt when `wire` is not modified UTF-7 in its one
// canonical form (8-bit bytes, a broken "&" run, ASCII spelt in base64, a lone surrogate,
// two runs in a row). So two different wire names never decode to the same text.
std::optional<std::string> DecodeMailboxName(std::string_view wire);

// The wire name of a UTF-8 name, or nullopt when `utf8` is not valid UTF-8.
std::optional<std::string> EncodeMailboxName(std::string_view utf8);

}  // namespace vel::imap

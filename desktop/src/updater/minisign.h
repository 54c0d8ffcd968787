// Signatures in minisign's format, verified with Ed25519: the public key and signature files
// that `minisign -G` and `minisign -S` write, in the prehashed form (BLAKE2b-512 of the file,
// minisign's default) and the legacy form (the file itself).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strings.h"

namespace vel::updater {

using KeyId = std::array<uint8_t, 8>;

// The key id as minisign prints it: 16 upper-case hexadecimal digits, last byte first.
std::string KeyIdText(const KeyId& id);

struct PublicKey {
  KeyId id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the file
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;                 // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};  // covers `signature` followed by the trusted comment
};

// The text of a public key file: an "untrusted comment:" line, then the key in base64.
Result<PublicKey> ParsePublicKey(std::string_view file_text);
// The same file's text, itself in base64 (how a build carries the key in one line).
Result<PublicKey> ParsePublicKeyBase64(std::string_view base64_text);
// The text of a signature file: untrusted comment, signature, trusted comment, global signature.
Result<Signature> ParseSignature(std::string_view file_text);

// Checks, in this order, that the signature was made by `key` (key id), that it covers `data`,
// and that its trusted comment is the signer's. Any failure is an error; nothing is trusted then.
Error Verify(const PublicKey& key, const Signature& sig, ByteView data);

}  // namespace vel::updater

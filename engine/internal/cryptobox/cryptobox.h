// The sealing box of the unlocked machine: the two machine keys derived from the master key,
// the sealed-object format ("TCBK", version 1, nonce, AES-256-GCM over a Zstandard frame) and
// the keyed chunk identifiers. One Box is shared by every job and worker at the same time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strings.h"

namespace vel::cryptobox {

inline const Error kErrKeySize = Error::New("cryptobox: la clave debe tener 32 bytes", ErrKind::kInvalid);
inline const Error kErrTruncated = Error::New("cryptobox: objeto truncado", ErrKind::kCorrupt);
inline const Error kErrUnknownFormat = Error::New("cryptobox: objeto con formato desconocido", ErrKind::kCorrupt);
inline const Error kErrAuthFailed =
    Error::New("cryptobox: autenticación fallida (objeto corrupto o manipulado)", ErrKind::kCorrupt);

struct MachineKeys {
  Bytes dataKey;  // 32 bytes: the AES-256-GCM key of every sealed object
  Bytes idKey;    // 32 bytes: the HMAC key of chunk identifiers and the input of every sub-key
};

// The largest sealed object that `plaintext` bytes can become (incompressible data grows a
// little inside its frame).
size_t SealedBound(size_t plaintext);

// Derives the two machine keys from the 32-byte master key and the machine identity.
Result<MachineKeys> DeriveMachineKeys(ByteView master, std::string_view machine_id);

// A sealed object written in place into one buffer, which is never cleared: of the sealing
// bound for a small object, and for a large one a quarter of it at first, grown only as far as
// its frame needs, so that the many large chunks sealed at once hold little more than their bytes.
class SealedBuffer {
 public:
  SealedBuffer(std::unique_ptr<uint8_t[]> buf, size_t size) : buf_(std::move(buf)), size_(size) {}
  ByteView view() const { return {buf_.get(), size_}; }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_;
};

class Box {
 public:
  // Builds a box on copies of the two 32-byte keys (the caller may wipe its buffers after).
  static Result<std::shared_ptr<const Box>> New(ByteView data_key, ByteView id_key);
  ~Box();
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  // n bytes of HKDF-SHA256 under the identifier key with `info` (no salt).
  Result<Bytes> Subkey(std::string_view info, int n) const;
  // The 64 lower-case hex characters of HMAC-SHA256(idKey, data).
  std::string ChunkID(ByteView data) const;
  // Compresses and seals `plaintext`; `name` (chunk id or object key) is the associated data.
  Result<Bytes> Seal(ByteView plaintext, std::string_view name) const;
  // The same object, left in the buffer it was sealed in: for chunks, which are large, many at
  // once and only handed to a store.
  Result<SealedBuffer> SealInPlace(ByteView plaintext, std::string_view name) const;
  // Opens an object sealed under `name`.
  Result<Bytes> Open(ByteView sealed, std::string_view name) const;
  // The same, decrypting inside `sealed`'s own buffer, which the call consumes: no second
  // buffer of the object's size is needed on the way to the plaintext.
  Result<Bytes> Open(Bytes&& sealed, std::string_view name) const;

  struct Impl;

 private:
  explicit Box(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using BoxPtr = std::shared_ptr<const Box>;

}  // namespace vel::cryptobox

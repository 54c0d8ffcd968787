// The key file "wrapped.json": the machine's master key exists on disk only sealed ("wrapped")
// once under each secret that may unlock it, the user's passphrase and the recovery key shown
// once at setup, each through Argon2id and AES-256-GCM. The component keeps no state.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "platform/durablefs.h"

namespace vel::keyring {

inline const Error kErrWrongPassphrase =
    Error::New("keyring: la passphrase o clave de recuperación no es correcta", ErrKind::kInvalid);
inline const Error kErrNoKeyring = Error::New("keyring: no existe (equipo sin configurar)", ErrKind::kNotFound);
// No keychain can be reached: the process has no desktop session (no session bus).
inline const Error kErrNoKeychain = Error::New("keyring: el llavero del sistema no está disponible en este SO");

inline constexpr std::string_view kLabelPassphrase = "passphrase";
inline constexpr std::string_view kLabelRecovery = "recovery";
inline constexpr std::string_view kLabelKeychain = "keychain";

// The Argon2id cost of every wrap. The format does not record it, so a file opens only with
// the cost it was sealed with: always the default outside tests.
struct Argon2Cost {
  uint32_t time = 3;
  uint32_t memoryKiB = 262144;  // 256 MiB
  uint32_t lanes = 4;
};

// Fills the span with secure random bytes.
using RandomSource = std::function<Error(std::span<uint8_t>)>;

// How wraps are made and opened. The system always uses Options{} (the real cost and the
// system's secure random source); tests pass a lower cost or reproducible bytes.
struct Options {
  Argon2Cost cost;
  RandomSource random;                 // empty: the system's secure random source
  platform::FileSystem* fs = nullptr;  // where the key file is written; null: the real one
};

// One sealing of the master key.
struct Wrap {
  std::string Label;  // "passphrase", "recovery" or "keychain"; also the associated data
  Bytes Salt;         // 16 bytes
  Bytes Nonce;        // 12 bytes
  Bytes Sealed;       // the 32-byte master key encrypted, then its 16-byte tag
};

// The contents of the key file.
struct File {
  int Version = 0;
  std::string MachineID;
  std::vector<Wrap> Wraps;  // tried in this order

  // The master key from the passphrase or the recovery key (in any accepted spelling).
  Result<Bytes> Unlock(std::string_view secret, const Options& opts = {}) const;
  // Replaces the passphrase wrap by one under `new_passphrase`, placed last, and writes the file
  // to `path`. `master` is the unlocked master key the caller holds; it is not checked.
  Error ChangePassphrase(const std::string& path, ByteView master, std::string_view new_passphrase,
                         const Options& opts = {});
};

// What Create gives: the new master key and the recovery key in its grouped form, shown once.
// Both are wiped when the value goes away.
struct Created {
  Bytes master;
  std::string recoveryKey;

  Created() = default;
  Created(Created&&) noexcept = default;
  Created& operator=(Created&&) noexcept = default;
  ~Created();
};

// Makes a new master key and writes the key file at `path`, which must not exist.
Result<Created> Create(const std::string& path, std::string_view machine_id, std::string_view passphrase,
                       const Options& opts = {});
// Reads the key file; kErrNoKeyring when it does not exist.
Result<File> Load(const std::string& path);
// The key file from its text (a copy read from a destination), checked as Load checks it.
Result<File> Parse(std::string_view text);
// Refuses a path where something already is, with the text Create gives: a key file in use is
// never replaced.
Error RefuseExisting(const std::string& path);
// Refuses a passphrase that Create and ChangePassphrase would refuse, before any slow work.
Error CheckPassphrase(std::string_view passphrase);
// A new computer takes over a machine: writes the key file at `path`, which must not exist, with
// a wrap under the new passphrase and the recovery wraps of `copy` (the key file as a
// destination keeps it), whose recovery key opened `master`. The machine identity is the copy's.
Error CreateFromRecoveryCopy(const std::string& path, const File& copy, ByteView master, std::string_view passphrase,
                             const Options& opts = {});

// The key file as a destination keeps it: the same format with the "recovery" wrap alone.
// Whoever can read a destination could guess at a passphrase offline, never at the 200-bit
// recovery key; and an old copy kept by a versioned bucket opens with nothing a later
// passphrase change would have retired. Fails when the file holds no recovery wrap. The copy
// also carries a check of what it holds ("check", the SHA-256 of its fields), so that a copy
// damaged on the destination is told from a recovery key that does not open it; key files
// never carry it, and readers of the format ignore it.
Result<std::string> RecoveryCopy(const File& file);

// What the check of a copy read back says.
enum class CopyState {
  kUnchecked,  // written before copies carried a check
  kIntact,     // it holds exactly what was written
  kDamaged,    // it no longer holds what was written
};
struct ReadCopy {
  File file;
  CopyState state = CopyState::kUnchecked;
};
// A copy read from a destination, checked as Parse checks a key file, and against its check.
Result<ReadCopy> ParseRecoveryCopy(std::string_view text);

// The keychain wrap: a random secret kept in the session's keychain (platform/keychain.h), found
// by the key file's absolute path and machine identity, and a "keychain" wrap of the master key
// under it, so that the service unlocks by itself when the session's keychain is open. Without
// a session bus both fail with kErrNoKeychain and change nothing.
//
// Stores a fresh secret and replaces the file's keychain wraps by one under it, placed last,
// writing the file to `path`: first with the new wrap beside the old ones, then, once the
// keychain holds the new secret, without the old ones, so that a stop at any point leaves a
// secret in the keychain that opens the file on disk. A failure to store the secret leaves the
// file as it was.
Error StoreInOSKeychain(const std::string& path, const File& file, ByteView master, const Options& opts = {});
// The master key from the file's keychain wrap and the keychain's secret for `path`.
Result<Bytes> UnlockWithOSKeychain(const std::string& path, const File& file, const Options& opts = {});

// A fresh recovery key: 40 symbols of Crockford's base 32 in 8 groups of 5 joined by "-".
Result<std::string> NewRecoveryKey(const Options& opts = {});
// The canonical form of a typed recovery key (case, blanks, dashes and look-alike letters
// forgiven); a text that cannot be a key comes back without dashes and opens nothing.
std::string NormalizeRecoveryKey(std::string_view text);

}  // namespace vel::keyring

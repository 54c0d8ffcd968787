// Protection of small secrets at rest for the current user, in place of the operating system's
// per-user data protection: a random 32-byte key of the user, kept in a private file of the
// user's configuration folder, seals each value with AES-256-GCM. Whoever can read that file
// (the user, the administrator) can open the values; a copy of the protected data alone cannot.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace vel::platform {

// Marks a protected value: the prefix, then base64 of nonce, ciphertext and tag.
inline constexpr std::string_view kProtectedPrefix = "velatra-dp1:";
// Names the folder of the key in place of the default one (tests, other profiles).
inline constexpr const char* kDataProtectDirEnv = "VELATRA_DATAPROTECT_DIR";
inline constexpr std::string_view kDataProtectKeyFile = "dataprotect.key";

class DataProtector {
 public:
  // $VELATRA_DATAPROTECT_DIR when set, else <ConfigDir>/velatra; "" when neither is known.
  static std::string DefaultDir();

  // The key lives in `dir`/dataprotect.key; nothing is read or created until it is needed.
  explicit DataProtector(std::string dir = DefaultDir());
  ~DataProtector();
  DataProtector(const DataProtector&) = delete;
  DataProtector& operator=(const DataProtector&) = delete;

  // The protected form of `plain`. Creates the key (folder 0700, file 0600) on first use.
  Result<std::string> Protect(std::string_view plain);
  // The plain text of a protected value; a value without the prefix is returned unchanged. A
  // protected value that cannot be opened (another user's key, a lost key, damage) is an error.
  Result<std::string> Unprotect(std::string_view stored);
  static bool IsProtected(std::string_view stored);

  const std::string& dir() const { return dir_; }

 private:
  using Key = std::array<uint8_t, 32>;
  Result<const Key*> LoadKey(bool create) VEL_REQUIRES(mu_);

  Mutex mu_;
  const std::string dir_;
  std::optional<Key> key_ VEL_GUARDED_BY(mu_);
};

}  // namespace vel::platform

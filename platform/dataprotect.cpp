/*
 * Seals and opens small values with AES-256-GCM under one key file. Protect and Unprotect both
 * take the lock and ask LoadKey for the key, which is read from disk at the first need and then
 * kept in memory until the destructor wipes it. Protect may create the key, while Unprotect only
 * reads it. Both use the layout nonce, ciphertext, tag, encoded in base64 behind the prefix.
 */
#include "platform/dataprotect.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "base/mutex.h"
#include "base/strings.h"
#include "platform/env.h"
#include "platform/files.h"

namespace vel::platform {
namespace {

// 12 bytes is OpenSSL's default nonce length for GCM, so neither direction sets a length on the
// context; another size here would need that extra call.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Error CryptoError(std::string_view what) { return Error::New(fmt::format("dataprotect: {}", what)); }

// The key file, or nullopt when it does not exist. A file that is not the user's own private
// 32-byte regular file is refused rather than trusted.
Result<std::optional<std::array<uint8_t, 32>>> ReadKeyFile(const std::string& path) {
  VEL_TRY(CheckPathText(path));
  // A symbolic link in the last part of the path makes the open fail. The checks below use the
  // open descriptor, so the file they judge is the one that is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Absence is a result of its own, not an error, because LoadKey may answer it by creating the
    // key.
    if (errno == ENOENT) return std::optional<std::array<uint8_t, 32>>();
    return Error::FromErrno(errno, "open", path);
  }
  std::array<uint8_t, 32> key{};
  struct stat st {};
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = Error::FromErrno(errno, "stat", path);
  } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    err = Error::New(fmt::format("dataprotect: {}: la clave no es un archivo privado del usuario", path),
                     ErrKind::kPermission);
  } else if (st.st_size != static_cast<off_t>(key.size()) ||
             ::read(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size())) {
    err = Error::New(fmt::format("dataprotect: {}: clave de tamaño inválido", path), ErrKind::kInvalid);
  }
  ::close(fd);
  // The descriptor is closed by now on both paths. A short read may have left part of a key in the
  // buffer, so it is wiped before the error goes out.
  if (err) {
    Wipe(key.data(), key.size());
    return err;
  }
  return std::optional(key);
}

}  // namespace

std::string DataProtector::DefaultDir() {
  std::string dir = Getenv(kDataProtectDirEnv);
  // A variable that is set but empty counts as not set.
  if (!dir.empty()) return dir;
  std::string config = ConfigDir();
  return config.empty() ? std::string() : JoinPath(config, "velatra");
}

DataProtector::DataProtector(std::string dir) : dir_(std::move(dir)) {}

DataProtector::~DataProtector() {
  if (key_) Wipe(key_->data(), key_->size());
}

bool DataProtector::IsProtected(std::string_view stored) { return stored.starts_with(kProtectedPrefix); }

// Returns a pointer into key_, which stays valid for the life of the object because a loaded key
// is never replaced. Changes to the file after the first load are therefore not noticed by this
// object.
Result<const DataProtector::Key*> DataProtector::LoadKey(bool create) {
  if (key_) return &*key_;
  if (dir_.empty()) return Error::New("dataprotect: no se conoce la carpeta de configuración del usuario");
  std::string path = JoinPath(dir_, kDataProtectKeyFile);
  // A missing folder is no error yet: the key is then simply not found, and `create` decides what
  // follows.
  if (Exists(dir_)) VEL_TRY(CheckPrivateDir(dir_));
  VEL_ASSIGN_OR_RETURN(auto found, ReadKeyFile(path));
  if (!found) {
    if (!create) {
      return Error::New(fmt::format("dataprotect: no hay clave en {}", path), ErrKind::kNotFound);
    }
    VEL_TRY(MkdirAll(dir_, kPrivateDirMode));
    // Checked again because the folder may have appeared, with other permissions, since the check
    // above.
    VEL_TRY(CheckPrivateDir(dir_));
    Key fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return CryptoError("sin azar para la clave");
    Error written = WriteFileNew(path, ByteView(fresh.data(), fresh.size()), kPrivateFileMode);
    Wipe(fresh.data(), fresh.size());
    // Another process may have created the key first; then that one is the key.
    if (written && !written.Is(ErrKind::kExists)) return written;
    // The key is taken from the file and not from `fresh`, so that two processes creating it at
    // once both end up with the one that was stored.
    VEL_ASSIGN_OR_RETURN(found, ReadKeyFile(path));
    if (!found) return Error::New(fmt::format("dataprotect: {} desapareció al crearla", path), ErrKind::kNotFound);
  }
  key_ = *found;
  Wipe(found->data(), found->size());
  return &*key_;
}

Result<std::string> DataProtector::Protect(std::string_view plain) {
  MutexLock lock(mu_);
  VEL_ASSIGN_OR_RETURN(const Key* key, LoadKey(true));
  Bytes out(kNonceSize + plain.size() + kTagSize);
  // A new nonce for each value: GCM loses its protection when one key seals two values under the
  // same nonce.
  if (RAND_bytes(out.data(), kNonceSize) != 1) return CryptoError("sin azar para el nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  // The prefix is the associated data: a blob sealed for another use does not open here.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), out.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kProtectedPrefix.data()),
                              static_cast<int>(kProtectedPrefix.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len, in, static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                out.data() + kNonceSize + plain.size()) == 1;
  if (!ok) return CryptoError("no se pudo cifrar");
  return std::string(kProtectedPrefix) + Base64Encode(out);
}

Result<std::string> DataProtector::Unprotect(std::string_view stored) {
  // Decided before the lock and the key, so plain values pass even where no key exists.
  if (!IsProtected(stored)) return std::string(stored);
  auto sealed = Base64Decode(stored.substr(kProtectedPrefix.size()));
  // 12 + 16 = 28 bytes is the least a sealed value can have, which is an empty text; the check
  // also keeps the subtraction for `body` from wrapping below zero.
  if (!sealed || sealed->size() < kNonceSize + kTagSize) {
    return Error::New("dataprotect: valor protegido dañado", ErrKind::kCorrupt);
  }
  MutexLock lock(mu_);
  VEL_ASSIGN_OR_RETURN(const Key* key, LoadKey(false));
  // For a six-byte text the blob has 34 bytes, and 34 - 12 - 16 gives back 6.
  size_t body = sealed->size() - kNonceSize - kTagSize;
  std::string plain(body, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // Decryption writes its output before anything is verified. The tag must be set before the final
  // call, which compares it and fails on a wrong key, prefix, nonce or ciphertext.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), sealed->data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kProtectedPrefix.data()),
                              static_cast<int>(kProtectedPrefix.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &len, sealed->data() + kNonceSize, static_cast<int>(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                sealed->data() + kNonceSize + body) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  if (!ok) {
    // The buffer may hold text that failed the tag check, so it is wiped and not returned.
    Wipe(plain);
    return Error::New("dataprotect: el valor protegido no se puede abrir con la clave de este usuario",
                      ErrKind::kInvalid);
  }
  return plain;
}

}  // namespace vel::platform

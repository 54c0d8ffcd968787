#include "engine/internal/keyring/keyring.h"

#include <argon2.h>
#include <locale.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <wctype.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "base/json.h"
#include "platform/files.h"
#include "platform/keychain.h"

namespace vel::keyring {
namespace {

constexpr size_t kMasterSize = 32;
constexpr size_t kSaltSize = 16;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kRecoveryBytes = 25;
constexpr size_t kMinPassphrase = 8;  // Unicode code points
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// A key or secret that is wiped when it goes out of scope.
class Secret {
 public:
  explicit Secret(size_t n) : bytes_(n) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Wipe(bytes_); }
  uint8_t* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  ByteView view() const { return bytes_; }
  Bytes Release() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

// A text secret (a normalised recovery key) that is wiped when it goes out of scope.
class WipedString {
 public:
  explicit WipedString(std::string s) : s_(std::move(s)) {}
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  ~WipedString() { Wipe(s_); }
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

Error SystemRandom(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Error::New("keyring: la fuente aleatoria segura ha fallado");
  }
  return {};
}

Error Draw(const Options& opts, std::span<uint8_t> out) { return opts.random ? opts.random(out) : SystemRandom(out); }

Error TooShort() { return Error::New("keyring: la passphrase debe tener al menos 8 caracteres", ErrKind::kInvalid); }

// Argon2id of the secret under the salt: the 32-byte key that seals one wrap.
Error WrappingKey(std::string_view secret, ByteView salt, const Argon2Cost& cost, Secret& key) {
  int rc = argon2id_hash_raw(cost.time, cost.memoryKiB, cost.lanes, secret.data(), secret.size(), salt.data(),
                             salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return Error::New(fmt::format("keyring: argon2id: {}", argon2_error_message(rc)));
  return {};
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// AES-256-GCM of the master key; out receives ciphertext then tag (48 bytes).
bool GcmSeal(ByteView key, ByteView nonce, std::string_view aad, ByteView plain, uint8_t* out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
         EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(aad.data()),
                           static_cast<int>(aad.size())) == 1 &&
         EVP_EncryptUpdate(ctx.get(), out, &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
         EVP_EncryptFinal_ex(ctx.get(), out + plain.size(), &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + plain.size()) == 1;
}

bool GcmOpen(ByteView key, ByteView nonce, std::string_view aad, ByteView sealed, uint8_t* out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  ByteView body = sealed.first(sealed.size() - kTagSize);
  auto* tag = const_cast<uint8_t*>(sealed.data() + body.size());
  int n = 0;
  return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(aad.data()),
                           static_cast<int>(aad.size())) == 1 &&
         EVP_DecryptUpdate(ctx.get(), out, &n, body.data(), static_cast<int>(body.size())) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out + body.size(), &n) == 1;
}

// Seals the master key under a secret: a fresh salt and nonce, Argon2id, AES-256-GCM with the
// label as associated data.
Result<Wrap> SealWrap(ByteView master, std::string_view secret, std::string_view label, const Options& opts) {
  Wrap w;
  w.Label = std::string(label);
  w.Salt.resize(kSaltSize);
  w.Nonce.resize(kNonceSize);
  VEL_TRY(Draw(opts, w.Salt));
  VEL_TRY(Draw(opts, w.Nonce));
  Secret key(32);
  VEL_TRY(WrappingKey(secret, w.Salt, opts.cost, key));
  w.Sealed.resize(master.size() + kTagSize);
  if (!GcmSeal(key.view(), w.Nonce, label, master, w.Sealed.data())) {
    return Error::New("keyring: no se pudo sellar la clave maestra");
  }
  return w;
}

// The master key from one wrap, or kErrWrongPassphrase for any failure: a wrong secret and a
// damaged wrap cannot be told apart. A nonce or sealed part of the wrong length (which the
// cipher cannot take) is a wrap that does not open.
Result<Bytes> OpenWrap(const Wrap& w, std::string_view secret, const Options& opts) {
  if (w.Nonce.size() != kNonceSize || w.Sealed.size() != kMasterSize + kTagSize) return kErrWrongPassphrase;
  Secret key(32);
  if (WrappingKey(secret, w.Salt, opts.cost, key)) return kErrWrongPassphrase;
  Secret master(kMasterSize);
  if (!GcmOpen(key.view(), w.Nonce, w.Label, w.Sealed, master.data())) return kErrWrongPassphrase;
  return master.Release();
}

using json::Field;

constexpr auto kWrapFields = json::Fields(Field("label", &Wrap::Label), Field("salt", &Wrap::Salt),
                                          Field("nonce", &Wrap::Nonce), Field("sealed", &Wrap::Sealed));
constexpr auto kFileFields = json::Fields(Field("version", &File::Version), Field("machineId", &File::MachineID),
                                          Field("wraps", &File::Wraps, json::IfEmpty::kNull));

}  // namespace

// The two records of the key file, outside the unnamed namespace so that json finds them through
// argument-dependent lookup.
json::Value ToJson(const Wrap& w) { return kWrapFields.Write(w); }

Error FromJson(const json::Value& v, Wrap& w) { return kWrapFields.Get(v, w); }

Error FromJson(const json::Value& v, File& f) { return kFileFields.Get(v, f); }

namespace {

std::string EncodeFile(const File& f) { return json::EncodeIndent(kFileFields.Write(f)); }

Error AlreadyThere(const std::string& path) {
  return Error::New(fmt::format("keyring: ya existe {} (no se sobreescribe una master en uso)", path),
                    ErrKind::kExists);
}

// Writes a key file where none is: never replaces one, even one that appeared since a caller
// looked.
Error WriteNewKeyFile(const std::string& path, const File& f, const Options& opts) {
  Error err =
      platform::WriteFileNew(platform::OrReal(opts.fs), path, AsBytes(EncodeFile(f)), platform::kPrivateFileMode);
  return err.Is(ErrKind::kExists) ? AlreadyThere(path) : err;
}

// Replaces the file at `path` through path + ".tmp" (mode 0600, synced, renamed into place):
// a key file already there stays whole until the rename succeeds.
Error WriteKeyFile(const std::string& path, const File& f, const Options& opts) {
  return platform::WriteFileAtomic(platform::OrReal(opts.fs), path, AsBytes(EncodeFile(f)), platform::kPrivateFileMode);
}

// The C library's Unicode case tables, through a locale object of our own (the process-wide
// locale is left alone).
char32_t ToUpper(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 'a' + 'A' : cp;
  static const locale_t kUtf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (kUtf8 == locale_t{}) return cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), kUtf8));
}

// White space as trimming counts it: ASCII blanks and controls, NEL, NBSP and Unicode spaces.
bool IsSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!IsSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    // Step back to the start of the last character.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    Rune r = DecodeRune(s.substr(start));
    if (r.len != s.size() - start || !IsSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

std::string Grouped(std::string_view symbols) {
  std::string out;
  for (size_t i = 0; i < symbols.size(); i += 5) {
    if (i > 0) out += '-';
    out += symbols.substr(i, 5);
  }
  return out;
}

}  // namespace

Created::~Created() {
  Wipe(master);
  Wipe(recoveryKey);
}

Result<std::string> NewRecoveryKey(const Options& opts) {
  Secret raw(kRecoveryBytes);
  VEL_TRY(Draw(opts, std::span<uint8_t>(raw.data(), raw.size())));
  // 200 bits, most significant first, 5 bits per symbol (the bit order of RFC 4648 base 32).
  ByteView bytes = raw.view();
  std::string symbols(40, '0');
  for (size_t s = 0; s < symbols.size(); ++s) {
    size_t bit = s * 5, at = bit / 8;
    unsigned pair = (unsigned{bytes[at]} << 8) | (at + 1 < bytes.size() ? bytes[at + 1] : 0u);
    symbols[s] = kAlphabet[(pair >> (11 - bit % 8)) & 31];
  }
  std::string key = Grouped(symbols);
  Wipe(symbols);
  return key;
}

std::string NormalizeRecoveryKey(std::string_view text) {
  std::string upper;
  for (std::string_view rest = TrimSpace(text); !rest.empty();) {
    Rune r = DecodeRune(rest);  // an invalid byte reads as U+FFFD and is written as such
    AppendRune(upper, ToUpper(r.cp));
    rest.remove_prefix(r.len);
  }
  std::string cleaned;
  for (char c : upper) {
    switch (c) {
      case ' ':
      case '-': break;
      case 'I':
      case 'L': cleaned += '1'; break;
      case 'O': cleaned += '0'; break;
      default: cleaned += c;
    }
  }
  Wipe(upper);
  if (cleaned.size() < 40 || cleaned.size() >= 45) return cleaned;
  std::string key = Grouped(std::string_view(cleaned).substr(0, 40));
  Wipe(cleaned);
  return key;
}

Error RefuseExisting(const std::string& path) { return platform::Exists(path) ? AlreadyThere(path) : Error(); }

Error CheckPassphrase(std::string_view passphrase) {
  return CountCodePoints(passphrase) < kMinPassphrase ? TooShort() : Error();
}

Result<Created> Create(const std::string& path, std::string_view machine_id, std::string_view passphrase,
                       const Options& opts) {
  VEL_TRY(CheckPassphrase(passphrase));
  VEL_TRY(RefuseExisting(path));

  Created made;
  made.master.resize(kMasterSize);
  VEL_TRY(Draw(opts, made.master));
  VEL_ASSIGN_OR_RETURN(made.recoveryKey, NewRecoveryKey(opts));

  File f;
  f.Version = 1;
  f.MachineID = std::string(machine_id);
  VEL_ASSIGN_OR_RETURN(Wrap byPassphrase, SealWrap(made.master, passphrase, kLabelPassphrase, opts));
  WipedString normalized(NormalizeRecoveryKey(made.recoveryKey));
  VEL_ASSIGN_OR_RETURN(Wrap byRecovery, SealWrap(made.master, normalized.str(), kLabelRecovery, opts));
  f.Wraps = {std::move(byPassphrase), std::move(byRecovery)};

  VEL_TRY(WriteNewKeyFile(path, f, opts));
  return made;
}

Result<File> Load(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) {
    if (text.error().Is(ErrKind::kNotFound)) return kErrNoKeyring;
    return text.error();
  }
  return Parse(*text);
}

Result<File> Parse(std::string_view text) {
  File f;
  if (Error e = json::Unmarshal(text, f)) return WrapCorrupt(e, "keyring: wrapped.json corrupto");
  if (f.Version != 1) return Error::New(fmt::format("keyring: versión {} desconocida", f.Version), ErrKind::kCorrupt);
  return f;
}

Error CreateFromRecoveryCopy(const std::string& path, const File& copy, ByteView master, std::string_view passphrase,
                             const Options& opts) {
  VEL_TRY(CheckPassphrase(passphrase));
  VEL_TRY(RefuseExisting(path));
  File f;
  f.Version = 1;
  f.MachineID = copy.MachineID;
  VEL_ASSIGN_OR_RETURN(Wrap byPassphrase, SealWrap(master, passphrase, kLabelPassphrase, opts));
  f.Wraps.push_back(std::move(byPassphrase));
  for (const Wrap& w : copy.Wraps) {
    if (w.Label == kLabelRecovery) f.Wraps.push_back(w);
  }
  return WriteNewKeyFile(path, f, opts);
}

namespace {

// The key of the copy's check, which a key file never carries.
constexpr std::string_view kCopyCheckKey = "check";

// The hexadecimal SHA-256 of what a copy holds, in a form of its own that does not depend on
// how the JSON text is laid out.
std::string CopyCheck(const File& f) {
  std::string text = fmt::format("velatra key file copy\n{}\n{}\n", f.Version, f.MachineID);
  for (const Wrap& w : f.Wraps) {
    text +=
        fmt::format("{}\n{}\n{}\n{}\n", w.Label, Base64Encode(w.Salt), Base64Encode(w.Nonce), Base64Encode(w.Sealed));
  }
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
  return HexEncode(ByteView(digest, size));
}

}  // namespace

Result<std::string> RecoveryCopy(const File& file) {
  File copy;
  copy.Version = file.Version;
  copy.MachineID = file.MachineID;
  for (const Wrap& w : file.Wraps) {
    if (w.Label == kLabelRecovery) copy.Wraps.push_back(w);
  }
  if (copy.Wraps.empty()) return Error::New("keyring: el fichero de claves no tiene clave de recuperación");
  json::Value v = kFileFields.Write(copy);
  v[std::string(kCopyCheckKey)] = CopyCheck(copy);
  return json::EncodeIndent(v);
}

Result<ReadCopy> ParseRecoveryCopy(std::string_view text) {
  VEL_ASSIGN_OR_RETURN(File f, Parse(text));
  ReadCopy read{std::move(f), CopyState::kUnchecked};
  const std::string check_key(kCopyCheckKey);
  Result<json::Value> v = json::Parse(text);
  if (!v.ok() || !v->is_object() || !v->contains(check_key)) return read;
  const json::Value& check = (*v)[check_key];
  read.state =
      check.is_string() && check.get<std::string>() == CopyCheck(read.file) ? CopyState::kIntact : CopyState::kDamaged;
  return read;
}

Result<Bytes> File::Unlock(std::string_view secret, const Options& opts) const {
  WipedString normalized(NormalizeRecoveryKey(secret));
  for (const auto& w : Wraps) {
    auto master = OpenWrap(w, w.Label == kLabelRecovery ? std::string_view(normalized.str()) : secret, opts);
    if (master) return master;
  }
  return kErrWrongPassphrase;
}

Error File::ChangePassphrase(const std::string& path, ByteView master, std::string_view new_passphrase,
                             const Options& opts) {
  if (CountCodePoints(new_passphrase) < kMinPassphrase) return TooShort();
  VEL_ASSIGN_OR_RETURN(Wrap fresh, SealWrap(master, new_passphrase, kLabelPassphrase, opts));
  File next = *this;
  std::erase_if(next.Wraps, [](const Wrap& w) { return w.Label == kLabelPassphrase; });
  next.Wraps.push_back(std::move(fresh));
  VEL_TRY(WriteKeyFile(path, next, opts));
  Wraps = std::move(next.Wraps);
  return {};
}

namespace {

constexpr size_t kKeychainSecretBytes = 32;

// The keychain item of the key file at `path`: the same file at the same place, for the same
// machine. The path is made absolute, as a relative work folder names a different place from
// another current folder.
platform::KeychainItem KeychainItemOf(const std::string& path, const File& file) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  std::string where = ec ? path : absolute.lexically_normal().string();
  return platform::KeychainItem{"com.tolvenworks.velatra.KeyFile",
                                {{"keyfile", where}, {"machine", file.MachineID}},
                                fmt::format("Velatra: clave del equipo {}", file.MachineID)};
}

// The keychain's own failures, told in the key file's words; the cause's identity is kept.
Error KeychainError(const Error& e) {
  if (e.Is(platform::kErrNoSessionBus)) return kErrNoKeychain;
  if (e.Is(platform::kErrNoKeychainItem))
    return vel::Wrap(e, "keyring: el llavero del sistema no guarda la clave de este equipo");
  return vel::Wrap(e, "keyring: llavero del sistema");
}

}  // namespace

Error StoreInOSKeychain(const std::string& path, const File& file, ByteView master, const Options& opts) {
  if (!platform::HasSessionBus()) return kErrNoKeychain;
  Secret raw(kKeychainSecretBytes);
  VEL_TRY(Draw(opts, std::span<uint8_t>(raw.data(), raw.size())));
  WipedString secret(Base64Encode(raw.view()));
  VEL_ASSIGN_OR_RETURN(Wrap byKeychain, SealWrap(master, secret.str(), kLabelKeychain, opts));
  // The new wrap joins the file before the keychain takes the new secret, and the old ones leave
  // only after: wherever the process stops, the secret in the keychain opens the file on disk.
  File both = file;
  both.Wraps.push_back(byKeychain);
  VEL_TRY(WriteKeyFile(path, both, opts));
  if (Error e = platform::KeychainStore(KeychainItemOf(path, file), secret.str())) {
    (void)WriteKeyFile(path, file, opts);
    return KeychainError(e);
  }
  File next = file;
  std::erase_if(next.Wraps, [](const Wrap& w) { return w.Label == kLabelKeychain; });
  next.Wraps.push_back(std::move(byKeychain));
  return WriteKeyFile(path, next, opts);
}

Result<Bytes> UnlockWithOSKeychain(const std::string& path, const File& file, const Options& opts) {
  if (!platform::HasSessionBus()) return kErrNoKeychain;
  const bool has_wrap =
      std::any_of(file.Wraps.begin(), file.Wraps.end(), [](const Wrap& w) { return w.Label == kLabelKeychain; });
  if (!has_wrap) {
    return Error::New("keyring: el fichero de claves no tiene clave en el llavero del sistema", ErrKind::kNotFound);
  }
  auto found = platform::KeychainLookup(KeychainItemOf(path, file));
  if (!found) return KeychainError(found.error());
  WipedString secret(std::move(*found));
  for (const Wrap& w : file.Wraps) {
    if (w.Label != kLabelKeychain) continue;
    if (auto master = OpenWrap(w, secret.str(), opts)) return master;
  }
  return Error::New("keyring: la clave del llavero del sistema no abre el fichero de claves", ErrKind::kInvalid);
}

}  // namespace vel::keyring

#include "engine/internal/cryptobox/cryptobox.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "engine/internal/cryptobox/labels.h"
#include "engine/internal/cryptobox/pool.h"

namespace vel::cryptobox {
namespace {

constexpr size_t kKeySize = 32;
constexpr uint8_t kMagic[4] = {'T', 'C', 'B', 'K'};
constexpr uint8_t kVersion = 1;
constexpr size_t kNonceSize = 12;
constexpr size_t kHeaderSize = sizeof kMagic + 1 + kNonceSize;  // 17
constexpr size_t kTagSize = 16;
// EVP update calls take int lengths; larger inputs go through in steps.
constexpr size_t kMaxStep = 1u << 30;
// The decompressor accepts windows up to 512 MiB, far above what the compressor ever writes.
constexpr int kMaxWindowLog = 29;

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, Deleter<EVP_CIPHER_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using MacPtr = std::unique_ptr<EVP_MAC, Deleter<EVP_MAC_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, Deleter<ZSTD_freeCCtx>>;
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, Deleter<ZSTD_freeDCtx>>;

// The reason of the oldest queued OpenSSL failure, behind `what`; clears this thread's queue.
Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return Error::New(fmt::format("{}: {}", what, reason != nullptr ? reason : "fallo de OpenSSL"));
}

Error ZstdError(size_t code, ErrKind kind = ErrKind::kOther) {
  return Error::New(fmt::format("zstd: {}", ZSTD_getErrorName(code)), kind);
}
// A frame that does not decompress came out of an object that opened: damaged data.
Error ZstdDecodeError(size_t code) { return ZstdError(code, ErrKind::kCorrupt); }

// HKDF-SHA256 (extract and expand); an empty salt is the RFC's default of zero bytes.
Result<Bytes> Hkdf(ByteView key, ByteView salt, std::string_view info, size_t n) {
  KdfPtr kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return OpenSSLError("hkdf");
  KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return OpenSSLError("hkdf");
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(SN_sha256), 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size());
  if (!salt.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  }
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  *p = OSSL_PARAM_construct_end();
  Bytes out(n);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    Wipe(out);
    return OpenSSLError("hkdf");
  }
  return out;
}

// A broken primitive on in-memory data (only possible when memory runs out) where the operation
// promises never to fail: nothing sensible can go on.
[[noreturn]] void Fatal(std::string_view what) {
  std::fprintf(stderr, "cryptobox: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

struct Compressor {
  CCtxPtr cctx;
};

struct Decompressor {
  DCtxPtr dctx;
};

struct CipherCtx {
  CipherCtxPtr ctx;
};

struct MacCtx {
  MacCtxPtr ctx;
};

Result<std::unique_ptr<Compressor>> NewCompressor() {
  auto c = std::make_unique<Compressor>();
  c->cctx.reset(ZSTD_createCCtx());
  if (!c->cctx) return Error::New("zstd: no se pudo crear el compresor");
  // The library's default level, with the frame checksum that it leaves out unless asked.
  size_t rc = ZSTD_CCtx_setParameter(c->cctx.get(), ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT);
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setParameter(c->cctx.get(), ZSTD_c_checksumFlag, 1);
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setParameter(c->cctx.get(), ZSTD_c_stableInBuffer, 1);
  if (ZSTD_isError(rc)) return ZstdError(rc);
  return c;
}

Result<std::unique_ptr<Decompressor>> NewDecompressor() {
  auto d = std::make_unique<Decompressor>();
  d->dctx.reset(ZSTD_createDCtx());
  if (!d->dctx) return Error::New("zstd: no se pudo crear el descompresor");
  size_t rc = ZSTD_DCtx_setParameter(d->dctx.get(), ZSTD_d_windowLogMax, kMaxWindowLog);
  if (ZSTD_isError(rc)) return ZstdError(rc);
  return d;
}

// A cipher context keyed for one direction. Pooled contexts are copies of it, so the data key
// lives only inside the cipher's own state.
Result<CipherCtxPtr> NewKeyedCipher(ByteView key, bool encrypt) {
  CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  if (!cipher) return OpenSSLError("aes-256-gcm");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return OpenSSLError("aes-256-gcm");
  if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1) {
    return OpenSSLError("aes-256-gcm");
  }
  return ctx;
}

Result<std::unique_ptr<CipherCtx>> CopyCipher(const EVP_CIPHER_CTX* keyed) {
  auto c = std::make_unique<CipherCtx>();
  c->ctx.reset(EVP_CIPHER_CTX_new());
  if (!c->ctx || EVP_CIPHER_CTX_copy(c->ctx.get(), keyed) != 1) return OpenSSLError("aes-256-gcm");
  return c;
}

Result<MacCtxPtr> NewKeyedMac(ByteView key) {
  MacPtr mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
  if (!mac) return OpenSSLError("hmac");
  MacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return OpenSSLError("hmac");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(SN_sha256), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return OpenSSLError("hmac");
  return ctx;
}

Result<std::unique_ptr<MacCtx>> CopyMac(const EVP_MAC_CTX* keyed) {
  auto m = std::make_unique<MacCtx>();
  m->ctx.reset(EVP_MAC_CTX_dup(keyed));
  if (!m->ctx) return OpenSSLError("hmac");
  return m;
}

// Feeds `data` to a cipher context in steps that fit its int lengths; out == nullptr feeds
// associated data.
bool CipherUpdate(EVP_CIPHER_CTX* ctx, uint8_t* out, ByteView data) {
  while (!data.empty()) {
    size_t step = std::min(data.size(), kMaxStep);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, data.data(), static_cast<int>(step)) != 1) return false;
    if (out != nullptr) out += written;
    data = data.subspan(step);
  }
  return true;
}

// Encrypts `plain` into out[0, n), which may be where `plain` lies, and writes the tag at
// out[n, n + 16).
bool GcmSeal(EVP_CIPHER_CTX* ctx, const uint8_t* nonce, ByteView aad, ByteView plain, uint8_t* out) {
  int last = 0;
  return EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, 1, nullptr) == 1 && CipherUpdate(ctx, nullptr, aad) &&
         CipherUpdate(ctx, out, plain) && EVP_CipherFinal_ex(ctx, out + plain.size(), &last) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out + plain.size()) == 1;
}

// Decrypts ciphertext-and-tag `sealed` into out[0, sealed.size() - 16); false when it does not
// authenticate.
bool GcmOpen(EVP_CIPHER_CTX* ctx, const uint8_t* nonce, ByteView aad, ByteView sealed, uint8_t* out) {
  ByteView body = sealed.first(sealed.size() - kTagSize);
  auto* tag = const_cast<uint8_t*>(sealed.data() + body.size());
  int last = 0;
  bool ok = EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, 0, nullptr) == 1 && CipherUpdate(ctx, nullptr, aad) &&
            CipherUpdate(ctx, out, body) && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_CipherFinal_ex(ctx, out + body.size(), &last) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

// Compresses `plain` into one frame at out[0, n) and returns n; `out` holds `room` bytes, at
// least ZSTD_compressBound(plain.size()).
Result<size_t> CompressInto(Compressor& c, ByteView plain, uint8_t* out, size_t room) {
  size_t n = ZSTD_compress2(c.cctx.get(), out, room, plain.data(), plain.size());
  if (ZSTD_isError(n)) return ZstdError(n);
  return n;
}

// Decompresses a frame whose header does not state its size (not written by this box, but
// still a valid frame), growing the output as it goes.
Result<Bytes> DecompressStreaming(ZSTD_DCtx* dctx, ByteView frame) {
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  Bytes out(std::max(frame.size() * 4, ZSTD_DStreamOutSize()));
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  size_t produced = 0;
  for (;;) {
    ZSTD_outBuffer ob{out.data() + produced, out.size() - produced, 0};
    size_t rc = ZSTD_decompressStream(dctx, &ob, &in);
    if (ZSTD_isError(rc)) return ZstdDecodeError(rc);
    produced += ob.pos;
    bool full = produced == out.size();
    if (rc == 0 && in.pos == in.size) break;
    if (full) {
      out.resize(out.size() * 2);
    } else if (in.pos == in.size) {
      return Error::New("zstd: trama incompleta", ErrKind::kCorrupt);
    }
  }
  out.resize(produced);
  return out;
}

// One call into an output of the exact size when the input is a single frame that states its
// content size (every frame this box writes); the streaming path otherwise.
Result<Bytes> Decompress(ZSTD_DCtx* dctx, ByteView frame) {
  size_t frame_len = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(frame_len) || frame_len != frame.size()) return DecompressStreaming(dctx, frame);
  unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return DecompressStreaming(dctx, frame);
  // No frame yields more than 32 KiB per byte of it (the densest block, 4 bytes, repeats one byte
  // 128 KiB times): a stated size beyond that is damage, and is not allocated first.
  constexpr unsigned long long kMaxBytesPerFrameByte = 1u << 15;
  if (size / kMaxBytesPerFrameByte > frame.size()) {
    return Error::New("zstd: la trama anuncia más datos de los que puede contener", ErrKind::kCorrupt);
  }
  Bytes out(size);
  size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) return ZstdDecodeError(n);
  if (n != size) return Error::New("zstd: tamaño descomprimido distinto del anunciado", ErrKind::kCorrupt);
  return out;
}

}  // namespace

struct Box::Impl {
  // Declared before the pools, which copy them and must be destroyed first.
  CipherCtxPtr sealKeyed;
  CipherCtxPtr openKeyed;
  MacCtxPtr macKeyed;
  Bytes idKey;  // the box's own copy, for sub-keys; wiped with the box

  Pool<CipherCtx> sealers{[this] { return CopyCipher(sealKeyed.get()); }};
  Pool<CipherCtx> openers{[this] { return CopyCipher(openKeyed.get()); }};
  Pool<MacCtx> macs{[this] { return CopyMac(macKeyed.get()); }};
  Pool<Compressor> compressors{NewCompressor};
  Pool<Decompressor> decompressors{NewDecompressor};

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { Wipe(idKey); }
};

Result<MachineKeys> DeriveMachineKeys(ByteView master, std::string_view machine_id) {
  if (master.size() != kKeySize) return kErrKeySize;
  if (machine_id.empty()) return Error::New("cryptobox: machineID vacío", ErrKind::kInvalid);
  ByteView salt = AsBytes(machine_id);
  MachineKeys keys;
  {
    auto data_key = Hkdf(master, salt, kDataKeyLabel, kKeySize);
    if (!data_key) return Wrap(data_key.error(), "cryptobox: derivando dataKey");
    keys.dataKey = std::move(data_key).value();
  }
  auto id_key = Hkdf(master, salt, kIdKeyLabel, kKeySize);
  if (!id_key) {
    Wipe(keys.dataKey);
    return Wrap(id_key.error(), "cryptobox: derivando idKey");
  }
  keys.idKey = std::move(id_key).value();
  return keys;
}

Result<std::shared_ptr<const Box>> Box::New(ByteView data_key, ByteView id_key) {
  if (data_key.size() != kKeySize || id_key.size() != kKeySize) return kErrKeySize;
  auto impl = std::make_unique<Impl>();
  VEL_ASSIGN_OR_RETURN(impl->sealKeyed, NewKeyedCipher(data_key, true));
  VEL_ASSIGN_OR_RETURN(impl->openKeyed, NewKeyedCipher(data_key, false));
  VEL_ASSIGN_OR_RETURN(impl->macKeyed, NewKeyedMac(id_key));
  impl->idKey.assign(id_key.begin(), id_key.end());
  // One compressor and one decompressor now, so that a library that cannot build them fails
  // here rather than at the first object.
  {
    VEL_ASSIGN_OR_RETURN(auto compressor, impl->compressors.Take());
    VEL_ASSIGN_OR_RETURN(auto decompressor, impl->decompressors.Take());
  }
  return std::shared_ptr<const Box>(new Box(std::move(impl)));
}

Box::Box(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Box::~Box() = default;

Result<Bytes> Box::Subkey(std::string_view info, int n) const {
  if (info.empty() || n <= 0) return Error::New("cryptobox: Subkey exige info y n > 0", ErrKind::kInvalid);
  return Hkdf(impl_->idKey, {}, info, static_cast<size_t>(n));
}

std::string Box::ChunkID(ByteView data) const {
  auto mac = impl_->macs.Take();
  if (!mac) Fatal(mac.error().text());
  EVP_MAC_CTX* ctx = (*mac)->ctx.get();
  uint8_t digest[32];
  size_t len = 0;
  // A null key restarts the context with the key it already holds.
  if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1 || EVP_MAC_update(ctx, data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx, digest, &len, sizeof digest) != 1 || len != sizeof digest) {
    Fatal(OpenSSLError("hmac").text());
  }
  return HexEncode(digest);
}

size_t SealedBound(size_t plaintext) { return kHeaderSize + ZSTD_compressBound(plaintext) + kTagSize; }

namespace {

// Plaintexts from this size on are sealed into a buffer of a quarter of the sealing bound at
// first, grown as their frame needs it: most chunks compress well, and a dozen large ones are
// sealed at once, whose buffers of the whole bound would hold tens of megabytes never written.
constexpr size_t kGrowFrom = 1 << 20;

// Compresses `plain` into one frame right after the header of `buf`, which holds `room` bytes,
// leaving room for the tag after it; `buf` is grown (header and frame so far kept) up to the
// sealing bound when the frame needs more. Returns the frame's length.
Result<size_t> CompressGrowing(Compressor& c, ByteView plain, std::unique_ptr<uint8_t[]>& buf, size_t room) {
  const size_t bound = SealedBound(plain.size());
  ZSTD_CCtx* cctx = c.cctx.get();
  size_t rc = ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setPledgedSrcSize(cctx, plain.size());
  if (ZSTD_isError(rc)) return ZstdError(rc);
  ZSTD_inBuffer in{plain.data(), plain.size(), 0};
  size_t frame_len = 0;
  for (;;) {
    ZSTD_outBuffer out{buf.get() + kHeaderSize, room - kHeaderSize - kTagSize, frame_len};
    size_t left = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) return ZstdError(left);
    frame_len = out.pos;
    if (left == 0) return frame_len;
    // Never reached at the bound, which holds any frame of this plaintext.
    if (room >= bound) return Error::New("zstd: el bloque comprimido no cabe en su cota");
    const size_t grown = std::min(bound, room * 2);
    auto bigger = std::make_unique_for_overwrite<uint8_t[]>(grown);
    std::memcpy(bigger.get(), buf.get(), kHeaderSize + frame_len);
    buf = std::move(bigger);
    room = grown;
  }
}

}  // namespace

// The frame is compressed straight after the header and encrypted where it lies, the tag
// after it.
Result<SealedBuffer> Box::SealInPlace(ByteView plaintext, std::string_view name) const {
  const size_t bound = SealedBound(plaintext.size());
  size_t room = plaintext.size() >= kGrowFrom ? bound / 4 : bound;
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(room);
  size_t frame_len = 0;
  {
    VEL_ASSIGN_OR_RETURN(auto compressor, impl_->compressors.Take());
    if (room == bound) {
      VEL_ASSIGN_OR_RETURN(frame_len, CompressInto(*compressor, plaintext, buf.get() + kHeaderSize,
                                                   ZSTD_compressBound(plaintext.size())));
    } else {
      VEL_ASSIGN_OR_RETURN(frame_len, CompressGrowing(*compressor, plaintext, buf, room));
    }
  }
  uint8_t* nonce = buf.get() + sizeof kMagic + 1;
  if (RAND_bytes(nonce, kNonceSize) != 1) return OpenSSLError("cryptobox: fuente aleatoria");
  std::memcpy(buf.get(), kMagic, sizeof kMagic);
  buf[sizeof kMagic] = kVersion;
  uint8_t* frame = buf.get() + kHeaderSize;
  VEL_ASSIGN_OR_RETURN(auto sealer, impl_->sealers.Take());
  if (!GcmSeal(sealer->ctx.get(), nonce, AsBytes(name), ByteView(frame, frame_len), frame)) {
    return OpenSSLError("aes-256-gcm");
  }
  return SealedBuffer(std::move(buf), kHeaderSize + frame_len + kTagSize);
}

// A copy of its own exact size, so that an object kept for long holds no more than its bytes.
Result<Bytes> Box::Seal(ByteView plaintext, std::string_view name) const {
  VEL_ASSIGN_OR_RETURN(SealedBuffer sealed, SealInPlace(plaintext, name));
  return Bytes(sealed.view().begin(), sealed.view().end());
}

namespace {

// The checks of an object's header that come before its authentication.
Error CheckHeader(ByteView sealed) {
  if (sealed.size() < kHeaderSize) return kErrTruncated;
  if (CRYPTO_memcmp(sealed.data(), kMagic, sizeof kMagic) != 0) return kErrUnknownFormat;
  if (sealed[sizeof kMagic] != kVersion) return kErrUnknownFormat;
  if (sealed.size() < kHeaderSize + kTagSize) return kErrAuthFailed;
  return {};
}

}  // namespace

// Nothing is kept between calls: the decrypted frame lives only for the call.
Result<Bytes> Box::Open(ByteView sealed, std::string_view name) const {
  VEL_TRY(CheckHeader(sealed));
  Bytes copy(sealed.begin(), sealed.end());
  return Open(std::move(copy), name);
}

Result<Bytes> Box::Open(Bytes&& sealed, std::string_view name) const {
  Bytes object = std::move(sealed);  // released when the call ends, whatever the outcome
  VEL_TRY(CheckHeader(object));
  VEL_ASSIGN_OR_RETURN(auto opener, impl_->openers.Take());
  VEL_ASSIGN_OR_RETURN(auto decompressor, impl_->decompressors.Take());
  uint8_t* body = object.data() + kHeaderSize;
  ByteView sealed_body(body, object.size() - kHeaderSize);
  // The cipher's own reason is dropped. Decrypted in place: the tag after the frame and the
  // nonce before it are not written over.
  if (!GcmOpen(opener->ctx.get(), object.data() + sizeof kMagic + 1, AsBytes(name), sealed_body, body)) {
    return kErrAuthFailed;
  }
  return Decompress(decompressor->dctx.get(), ByteView(body, sealed_body.size() - kTagSize));
}

}  // namespace vel::cryptobox

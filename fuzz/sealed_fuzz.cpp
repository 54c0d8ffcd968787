// Sealed objects as a destination hands them back: anything at all, opened with the machine's
// box. The input is tried three ways: as a whole sealed object (header, nonce, tag: whatever a
// damaged or hostile destination holds), as the compressed frame inside a correctly sealed object
// (what opening does after the tag checks out), and as a plaintext that must come back whole
// from sealing and opening.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "engine/internal/cryptobox/cryptobox.h"

namespace {

const vel::Bytes kDataKey(32, 0x11);
const vel::Bytes kIdKey(32, 0x22);
constexpr std::string_view kName = "m/chunks/ab/abcdef";

const vel::cryptobox::Box& TheBox() {
  static const auto kBox = vel::cryptobox::Box::New(kDataKey, kIdKey);
  if (!kBox.ok()) std::abort();
  return **kBox;
}

// "TCBK", version 1, a zero nonce, then AES-256-GCM of `frame` under the data key with the
// object's name as associated data, and the tag: a sealed object whose tag checks out.
vel::Bytes SealFrame(vel::ByteView frame) {
  vel::Bytes out = {'T', 'C', 'B', 'K', 1};
  out.resize(out.size() + 12, 0);
  const size_t body = out.size();
  out.resize(body + frame.size() + 16);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kDataKey.data(), out.data() + 5) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(kName.data()),
                              static_cast<int>(kName.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out.data() + body, &n, frame.data(), static_cast<int>(frame.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + body + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + body + frame.size()) == 1;
  if (!ok) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& box = TheBox();
  vel::ByteView input(data, size);
  (void)box.Open(input, kName);
  (void)box.Open(SealFrame(input), kName);
  auto sealed = box.Seal(input, kName);
  if (!sealed.ok()) std::abort();
  auto back = box.Open(*sealed, kName);
  if (!back.ok() || *back != vel::Bytes(input.begin(), input.end())) {
    std::fprintf(stderr, "broken: a sealed plaintext does not come back whole\n");
    std::abort();
  }
  return 0;
}

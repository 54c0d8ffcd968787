/*
 * Parses minisign key and signature files and checks signatures with OpenSSL. Both parsers split
 * the text into lines, check the fixed prefixes, decode the base64 and check its exact length
 * before copying fields out by offset. Verify then takes the parsed key and signature and stops at
 * the first failed check: key id, file signature, trusted comment. No state is kept between calls,
 * and failures come back as error values.
 */
#include "desktop/src/updater/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace vel::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix, so cutting off its length leaves just the signed
// comment text. The untrusted prefix has none because nothing after it is read.
constexpr std::string_view kTrusted = "trusted comment: ";

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The lines of a minisign file, each without its CR LF or LF.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final newline adds no empty line: "a\n" gives one line, while "a\n\nb" gives three, the
  // middle one empty.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <size_t N>
void CopyInto(std::array<uint8_t, N>& out, const Bytes& in, size_t from) {
  // The caller must have checked that `in` holds at least from + N bytes; nothing here does.
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(from), N, out.begin());
}

bool Ed25519Verify(const PublicKey& key, ByteView signature, ByteView message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 hashes the message itself and OpenSSL accepts no
  // separate digest for it.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only 1
  // counts as success.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Result<std::array<uint8_t, 64>> Blake2b512(ByteView data) {
  std::array<uint8_t, 64> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1 ||
      size != digest.size()) {
    return Error::New("updater: no se pudo calcular BLAKE2b-512");
  }
  return digest;
}

}  // namespace

std::string KeyIdText(const KeyId& id) {
  // The stored bytes run from least to most significant: an id of 01 02 followed by six zero bytes
  // reads as 201.
  KeyId reversed = id;
  std::reverse(reversed.begin(), reversed.end());
  std::string hex = HexEncode(reversed);
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // minisign prints the id as a plain hexadecimal number, without leading zeros.
  size_t first = hex.find_first_not_of('0');
  // With no nonzero digit the search gives npos, and substr would throw on that position.
  return first == std::string::npos ? "0" : hex.substr(first);
}

Result<PublicKey> ParsePublicKey(std::string_view file_text) {
  auto lines = Lines(file_text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) {
    return Error::New("updater: la clave pública no tiene el formato de minisign", ErrKind::kInvalid);
  }
  auto raw = Base64Decode(lines[1]);
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the offsets 2 and 10 below.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return Error::New("updater: la clave pública no es una clave Ed25519 de minisign", ErrKind::kInvalid);
  }
  PublicKey key;
  CopyInto(key.id, *raw, 2);
  CopyInto(key.key, *raw, 10);
  return key;
}

Result<PublicKey> ParsePublicKeyBase64(std::string_view base64_text) {
  auto text = Base64Decode(base64_text);
  if (!text) return Error::New("updater: la clave pública configurada no es base64", ErrKind::kInvalid);
  return ParsePublicKey(AsText(*text));
}

Result<Signature> ParseSignature(std::string_view file_text) {
  auto lines = Lines(file_text);
  auto invalid = [] { return Error::New("updater: la firma no tiene el formato de minisign", ErrKind::kInvalid); };
  // The size test comes first so that indexes 0 to 3 exist. Lines after the fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return invalid();
  auto raw = Base64Decode(lines[1]);
  auto global = Base64Decode(lines[3]);
  // 74 is 2 bytes of algorithm, 8 of key id and 64 of signature. The global signature is 64 bare
  // bytes.
  if (!raw || raw->size() != 74 || !global || global->size() != 64) return invalid();
  Signature sig;
  std::string_view algorithm = AsText(ByteView(*raw).first(2));
  if (algorithm == "ED") {
    sig.prehashed = true;
  } else if (algorithm != "Ed") {
    return Error::New("updater: la firma usa un algoritmo desconocido", ErrKind::kInvalid);
  }
  CopyInto(sig.key_id, *raw, 2);
  CopyInto(sig.signature, *raw, 10);
  // The line is a view into the caller's text, so the comment is copied to outlive it.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  CopyInto(sig.global_signature, *global, 0);
  return sig;
}

Error Verify(const PublicKey& key, const Signature& sig, ByteView data) {
  // The id is only a label inside the signature file. Comparing it first gives a clearer error,
  // but the proof is the Ed25519 check below.
  if (sig.key_id != key.id) {
    return Errorf("updater: la firma es de la clave {} y no de la clave {} de Velatra", KeyIdText(sig.key_id),
                  KeyIdText(key.id));
  }
  // Declared outside the branch because `message` may point into it until the check is done.
  std::array<uint8_t, 64> digest{};
  ByteView message = data;
  if (sig.prehashed) {
    VEL_ASSIGN_OR_RETURN(digest, Blake2b512(data));
    message = digest;
  }
  if (!Ed25519Verify(key, sig.signature, message)) {
    return Error::New("updater: la firma no corresponde al paquete descargado");
  }
  // The comment is signed together with the 64 signature bytes, which ties it to this file: a
  // 16-byte comment makes an 80-byte message. It is passed unhashed in both forms.
  Bytes signed_comment(sig.signature.begin(), sig.signature.end());
  signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!Ed25519Verify(key, sig.global_signature, signed_comment)) {
    return Error::New("updater: el comentario de confianza de la firma está alterado");
  }
  return {};
}

}  // namespace vel::updater

/*
 * Exercises the sealing box from key derivation to opened plaintext. Helpers build one fixed
 * master key, boxes for named machines and repeatable plaintexts, so expected keys and identifiers
 * can be written down as literals. The tests then seal, alter and reopen objects, and compare the
 * error each refusal gives. Frames that the box would not write itself are sealed by hand with
 * OpenSSL, to reach the decompression step behind authentication. The last tests share one box
 * among threads and hand sealed objects to a Python script that opens them on its own.
 */
#include "engine/internal/cryptobox/cryptobox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <numeric>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/testutil/testutil.h"
#include "engine/internal/cryptobox/labels.h"

namespace vel::cryptobox {
namespace {

// The bytes 0x00 to 0x1f in order. Every known answer below depends on them, so changing this key
// invalidates all the expected hex strings.
Bytes Master() {
  Bytes m(32);
  std::iota(m.begin(), m.end(), 0);
  return m;
}

// Derivation has no random input, so two boxes built for the same machine hold equal keys: an
// object sealed through one opens through the other, and keys derived separately in a test match
// the box's.
BoxPtr BoxFor(std::string_view machine_id) {
  auto keys = DeriveMachineKeys(Master(), machine_id);
  EXPECT_TRUE(keys.ok()) << keys.error().text();
  auto box = Box::New(keys->dataKey, keys->idKey);
  EXPECT_TRUE(box.ok()) << box.error().text();
  return *box;
}

Bytes Compressible(size_t n) {
  Bytes b(n);
  // The text is 14 characters long with its final space, so i % 14 never reaches the terminating
  // zero; index 14 starts again at 'v'.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>("velatra copia "[i % 14]);
  return b;
}

// The labels and the derivations below them decide every key of every repository: these
// values were computed with an independent HKDF and must never change.
TEST(CryptoboxKnownAnswer, LabelsAndMachineKeys) {
  // The labels are the HKDF info strings. Comparing them on their own tells a changed label apart
  // from a changed derivation, which would also alter the keys below.
  EXPECT_EQ(kDataKeyLabel, "velatra/v1/data-key/aes");
  EXPECT_EQ(kIdKeyLabel, "velatra/v1/id-key/mac");
  struct Case {
    std::string machineId, dataKey, idKey, idOfAbc;
  } cases[] = {
      {"equipo-1", "0a63853776987f4f90f60ff4e538055b74d8054a25ad774e9c5961c2b5d5ff52",
       "dec9fd6652f0c5eaea8eca5f8383aac52bdcc6ca35fe4cf2c6e3608d4d1e9629",
       "c56f177bca51171791595afb14222cdb3898b19f3324a79de7ecae3102aac8bb"},
      {"equipo-2", "ac828d1318f46cf4ab588ce796d0d22368228f5d2adbd28269bae14008ff11bb",
       "677244bd8335bea55f9b7885c19966561e9990e9f61d69e54219bcc42f1fc841",
       "ea6fa37868160e4fda8576cb45fdd8f6576faac023e77a9e5aee7cbe345704f1"},
  };
  for (const auto& c : cases) {
    auto keys = DeriveMachineKeys(Master(), c.machineId);
    ASSERT_TRUE(keys.ok()) << keys.error().text();
    EXPECT_EQ(HexEncode(keys->dataKey), c.dataKey) << c.machineId;
    EXPECT_EQ(HexEncode(keys->idKey), c.idKey) << c.machineId;
    // Goes through Box::New as well, so it also proves that the identifier key, and not the data
    // key, ends up in the HMAC context.
    EXPECT_EQ(BoxFor(c.machineId)->ChunkID(AsBytes("abc")), c.idOfAbc) << c.machineId;
  }
}

TEST(CryptoboxKnownAnswer, ChunkIdOfEmptyDataAndSubkey) {
  BoxPtr box = BoxFor("equipo-1");
  // No data still gives a full identifier: the HMAC of zero bytes under the machine's key.
  EXPECT_EQ(box->ChunkID({}), "d4d8d489b859eb5de287121929ca9ff69c857be38ad496bd788eaf019f6b8063");
  // 2048 bytes take 64 HKDF blocks of 32 bytes. Only the first 16 bytes are compared with a
  // literal, which is half of the first block; the rest is checked by length alone.
  auto seed = box->Subkey("velatra/v1/cdc-gear", 2048);
  ASSERT_TRUE(seed.ok()) << seed.error().text();
  ASSERT_EQ(seed->size(), 2048u);
  EXPECT_EQ(HexEncode(ByteView(*seed).first(16)), "689857394c04115eed4498f9b6fc551c");
}

TEST(Cryptobox, DeriveChecksKeySizeBeforeIdentity) {
  Bytes short_key(31), good(32);
  // Both arguments are wrong here, and the size error must win because the master key is checked
  // before the identity.
  EXPECT_TRUE(DeriveMachineKeys(short_key, "").error().Is(kErrKeySize));
  EXPECT_TRUE(DeriveMachineKeys(short_key, "equipo").error().Is(kErrKeySize));
  // The size must match exactly: a key one byte too long is refused, not cut.
  EXPECT_TRUE(DeriveMachineKeys(Bytes(33), "equipo").error().Is(kErrKeySize));
  auto empty_id = DeriveMachineKeys(good, "");
  ASSERT_FALSE(empty_id.ok());
  EXPECT_EQ(empty_id.error().text(), "cryptobox: machineID vacío");
  EXPECT_FALSE(empty_id.error().Is(kErrKeySize));
}

TEST(Cryptobox, NewRefusesKeysOfTheWrongSize) {
  Bytes k32(32), k16(16);
  // Sixteen bytes would be a valid AES-128 key, but the box takes 32 only. Each position is tried
  // alone, so that a check on just one of the two keys would show.
  EXPECT_TRUE(Box::New(k16, k32).error().Is(kErrKeySize));
  EXPECT_TRUE(Box::New(k32, k16).error().Is(kErrKeySize));
  EXPECT_TRUE(Box::New({}, {}).error().Is(kErrKeySize));
  EXPECT_EQ(kErrKeySize.text(), "cryptobox: la clave debe tener 32 bytes");
}

TEST(Cryptobox, BoxKeepsItsOwnCopyOfTheKeys) {
  auto keys = DeriveMachineKeys(Master(), "equipo-1");
  ASSERT_TRUE(keys.ok());
  auto box = Box::New(keys->dataKey, keys->idKey);
  ASSERT_TRUE(box.ok());
  Bytes plain = Compressible(1000);
  auto sealed = (*box)->Seal(plain, "k");
  ASSERT_TRUE(sealed.ok());
  std::string id = (*box)->ChunkID(plain);
  // The first Open comes after this wipe, so it can rely only on key state copied inside Box::New.
  // A box that kept views of these buffers would now work with wiped bytes and fail to open the
  // object.
  Wipe(keys->dataKey);
  Wipe(keys->idKey);
  auto opened = (*box)->Open(*sealed, "k");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, plain);
  EXPECT_EQ((*box)->ChunkID(plain), id);
}

TEST(Cryptobox, SameIdentityGivesSameKeysOtherIdentityUnrelatedKeys) {
  auto a = DeriveMachineKeys(Master(), "equipo-1");
  auto a2 = DeriveMachineKeys(Master(), "equipo-1");
  auto b = DeriveMachineKeys(Master(), "equipo-2");
  ASSERT_TRUE(a.ok() && a2.ok() && b.ok());
  EXPECT_EQ(a->dataKey, a2->dataKey);
  EXPECT_NE(a->dataKey, b->dataKey);
  EXPECT_NE(a->idKey, b->idKey);
  // Master key and salt are the same for both keys; only the label separates them.
  EXPECT_NE(a->dataKey, a->idKey);
  // An object of one machine does not open with the other's keys.
  auto sealed = BoxFor("equipo-1")->Seal(AsBytes("hola"), "k");
  ASSERT_TRUE(sealed.ok());
  // The name matches, so the refusal comes from the other machine's data key, under which the tag
  // does not verify.
  EXPECT_TRUE(BoxFor("equipo-2")->Open(*sealed, "k").error().Is(kErrAuthFailed));
}

TEST(Cryptobox, SealTwiceGivesDifferentObjectsThatBothOpen) {
  BoxPtr box = BoxFor("equipo-1");
  Bytes plain = Compressible(100000);
  std::string id = box->ChunkID(plain);
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Identifiers must repeat for equal data, unlike sealed objects, which carry a fresh random
  // nonce each time.
  EXPECT_EQ(box->ChunkID(plain), id);
  auto s1 = box->Seal(plain, id);
  auto s2 = box->Seal(plain, id);
  ASSERT_TRUE(s1.ok() && s2.ok());
  // Plaintext, name and key are equal, so the difference comes from the 12 random nonce bytes in
  // each header.
  EXPECT_NE(*s1, *s2);
  // Encryption keeps the frame's length and adds a fixed 33 bytes, so an object under 10000 bytes
  // for 100000 of plaintext can only come from compression.
  EXPECT_THAT(*s1, testing::SizeIs(testing::Lt(plain.size() / 10)));  // it was compressed
  for (const Bytes* s : {&*s1, &*s2}) {
    auto opened = box->Open(*s, id);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, plain);
  }
}

TEST(Cryptobox, SealedLayout) {
  BoxPtr box = BoxFor("equipo-1");
  auto sealed = box->Seal(AsBytes("datos"), "k");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(AsText(ByteView(*sealed).first(4)), "TCBK");
  // The version follows the four magic bytes at index 4; the nonce fills 5 to 16 and the frame
  // starts at 17.
  EXPECT_EQ((*sealed)[4], 1);
  // The ciphertext is as long as the frame: the frame's magic number sits encrypted at 17.
  ASSERT_GT(sealed->size(), 33u);
}

// Zero bytes of plaintext still produce a Zstandard frame, so the encrypted body is not empty; its
// stated size of 0 leads to an empty output.
TEST(Cryptobox, EmptyPlaintextRoundTrips) {
  BoxPtr box = BoxFor("equipo-1");
  auto sealed = box->Seal({}, "vacío");
  ASSERT_TRUE(sealed.ok());
  auto opened = box->Open(*sealed, "vacío");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_TRUE(opened->empty());
}

TEST(Cryptobox, LargeIncompressiblePlaintextRoundTrips) {
  BoxPtr box = BoxFor("equipo-1");
  // At 8 MiB the plaintext is past the 1 MiB threshold, so sealing starts in a buffer of about 2
  // MiB. A frame about as long as the plaintext forces that buffer to be replaced by larger ones,
  // with the header space and the frame so far copied across.
  Bytes plain = testutil::PseudoRandomBytes(8u << 20, 7);
  auto sealed = box->Seal(plain, "grande");
  ASSERT_TRUE(sealed.ok());
  auto opened = box->Open(*sealed, "grande");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, plain);
}

// An object sealed in place is an object like any other: it opens under its name only, and
// stays within the bound that stores size their reads by.
// Half text, half noise: a frame of more than half the plaintext's size.
Bytes HalfCompressible(size_t n) {
  Bytes b = Compressible(n / 2);
  // Taking n - n / 2 keeps the total at exactly n for odd sizes too: n = 5 gives 2 bytes of text
  // and 3 of noise.
  Bytes noise = testutil::PseudoRandomBytes(n - n / 2, 9);
  b.insert(b.end(), noise.begin(), noise.end());
  return b;
}

// Large plaintexts start in a buffer smaller than the bound and grow it as their frame needs:
// a frame that fits at once, one that outgrows the first buffer, one that needs the whole bound,
// and small objects sealed by the same compressor after each.
TEST(Cryptobox, SealedInPlaceOpensAsAnyObject) {
  BoxPtr box = BoxFor("equipo-1");
  // (1 << 20) - 1 is the last size compressed straight into a buffer of the whole bound, and 1 <<
  // 20 the first to begin with a quarter of it, about 257 KiB. Half a MiB of noise does not fit
  // there, so the half-compressible case of 1 MiB has to grow.
  const Bytes cases[] = {{},
                         Compressible(5000),
                         testutil::PseudoRandomBytes(8u << 20, 8),
                         Compressible(5000),
                         Compressible((1u << 20) - 1),
                         Compressible(1u << 20),
                         HalfCompressible(1u << 20),
                         HalfCompressible(6u << 20),
                         testutil::PseudoRandomBytes((1u << 20) + 1, 10),
                         Bytes{0x66, 0x69, 0x6e}};
  for (const Bytes& plain : cases) {
    SCOPED_TRACE(plain.size());
    auto sealed = box->SealInPlace(plain, "k");
    ASSERT_TRUE(sealed.ok()) << sealed.error().text();
    EXPECT_EQ(AsText(sealed->view().first(4)), "TCBK");
    EXPECT_LE(sealed->size(), SealedBound(plain.size()));
    auto opened = box->Open(sealed->view(), "k");
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, plain);
    // Opening a view decrypts a copy, so the sealed bytes are still intact for this second attempt
    // under another name.
    EXPECT_TRUE(box->Open(sealed->view(), "otro").error().Is(kErrAuthFailed));
  }
}

TEST(Cryptobox, OpenUnderAnotherNameFailsAuthentication) {
  BoxPtr box = BoxFor("equipo-1");
  Bytes chunk = Compressible(5000);
  std::string id = box->ChunkID(chunk);
  std::string other = box->ChunkID(AsBytes("otro"));
  auto sealed = box->Seal(chunk, id);
  ASSERT_TRUE(sealed.ok());
  // The name is not stored in the object. It enters only as associated data, so a wrong one shows
  // up as a tag that does not verify.
  EXPECT_TRUE(box->Open(*sealed, other).error().Is(kErrAuthFailed));

  auto manifest = box->Seal(AsBytes("{}"), "m1/manifests-files/100.json");
  ASSERT_TRUE(manifest.ok());
  EXPECT_TRUE(box->Open(*manifest, "m1/manifests-files/101.json").error().Is(kErrAuthFailed));
  // The same bytes open under their own key, which shows that the refusal above was due to the
  // name and not to a bad object.
  EXPECT_TRUE(box->Open(*manifest, "m1/manifests-files/100.json").ok());
}

TEST(Cryptobox, OpenRefusesMalformedObjects) {
  BoxPtr box = BoxFor("equipo-1");
  auto good = box->Seal(Compressible(300), "k");
  ASSERT_TRUE(good.ok());
  auto header = [&](size_t n) { return Bytes(good->begin(), good->begin() + static_cast<long>(n)); };
  // Cases that flip bits with XOR are certain to differ from the original byte; a fixed value
  // could by chance equal a random nonce, ciphertext or tag byte.
  auto changed = [&](size_t at, uint8_t value) {
    Bytes b = *good;
    b[at] = value;
    return b;
  };
  // The wanted errors follow the order of the header checks: under 17 bytes is truncated, then a
  // wrong magic or version is an unknown format, then under 33 bytes fails authentication. So 16
  // bytes and 17 bytes of the same good object give different errors.
  struct Case {
    std::string what;
    Bytes object;
    Error want;
  } cases[] = {
      {"empty", {}, kErrTruncated},
      {"16 bytes", header(16), kErrTruncated},
      {"17 bytes, correct header", header(17), kErrAuthFailed},
      {"32 bytes, correct header", header(32), kErrAuthFailed},
      {"version 2", changed(4, 2), kErrUnknownFormat},
      {"version 0", changed(4, 0), kErrUnknownFormat},
      {"changed magic, rest intact", changed(0, 'X'), kErrUnknownFormat},
      {"last magic byte", changed(3, 'L'), kErrUnknownFormat},
      {"changed nonce", changed(5, (*good)[5] ^ 1), kErrAuthFailed},
      {"changed ciphertext", changed(20, (*good)[20] ^ 0x80), kErrAuthFailed},
      {"changed tag", changed(good->size() - 1, good->back() ^ 1), kErrAuthFailed},
      {"last byte cut", header(good->size() - 1), kErrAuthFailed},
  };
  for (const auto& c : cases) {
    // Opened from a view, and from a buffer the call decrypts in place.
    for (auto opened : {box->Open(c.object, "k"), box->Open(Bytes(c.object), "k")}) {
      ASSERT_FALSE(opened.ok()) << c.what;
      EXPECT_TRUE(opened.error().Is(c.want)) << c.what << ": " << opened.error().text();
      EXPECT_EQ(opened.error().text(), c.want.text()) << c.what;
      EXPECT_EQ(opened.error().kind(), ErrKind::kCorrupt) << c.what;
    }
  }
  // Runs on the same box after all the refusals above, so earlier failed authentications must not
  // have spoiled it for a good object.
  auto in_place = box->Open(Bytes(*good), "k");
  ASSERT_TRUE(in_place.ok());
  EXPECT_EQ(*in_place, Compressible(300));
}

// Seals an arbitrary frame the way the box does, so that frames the box would never write
// (no stated size, several frames, not a frame at all) reach its decompression step.
Bytes SealRawFrame(ByteView data_key, ByteView frame, std::string_view name) {
  // Magic, version 1 and the nonce bytes 0 to 11, 17 bytes in all. Open reads the nonce from the
  // object, so a fixed one works as well as a random one.
  Bytes out = {'T', 'C', 'B', 'K', 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // Makes room for the ciphertext, which is as long as the frame, and the tag: a 13-byte frame
  // gives 17 + 13 + 16 = 46 bytes.
  out.resize(17 + frame.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, data_key.data(), out.data() + 5), 1);
  // A null output marks the name as associated data, which has to go in before any of the frame.
  EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(name.data()),
                              static_cast<int>(name.size())),
            1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data() + 17, &len, frame.data(), static_cast<int>(frame.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + 17 + frame.size(), &len), 1);
  // The tag exists only once the final call has run, so this must stay after it.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 17 + frame.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// A frame whose header does not state the content size, as streaming writers make them.
Bytes StreamedFrame(ByteView plain) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // With at least the compression bound available, one call can finish the frame, which is why a
  // return value of 0 is expected below.
  Bytes out(ZSTD_compressBound(plain.size()) + 64);
  ZSTD_inBuffer in{plain.data(), plain.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  // Needed because a first call that already ends the frame lets the library know the whole size
  // and write it in the header.
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0)));
  EXPECT_EQ(ZSTD_compressStream2(cctx, &ob, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  out.resize(ob.pos);
  // Guards the helper itself: if the size were stated, the tests using it would take the one-call
  // path and no longer reach the streaming one.
  EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  return out;
}

TEST(Cryptobox, OpensAnyStandardFrameAndPassesDecompressionErrorsOn) {
  auto keys = DeriveMachineKeys(Master(), "equipo-1");
  ASSERT_TRUE(keys.ok());
  BoxPtr box = BoxFor("equipo-1");
  Bytes big = testutil::PseudoRandomBytes(3u << 20, 11);
  Bytes small = Compressible(1000);

  Bytes unsized = StreamedFrame(big);
  auto opened = box->Open(SealRawFrame(keys->dataKey, unsized, "k"), "k");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, big);

  // The first frame's length differs from the whole input's, which sends the box to streaming.
  // There the decoder reports the end of the first frame with input left over, and the loop goes
  // on into the second, so the plaintexts come out joined.
  Bytes two = StreamedFrame(small);
  Bytes second = StreamedFrame(AsBytes("fin"));
  two.insert(two.end(), second.begin(), second.end());
  opened = box->Open(SealRawFrame(keys->dataKey, two, "k"), "k");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  Bytes want = small;
  want.insert(want.end(), {'f', 'i', 'n'});
  EXPECT_EQ(*opened, want);

  // Each of these authenticates and fails only afterwards. The text is rejected by the decoder,
  // the cut frame runs out of input before its end, and the 13-byte one states over 100,000 times
  // 32 KiB, far more than the 13 times allowed.
  struct Case {
    std::string what;
    Bytes frame;
  } bad[] = {
      {"not a frame", Bytes(AsBytes("esto no es zstd").begin(), AsBytes("esto no es zstd").end())},
      {"cut frame", Bytes(unsized.begin(), unsized.begin() + static_cast<long>(unsized.size() / 2))},
      // 13 bytes stating 4.1 GB (found by fuzzing): refused before anything that size is allocated.
      {"stated size no frame of its length holds",
       Bytes{0x28, 0xb5, 0x2f, 0xfd, 0xa0, 0x86, 0x68, 0x31, 0xf7, 0x4b, 0x01, 0x31, 0x00}},
  };
  for (const auto& c : bad) {
    auto r = box->Open(SealRawFrame(keys->dataKey, c.frame, "k"), "k");
    ASSERT_FALSE(r.ok()) << c.what;
    // The object was sealed correctly, so damage inside the frame must not be reported as a failed
    // authentication.
    EXPECT_FALSE(r.error().Is(kErrAuthFailed)) << c.what;
    EXPECT_THAT(r.error().text(), testing::StartsWith("zstd: ")) << c.what;
    EXPECT_TRUE(r.error().Is(ErrKind::kCorrupt)) << c.what;
  }
  // The loop accepts any Zstandard error. This pins the exact text, to prove that the stated size
  // was what caused the refusal. The index relies on the order of the table.
  auto huge = box->Open(SealRawFrame(keys->dataKey, bad[2].frame, "k"), "k");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().text(), "zstd: la trama anuncia más datos de los que puede contener");
}

TEST(Cryptobox, TheDensestFramesStillOpen) {
  // Long runs of one byte compress to the densest frames zstd writes; the bound on stated sizes
  // must leave them alone.
  BoxPtr box = BoxFor("equipo-1");
  // At 16 MiB the limit is tightest: 16 MiB / 32 KiB = 512, and 128 blocks of 128 KiB at 4 bytes
  // each take 512 bytes before the frame's header is counted, so the size check passes.
  for (size_t n : {size_t{1}, size_t{4096}, size_t{1} << 20, size_t{16} << 20}) {
    Bytes same(n, 0x61);
    auto sealed = box->Seal(same, "k");
    ASSERT_TRUE(sealed.ok());
    auto opened = box->Open(*sealed, "k");
    ASSERT_TRUE(opened.ok()) << n << ": " << opened.error().text();
    EXPECT_EQ(*opened, same) << n;
  }
}

TEST(Cryptobox, ErrorTexts) {
  // Comparisons through the constants would survive a reworded message; these literals do not.
  EXPECT_EQ(kErrTruncated.text(), "cryptobox: objeto truncado");
  EXPECT_EQ(kErrUnknownFormat.text(), "cryptobox: objeto con formato desconocido");
  EXPECT_EQ(kErrAuthFailed.text(), "cryptobox: autenticación fallida (objeto corrupto o manipulado)");
}

TEST(Cryptobox, Subkey) {
  BoxPtr box = BoxFor("equipo-1");
  // A negative count has to be refused before it is converted to size_t, where -1 would become an
  // enormous length.
  for (auto [info, n] : {std::pair<std::string, int>{"", 32}, {"x", 0}, {"x", -1}}) {
    auto r = box->Subkey(info, n);
    ASSERT_FALSE(r.ok()) << info << " " << n;
    EXPECT_EQ(r.error().text(), "cryptobox: Subkey exige info y n > 0");
  }
  auto a = box->Subkey("uno", 32), a2 = box->Subkey("uno", 32), b = box->Subkey("dos", 32);
  ASSERT_TRUE(a.ok() && a2.ok() && b.ok());
  EXPECT_EQ(*a, *a2);
  EXPECT_NE(*a, *b);
  // HKDF output is a stream: a shorter draw is a prefix of a longer one under the same info.
  auto a16 = box->Subkey("uno", 16);
  ASSERT_TRUE(a16.ok());
  EXPECT_EQ(*a16, Bytes(a->begin(), a->begin() + 16));
  // HKDF can give at most 255 blocks, and 255 * 32 = 8160 bytes with SHA-256. Subkey has no upper
  // check of its own, so the refusal of 8161 comes from OpenSSL.
  EXPECT_TRUE(box->Subkey("x", 8160).ok());
  EXPECT_FALSE(box->Subkey("x", 8161).ok());
}

TEST(Cryptobox, ManyThreadsShareOneBox) {
  BoxPtr box = BoxFor("equipo-1");
  constexpr int kThreads = 8, kRounds = 40;
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so no lock is needed; the slots are read after every
  // thread has been joined.
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Sizes and contents vary by thread and round, so a mix-up between threads would show:
        // thread 2 uses 22004 bytes of text in round 4 and noise with seed 205 in round 5. Seeds
        // do not repeat, since there are fewer than 100 rounds.
        Bytes plain = (i % 2 == 0) ? Compressible(20000 + t * 1000 + i)
                                   : testutil::PseudoRandomBytes(30000 + i, static_cast<uint64_t>(t * 100 + i));
        std::string id = box->ChunkID(plain);
        auto sealed = box->Seal(plain, id);
        if (!sealed.ok()) {
          failures[t] = sealed.error().text();
          return;
        }
        auto opened = box->Open(*sealed, id);
        if (!opened.ok() || *opened != plain || box->ChunkID(*opened) != id) {
          failures[t] = "round trip differs";
          return;
        }
        // Makes authentication fail on purpose while other threads are working, so a failure must
        // not disturb their calls or this thread's next round.
        if (!box->Open(*sealed, "otro").error().Is(kErrAuthFailed)) {
          failures[t] = "wrong name opened";
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// The byte format proven against independent code: Python's cryptography package derives the
// keys and decrypts, the zstd program decompresses and verifies the frame checksum.
TEST(CryptoboxInterop, IndependentImplementationOpensOurObjects) {
  testutil::TempDir dir;
  // The space and the non-ASCII letter check that both sides use the same raw bytes of the
  // identity as salt. The space is also why the command below puts this argument in quotes.
  const std::string machine_id = "equipo-ñ 1";
  BoxPtr box = BoxFor(machine_id);
  struct Case {
    std::string what;
    Bytes plain;
  } cases[] = {
      {"compressible", Compressible(300000)},
      {"random", testutil::PseudoRandomBytes(70000, 3)},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    std::string id = box->ChunkID(c.plain);
    auto sealed = box->Seal(c.plain, id);
    ASSERT_TRUE(sealed.ok());
    std::string sealed_path = dir.Sub(c.what + ".sealed"), plain_path = dir.Sub(c.what + ".plain");
    testutil::WriteFile(sealed_path, AsText(*sealed));
    std::string out =
        testutil::CommandOutput(fmt::format("/usr/bin/python3 {}/testdata/open_sealed.py {} '{}' {} {} {}",
                                            testutil::SourceDir() + "/engine/internal/cryptobox", HexEncode(Master()),
                                            machine_id, id, sealed_path, plain_path));
    auto report = json::Parse(out);
    ASSERT_TRUE(report.ok()) << c.what << ": " << out;
    // Derived again here because the box does not give out its keys, and the script's report is
    // compared with both of them.
    auto keys = DeriveMachineKeys(Master(), machine_id);
    ASSERT_TRUE(keys.ok());
    EXPECT_EQ((*report)["dataKey"], HexEncode(keys->dataKey)) << c.what;
    EXPECT_EQ((*report)["idKey"], HexEncode(keys->idKey)) << c.what;
    EXPECT_EQ((*report)["chunkId"], id) << c.what;
    // Holds because the compressor is told to add the checksum, which Zstandard leaves out by
    // default.
    EXPECT_EQ((*report)["frameChecksum"], true) << c.what;
    // The script's frame length plus 17 bytes of header and 16 of tag must account for the whole
    // object, with no padding.
    EXPECT_EQ((*report)["compressedLen"].get<size_t>() + 33, sealed->size()) << c.what;
    EXPECT_EQ(testutil::ReadFileOrDie(plain_path), AsText(c.plain)) << c.what;
  }
}

}  // namespace
}  // namespace vel::cryptobox

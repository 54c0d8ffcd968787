/*
 * Tests the parsers and Verify in two ways. The fixture tests sign a small file with the installed
 * minisign program and are skipped when it is missing, while the parser test works on fixed
 * strings and runs anywhere. The key pairs are made once and shared by the suite, and the signed
 * file is written again before each test. Verify's Error converts to true on failure, so an
 * expectation of false means that the signature was accepted.
 */
#include "desktop/src/updater/minisign.h"

#include <gtest/gtest.h>

#include "base/testutil/testutil.h"
#include "desktop/src/updater/testing/release_tools.h"

namespace vel::updater {
namespace {

using testing::MinisignKey;

// Two key pairs and a signed file, made once with the real minisign.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves dir_ null, which SetUp reads as the sign to skip the test.
    if (!testing::HaveTool("minisign")) return;
    dir_ = new testutil::TempDir();
    auto release = MinisignKey::Generate(dir_->path(), "release");
    auto other = MinisignKey::Generate(dir_->path(), "other");
    ASSERT_TRUE(release.ok() && other.ok());
    release_ = new MinisignKey(*release);
    other_ = new MinisignKey(*other);
  }
  static void TearDownTestSuite() {
    // When the tool was missing these are all null, and deleting null does nothing.
    delete release_;
    delete other_;
    delete dir_;
  }
  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "minisign is not installed";
    file_ = dir_->Sub("velatra-ui");
    testutil::WriteFile(file_, kContent);
  }

  // Goes through the base64 form, so each use also exercises ParsePublicKeyBase64 and the
  // ParsePublicKey it calls.
  PublicKey Key(const MinisignKey& k) {
    auto text = k.PublicKeyBase64();
    EXPECT_TRUE(text.ok());
    auto key = ParsePublicKeyBase64(*text);
    EXPECT_TRUE(key.ok()) << key.error().text();
    return *key;
  }
  Signature Sign(const MinisignKey& k, const std::string& comment, bool legacy = false) {
    // Signs the file as it is on disk, which is kContent from SetUp.
    auto text = k.Sign(file_, comment, legacy);
    EXPECT_TRUE(text.ok());
    auto sig = ParseSignature(*text);
    EXPECT_TRUE(sig.ok()) << sig.error().text();
    return *sig;
  }

  static constexpr std::string_view kContent = "#!/bin/sh\necho velatra-ui 0.1.3\n";
  static testutil::TempDir* dir_;
  static MinisignKey* release_;
  static MinisignKey* other_;
  std::string file_;
};
testutil::TempDir* MinisignTest::dir_ = nullptr;
MinisignKey* MinisignTest::release_ = nullptr;
MinisignKey* MinisignTest::other_ = nullptr;

TEST_F(MinisignTest, VerifiesPrehashedAndLegacySignaturesWithTheirTrustedComment) {
  for (bool legacy : {false, true}) {
    Signature sig = Sign(*release_, "velatra-ui 0.1.3", legacy);
    EXPECT_EQ(sig.prehashed, !legacy);
    EXPECT_EQ(sig.trusted_comment, "velatra-ui 0.1.3");
    EXPECT_FALSE(Verify(Key(*release_), sig, AsBytes(kContent))) << "legacy " << legacy;
  }
}

TEST_F(MinisignTest, RefusesEveryChangedByteOfTheFile) {
  Signature sig = Sign(*release_, "velatra-ui 0.1.3");
  std::string content(kContent);
  // Steps of 7 keep the number of checks small: of the 32 bytes, those at 0, 7, 14, 21 and 28 are
  // tried.
  for (size_t i = 0; i < content.size(); i += 7) {
    std::string tampered = content;
    // Flipping the lowest bit guarantees a different byte whatever its value was.
    tampered[i] ^= 0x01;
    Error err = Verify(Key(*release_), sig, AsBytes(tampered));
    EXPECT_EQ(err.text(), "updater: la firma no corresponde al paquete descargado") << i;
  }
  // An appended byte leaves the original content intact, so this covers a change of length alone.
  content += "\n";
  EXPECT_TRUE(Verify(Key(*release_), sig, AsBytes(content)));
}

TEST_F(MinisignTest, RefusesASignatureOfAnotherKeyByItsId) {
  // The file's content is right here; only the signer differs, so the refusal must come from the
  // id comparison.
  Signature sig = Sign(*other_, "velatra-ui 0.1.3");
  PublicKey release = Key(*release_);
  Error err = Verify(release, sig, AsBytes(kContent));
  EXPECT_EQ(err.text(), fmt::format("updater: la firma es de la clave {} y no de la clave {} de Velatra",
                                    KeyIdText(Key(*other_).id), KeyIdText(release.id)));
  // A signature that claims the right id but was made by the other key fails all the same.
  sig.key_id = release.id;
  EXPECT_EQ(Verify(release, sig, AsBytes(kContent)).text(), "updater: la firma no corresponde al paquete descargado");
}

TEST_F(MinisignTest, RefusesAnAlteredTrustedComment) {
  Signature sig = Sign(*release_, "velatra-ui 0.1.1");
  // The file signature does not cover the comment, so that check still passes and the error comes
  // from the global signature.
  sig.trusted_comment = "velatra-ui 0.1.3";
  EXPECT_EQ(Verify(Key(*release_), sig, AsBytes(kContent)).text(),
            "updater: el comentario de confianza de la firma está alterado");
}

TEST_F(MinisignTest, KeyIdReadsAsMinisignPrintsIt) {
  // Reads the file minisign wrote, without the base64 wrapping, so that its first line can be
  // compared with KeyIdText.
  auto pub = platform::ReadFile(dir_->Sub("release.pub"));
  ASSERT_TRUE(pub.ok());
  auto key = ParsePublicKey(*pub);
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE((*pub).starts_with("untrusted comment: minisign public key " + KeyIdText(key->id) + "\n")) << *pub;
  // The build's form: the file's text in base64, 152 characters.
  EXPECT_EQ(release_->PublicKeyBase64()->size(), 152u);
}

// Not a fixture test, so it needs neither minisign nor a temporary folder.
TEST(MinisignParse, RefusesMalformedKeysAndSignatures) {
  const std::string key_line = "RWQHaagEer3qcyVbCk/r8YIwdB2IEbeBCDn4RB38HJv1GJFtdAfBI/sL";
  EXPECT_TRUE(ParsePublicKey("untrusted comment: x\n" + key_line + "\n").ok());
  // CR LF endings and a missing final newline are both accepted.
  EXPECT_TRUE(ParsePublicKey("untrusted comment: x\r\n" + key_line).ok());
  // The first two texts have a single line and the third has the wrong prefix. Dropping 4 base64
  // characters removes 3 bytes, so the fourth has 39 bytes instead of 42.
  for (const std::string& text :
       std::vector<std::string>{"RWQ...", "untrusted comment: x\n", "comment: x\n" + key_line,
                                "untrusted comment: x\n" + key_line.substr(4), "untrusted comment: x\n!!!!"}) {
    EXPECT_FALSE(ParsePublicKey(text).ok()) << text;
  }
  EXPECT_FALSE(ParsePublicKeyBase64("no es base64").ok());

  const std::string sig_line =
      "RUQHaagEer3qc923Ytpb7rZfBUT23IGsSWKgzjAJlMbQkhGr7/cP4cyPz7orera2AJkQXpsXhQ3B6WVX19gE0fi8EpX2coNshQY=";
  const std::string global = "Yz88nDOJr/AwmBT3I0xmvdSBuvI26eo3axq0aohZ05WoQt6SzuQ14Hya5sBe/lYINVl3cHlOT524voLMzWzGCw==";
  auto good = ParseSignature("untrusted comment: s\n" + sig_line + "\ntrusted comment: velatra-ui 0.1.3\n" + global);
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(good->prehashed);
  EXPECT_EQ(good->trusted_comment, "velatra-ui 0.1.3");
  Bytes raw = *Base64Decode(sig_line);
  // The length stays 74, so the size check passes and the algorithm check has to refuse it.
  raw[1] = 'X';  // an algorithm other than "Ed" and "ED"
  const std::string other_algorithm = Base64Encode(raw);
  // In order: no fourth line, a wrong third prefix, 71 signature bytes instead of 74, 61 global
  // bytes instead of 64, and the unknown algorithm.
  for (const std::string& text : std::vector<std::string>{
           "untrusted comment: s\n" + sig_line + "\ntrusted comment: c\n",
           "untrusted comment: s\n" + sig_line + "\ncomment: c\n" + global,
           "untrusted comment: s\n" + sig_line.substr(4) + "\ntrusted comment: c\n" + global,
           "untrusted comment: s\n" + sig_line + "\ntrusted comment: c\n" + global.substr(4),
           "untrusted comment: s\n" + other_algorithm + "\ntrusted comment: c\n" + global,
       }) {
    EXPECT_FALSE(ParseSignature(text).ok()) << text;
  }
}

}  // namespace
}  // namespace vel::updater

/*
 * Exercises DataProtector against real folders: round trips, values that must not open, key files
 * with wrong permissions or size, and the choice of the default folder. Several tests build a new
 * protector for each check, because an object keeps its key once loaded and would not look at the
 * disk again.
 */
#include "platform/dataprotect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testutil/testutil.h"
#include "platform/files.h"

namespace vel::platform {
namespace {

// Keeps the set-id and sticky bits along with the permissions, so a stray one would fail the
// comparison too.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DataProtect, RoundTripAndPlainValuesPassUnchanged) {
  testutil::TempDir tmp;
  std::string dir = tmp.Sub("conf/velatra");
  DataProtector dp(dir);
  // The cases cover an empty text, a text that itself begins with the prefix and must still be
  // sealed, and bytes that are not valid UTF-8.
  for (std::string_view secret : {"", "s3cr3t", "velatra-dp1:looks protected", "ñandú \xff bytes"}) {
    auto sealed = dp.Protect(secret);
    ASSERT_TRUE(sealed.ok()) << sealed.error().text();
    EXPECT_TRUE(DataProtector::IsProtected(*sealed));
    // The empty string is found in every string, so the search would prove nothing for it.
    if (!secret.empty()) {
      EXPECT_EQ(sealed->find(secret), std::string::npos);
    }
    auto opened = dp.Unprotect(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, secret);
  }
  // Two seals of one value differ (fresh nonce).
  EXPECT_NE(*dp.Protect("x"), *dp.Protect("x"));
  auto plain = dp.Unprotect("plain password");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "plain password");

  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(JoinPath(dir, std::string(kDataProtectKeyFile))), 0600u);
  EXPECT_EQ(testutil::ReadFileOrDie(JoinPath(dir, std::string(kDataProtectKeyFile))).size(), 32u);

  // A second protector over the same folder reads the same key.
  DataProtector again(dir);
  // `again` has no key in memory yet and must load the one that `dp` stored.
  auto reopened = again.Unprotect(*dp.Protect("shared"));
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  EXPECT_EQ(*reopened, "shared");
}

TEST(DataProtect, ValuesThatDoNotOpenAreErrors) {
  testutil::TempDir tmp;
  DataProtector dp(tmp.Sub("a"));
  DataProtector other(tmp.Sub("b"));
  std::string sealed = *dp.Protect("s3cr3t");
  // Gives `other` a key of its own, so that its failure below comes from a different key and not
  // from a missing one.
  ASSERT_TRUE(other.Protect("make b's key").ok());

  Bytes raw = *Base64Decode(sealed.substr(kProtectedPrefix.size()));
  // The six-byte secret makes a blob of 34 bytes; index 17 is the last ciphertext byte, after the
  // 12 of the nonce, so the tag no longer matches.
  raw[raw.size() / 2] ^= 1;
  std::string flipped = std::string(kProtectedPrefix) + Base64Encode(raw);
  // The last case is valid base64 but decodes to 3 bytes, fewer than the 28 of a nonce and a tag.
  for (const std::string& bad :
       {flipped, std::string(kProtectedPrefix) + "!!not base64", std::string(kProtectedPrefix) + "AAAA"}) {
    auto r = dp.Unprotect(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
  auto wrong_key = other.Unprotect(sealed);
  ASSERT_FALSE(wrong_key.ok());
  EXPECT_NE(wrong_key.error().text().find("dataprotect"), std::string::npos);

  // Without any key nothing is created on reading.
  DataProtector none(tmp.Sub("c"));
  auto missing = none.Unprotect(sealed);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrKind::kNotFound));
  EXPECT_FALSE(Exists(tmp.Sub("c")));
}

TEST(DataProtect, RefusesKeysOthersCouldReadOrReplace) {
  testutil::TempDir tmp;
  std::string dir = tmp.Sub("k");
  std::string sealed = *DataProtector(dir).Protect("s3cr3t");
  std::string key = JoinPath(dir, std::string(kDataProtectKeyFile));

  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  EXPECT_FALSE(DataProtector(dir).Unprotect(sealed).ok());
  // The file's mode is put back first, so that the folder's mode is the only reason for the next
  // refusals.
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_FALSE(DataProtector(dir).Unprotect(sealed).ok());
  EXPECT_FALSE(DataProtector(dir).Protect("x").ok());
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  // With both modes restored the old value opens again: the refusals changed nothing on disk.
  EXPECT_TRUE(DataProtector(dir).Unprotect(sealed).ok());

  testutil::WriteFile(key, "short");
  // The mode is set to a valid one so that the length, 5 bytes in place of 32, is what gets
  // refused.
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  EXPECT_FALSE(DataProtector(dir).Unprotect(sealed).ok());
}

TEST(DataProtect, DefaultFolderFollowsEnvironment) {
  {
    testutil::ScopedEnv env(kDataProtectDirEnv, "/somewhere/keys");
    EXPECT_EQ(DataProtector::DefaultDir(), "/somewhere/keys");
  }
  testutil::ScopedEnv unset(kDataProtectDirEnv, "", true);
  testutil::ScopedEnv config("XDG_CONFIG_HOME", "/home/ana/.config");
  EXPECT_EQ(DataProtector::DefaultDir(), "/home/ana/.config/velatra");
  EXPECT_EQ(DataProtector().dir(), "/home/ana/.config/velatra");
}

}  // namespace
}  // namespace vel::platform

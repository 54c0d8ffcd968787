// The keychain wrap against a real Secret Service: GNOME Keyring in a D-Bus session of the
// test's own (tools/testenv/with-keyring.sh), never the user's keyring. Elsewhere these tests
// skip, and the keychain is as absent as on a computer without a desktop session.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

#include "base/testutil/testutil.h"
#include "engine/internal/keyring/keyring.h"
#include "platform/keychain.h"
#include "platform/powercutfs_test.h"

namespace vel::keyring {
namespace {

const Options kFast{Argon2Cost{1, 64, 1}, {}};

bool TestKeyring() {
  const char* flag = std::getenv("VELATRA_TEST_KEYRING");
  return flag != nullptr && std::string_view(flag) == "1";
}

// The item the keyring keeps for the key file at `path`, as any other client of the Secret
// Service sees it (secret-tool, a keyring manager).
GHashTable* Attributes(const std::string& path) {
  GHashTable* a = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(a, const_cast<char*>("keyfile"), const_cast<char*>(path.c_str()));
  return a;
}
std::string StoredSecret(const std::string& path) {
  GHashTable* a = Attributes(path);
  gchar* found = secret_password_lookupv_sync(nullptr, a, nullptr, nullptr);
  g_hash_table_unref(a);
  std::string out = found != nullptr ? found : "";
  secret_password_free(found);
  return out;
}
void RemoveItem(const std::string& path) {
  GHashTable* a = Attributes(path);
  EXPECT_TRUE(secret_password_clearv_sync(nullptr, a, nullptr, nullptr));
  g_hash_table_unref(a);
}

std::vector<std::string> Labels(const File& f) {
  std::vector<std::string> out;
  for (const Wrap& w : f.Wraps) out.push_back(w.Label);
  return out;
}

class KeychainTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!TestKeyring()) GTEST_SKIP() << "needs a test keyring: tools/testenv/with-keyring.sh";
    path_ = dir_.Sub("wrapped.json");
    auto made = Create(path_, "equipo-llavero", "una passphrase larga", kFast);
    ASSERT_TRUE(made.ok()) << made.error().text();
    master_ = made->master;
    recovery_ = made->recoveryKey;
  }
  File Loaded() {
    auto f = Load(path_);
    EXPECT_TRUE(f.ok()) << f.error().text();
    return f.ok() ? *f : File{};
  }

  testutil::TempDir dir_;
  std::string path_;
  Bytes master_;
  std::string recovery_;
};

TEST_F(KeychainTest, TheKeychainWrapOpensWithTheStoredSecretAndNothingElse) {
  ASSERT_FALSE(StoreInOSKeychain(path_, Loaded(), master_, kFast));
  File f = Loaded();
  ASSERT_EQ(f.Wraps.size(), 3u);
  EXPECT_EQ(f.Wraps[2].Label, "keychain");
  auto opened = UnlockWithOSKeychain(path_, f, kFast);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, master_);

  // The secret is random, lives only in the keyring, and is not what a user would type.
  const std::string secret = StoredSecret(path_);
  EXPECT_EQ(secret.size(), 44u) << secret;
  EXPECT_EQ(testutil::ReadFileOrDie(path_).find(secret), std::string::npos);
  EXPECT_TRUE(f.Unlock("una passphrase larga", kFast).ok());
  EXPECT_TRUE(f.Unlock(recovery_, kFast).ok());

  // A second store replaces both the secret and the wrap: one of each, the old secret useless.
  ASSERT_FALSE(StoreInOSKeychain(path_, f, master_, kFast));
  File again = Loaded();
  ASSERT_EQ(again.Wraps.size(), 3u);
  EXPECT_EQ(again.Wraps[2].Label, "keychain");
  EXPECT_NE(StoredSecret(path_), secret);
  auto stale = UnlockWithOSKeychain(path_, f, kFast);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().text(), "keyring: la clave del llavero del sistema no abre el fichero de claves");
  EXPECT_TRUE(UnlockWithOSKeychain(path_, again, kFast).ok());

  // The copy destinations keep has the recovery wrap alone.
  auto copy = RecoveryCopy(again);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->find("keychain"), std::string::npos);
  EXPECT_EQ(copy->find("passphrase"), std::string::npos);
}

TEST_F(KeychainTest, AMissingItemOrWrapIsAFailureToFallBackOn) {
  // Never stored: the file has no keychain wrap, and the keyring is not asked.
  auto none = UnlockWithOSKeychain(path_, Loaded(), kFast);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "keyring: el fichero de claves no tiene clave en el llavero del sistema");

  ASSERT_FALSE(StoreInOSKeychain(path_, Loaded(), master_, kFast));
  const File f = Loaded();
  // Another key file (another work folder) has an item of its own.
  const std::string elsewhere = dir_.Sub("otro/wrapped.json");
  testutil::WriteFile(elsewhere, testutil::ReadFileOrDie(path_));
  auto other = UnlockWithOSKeychain(elsewhere, f, kFast);
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().Is(platform::kErrNoKeychainItem)) << other.error().text();

  // The user removed the item in the keyring manager.
  RemoveItem(path_);
  auto removed = UnlockWithOSKeychain(path_, f, kFast);
  ASSERT_FALSE(removed.ok());
  EXPECT_TRUE(removed.error().Is(platform::kErrNoKeychainItem));
  EXPECT_EQ(removed.error().text().rfind("keyring: el llavero del sistema no guarda la clave de este equipo", 0), 0u)
      << removed.error().text();
}

// A stop anywhere in a store of a fresh secret (the process killed, the power cut, at each sync
// of the key file and after the store returned) leaves a secret in the keyring that opens the key
// file on disk, so the service unlocks by itself at its next start.
TEST_F(KeychainTest, AStopAnywhereInAStoreLeavesTheKeyringOpeningTheKeyFile) {
  ASSERT_FALSE(StoreInOSKeychain(path_, Loaded(), master_, kFast));  // the secret of an earlier unlock
  int syncs = 0;
  for (int cut = 1;; ++cut) {
    platform::testing::PowerCutFS fs;
    fs.CutAtSync(cut);
    Options opts = kFast;
    opts.fs = &fs;
    const bool reported = !StoreInOSKeychain(path_, Loaded(), master_, opts);
    if (!fs.cut()) fs.CutNow();
    const File after = Loaded();
    auto opened = UnlockWithOSKeychain(path_, after, kFast);
    ASSERT_TRUE(opened.ok()) << "cut at sync " << cut << ": " << opened.error().text();
    EXPECT_EQ(*opened, master_) << "cut at sync " << cut;
    EXPECT_TRUE(after.Unlock("una passphrase larga", kFast).ok()) << "cut at sync " << cut;
    if (reported) {
      EXPECT_EQ(Labels(after), (std::vector<std::string>{"passphrase", "recovery", "keychain"}));
      syncs = fs.syncs();
      break;
    }
  }
  EXPECT_GE(syncs, 4);  // two writes of the file, each synced with its folder
}

// Without a session bus nothing is stored, nothing is asked, and the file stays as it was.
TEST(Keychain, AbsentWithoutASessionBus) {
  testutil::TempDir dir;
  const std::string path = dir.Sub("wrapped.json");
  auto made = Create(path, "m", "una passphrase larga", kFast);
  ASSERT_TRUE(made.ok()) << made.error().text();
  const std::string before = testutil::ReadFileOrDie(path);
  auto f = Load(path);
  ASSERT_TRUE(f.ok());
  testutil::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "", true), no_runtime("XDG_RUNTIME_DIR", "", true);
  EXPECT_FALSE(platform::HasSessionBus());
  EXPECT_EQ(StoreInOSKeychain(path, *f, made->master, kFast), kErrNoKeychain);
  EXPECT_EQ(UnlockWithOSKeychain(path, *f, kFast).error(), kErrNoKeychain);
  EXPECT_EQ(testutil::ReadFileOrDie(path), before);
  EXPECT_EQ(kErrNoKeychain.text(), "keyring: el llavero del sistema no está disponible en este SO");
}

}  // namespace
}  // namespace vel::keyring

/*
 * Exercises the key file from creation to recovery: one random master, sealed once under a
 * passphrase and once under a recovery key, must come back from Unlock with either secret. Create
 * writes the file, MustLoad reads it back, and ChangePassphrase or CreateFromRecoveryCopy rewrites
 * it before Unlock is tried again. Fixed random bytes make results reproducible, so they can be
 * compared with a golden file and with a separate Python script. Options carries the Argon2id
 * cost, the random source and the file system; a file made with kFast must also be unlocked with
 * kFast, since the cost shapes the derived key. Simulated power cuts and failed calls check what
 * is left on disk.
 */
#include "engine/internal/keyring/keyring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "base/json.h"
#include "base/testutil/testutil.h"
#include "platform/files.h"
#include "platform/powercutfs_test.h"

namespace vel::keyring {
namespace {

using testing::HasSubstr;

// Cheap Argon2id for most tests; the format test below runs the real cost.
const Options kFast{Argon2Cost{1, 64, 4}, {}};

// Yields the bytes 0, 1, 2, ... across all draws, like the independent script's stream.
RandomSource CountingRandom() {
  // The counter sits behind a shared_ptr so that copies of the returned function go on with one
  // stream instead of each starting again at 0. After 255 it wraps to 0.
  auto next = std::make_shared<uint8_t>(0);
  return [next](std::span<uint8_t> out) {
    for (auto& b : out) b = (*next)++;
    return Error();
  };
}

std::string KeyringDir() { return testutil::SourceDir() + "/engine/internal/keyring"; }

// The arguments go into the command line as they are, so callers quote values that contain blanks.
// Trailing newlines are stripped so that the output can be compared directly with HexEncode.
std::string RunPython(const std::string& args) {
  std::string out = testutil::CommandOutput("/usr/bin/python3 " + KeyringDir() + "/testdata/keyfile.py " + args);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The script takes the cost on its command line, in the order time, memory, lanes; kFast gives "1
// 64 4".
std::string CostArgs(const Argon2Cost& c) { return fmt::format("{} {} {}", c.time, c.memoryKiB, c.lanes); }

// Keeps the order of the wraps, because the tests tell a fresh file (passphrase first) from one
// whose passphrase was changed (passphrase last) by that order.
std::vector<std::string> Labels(const File& f) {
  std::vector<std::string> out;
  for (const auto& w : f.Wraps) out.push_back(w.Label);
  return out;
}

// ASSERT macros cannot be used in a function that returns a value, so a failed load is recorded
// with EXPECT and an empty File is returned. The test then goes on, and its later checks fail too.
File MustLoad(const std::string& path) {
  auto f = Load(path);
  EXPECT_TRUE(f.ok()) << f.error().text();
  return f.ok() ? *f : File{};
}

// The whole key file, byte for byte, as the independent script makes it from the same random
// bytes (testdata/keyfile.py make "equipo-dorado ñ" "contraseña larga" 3 262144 4), with the
// real Argon2id cost.
TEST(KeyringFormat, GoldenFileWithRealCost) {
  testutil::TempDir dir;
  std::string path = dir.Sub("wrapped.json");
  Options opts;
  // The golden bytes depend on the order of the draws. The master takes bytes 0 to 31 and the
  // recovery key starts at byte 32: 0x20 0x21 0x22 0x23 read five bits at a time give 4, 0, 16,
  // 18, 4, which the key's alphabet writes as 40GJ4. Reordering draws in Create breaks this test
  // even if the files would still open.
  opts.random = CountingRandom();
  auto made = Create(path, "equipo-dorado ñ", "contraseña larga", opts);
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(testutil::ReadFileOrDie(path), testutil::ReadFileOrDie(KeyringDir() + "/testdata/wrapped.golden.json"));
  EXPECT_EQ(made->recoveryKey, "40GJ4-8S44M-K2EA1-958NJ-RB9E5-WR32C-HK6GT-KCDSR");
  Bytes want_master(32);
  for (size_t i = 0; i < 32; ++i) want_master[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(made->master, want_master);

  // Unlock without options uses the default cost, the same one that Create got from the default
  // Options above.
  auto master = MustLoad(path).Unlock("contraseña larga");
  ASSERT_TRUE(master.ok()) << master.error().text();
  EXPECT_EQ(*master, want_master);
}

// A round trip through our own code would not notice a mistake made alike in sealing and opening.
// Here the script opens both wraps, and the wrap that ChangePassphrase makes, and must print the
// same master in hex.
TEST(KeyringFormat, IndependentCodeOpensOurWraps) {
  testutil::TempDir dir;
  std::string path = dir.Sub("wrapped.json");
  auto made = Create(path, "equipo-1", "una passphrase", kFast);
  ASSERT_TRUE(made.ok()) << made.error().text();
  std::string cost = CostArgs(kFast.cost);
  EXPECT_EQ(RunPython(fmt::format("open {} passphrase 'una passphrase' {}", path, cost)), HexEncode(made->master));
  EXPECT_EQ(RunPython(fmt::format("open {} recovery {} {}", path, made->recoveryKey, cost)), HexEncode(made->master));

  File f = MustLoad(path);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the change
  // must succeed.
  ASSERT_FALSE(f.ChangePassphrase(path, made->master, "otra passphrase", kFast));
  EXPECT_EQ(RunPython(fmt::format("open {} passphrase 'otra passphrase' {}", path, cost)), HexEncode(made->master));
}

TEST(KeyringFormat, FileLayout) {
  testutil::TempDir dir;
  std::string path = dir.Sub("wrapped.json");
  ASSERT_TRUE(Create(path, "equipo-1", "una passphrase", kFast).ok());
  std::string text = testutil::ReadFileOrDie(path);
  // Pins the text itself: two-space indent, the order of the keys and no newline after the last
  // brace. The wraps are checked after loading, since their bytes are random here.
  EXPECT_THAT(text, testing::StartsWith("{\n  \"version\": 1,\n  \"machineId\": \"equipo-1\",\n  \"wraps\": [\n    {\n"
                                        "      \"label\": \"passphrase\",\n      \"salt\": \""));
  EXPECT_THAT(text, testing::EndsWith("\"\n    }\n  ]\n}"));
  File f = MustLoad(path);
  EXPECT_EQ(f.Version, 1);
  EXPECT_EQ(f.MachineID, "equipo-1");
  EXPECT_EQ(Labels(f), (std::vector<std::string>{"passphrase", "recovery"}));
  for (const auto& w : f.Wraps) {
    EXPECT_EQ(w.Salt.size(), 16u);
    EXPECT_EQ(w.Nonce.size(), 12u);
    // The sealed value is the 32-byte master plus 16 bytes.
    EXPECT_EQ(w.Sealed.size(), 48u);
  }
  // Each wrap has its own salt, so the two keys are derived independently.
  EXPECT_NE(f.Wraps[0].Salt, f.Wraps[1].Salt);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The key file must be readable and writable by its owner alone, and the temporary file must be
  // gone once Create returns.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(platform::Exists(path + ".tmp"));
}

// The minimum is 8 characters, not bytes: seven ñ take 14 bytes and seven key emoji take 28, yet
// both are refused. Create and ChangePassphrase must agree on each case and on the error text.
TEST(Keyring, PassphraseLengthCountsCharacters) {
  struct Case {
    std::string passphrase;
    bool accepted;
  } cases[] = {
      {"1234567", false}, {"12345678", true}, {"ñññññññ", false},  // 7 characters, 14 bytes
      {"ññññññññ", true}, {"🔑🔑🔑🔑🔑🔑🔑", false}, {"", false},
  };
  testutil::TempDir dir;
  auto made = Create(dir.Sub("base.json"), "equipo", "passphrase base", kFast);
  ASSERT_TRUE(made.ok());
  int n = 0;
  for (const auto& c : cases) {
    std::string path = dir.Sub(fmt::format("k{}.json", n++));
    auto created = Create(path, "equipo", c.passphrase, kFast);
    EXPECT_EQ(created.ok(), c.accepted) << c.passphrase;
    File f = MustLoad(dir.Sub("base.json"));
    // The change needs the master, not the current passphrase, so the loop does not have to track
    // which accepted case last rewrote base.json.
    Error changed = f.ChangePassphrase(dir.Sub("base.json"), made->master, c.passphrase, kFast);
    EXPECT_EQ(changed.ok(), c.accepted) << c.passphrase;
    if (!c.accepted) {
      EXPECT_EQ(created.error().text(), "keyring: la passphrase debe tener al menos 8 caracteres");
      EXPECT_EQ(changed.text(), "keyring: la passphrase debe tener al menos 8 caracteres");
      // A refused passphrase must not leave a file behind, or the next Create on that path would
      // be refused as well.
      EXPECT_FALSE(platform::Exists(path)) << c.passphrase;
    }
  }
}

// Whatever occupies the path blocks creation: a key file, an unrelated file or a folder. Replacing
// a key file would lose the wraps of a master that may already be in use.
TEST(Keyring, CreateNeverReplacesAnExistingPath) {
  testutil::TempDir dir;
  std::string keyfile = dir.Sub("wrapped.json"), other = dir.Sub("notas.txt");
  ASSERT_TRUE(Create(keyfile, "equipo", "primera passphrase", kFast).ok());
  std::string before = testutil::ReadFileOrDie(keyfile);
  testutil::WriteFile(other, "no es un fichero de claves");
  ASSERT_FALSE(platform::MkdirAll(dir.Sub("carpeta")));

  for (const std::string& path : {keyfile, other, dir.Sub("carpeta")}) {
    auto again = Create(path, "equipo", "segunda passphrase", kFast);
    ASSERT_FALSE(again.ok()) << path;
    EXPECT_EQ(again.error().text(), "keyring: ya existe " + path + " (no se sobreescribe una master en uso)");
  }
  EXPECT_EQ(testutil::ReadFileOrDie(keyfile), before);
  EXPECT_EQ(testutil::ReadFileOrDie(other), "no es un fichero de claves");
}

TEST(Keyring, CreateLosesARaceWithoutReplacing) {
  testutil::TempDir dir;
  std::string path = dir.Sub("wrapped.json");
  // The file appears after the existence check, while the keys are being made.
  Options opts = kFast;
  RandomSource counting = CountingRandom();
  // The first draw plants the other process's file; later draws find it there and leave it alone.
  // A check at the start of Create is therefore not enough: the step that puts the finished file
  // in place must itself refuse to replace.
  opts.random = [&](std::span<uint8_t> out) {
    if (!platform::Exists(path)) testutil::WriteFile(path, "otro proceso");
    return counting(out);
  };
  auto made = Create(path, "equipo", "una passphrase", opts);
  ASSERT_FALSE(made.ok());
  EXPECT_THAT(made.error().text(), HasSubstr("ya existe"));
  EXPECT_EQ(testutil::ReadFileOrDie(path), "otro proceso");
}

// Create draws at least six times, and each pass makes a different one of the first six fail. The
// source's own error must come back, recognisable with Is, and no key file may exist, whichever
// draw failed.
TEST(Keyring, RandomFailureIsReturnedAndWritesNothing) {
  testutil::TempDir dir;
  Error boom = Error::New("sin entropía");
  for (int fail_at = 0; fail_at < 6; ++fail_at) {
    Options opts = kFast;
    auto draws = std::make_shared<int>(0);
    opts.random = [=](std::span<uint8_t> out) {
      if ((*draws)++ == fail_at) return boom;
      std::fill(out.begin(), out.end(), 7);
      return Error();
    };
    std::string path = dir.Sub(fmt::format("k{}.json", fail_at));
    auto made = Create(path, "equipo", "una passphrase", opts);
    ASSERT_FALSE(made.ok()) << fail_at;
    EXPECT_TRUE(made.error().Is(boom)) << fail_at;
    EXPECT_FALSE(platform::Exists(path)) << fail_at;
  }
  Options failing = kFast;
  failing.random = [=](std::span<uint8_t>) { return boom; };
  EXPECT_TRUE(NewRecoveryKey(failing).error().Is(boom));
}

// Gives each test a fresh key file, its master and its recovery key. In file_ the passphrase wrap
// is at index 0 and the recovery wrap at index 1, and several tests rely on those positions.
class KeyringUnlock : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Sub("wrapped.json");
    // Reproducible bytes give the recovery key "40GJ4-8S44M-K2EA1-...", which has a 0 and a 1.
    Options opts = kFast;
    opts.random = CountingRandom();
    auto made = Create(path_, "equipo", "una passphrase", opts);
    ASSERT_TRUE(made.ok()) << made.error().text();
    master_ = made->master;
    recovery_ = made->recoveryKey;
    file_ = MustLoad(path_);
  }

  testutil::TempDir dir_;
  std::string path_;
  Bytes master_;
  std::string recovery_;
  File file_;
};

std::string Lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Replace(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

// The passphrase must match exactly, while the recovery key is normalized before use. It has 40
// symbols without its dashes: up to 44 are accepted and the extra ones dropped, but 45 or 39 do
// not open. Each failure, the empty secret included, gives the same wrong-passphrase error.
TEST_F(KeyringUnlock, PassphraseAndRecoveryKeySpellings) {
  std::string bare = recovery_;
  bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
  struct Case {
    std::string what, secret;
    bool opens;
  } cases[] = {
      {"passphrase", "una passphrase", true},
      {"passphrase with a trailing blank", "una passphrase ", false},
      {"passphrase in upper case", "UNA PASSPHRASE", false},
      {"recovery key as shown", recovery_, true},
      {"lower case", Lower(recovery_), true},
      {"blanks for dashes", Replace(recovery_, '-', ' '), true},
      {"no separators", bare, true},
      {"surrounded by white space", "\t " + recovery_ + " \n", true},
      {"four extra characters", recovery_ + "ABCD", true},
      {"five extra characters", recovery_ + "ABCDE", false},
      {"one character missing", recovery_.substr(0, recovery_.size() - 1), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto master = file_.Unlock(c.secret, kFast);
    EXPECT_EQ(master.ok(), c.opens) << c.what;
    if (master.ok()) {
      EXPECT_EQ(*master, master_) << c.what;
    } else {
      EXPECT_TRUE(master.error().Is(kErrWrongPassphrase)) << c.what;
    }
  }
}

TEST_F(KeyringUnlock, LookAlikeLettersStandForDigits) {
  // Rewrite the key's 0s and 1s as the letters a person might type for them.
  std::string typed = recovery_;
  int n = 0;
  // The counter is shared by both replacements. This key has one 0 and one 1, so the 0 becomes O
  // (n is 0) and the 1 becomes i (n is 1), giving 4OGJ4-8S44M-K2EAi and the rest unchanged.
  for (auto& c : typed) {
    if (c == '0') c = "Oo"[n++ % 2];
    if (c == '1') c = "IiLl"[n++ % 4];
  }
  ASSERT_NE(typed, recovery_);
  auto master = file_.Unlock(typed, kFast);
  ASSERT_TRUE(master.ok()) << typed;
  EXPECT_EQ(*master, master_);
}

// The old passphrase wrap is removed and the new one appended, so the order becomes recovery,
// passphrase, both in the object in memory and on disk. The master stays the same, and the
// recovery key written down earlier keeps working.
TEST_F(KeyringUnlock, ChangePassphraseReplacesOnlyThePassphraseWrap) {
  ASSERT_FALSE(file_.ChangePassphrase(path_, master_, "nueva passphrase", kFast));
  EXPECT_EQ(Labels(file_), (std::vector<std::string>{"recovery", "passphrase"}));
  File reloaded = MustLoad(path_);
  EXPECT_EQ(Labels(reloaded), (std::vector<std::string>{"recovery", "passphrase"}));
  EXPECT_TRUE(reloaded.Unlock("una passphrase", kFast).error().Is(kErrWrongPassphrase));
  for (const std::string& secret : {std::string("nueva passphrase"), recovery_}) {
    auto master = reloaded.Unlock(secret, kFast);
    ASSERT_TRUE(master.ok()) << secret;
    EXPECT_EQ(*master, master_);
  }
  // A second change keeps the recovery wrap first and a single passphrase wrap last.
  ASSERT_FALSE(reloaded.ChangePassphrase(path_, master_, "tercera passphrase", kFast));
  EXPECT_EQ(Labels(MustLoad(path_)), (std::vector<std::string>{"recovery", "passphrase"}));
  EXPECT_FALSE(platform::Exists(path_ + ".tmp"));
}

// The copy a destination keeps: the recovery wrap alone, in the key file's own format, which
// then takes the new-computer path (recovery key, then a new passphrase).
TEST_F(KeyringUnlock, RecoveryCopyHoldsOnlyTheRecoveryWrap) {
  auto copy = RecoveryCopy(file_);
  ASSERT_TRUE(copy.ok()) << copy.error().text();
  EXPECT_EQ(copy->find("passphrase"), std::string::npos);
  const std::string copy_path = dir_.Sub("nuevo/wrapped.json");
  testutil::WriteFile(copy_path, *copy);
  File loaded = MustLoad(copy_path);
  EXPECT_EQ(loaded.MachineID, "equipo");
  EXPECT_EQ(Labels(loaded), (std::vector<std::string>{"recovery"}));
  // The recovery wrap is carried over byte for byte, not sealed again, so making a copy needs
  // neither the master nor a secret.
  EXPECT_EQ(loaded.Wraps[0].Sealed, file_.Wraps[1].Sealed);
  EXPECT_TRUE(loaded.Unlock("una passphrase", kFast).error().Is(kErrWrongPassphrase));
  auto master = loaded.Unlock(recovery_, kFast);
  ASSERT_TRUE(master.ok());
  EXPECT_EQ(*master, master_);

  ASSERT_FALSE(loaded.ChangePassphrase(copy_path, *master, "passphrase nueva", kFast));
  File chosen = MustLoad(copy_path);
  EXPECT_EQ(Labels(chosen), (std::vector<std::string>{"recovery", "passphrase"}));
  EXPECT_EQ(*chosen.Unlock("passphrase nueva", kFast), master_);
  // The copy of the new file is the same as before: the passphrase never reaches it.
  EXPECT_EQ(*RecoveryCopy(chosen), *copy);

  // Without a recovery wrap a copy could not be opened by the recovery key, so the call fails
  // instead of returning an empty copy.
  File no_recovery = file_;
  std::erase_if(no_recovery.Wraps, [](const Wrap& w) { return w.Label == kLabelRecovery; });
  EXPECT_EQ(RecoveryCopy(no_recovery).error().text(), "keyring: el fichero de claves no tiene clave de recuperación");
}

// The copy's check tells a copy damaged on the destination from one intact, whatever field the
// damage hit; a copy without a check (written before copies carried one) is read as before.
TEST_F(KeyringUnlock, TheCopysCheckTellsDamage) {
  auto text = RecoveryCopy(file_);
  ASSERT_TRUE(text.ok());
  auto intact = ParseRecoveryCopy(*text);
  ASSERT_TRUE(intact.ok()) << intact.error().text();
  EXPECT_EQ(intact->state, CopyState::kIntact);
  EXPECT_EQ(intact->file.Wraps[0].Sealed, file_.Wraps[1].Sealed);

  auto v = json::Parse(*text);
  ASSERT_TRUE(v.ok());
  for (const char* field : {"salt", "nonce", "sealed"}) {
    SCOPED_TRACE(field);
    json::Value changed = *v;
    std::string b64 = changed["wraps"][0][field].get<std::string>();
    // Swaps one base64 letter for another, always a different one, so the text still decodes and
    // only the bytes change. The parser then has nothing to object to, and the check alone must
    // notice.
    b64[4] = b64[4] == 'A' ? 'B' : 'A';
    changed["wraps"][0][field] = b64;
    auto read = ParseRecoveryCopy(json::EncodeIndent(changed));
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(read->state, CopyState::kDamaged);
  }
  json::Value other_machine = *v;
  // The check covers the machine's identity as well as the wraps.
  other_machine["machineId"] = "otro";
  EXPECT_EQ(ParseRecoveryCopy(json::EncodeIndent(other_machine))->state, CopyState::kDamaged);

  json::Value unchecked = *v;
  unchecked.erase("check");
  auto old = ParseRecoveryCopy(json::EncodeIndent(unchecked));
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->state, CopyState::kUnchecked);
  EXPECT_EQ(*old->file.Unlock(recovery_, kFast), master_);
  // Readers of the format that know nothing of the check read the copy as before.
  auto plain = Parse(*text);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain->Unlock(recovery_, kFast), master_);
}

// A new computer's key file from a destination's copy: the copy's identity and recovery wraps,
// a wrap under the new passphrase first, and nothing else of what the copy held.
TEST_F(KeyringUnlock, CreateFromRecoveryCopy) {
  auto text = RecoveryCopy(file_);
  ASSERT_TRUE(text.ok());
  auto copy = Parse(*text);
  ASSERT_TRUE(copy.ok()) << copy.error().text();
  // A wrap a stranger slipped into the copy is not carried over.
  File planted = *copy;
  // This wrap really opens with "una passphrase", so carrying it over would leave the old
  // passphrase valid on the new computer; the Unlock check below would show it.
  planted.Wraps.push_back(file_.Wraps[0]);

  const std::string fresh = dir_.Sub("nuevo/wrapped.json");
  testutil::WriteFile(dir_.Sub("nuevo/.keep"), "");
  // The refused call must leave the path free, because the accepted call below uses the same path
  // and an existing file is never replaced.
  EXPECT_EQ(CreateFromRecoveryCopy(fresh, planted, master_, "1234567", kFast).text(),
            "keyring: la passphrase debe tener al menos 8 caracteres");
  EXPECT_EQ(CreateFromRecoveryCopy(path_, planted, master_, "passphrase nueva", kFast).text(),
            "keyring: ya existe " + path_ + " (no se sobreescribe una master en uso)");
  ASSERT_FALSE(CreateFromRecoveryCopy(fresh, planted, master_, "passphrase nueva", kFast));
  File made = MustLoad(fresh);
  EXPECT_EQ(made.MachineID, "equipo");
  EXPECT_EQ(Labels(made), (std::vector<std::string>{"passphrase", "recovery"}));
  EXPECT_TRUE(made.Unlock("una passphrase", kFast).error().Is(kErrWrongPassphrase));
  for (const std::string& secret : {std::string("passphrase nueva"), recovery_}) {
    auto master = made.Unlock(secret, kFast);
    ASSERT_TRUE(master.ok()) << secret;
    EXPECT_EQ(*master, master_);
  }
  // The recovery wrap and the identity pass through unchanged, so the new file yields the very
  // copy it was made from.
  EXPECT_EQ(*RecoveryCopy(made), *text);

  for (const char* bad :
       {"", "{", R"({"version": 2, "wraps": null})", R"({"version": 1, "wraps": [{"salt": "%%"}]})"}) {
    EXPECT_FALSE(Parse(bad).ok()) << bad;
  }
}

// The folder of the target path does not exist, so the write fails. The object in memory must keep
// its wraps as well: the original order shows that they are replaced only once the write has
// succeeded.
TEST_F(KeyringUnlock, ChangePassphraseThatCannotWriteLeavesTheFile) {
  std::string before = testutil::ReadFileOrDie(path_);
  std::string missing = dir_.Sub("no/existe/wrapped.json");
  EXPECT_TRUE(file_.ChangePassphrase(missing, master_, "nueva passphrase", kFast));
  EXPECT_EQ(Labels(file_), (std::vector<std::string>{"passphrase", "recovery"}));
  EXPECT_EQ(testutil::ReadFileOrDie(path_), before);
}

// A power cut at every sync of a passphrase change (and one after it returned) leaves the old
// or the new key file, whole; what the change reported done is the new one; and a later change
// goes through. Failing any single call of the change leaves the old file as it was.
TEST_F(KeyringUnlock, PassphraseChangeSurvivesAPowerCutAnywhere) {
  const std::string before = testutil::ReadFileOrDie(path_);
  int syncs = 0;
  // Each pass restores the old file and cuts one sync later than the last. The loop ends with the
  // first change that reports success; its sync count is taken then. For example, if a change
  // syncs twice, cuts 1 and 2 interrupt it and pass 3 cuts after it has returned.
  for (int cut = 1;; ++cut) {
    testutil::WriteFile(path_, before);
    platform::testing::PowerCutFS fs;
    fs.CutAtSync(cut);
    Options opts = kFast;
    opts.fs = &fs;
    // Works on a copy, so file_ keeps the original wraps for the next pass.
    File f = file_;
    bool reported = !f.ChangePassphrase(path_, master_, "nueva passphrase", opts);
    if (!fs.cut()) fs.CutNow();  // the cut comes after the change returned
    File after = MustLoad(path_);
    bool opens_old = after.Unlock("una passphrase", kFast).ok();
    bool opens_new = after.Unlock("nueva passphrase", kFast).ok();
    // Exactly one of the two passphrases must open what survived: neither would mean a lost file,
    // both a mixture of old and new.
    EXPECT_NE(opens_old, opens_new) << "cut at sync " << cut;
    if (opens_old) {
      EXPECT_EQ(testutil::ReadFileOrDie(path_), before) << "cut at sync " << cut;
    }
    if (reported) {
      EXPECT_TRUE(opens_new) << "cut at sync " << cut;
    }
    auto master = after.Unlock(recovery_, kFast);
    ASSERT_TRUE(master.ok()) << "cut at sync " << cut;
    EXPECT_EQ(*master, master_);
    // Uses the real file system again, so whatever the cut left in the folder must not block a
    // later change.
    EXPECT_FALSE(after.ChangePassphrase(path_, master_, "tercera passphrase", kFast)) << "cut at sync " << cut;
    if (reported) {
      syncs = fs.syncs();
      break;
    }
  }
  EXPECT_GE(syncs, 2);  // the file and its folder

  // Fails the first call, then the second, and so on, until the change makes fewer calls than the
  // number chosen to fail.
  for (int fail = 1;; ++fail) {
    testutil::WriteFile(path_, before);
    platform::testing::PowerCutFS fs;
    fs.FailCall(fail, Error::New("fallo inyectado"));
    Options opts = kFast;
    opts.fs = &fs;
    File f = file_;
    Error e = f.ChangePassphrase(path_, master_, "nueva passphrase", opts);
    if (fs.calls() < fail) break;  // every call has failed once
    // A failed folder sync comes after the rename: the new file is in place but not known durable.
    if (e) {
      // On an error the wraps in memory stay the old ones, even if the rename had already put the
      // new file in place.
      EXPECT_EQ(Labels(f), Labels(file_)) << "call " << fail;
      File after = MustLoad(path_);
      EXPECT_TRUE(after.Unlock("una passphrase", kFast).ok() || after.Unlock("nueva passphrase", kFast).ok());
    }
    EXPECT_FALSE(platform::Exists(path_ + ".tmp")) << "call " << fail;
  }
}

// A power cut at every sync of the key file's creation leaves no file (and a second creation
// goes through) or the whole file; a creation reported done is there.
TEST(Keyring, CreateSurvivesAPowerCutAnywhere) {
  testutil::TempDir dir;
  std::string path = dir.Sub("wrapped.json");
  for (int cut = 1;; ++cut) {
    (void)platform::RemoveFile(path);
    platform::testing::PowerCutFS fs;
    fs.CutAtSync(cut);
    Options opts = kFast;
    opts.fs = &fs;
    auto made = Create(path, "equipo", "una passphrase", opts);
    if (!fs.cut()) fs.CutNow();
    auto loaded = Load(path);
    // Success may be reported only when the file can survive a cut right after the return.
    if (made.ok()) {
      ASSERT_TRUE(loaded.ok()) << "cut at sync " << cut;
    }
    if (loaded.ok()) {
      EXPECT_TRUE(loaded->Unlock("una passphrase", kFast).ok()) << "cut at sync " << cut;
    } else {
      // If nothing opens, the reason must be that no file exists. A corrupt error here would mean
      // that a half-written file had reached the final path, where it would also block the second
      // creation.
      EXPECT_TRUE(loaded.error().Is(kErrNoKeyring)) << loaded.error().text();
      EXPECT_TRUE(Create(path, "equipo", "una passphrase", kFast).ok()) << "cut at sync " << cut;
    }
    if (made.ok()) break;
  }
}

// A damaged wrap gives the same error as a wrong secret and must not stop the other wrap from
// opening. The label case shows that the label matters for opening. Growing the nonce to 16 bytes
// keeps its first 12 intact, so its length has to be checked too.
TEST_F(KeyringUnlock, DamagedWrapsDoNotOpen) {
  struct Case {
    std::string what;
    std::function<void(Wrap&)> damage;
  } cases[] = {
      {"label changed", [](Wrap& w) { w.Label = "keychain"; }},
      {"salt changed", [](Wrap& w) { w.Salt[0] ^= 1; }},
      {"nonce changed", [](Wrap& w) { w.Nonce[11] ^= 1; }},
      {"nonce of 16 bytes", [](Wrap& w) { w.Nonce.resize(16); }},
      {"sealed changed", [](Wrap& w) { w.Sealed[40] ^= 1; }},
      {"sealed cut", [](Wrap& w) { w.Sealed.resize(20); }},
      {"salt empty", [](Wrap& w) { w.Salt.clear(); }},
  };
  for (const auto& c : cases) {
    File f = file_;
    c.damage(f.Wraps[0]);  // the passphrase wrap
    auto master = f.Unlock("una passphrase", kFast);
    ASSERT_FALSE(master.ok()) << c.what;
    EXPECT_EQ(master.error(), kErrWrongPassphrase) << c.what;
    EXPECT_TRUE(f.Unlock(recovery_, kFast).ok()) << c.what;
  }
  File none = file_;
  // With no wraps to try, the answer is still the wrong-passphrase error.
  none.Wraps.clear();
  EXPECT_EQ(none.Unlock("una passphrase", kFast).error(), kErrWrongPassphrase);
}

// Load checks the version, the JSON types and the base64, but not the sizes: the wrap here has a
// sealed value of one byte, loads, and fails only at Unlock. A missing version reads as 0. The
// messages say wrapped.json whatever the file is called, and are compared by prefix because the
// parser's detail follows.
TEST(Keyring, LoadRefusals) {
  testutil::TempDir dir;
  const std::string wrap =
      R"({"label":"passphrase","salt":"AAAAAAAAAAAAAAAAAAAAAA==","nonce":"AAAAAAAAAAAAAAAA","sealed":"AA=="})";
  struct Case {
    std::string what, text, want;  // want "" = loads
  } cases[] = {
      {"version 2", R"({"version":2,"machineId":"m","wraps":[]})", "keyring: versión 2 desconocida"},
      {"no version", R"({"machineId":"m","wraps":[]})", "keyring: versión 0 desconocida"},
      {"truncated", R"({"version":1,"machineId":"m","wra)", "keyring: wrapped.json corrupto: json: "},
      {"salt not base64", R"({"version":1,"wraps":[{"label":"passphrase","salt":"no*base64"}]})",
       "keyring: wrapped.json corrupto: json: campo wraps: "},
      {"version of the wrong type", R"({"version":"1"})", "keyring: wrapped.json corrupto: json: campo version: "},
      {"not an object", "[1,2]", "keyring: wrapped.json corrupto: json: "},
      {"empty wraps", R"({"version":1,"machineId":"m","wraps":[]})", ""},
      {"null wraps", R"({"version":1,"machineId":"m","wraps":null})", ""},
      {"unknown keys, other letter case", R"({"Version":1,"MACHINEID":"m","extra":true,"wraps":[)" + wrap + "]}", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = dir.Sub(fmt::format("k{}.json", n++));
    testutil::WriteFile(path, c.text);
    auto f = Load(path);
    if (c.want.empty()) {
      ASSERT_TRUE(f.ok()) << c.what << ": " << f.error().text();
      EXPECT_EQ(f->Version, 1) << c.what;
      EXPECT_EQ(f->Unlock("una passphrase", kFast).error(), kErrWrongPassphrase) << c.what;
    } else {
      ASSERT_FALSE(f.ok()) << c.what;
      EXPECT_THAT(f.error().text(), testing::StartsWith(c.want)) << c.what;
    }
  }
  // k8.json is the last case, the ninth counting from k0. Its keys match despite their letter
  // case, and its salt of 24 base64 characters decodes to 16 zero bytes.
  auto unknown = Load(dir.Sub("k8.json"));
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->MachineID, "m");
  ASSERT_EQ(unknown->Wraps.size(), 1u);
  EXPECT_EQ(unknown->Wraps[0].Salt, Bytes(16, 0));

  auto missing = Load(dir.Sub("no-existe.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kErrNoKeyring);
  EXPECT_EQ(missing.error().text(), "keyring: no existe (equipo sin configurar)");
}

// Normalizing never fails: text that cannot be a key comes back cleaned but without dashes, for
// Unlock to refuse. From 40 to 44 symbols give eight groups of five and the rest is dropped; 39 or
// 45 are not grouped. A tab inside the key is kept and counts as a symbol, so it makes 41 and
// pushes out the final R. U is not in the alphabet but passes unchanged.
TEST(Keyring, NormalizeRecoveryKey) {
  const std::string key = "40GJ4-8S44M-K2EA1-958NJ-RB9E5-WR32C-HK6GT-KCDSR";
  struct Case {
    std::string in, want;
  } cases[] = {
      {key, key},
      {"40gj4-8s44m-k2ea1-958nj-rb9e5-wr32c-hk6gt-kcdsr", key},
      {"40GJ4 8S44M K2EA1 958NJ RB9E5 WR32C HK6GT KCDSR", key},
      {"40GJ48S44MK2EA1958NJRB9E5WR32CHK6GTKCDSR", key},
      {" \t40GJ4-8S44M-K2EA1-958NJ-RB9E5-WR32C-HK6GT-KCDSR\r\n\u00a0", key},
      {"4OGJ4-8S44M-K2EAI-958NJ-RB9E5-WR32C-HK6GT-KCDSR", key},
      {"4oGJ4-8S44M-K2EAl-958NJ-RB9E5-WR32C-HK6GT-KCDSR", key},
      {"4ogj4-8s44m-k2ea\u0131-958nj-rb9e5-wr32c-hk6gt-kcdsr", key},  // dotless i upper-cases to I
      {key + "Z", key},
      {key + "-WXYZ", key},
      {key + "VWXYZ", "40GJ48S44MK2EA1958NJRB9E5WR32CHK6GTKCDSRVWXYZ"},
      {key.substr(0, 46), "40GJ48S44MK2EA1958NJRB9E5WR32CHK6GTKCDS"},
      {"40GJ4\t8S44M-K2EA1-958NJ-RB9E5-WR32C-HK6GT-KCDSR", "40GJ4-\t8S44-MK2EA-1958N-JRB9E-5WR32-CHK6G-TKCDS"},
      {"UUUUU-UUUUU-UUUUU-UUUUU-UUUUU-UUUUU-UUUUU-UUUUU", "UUUUU-UUUUU-UUUUU-UUUUU-UUUUU-UUUUU-UUUUU-UUUUU"},
      {"no es una clave", "N0ESUNAC1AVE"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeRecoveryKey(c.in), c.want) << c.in;
}

TEST(Keyring, NewRecoveryKeyShape) {
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto key = NewRecoveryKey();
    ASSERT_TRUE(key.ok());
    ASSERT_EQ(key->size(), 47u);
    // Positions count from 1, so the dashes fall on 6, 12 and so on to 42: 40 symbols and 7 dashes
    // make 47.
    for (size_t pos = 1; pos <= 47; ++pos) {
      char c = (*key)[pos - 1];
      if (pos % 6 == 0) {
        EXPECT_EQ(c, '-') << *key;
      } else {
        EXPECT_NE(alphabet.find(c), std::string::npos) << *key;
      }
    }
    EXPECT_EQ(NormalizeRecoveryKey(*key), *key);
    seen.insert(*key);
  }
  EXPECT_EQ(seen.size(), 200u);

  struct Case {
    uint8_t fill;
    std::string want;
  } fixed[] = {
      {0x00, "00000-00000-00000-00000-00000-00000-00000-00000"},
      {0xFF, "ZZZZZ-ZZZZZ-ZZZZZ-ZZZZZ-ZZZZZ-ZZZZZ-ZZZZZ-ZZZZZ"},
      {0x84, "GJ289-144GJ-28914-4GJ28-9144G-J2891-44GJ2-89144"},  // 10000100 repeated
  };
  for (const auto& c : fixed) {
    Options opts;
    opts.random = [&](std::span<uint8_t> out) {
      std::fill(out.begin(), out.end(), c.fill);
      return Error();
    };
    EXPECT_EQ(*NewRecoveryKey(opts), c.want);
  }
}

// Other tests compare these errors as values; this one pins the wording. The first text names both
// secrets, so it does not tell which kind was tried.
TEST(Keyring, FixedErrorTexts) {
  EXPECT_EQ(kErrWrongPassphrase.text(), "keyring: la passphrase o clave de recuperación no es correcta");
  EXPECT_EQ(kErrNoKeyring.text(), "keyring: no existe (equipo sin configurar)");
}

}  // namespace
}  // namespace vel::keyring

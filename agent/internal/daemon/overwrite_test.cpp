// Someone holding a destination's S3 keys writes over objects of a bucket with versioning and
// Object Lock, or hides them behind delete markers: the locked versions stay below, and the
// points still list, restore and recover from them; the next run says so and stores them again.
#include "agent/internal/daemon/s3bucket_test.h"

namespace vel::daemon {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

constexpr std::string_view kPrefix = "copias/";

class OverwriteTest : public S3BucketTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(S3BucketTest::SetUp());
    if (IsSkipped()) return;
    testutil::WriteFile(tmp_.Sub("raiz/notas.txt"), "lista de la compra\n");
    testutil::WriteFile(tmp_.Sub("raiz/fotos/mar.raw"), AsText(testutil::PseudoRandomBytes(200000, 7)));
  }
  void NewBucket() { NewLockedBucket("encima"); }
  jobs::DestConfig Dest() const {
    jobs::DestConfig d = DestOn(bucket_->name(), "copias");
    d.ID = "nube";
    return d;
  }
  jobs::Config Job() const { return JobTo(Dest()); }
  // The destination keys under the prefix, as the bucket shows them.
  std::vector<std::string> Shown() {
    std::vector<std::string> keys = CurrentKeys(std::string(kPrefix));
    for (std::string& key : keys) key.erase(0, kPrefix.size());
    return keys;
  }
  Bytes Current(const std::string& key) {
    auto got = s3_.client->GetObject(kBg, bucket_->name(), std::string(kPrefix) + key);
    EXPECT_TRUE(got.ok()) << key << ": " << got.error().text();
    return got.ok() ? *got : Bytes();
  }
  // What a careless script or an attacker with the keys does: an ordinary PUT over the object.
  void WriteOver(const std::string& key, ByteView bytes) {
    ASSERT_TRUE(s3_.client->PutObject(kBg, bucket_->name(), std::string(kPrefix) + key, bytes).ok()) << key;
  }
  void FlipAByte(const std::string& key) {
    Bytes b = Current(key);
    ASSERT_FALSE(b.empty());
    b[b.size() / 2] ^= 0x01;
    WriteOver(key, b);
  }
  void ExpectWhole(const std::string& out) { ExpectAsInRoot(out, {"notas.txt", "fotos/mar.raw"}); }
};

// What a write goes over, and how.
struct OverCase {
  const char* name;
  std::function<bool(const std::string& key)> which;  // the objects written over
  bool flip;                                          // one byte changed, else "{}" written
  const char* pointNotice;                            // in the listing's notice; "" for none
};

void PrintTo(const OverCase& c, std::ostream* os) { *os << c.name; }

class WriteOverTest : public OverwriteTest, public testing::WithParamInterface<OverCase> {};

// Each case writes over some of the point's objects; before, the point vanished from the list or
// a file could not be restored, with the good locked version right underneath.
TEST_P(WriteOverTest, AWriteOverObjectsOfALockedBucketLosesNothing) {
  const OverCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(NewBucket());
  Daemon& d = StartUnlocked({{"casa", Job()}});
  ASSERT_FALSE(d.RunJob(kBg, "casa", clock_.Now()));
  auto before = d.Points(kBg, "casa");
  ASSERT_TRUE(before.ok()) << before.error().text();
  ASSERT_EQ(before->size(), 1u);
  const std::string point = before->front().Key;

  std::vector<std::string> over;
  std::map<std::string, Bytes> genuine;
  for (const std::string& key : Shown()) {
    if (!c.which(key)) continue;
    over.push_back(key);
    genuine[key] = Current(key);
    if (c.flip) {
      ASSERT_NO_FATAL_FAILURE(FlipAByte(key));
    } else {
      ASSERT_NO_FATAL_FAILURE(WriteOver(key, AsBytes("{}")));
    }
  }
  ASSERT_FALSE(over.empty());

  auto listed = d.Points(kBg, "casa");
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().Key, point);
  EXPECT_EQ(listed->front().Files, before->front().Files);
  EXPECT_FALSE(listed->front().Unreadable);
  // Found there, though no checking run has read it yet.
  EXPECT_EQ(listed->front().Unverified, std::vector<std::string>{"nube"});
  if (*c.pointNotice != '\0') {
    EXPECT_THAT(listed->front().Notice, HasSubstr(c.pointNotice));
  }

  const std::string out = tmp_.Sub("restaurado");
  RestoreState r = Restored(d, "casa", point, out);
  EXPECT_EQ(r.Status, "ok") << r.Error;
  EXPECT_THAT(r.Notice, testing::AnyOf(HasSubstr("de una versión anterior en nube"),
                                       HasSubstr("de versiones anteriores en nube")));
  ExpectWhole(out);

  // The next run names what it found and stores the good versions again: a plain read (any
  // computer's) opens them; the run after has nothing to say.
  clock_.Advance(std::chrono::seconds(60));
  ASSERT_FALSE(d.RunJob(kBg, "casa", clock_.Now()));
  auto runs = d.Runs(kBg, 1);
  ASSERT_TRUE(runs.ok() && !runs->empty());
  EXPECT_EQ(runs->front().Status, "partial");
  const std::string& detail = runs->front().Detail;
  EXPECT_THAT(detail, HasSubstr("con su versión más reciente dañada o escrita encima"));
  for (const std::string& key : over) EXPECT_THAT(detail, HasSubstr(key)) << key;
  for (const std::string& key : over) EXPECT_EQ(Current(key), genuine[key]) << key;
  clock_.Advance(std::chrono::seconds(60));
  ASSERT_FALSE(d.RunJob(kBg, "casa", clock_.Now()));
  runs = d.Runs(kBg, 1);
  ASSERT_TRUE(runs.ok() && !runs->empty());
  EXPECT_EQ(runs->front().Status, "ok") << runs->front().Detail;
}

bool IsManifest(const std::string& k) { return api::ManifestTime("equipo-prueba", k) >= 0; }
bool IsChunk(const std::string& k) { return k.find("/chunks-files/") != std::string::npos; }
bool IsShard(const std::string& k) { return !IsManifest(k) && k.find("/manifests-files/") != std::string::npos; }

constexpr const char* kOlderManifest =
    "la versión más reciente de este punto en nube está dañada o alguien la sobrescribió";

INSTANTIATE_TEST_SUITE_P(Objects, WriteOverTest,
                         testing::Values(OverCase{"manifest", IsManifest, false, kOlderManifest},
                                         OverCase{"chunk", IsChunk, true, ""}, OverCase{"shard", IsShard, true, ""},
                                         OverCase{"everything", [](const std::string&) { return true; }, false,
                                                  kOlderManifest}),
                         [](const testing::TestParamInfo<OverCase>& i) { return std::string(i.param.name); });

// What happens to the key file's copy before a new computer recovers from the bucket.
struct CopyCase {
  const char* name;
  bool writeOver;       // "{}" written over the copy
  bool hideCopy;        // the copy "deleted" without its version id
  bool hideEverything;  // every object "deleted" without its version id
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class KeyFileCopyTest : public OverwriteTest, public testing::WithParamInterface<CopyCase> {};

// Before, a copy written over read "keyring: versión 0 desconocida", and a hidden one made the
// machine listing answer nothing although the recovery itself worked.
TEST_P(KeyFileCopyTest, ANewComputerRecoversPastWhatCoversTheCopy) {
  const CopyCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(NewBucket());
  auto old = Daemon::New(logs_.AsLogger(), "", "", "", tmp_.Sub("viejo"), "", true, {{"casa", Job()}}, Opts());
  ASSERT_TRUE(old.ok()) << old.error().text();
  auto setup = (*old)->Setup("passphrase del viejo");
  ASSERT_TRUE(setup.ok()) << setup.error().text();
  ASSERT_FALSE((*old)->RunJob(kBg, "casa", clock_.Now()));
  (*old)->Close();
  const std::string copy = setup->MachineID + "/keyring/wrapped.json";
  if (c.writeOver) {
    ASSERT_NO_FATAL_FAILURE(WriteOver(copy, AsBytes("{}")));
  }
  std::vector<std::string> hide;
  if (c.hideCopy) hide.push_back(copy);
  if (c.hideEverything) hide = Shown();
  for (const std::string& key : hide) {
    ASSERT_FALSE(s3_.client->DeleteObject(kBg, bucket_->name(), std::string(kPrefix) + key)) << key;
  }

  Daemon& d = Start();
  auto machines = d.RecoverableMachines(kBg, Dest());
  ASSERT_TRUE(machines.ok()) << machines.error().text();
  ASSERT_EQ(machines->size(), 1u);
  EXPECT_EQ(machines->front().MachineID, setup->MachineID);
  EXPECT_EQ(machines->front().Points, 1);
  auto got = d.Recover(kBg, Dest(), setup->MachineID, setup->RecoveryKey, "passphrase nueva");
  ASSERT_TRUE(got.ok()) << got.error().text();
  auto points = d.Points(kBg, got->Job);
  ASSERT_TRUE(points.ok()) << points.error().text();
  ASSERT_EQ(points->size(), 1u);
  RestoreState r = Restored(d, got->Job, points->front().Key, tmp_.Sub("restaurado"));
  EXPECT_EQ(r.Status, "ok") << r.Error;
  ExpectWhole(tmp_.Sub("restaurado"));
}

INSTANTIATE_TEST_SUITE_P(Copies, KeyFileCopyTest,
                         testing::Values(CopyCase{"written_over", true, false, false},
                                         CopyCase{"hidden", false, true, false},
                                         CopyCase{"written_over_and_hidden", true, true, false},
                                         CopyCase{"everything_hidden", false, false, true}),
                         [](const testing::TestParamInfo<CopyCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vel::daemon

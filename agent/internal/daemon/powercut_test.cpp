// What the service has answered outlives a power cut right after the answer: a job saved,
// edited or deleted, a run's end, keys set up or changed. The work folder lies on an ext4 image;
// a copy of that image taken right after an answer is the disk such a cut would leave.
#include "agent/internal/daemon/daemon_testing.h"
#include "base/testutil/loopfs.h"

namespace vel::daemon {
namespace {

class PowerCutTest : public CoreTest {
 protected:
  void SetUp() override {
    std::string why;
    fs_ = testutil::LoopFS::MakeForPowerCuts(why);
    if (!fs_) GTEST_SKIP() << why;
    work_ = fs_->Sub("work");
    testutil::WriteFile(tmp_.Sub("root/carta.txt"), "querida abuela");
  }
  void TearDown() override {
    // The core's databases hold the file system: it goes before the image is unmounted.
    if (d_) {
      d_->WaitBackground();
      d_->Close();
      d_.reset();
    }
  }

  // The state database of the disk that a power cut now would leave, and what it holds.
  struct AfterCut {
    std::vector<state::JobRow> jobs;
    std::vector<state::RunRow> runs;
  };
  AfterCut StateAfterCut() {
    AfterCut out;
    std::unique_ptr<testutil::LoopFS> disk = fs_->CutPower();
    if (!disk) return out;
    auto db = state::DB::Open(disk->Sub("work/state.db"), protector_);
    EXPECT_TRUE(db.ok()) << db.error().text();
    if (!db.ok()) return out;
    auto jobs = (*db)->Jobs(kBg);
    auto runs = (*db)->Runs(kBg, 0);
    EXPECT_TRUE(jobs.ok() && runs.ok());
    if (jobs.ok()) out.jobs = *jobs;
    if (runs.ok()) out.runs = *runs;
    (void)(*db)->Close();
    return out;
  }

  // The key file of the disk that a power cut now would leave opens with `secret`.
  void ExpectKeyFileOpensAfterCut(const std::string& secret) {
    std::unique_ptr<testutil::LoopFS> disk = fs_->CutPower();
    ASSERT_TRUE(disk);
    auto file = keyring::Load(disk->Sub("work/wrapped.json"));
    ASSERT_TRUE(file.ok()) << file.error().text();
    auto master = file->Unlock(secret, kFastKeyring);
    EXPECT_TRUE(master.ok()) << master.error().text();
  }

  jobs::Config Job(const std::string& root) { return FolderJob(tmp_.Sub(root), tmp_.Sub("copias")); }

  std::unique_ptr<testutil::LoopFS> fs_;
};

TEST_F(PowerCutTest, JobsAndRunsTheServiceAnsweredOutliveACut) {
  Daemon& d = StartUnlocked();

  ASSERT_FALSE(d.UpsertJob(kBg, "j", Job("root")));
  AfterCut cut = StateAfterCut();
  ASSERT_EQ(cut.jobs.size(), 1u);
  EXPECT_EQ(cut.jobs[0].ID, "j");

  ASSERT_FALSE(d.UpsertJob(kBg, "j", Job("otra-raiz")));
  cut = StateAfterCut();
  ASSERT_EQ(cut.jobs.size(), 1u);
  EXPECT_NE(cut.jobs[0].Config.find("otra-raiz"), std::string::npos) << cut.jobs[0].Config;

  ASSERT_FALSE(d.UpsertJob(kBg, "j", Job("root")));
  ASSERT_FALSE(d.RunJob(kBg, "j", clock_.Now()));
  cut = StateAfterCut();
  ASSERT_EQ(cut.runs.size(), 1u);
  EXPECT_EQ(cut.runs[0].Status, "ok");
  EXPECT_NE(cut.runs[0].Finished, kZeroTime);

  ASSERT_FALSE(d.DeleteJob(kBg, "j"));
  cut = StateAfterCut();
  EXPECT_TRUE(cut.jobs.empty());
  EXPECT_EQ(cut.runs.size(), 1u);  // deleting a job keeps its runs
}

TEST_F(PowerCutTest, KeysSetUpAndChangedOutliveACut) {
  Daemon& d = Start();
  auto made = d.Setup("una passphrase larga");
  ASSERT_TRUE(made.ok()) << made.error().text();
  ASSERT_NO_FATAL_FAILURE(ExpectKeyFileOpensAfterCut("una passphrase larga"));

  ASSERT_FALSE(d.ChangePassphrase("la passphrase nueva"));
  ASSERT_NO_FATAL_FAILURE(ExpectKeyFileOpensAfterCut("la passphrase nueva"));
  ASSERT_NO_FATAL_FAILURE(ExpectKeyFileOpensAfterCut(made->RecoveryKey));
}

}  // namespace
}  // namespace vel::daemon

// A service killed in the middle of a run: the next start closes the run for what it left. A
// run killed after its point was saved left a whole point (it restores), one killed before left
// none.
#include <cstdlib>

#include "agent/internal/daemon/daemon_testing.h"
#include "platform/process.h"

namespace vel::daemon {
namespace {

using BackupSig = Result<api::BackupResult>(const Context&, api::StorePtr, api::BoxPtr, const std::string&, Time,
                                            const api::Options&);
using ScrubSig = api::ScrubResult(const Context&, api::StorePtr, api::BoxPtr, const api::Manifest&,
                                  const api::ScrubOptions&);

constexpr char kDirEnv[] = "VEL_DAEMON_KILL_DIR";
constexpr char kAtEnv[] = "VEL_DAEMON_KILL_AT";

// The job of both sides: its root and destination below `base`, its point checked at every run
// (the check comes after the point is saved).
jobs::Config Job(const std::string& base) {
  jobs::Config c;
  c.Root = base + "/root";
  c.Destinations = {{.Type = "fs", .Path = base + "/copias"}};
  c.ScrubEvery = 1;
  return c;
}

// Says it got there, then waits to be killed.
[[noreturn]] void HoldForTheKill(const std::string& base) {
  testutil::WriteFile(base + "/held", "");
  for (;;) (void)Context::Background().Sleep(std::chrono::hours(1));
}

// The child side: runs the job on the work folder below VEL_DAEMON_KILL_DIR and stops for good
// at the step VEL_DAEMON_KILL_AT names, "backup" (before the point is saved) or "scrub" (after),
// where its parent kills it. Skipped unless started by that test.
TEST(InterruptedRunChild, KilledRun) {
  const char* dir = std::getenv(kDirEnv);
  const char* at = std::getenv(kAtEnv);
  if (dir == nullptr || at == nullptr) GTEST_SKIP() << "started only by the kill tests";
  const std::string base(dir);
  api::Override<BackupSig> backup(
      &api::Table::Backup,
      [&, real = api::Fn.Backup](const Context& ctx, api::StorePtr st, api::BoxPtr box, const std::string& root,
                                 Time start, const api::Options& o) -> Result<api::BackupResult> {
        if (std::string_view(at) == "backup") HoldForTheKill(base);
        return real(ctx, std::move(st), std::move(box), root, start, o);
      });
  api::Override<ScrubSig> scrub(&api::Table::Scrub, [&](const Context&, api::StorePtr, api::BoxPtr,
                                                        const api::Manifest&, const api::ScrubOptions&) {
    HoldForTheKill(base);
    return api::ScrubResult{};
  });
  LogLines logs;
  Options o;
  o.keyring = kFastKeyring;
  o.protector = std::make_shared<platform::DataProtector>(base + "/dataprotect");
  auto d = Daemon::New(logs.AsLogger(), "equipo-prueba", kDataKeyHex, kIdKeyHex, base + "/work", "", false,
                       {{"casa", Job(base)}}, o);
  ASSERT_TRUE(d.ok()) << d.error().text();
  (void)(*d)->RunJob(kBg, "casa", SystemClock().Now());
  ADD_FAILURE() << "the run was meant to be killed before its end";
}

struct KillCase {
  const char* at;
  const char* status;
};

class InterruptedRunTest : public CoreTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(InterruptedRunTest, TheNextStartClosesTheRunForWhatItLeft) {
  const KillCase& c = GetParam();
  testutil::WriteFile(tmp_.Sub("root/Documentos/compra.txt"), "leche\n");
  testutil::WriteFile(tmp_.Sub("root/fotos/playa.raw"), AsText(testutil::PseudoRandomBytes(300000, 7)));
  std::vector<std::string> env = platform::CurrentEnvironment();
  platform::SetEnv(env, kDirEnv, tmp_.path());
  platform::SetEnv(env, kAtEnv, c.at);
  ASSERT_NO_FATAL_FAILURE(testutil::KillTestChildAt("InterruptedRunChild.KilledRun", env, tmp_.Sub("held")));

  Daemon& d = StartUnlocked({{"casa", Job(tmp_.path())}});
  auto runs = d.Runs(kBg, 10);
  ASSERT_TRUE(runs.ok()) << runs.error().text();
  ASSERT_EQ(runs->size(), 1u);
  const state::RunRow& run = runs->front();
  EXPECT_EQ(run.Status, c.status);
  auto detail = json::Parse(run.Detail);
  ASSERT_TRUE(detail.ok()) << run.Detail;
  auto points = d.Points(kBg, "casa");
  ASSERT_TRUE(points.ok()) << points.error().text();
  if (std::string_view(c.status) == "error") {
    // No point was saved: the text says what happened in plain words.
    EXPECT_EQ(run.Detail, state::kStaleRunDetail);
    EXPECT_TRUE(points->empty());
    return;
  }
  // The point is whole: the run says so and what it missed, with the result it had then.
  EXPECT_EQ((*detail)["interrupted"], state::kInterruptedAfterPoint);
  EXPECT_EQ((*detail)["status"], "partial");
  EXPECT_EQ((*detail)["files"], 4);  // two folders, two files
  ASSERT_EQ(points->size(), 1u);
  EXPECT_EQ((*detail)["manifest"], points->front().Key);
  const std::string out = tmp_.Sub("restaurado");
  ASSERT_FALSE(d.Restore(kBg, "casa", points->front().Key, "", out));
  d.WaitBackground();
  EXPECT_EQ(testutil::ReadFileOrDie(out + "/Documentos/compra.txt"), "leche\n");
  EXPECT_EQ(testutil::ReadFileOrDie(out + "/fotos/playa.raw"),
            testutil::ReadFileOrDie(tmp_.Sub("root/fotos/playa.raw")));
}

INSTANTIATE_TEST_SUITE_P(Steps, InterruptedRunTest,
                         ::testing::Values(KillCase{"backup", "error"}, KillCase{"scrub", "partial"}),
                         [](const auto& info) { return std::string(info.param.at); });

}  // namespace
}  // namespace vel::daemon

// Interrupted runs and their resumption: a cancel during the upload, a real SIGKILL of the
// process, and chunks that did not survive the interruption.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "engine/internal/filebackup/fixture_test.h"
#include "platform/process.h"

namespace vel::filebackup {
namespace {

using testing::BackupFixture;
using testing::kStart1;
using testing::kStart2;

class Resume : public BackupFixture {
 protected:
  // Forty files in name order, each of a few chunks, plus one to delete in between.
  void MakeTree() {
    for (int i = 0; i < 40; ++i) {
      Bytes rnd = testutil::PseudoRandomBytes(40 << 10, static_cast<uint64_t>(i));
      Write(Name(i), std::string(rnd.begin(), rnd.end()));
    }
  }
  static std::string Name(int i) { return "d/f" + std::to_string(100 + i); }

  void CancelledAttempt(int puts) {
    Error err = CancelledRun(Opts(), puts);
    EXPECT_TRUE(err.Is(kErrCanceled)) << err.text();
    EXPECT_EQ(err, kErrCanceled);  // the cancellation itself, not wrapped
  }

  Result<BackupResult> Resumed(std::vector<Progress>* reports = nullptr) {
    Options o = Opts();
    auto cp = Spool(o);
    EXPECT_TRUE(cp.has_value());
    o.Resume = true;
    if (reports != nullptr) o.OnProgress = [reports](const Progress& p) { reports->push_back(p); };
    return Run(o, kStart2);
  }
};

TEST_F(Resume, ACancelledRunResumesTrustingFinishedFilesAndSweepingVanishedOnes) {
  MakeTree();
  CancelledAttempt(12);
  auto cp = Spool(Opts());
  ASSERT_TRUE(cp.has_value());
  EXPECT_EQ(UnixSeconds(cp->Start), kStart1);
  EXPECT_EQ(cp->Entries, 11);  // the folder and the 10 files read before the cancel

  ASSERT_EQ(::unlink(Path(Name(39)).c_str()), 0);  // gone before the resumption
  Write("d/new", "appeared meanwhile");
  std::vector<Progress> reports;
  auto r = Resumed(&reports);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const layout::Manifest& m = r->manifest;
  EXPECT_TRUE(m.mixedInstants);
  EXPECT_EQ(m.createdAtUnix, kStart1);  // the first attempt's start
  EXPECT_EQ(Find(m, Name(39)), nullptr);
  EXPECT_NE(Find(m, "d/new"), nullptr);
  EXPECT_EQ(r->stats.FilesTotal, 41);
  // Files finished before the cancel are trusted, not read again.
  EXPECT_GE(r->stats.FilesReused, 1);
  EXPECT_LT(r->stats.FilesReused, 40);
  EXPECT_EQ(r->stats.BytesRead, static_cast<int64_t>((40 - 1 - r->stats.FilesReused) * (40 << 10) + 18));
  EXPECT_EQ(r->stats.ChunksTotal, r->stats.chunksProcessed);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().ChunksProcessed, reports.back().ChunksTotal);
  ExpectRestorable(m);
  EXPECT_FALSE(Spool(Opts()).has_value());
}

TEST_F(Resume, TrustedFilesWhoseChunksAreGoneAreReadAgain) {
  MakeTree();
  CancelledAttempt(12);
  // The chunks of the first attempt did not survive (an upload that was never made durable).
  testutil::RemoveAll(tmp_.Sub("dest"));
  st_ = *store::NewFS(tmp_.Sub("dest"));
  auto r = Resumed();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->stats.FilesReused, 0);
  EXPECT_EQ(r->stats.BytesRead, 40 * (40 << 10));
  ExpectRestorable(r->manifest);
}

TEST_F(Resume, OverTheSameFrozenViewWhatWasWalkedIsNotWalkedAgain) {
  MakeTree();
  CancelledAttempt(12);
  // A frozen view would not show this file; the resumed walk passes over keys it already has.
  Write("a/early", "sorts before everything walked");
  Write("e/late", "sorts after");
  Options o = Opts();
  o.Resume = true;
  o.SameInstant = true;
  auto r = Run(o, kStart2);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->manifest.mixedInstants);
  EXPECT_EQ(r->manifest.createdAtUnix, kStart1);
  EXPECT_EQ(Find(r->manifest, "a/early"), nullptr);
  EXPECT_NE(Find(r->manifest, "e/late"), nullptr);
  EXPECT_EQ(r->stats.FilesTotal, 41 + 2);  // the first attempt's rows, then "e" and "e/late"
  ExpectRestorable(r->manifest);
}

// The child side of the SIGKILL test: a run over the tree named in the environment, slowed down
// so that the parent can kill it halfway through. Skipped unless started by that test.
TEST(ResumeChild, RunUntilKilled) {
  const char* dir = std::getenv("VEL_FILEBACKUP_KILL_DIR");
  if (dir == nullptr) GTEST_SKIP() << "started only by the SIGKILL test";
  std::string base(dir);
  // Uploads are made durable in groups, every 200 chunks, or never.
  bool flushes = std::getenv("VEL_FILEBACKUP_KILL_FLUSHES") != nullptr;
  auto st = *store::NewFS(base + "/dest", store::FSOptions{.deferSync = true});
  auto box = testing::TestBox();
  Options o;
  o.WorkDir = base + "/work";
  o.CDC = testing::kSmallCDC;
  o.Workers = 2;
  auto sink = std::make_shared<testing::TestSink>(st, box, store::KeyLayout{"chunks/", 0});
  sink->before = [&](int n, const std::string&) {
    if (n == 2200) testutil::WriteFile(base + "/halfway", "");
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    return flushes && n % 200 == 0 ? st->Sync() : Error();
  };
  o.Sink = sink;
  auto r = Backup(Context::Background(), st, box, base + "/root", FromUnix(kStart1), o);
  ADD_FAILURE() << "the run was meant to be killed before its end";
}

class KilledRun : public BackupFixture, public ::testing::WithParamInterface<bool> {};

// A run killed with SIGKILL halfway through its upload resumes from its spool. Chunks not yet
// made durable are lost with the process, and the resumed run must read their files again
// instead of trusting rows that point at them; when nothing was made durable, nothing is reused.
TEST_P(KilledRun, ResumesFromItsSpool) {
  bool flushes = GetParam();
  for (int i = 0; i < 2600; ++i) Write(fmt::format("t/{:02}/f{:05}", i % 40, i), fmt::format("file {}", i));

  std::vector<std::string> env = platform::CurrentEnvironment();
  platform::SetEnv(env, "VEL_FILEBACKUP_KILL_DIR", tmp_.path());
  if (flushes) platform::SetEnv(env, "VEL_FILEBACKUP_KILL_FLUSHES", "1");
  ASSERT_NO_FATAL_FAILURE(testutil::KillTestChildAt("ResumeChild.RunUntilKilled", env, tmp_.Sub("halfway")));

  // The 41 folders, and the files whose outcomes were saved before the kill (outcomes are saved
  // a thousand at a time): a file still to read has no row.
  Options o = Opts();
  auto cp = Spool(o);
  ASSERT_TRUE(cp.has_value());
  EXPECT_GE(cp->Entries, 41 + 1000);
  EXPECT_LE(cp->Entries, 41 + 2600);
  o.Resume = true;
  auto r = Run(o, kStart2);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->manifest.mixedInstants);
  EXPECT_EQ(r->manifest.createdAtUnix, kStart1);
  EXPECT_EQ(r->stats.FilesTotal, 2641);
  if (flushes) {
    EXPECT_GE(r->stats.FilesReused, 1000);
  } else {
    EXPECT_EQ(r->stats.FilesReused, 0);
  }
  ExpectRestorable(r->manifest);
}

INSTANTIATE_TEST_SUITE_P(Syncs, KilledRun, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "GroupSynced" : "NeverSynced"; });

}  // namespace
}  // namespace vel::filebackup

// Permission failures, seen by a run that cannot read everything: the test runs as root (as CI
// does), so the run itself happens in a child process that drops to the user nobody.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/internal/filebackup/fixture_test.h"
#include "platform/process.h"

namespace vel::filebackup {
namespace {

using testing::BackupFixture;

constexpr uid_t kNobody = 65534;
// Set only in the child process: the test's folder, with the tree in root/.
constexpr char kAsNobodyEnv[] = "VEL_BACKUP_AS_NOBODY";

class Permission : public BackupFixture {
 protected:
  // Backs the root up as nobody, in a child process, with a work folder of its own, and reads
  // the point's manifest into `m`. The child is a fresh process of the test program: a run
  // starts threads, which a forked copy of a program with threads may not do.
  void BackupAsNobody(layout::Manifest& m) {
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0777), 0);  // nobody writes its spool, store and result here
    ASSERT_TRUE(platform::MkdirAll(tmp_.Sub("work-nobody"), 0700).ok());
    ASSERT_EQ(::chown(tmp_.Sub("work-nobody").c_str(), kNobody, kNobody), 0);
    std::vector<std::string> env = platform::CurrentEnvironment();
    platform::SetEnv(env, kAsNobodyEnv, tmp_.path());
    platform::ExitStatus status;
    ASSERT_NO_FATAL_FAILURE(testutil::RunTestChild("PermissionChild.BacksUpAsNobody", env, status));
    ASSERT_TRUE(status.Success()) << "the child " << status.Text();
    ASSERT_TRUE(json::Unmarshal(testutil::ReadFileOrDie(tmp_.Sub("manifest.json")), m).ok());
  }
};

// The child side of BackupAsNobody: backs the tree up as nobody, as the service runs it
// (attributes read too), and writes the point's manifest beside it.
TEST(PermissionChild, BacksUpAsNobody) {
  const char* dir = std::getenv(kAsNobodyEnv);
  if (dir == nullptr) GTEST_SKIP() << "started only by Permission tests";
  const std::string base = dir;
  ASSERT_EQ(::setgid(kNobody), 0);
  ASSERT_EQ(::setuid(kNobody), 0);
  auto dest = store::NewFS(base + "/dest-nobody");
  ASSERT_TRUE(dest.ok()) << dest.error().text();
  FakeClock after_writes{SystemClock().Now() + std::chrono::hours(1)};
  Options o;
  o.WorkDir = base + "/work-nobody";
  o.CDC = testing::kSmallCDC;
  o.Workers = 2;
  o.RunClock = &after_writes;
  o.WithUnixMeta = true;
  auto r = Backup(Context::Background(), *dest, testing::TestBox(), base + "/root", FromUnix(testing::kStart1), o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  testutil::WriteFile(base + "/manifest.json", json::Encode(json::Value(r->manifest)));
}

TEST_F(Permission, UnreadableFoldersAndFilesAreInThePointAndSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  Write("open.txt", "everyone reads this");
  Write("secret.txt", "root only");
  ASSERT_EQ(::chmod(Path("secret.txt").c_str(), 0600), 0);
  Write("closed/inside.txt", "not listed");
  ASSERT_EQ(::chmod(Path("closed").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  layout::Manifest m;
  ASSERT_NO_FATAL_FAILURE(BackupAsNobody(m));

  EXPECT_EQ(Paths(m), (std::vector<std::string>{"closed", "open.txt", "secret.txt"}));
  EXPECT_TRUE(Find(m, "closed")->isDir);
  EXPECT_FALSE(Find(m, "open.txt")->chunkIds.empty());
  EXPECT_TRUE(Find(m, "secret.txt")->chunkIds.empty());
  EXPECT_EQ(Find(m, "secret.txt")->size, 9);  // its walked size
  for (std::string path : {"closed", "secret.txt"}) {
    const auto* s = FindSkip(m, path);
    ASSERT_NE(s, nullptr) << path;
    EXPECT_EQ(s->Reason, "permission") << path;
    EXPECT_TRUE(s->Err.empty()) << path;
  }
  EXPECT_EQ(SummarizeSkips(m.skipped).Permission, 2);
}

TEST_F(Permission, EveryNameOfAnUnreadableFileIsSkippedAndNoneLinksToIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  Write("a/secret", "root only");
  ASSERT_EQ(::chmod(Path("a/secret").c_str(), 0600), 0);
  ASSERT_TRUE(platform::MkdirAll(Path("b"), 0755).ok());
  ASSERT_EQ(::link(Path("a/secret").c_str(), Path("b/secret").c_str()), 0);
  for (std::string dir : {root_, Path("a"), Path("b")}) ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  layout::Manifest m;
  ASSERT_NO_FATAL_FAILURE(BackupAsNobody(m));
  for (std::string path : {"a/secret", "b/secret"}) {
    SCOPED_TRACE(path);
    const auto* e = Find(m, path);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->linkTo.empty());
    EXPECT_TRUE(e->chunkIds.empty());
    EXPECT_EQ(e->size, 9);
    ASSERT_NE(FindSkip(m, path), nullptr);
    EXPECT_EQ(FindSkip(m, path)->Reason, "permission");
  }
}

TEST_F(Permission, AnUnreadableRootGivesAnEmptyPointWithTheSkipOfTheRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  Write("x.txt", "x");
  ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);
  layout::Manifest m;
  ASSERT_NO_FATAL_FAILURE(BackupAsNobody(m));
  EXPECT_TRUE(m.files.empty());
  ASSERT_EQ(m.skipped.size(), 1u);
  EXPECT_EQ(m.skipped[0].Path, ".");
  EXPECT_EQ(m.skipped[0].Reason, "permission");
}

}  // namespace
}  // namespace vel::filebackup

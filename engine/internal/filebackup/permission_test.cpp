// Permission failures, seen by a run that cannot read everything: the test runs as root (as CI
// does), so the run itself happens in a forked child that drops to the user nobody.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/internal/filebackup/fixture_test.h"

namespace vel::filebackup {
namespace {

using testing::BackupFixture;

constexpr uid_t kNobody = 65534;

class Permission : public BackupFixture {
 protected:
  // Backs the root up as nobody, in a child process, with a work folder of its own, and reads
  // the point's manifest into `m`.
  void BackupAsNobody(layout::Manifest& m) {
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0777), 0);  // nobody writes its spool, store and result here
    ASSERT_TRUE(platform::MkdirAll(tmp_.Sub("work-nobody"), 0700).ok());
    ASSERT_EQ(::chown(tmp_.Sub("work-nobody").c_str(), kNobody, kNobody), 0);
    std::string out = tmp_.Sub("manifest.json");
    RunAsNobody(out);
    ASSERT_TRUE(json::Unmarshal(testutil::ReadFileOrDie(out), m).ok());
  }

  // Runs a backup as nobody in a child process; the child writes the manifest's JSON to `out`
  // and exits 0, or exits 1 with the error on stderr.
  void RunAsNobody(const std::string& out) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      auto dest = store::NewFS(tmp_.Sub("dest-nobody"));
      if (!dest.ok()) ::_exit(3);
      Options o = Opts();
      o.WorkDir = tmp_.Sub("work-nobody");
      o.WithUnixMeta = true;  // as the service runs it: attributes are read too
      auto r = Backup(Context::Background(), *dest, box_, root_, FromUnix(testing::kStart1), o);
      if (!r.ok()) {
        fprintf(stderr, "%s\n", r.error().text().c_str());
        ::_exit(1);
      }
      testutil::WriteFile(out, json::Encode(json::Value(r->manifest)));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
};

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

// A restore killed in the middle leaves the temporary file it was writing in the output folder.
// The next restore into that folder removes what restores stopped before their end left there,
// and only that; a leftover it cannot remove fails it rather than end "ok" beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/testutil/testutil.h"
#include "engine/internal/restore/child_test.h"
#include "engine/internal/restore/fileout.h"
#include "engine/internal/restore/fixture_test.h"
#include "engine/internal/restore/restore.h"
#include "platform/env.h"
#include "platform/fdio.h"
#include "platform/files.h"
#include "platform/process.h"

namespace vel::restore {
namespace {

// A point of a few files of several chunks in two folders; the same every time it is built.
layout::Manifest Point(testing::PointBuilder& b) {
  std::vector<layout::FileEntry> entries = {b.Dir("docs"), b.Dir("docs/viejos")};
  for (const char* path : {"docs/a.txt", "docs/b.txt", "docs/viejos/c.txt"}) {
    entries.push_back(b.File(path, std::string(20000, path[5])));
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& x, const auto& y) { return layout::DFSKey(x.path) < layout::DFSKey(y.path); });
  return b.Save(entries);
}

// The names in the output folder's tree that restores write their files under.
std::vector<std::string> TempFiles(const std::string& out) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(out)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".velatra-") && name.ends_with(".tmp")) {
      found.push_back(e.path().string().substr(out.size() + 1));
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Hands the point's chunks over, but at the fourth one it says so in a file and waits to be
// killed: the restore is then in the middle of a file.
class StallingStore final : public store::Store {
 public:
  StallingStore(store::StorePtr inner, std::string marker) : inner_(std::move(inner)), marker_(std::move(marker)) {}
  Result<bool> Exists(const Context& ctx, const std::string& key) override { return inner_->Exists(ctx, key); }
  Result<Bytes> Get(const Context& ctx, const std::string& key) override {
    if (key.find("/chunks") != std::string::npos && ++chunks_ == 4) {
      testutil::WriteFile(marker_, "parado");
      for (;;) ::pause();
    }
    return inner_->Get(ctx, key);
  }
  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) override {
    return inner_->List(ctx, prefix);
  }
  Error Put(const Context& ctx, const std::string& key, ByteView data) override { return inner_->Put(ctx, key, data); }

 private:
  store::StorePtr inner_;
  std::string marker_;
  int chunks_ = 0;
};

TEST(InterruptedRestoreChild, RestoreUntilKilled) {
  const std::string dir = platform::Getenv("VEL_RESTORE_CHILD_DIR");
  if (dir.empty()) GTEST_SKIP() << "run by InterruptedRestore only";
  testing::PointBuilder b(dir + "/store");
  layout::Manifest m = Point(b);
  RestoreOptions o;
  o.Workers = 1;  // one chunk at a time: the file being written is the one whose chunk stalls
  auto stalling = std::make_shared<StallingStore>(b.store(), dir + "/parado");
  (void)RestoreWith(Context::Background(), stalling, b.box(), m, dir + "/out", o);
}

TEST(InterruptedRestore, TheNextRestoreRemovesWhatAKilledOneLeft) {
  testutil::TempDir dir;
  testing::PointBuilder b(dir.Sub("store"));
  layout::Manifest m = Point(b);
  std::vector<std::string> env = platform::CurrentEnvironment();
  platform::SetEnv(env, "VEL_RESTORE_CHILD_DIR", dir.path());
  ASSERT_NO_FATAL_FAILURE(
      testutil::KillTestChildAt("InterruptedRestoreChild.RestoreUntilKilled", env, dir.Sub("parado")));
  const std::string out = dir.Sub("out");
  std::vector<std::string> left = TempFiles(out);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("docs/")) << left[0];

  // Names that are not a restore's stay: a user's file, a folder, a name of the same start.
  for (const char* kept : {"docs/.velatra-notas.tmp", "docs/.velatra-0123456789abcdef-3.tmp.txt"}) {
    testutil::WriteFile(out + "/" + kept, "mío");
  }
  ASSERT_TRUE(platform::MkdirAll(out + "/docs/.velatra-0123456789abcdef-9.tmp", 0755).ok());
  testutil::WriteFile(out + "/.velatra-fedcba9876543210-12.tmp", "otro resto");

  ASSERT_FALSE(RestoreWith(Context::Background(), b.store(), b.box(), m, out, {}));
  EXPECT_EQ(TempFiles(out),
            (std::vector<std::string>{"docs/.velatra-0123456789abcdef-9.tmp", "docs/.velatra-notas.tmp"}));
  EXPECT_TRUE(platform::Exists(out + "/docs/.velatra-0123456789abcdef-3.tmp.txt"));
  for (const char* path : {"docs/a.txt", "docs/b.txt", "docs/viejos/c.txt"}) {
    EXPECT_EQ(testutil::ReadFileOrDie(out + "/" + path), std::string(20000, path[5])) << path;
  }
}

// Only names of the form the restore gives, and never those of this process (a restore of it
// running now).
TEST(InterruptedRestore, LeftoversAreTheRestoresNamesOfOtherProcesses) {
  EXPECT_TRUE(LeftByAnotherRestore(".velatra-0123456789abcdef-0.tmp"));
  EXPECT_TRUE(LeftByAnotherRestore(".velatra-ffffffffffffffff-123456.tmp"));
  EXPECT_FALSE(LeftByAnotherRestore(TempName()));
  for (const char* other :
       {".velatra-0123456789abcdef-.tmp", ".velatra-0123456789ABCDEF-1.tmp", ".velatra-0123456789abcde-1.tmp",
        ".velatra-0123456789abcdef-1x.tmp", "velatra-0123456789abcdef-1.tmp", ".velatra-0123456789abcdef-1.tmp~",
        ".velatra-notas.tmp"}) {
    EXPECT_FALSE(LeftByAnotherRestore(other)) << other;
  }
}

// A leftover that cannot be removed (its folder is not writable, to an ordinary user) fails the
// restore with its name, rather than let it end "ok" with the leftover beside the files.
TEST(InterruptedRestore, ALeftoverThatStaysFailsTheRestore) {
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  testing::PointBuilder b(dir.Sub("store"));
  layout::Manifest m = Point(b);
  testutil::CommandOutput("chmod -R a+rX '" + dir.Sub("store") + "'");
  const std::string out = dir.Sub("out");
  testutil::WriteFile(out + "/.velatra-0123456789abcdef-3.tmp", "resto");
  ASSERT_EQ(::chmod(out.c_str(), 0555), 0);
  constexpr uid_t kNobody = 65534;
  const uid_t user = ::geteuid() == 0 ? kNobody : ::geteuid();
  const std::string text = testing::RestoreAsUser(dir.Sub("store"), m, out, user, user, {user}).error;
  EXPECT_EQ(text.rfind("restore: no se pudo borrar \".velatra-0123456789abcdef-3.tmp\"", 0), 0u) << text;
  EXPECT_TRUE(platform::Exists(out + "/.velatra-0123456789abcdef-3.tmp"));
}

}  // namespace
}  // namespace vel::restore

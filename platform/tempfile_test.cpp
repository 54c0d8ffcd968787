/*
 * Creates files in a scratch folder and checks their names, permissions and contents, then the
 * failure in a missing folder and the choice of the system folder.
 */
#include "platform/tempfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testutil/testutil.h"
#include "platform/files.h"

namespace vel::platform {
namespace {

TEST(TempFile, NewPrivateFilesOfThePatternNeverReused) {
  testutil::TempDir dir;
  auto a = CreateTempFile(dir.path(), "velatra-x-", ".html");
  // The same arguments again, so only the random part can make the two paths differ.
  auto b = CreateTempFile(dir.path(), "velatra-x-", ".html");
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_NE(a->path, b->path);
  // Goes over pointers because a TempFile owns its descriptor and cannot be copied.
  for (const auto& f : {&*a, &*b}) {
    EXPECT_EQ(DirName(f->path), dir.path());
    std::string name = BaseName(f->path);
    EXPECT_TRUE(HasPrefix(name, "velatra-x-") && HasSuffix(name, ".html")) << name;
    // Prefix and suffix alone make 15 characters, so a longer name proves there is something
    // between them.
    EXPECT_GT(name.size(), std::string("velatra-x-.html").size());
    auto info = StatFile(f->path);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->perm, 0600u);
  }
  ASSERT_FALSE(WriteAll(a->fd.get(), AsBytes("hola")));
  a->fd.reset();
  // Written through the descriptor and read back by path, which shows that both mean the same
  // file.
  EXPECT_EQ(*ReadFile(a->path), "hola");
}

TEST(TempFile, MissingFolderFailsAndTmpdirIsTheSystemFolder) {
  testutil::TempDir dir;
  auto f = CreateTempFile(dir.Sub("none"), "p-", ".s");
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error().Is(ErrKind::NotFound)) << f.error().text();
  {
    testutil::ScopedEnv tmp("TMPDIR", dir.path());
    EXPECT_EQ(SystemTempDir(), dir.path());
  }
  testutil::ScopedEnv none("TMPDIR", "", true);
  EXPECT_EQ(SystemTempDir(), "/tmp");
}

}  // namespace
}  // namespace vel::platform

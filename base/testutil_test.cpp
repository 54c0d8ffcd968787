// The shared test helpers that run programs and make special files.
#include "base/testutil/testutil.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vel::testutil {
namespace {

TEST(TestUtil, CommandOutputIsStandardOutputAndAFailedCommandFailsTheTest) {
  EXPECT_EQ(CommandOutput("printf 'uno\\ndos\\n'; echo ruido >&2"), "uno\ndos\n");
  // The macro wants exactly one non-fatal failure, so the failed command must still return what it
  // printed: a different return value would add a second failure from the inner EXPECT_EQ.
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(CommandOutput("echo parcial; exit 3"), "parcial\n"), "parcial");
}

TEST(TestUtil, MakeSocketFileLeavesASocket) {
  TempDir dir;
  MakeSocketFile(dir.Sub("sock"));
  struct stat st {};
  // lstat looks at the entry itself, not at a link's target.
  ASSERT_EQ(::lstat(dir.Sub("sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_FATAL_FAILURE(MakeSocketFile("/nonexistent-dir/sock"), "bind");
}

}  // namespace
}  // namespace vel::testutil

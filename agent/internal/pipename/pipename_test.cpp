#include "agent/internal/pipename/pipename.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testutil/testutil.h"

namespace vel::pipename {
namespace {

TEST(Pipename, SanitizeKeepsOnlyLowerAsciiDigitsAndDash) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Ana", "ana"},
      {"José Pérez", "josprez"},
      {"user-01", "user-01"},
      {"", "local"},
      {"ÑÑÑ", "local"},
      {"a.b_c", "abc"},
      {"\xe2\x84\xaa"
       "EN",
       "ken"},  // Kelvin sign
      {"\xc4\xb0"
       "STANBUL",
       "istanbul"},
      {"a\xff"
       "b",
       "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in), c.out) << c.in;
}

TEST(Pipename, DefaultLivesInThePrivateRuntimeFolder) {
  testutil::TempDir dir;
  testutil::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
  testutil::ScopedEnv user("USERNAME", "María");
  auto path = Default();
  ASSERT_TRUE(path.ok()) << path.error().text();
  EXPECT_EQ(*path, dir.Sub("velatra-mara"));
}

// Without XDG_RUNTIME_DIR the socket lies in a folder of a shared temporary folder, whose name
// any user can take first. Taken by another user, the service and the desktop program both
// fall back to the user's own cache folder, which nobody else can take; where that cannot be
// used either, the error says what to do.
TEST(Pipename, ANameTakenInTheSharedFolderFallsBackToTheUsersOwn) {
  testutil::TempDir tmp, cache;
  testutil::ScopedEnv no_runtime("XDG_RUNTIME_DIR", "", true);
  testutil::ScopedEnv tmpdir("TMPDIR", tmp.path());
  testutil::ScopedEnv cache_home("XDG_CACHE_HOME", cache.path());
  testutil::ScopedEnv user("USERNAME", "ana");
  const std::string taken = tmp.Sub(fmt::format("velatra-{}", ::geteuid()));
  ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0);
  // Another user's folder where root can make one; else a folder open to others, refused alike.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
  } else {
    ASSERT_EQ(::chmod(taken.c_str(), 0777), 0);
  }
  auto path = Default();
  ASSERT_TRUE(path.ok()) << path.error().text();
  EXPECT_EQ(*path, cache.Sub("velatra/velatra-ana"));
  struct stat st {};
  ASSERT_EQ(::stat(cache.Sub("velatra").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Default().value(), *path) << "the same path for the service and the desktop program";

  testutil::WriteFile(tmp.Sub("no-carpeta"), "");
  testutil::ScopedEnv unusable("XDG_CACHE_HOME", tmp.Sub("no-carpeta"));
  auto refused = Default();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find(taken + ": "), std::string::npos) << refused.error().text();
  EXPECT_NE(refused.error().text().find("Define XDG_RUNTIME_DIR con una carpeta solo tuya, o pide a un administrador "
                                        "que borre " +
                                        taken),
            std::string::npos)
      << refused.error().text();
}

}  // namespace
}  // namespace vel::pipename

#include "agent/internal/pipename/pipename.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vel::pipename

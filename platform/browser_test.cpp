#include "platform/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testutil/testutil.h"
#include "platform/files.h"

namespace vel::platform {
namespace {

TEST(Browser, OpenerGetsTheAddressAsOneArgument) {
  testutil::TempDir dir;
  std::string opener = dir.Sub("opener");
  // Records the argument count and the first argument; an address split at its space would give a
  // count of 2.
  testutil::WriteFile(opener, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"$(dirname \"$0\")/seen\"\n");
  ASSERT_EQ(::chmod(opener.c_str(), 0700), 0);
  std::string url = "https://example.test/a?x=1&y='b c';$(false)";
  auto proc = OpenBrowser(url, opener);
  ASSERT_TRUE(proc.ok()) << proc.error().text();
  // The script writes its record while it runs, so it must end before the file is read.
  auto st = (*proc)->Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->Success());
  EXPECT_EQ(testutil::ReadFileOrDie(dir.Sub("seen")), "1|" + url);
}

TEST(Browser, MissingOpenerFails) {
  auto proc = OpenBrowser("http://127.0.0.1/", "/nonexistent/opener");
  EXPECT_FALSE(proc.ok());
}

}  // namespace
}  // namespace vel::platform

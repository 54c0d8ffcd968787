/*
 * Checks the lookup of the program's own path and a real exec, for which the test program starts
 * itself again as a child.
 */
#include "platform/selfexec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"

namespace vel::platform {
namespace {

TEST(SelfExec, PathIsThisTestProgram) {
  EXPECT_EQ(BaseName(SelfExecutablePath()), "platform_test");
  EXPECT_TRUE(Exists(SelfExecutablePath()));
}

TEST(SelfExec, ExecReplacesTheProcess) {
  // A child that is this test program execs /bin/sh, which prints and exits with its own status.
  if (Getenv("VEL_SELFEXEC_CHILD") == "1") {
    // On success this call does not return, so the FAIL below is reached only when the exec
    // failed.
    Error err = ExecProgram("/bin/sh", {"sh", "-c", "echo replaced; exit 7"});
    FAIL() << err.text();
  }
  SpawnOptions opts;
  // The filter makes the child run only this test, and the variable set below sends it into the
  // exec branch; without it the child would spawn a further child in turn.
  opts.argv = {SelfExecutablePath(), "--gtest_filter=SelfExec.ExecReplacesTheProcess"};
  opts.env = CurrentEnvironment();
  SetEnv(opts.env, "VEL_SELFEXEC_CHILD", "1");
  opts.err = Stdio::kNull;
  auto child = Process::Spawn(opts);
  ASSERT_TRUE(child.ok()) << child.error().text();
  UniqueFd out = (*child)->TakeStdout();
  std::string text;
  char buf[256];
  for (;;) {
    auto n = ReadSome(out.get(), buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    text.append(buf, *n);
  }
  auto status = (*child)->Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 7);
  // Searched for rather than compared, because the test framework prints its own lines before the
  // exec.
  EXPECT_NE(text.find("replaced\n"), std::string::npos) << text;
}

TEST(SelfExec, MissingProgramIsAnError) {
  Error err = ExecProgram("/nonexistent/velatra", {"velatra"});
  EXPECT_TRUE(err.Is(ErrKind::kNotFound)) << err.text();
}

}  // namespace
}  // namespace vel::platform

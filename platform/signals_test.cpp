#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace vel::platform {
namespace {

// Runs in a child process, since blocking the signals changes the whole test program.
TEST(StopSignals, TerminateAndInterruptBecomeCallsNotDeaths) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (BlockStopSignals()) ::_exit(10);
    ::kill(::getpid(), SIGTERM);  // before the watch: stays pending, is not fatal
    std::atomic<int> calls{0};
    {
      auto watch = StopSignalWatch::Start([&] { ++calls; });
      if (!watch.ok()) ::_exit(11);
      std::thread other([] { ::kill(::getpid(), SIGINT); });  // from a thread started later
      other.join();
      for (int i = 0; i < 5000 && calls < 2; ++i) ::usleep(1000);
    }
    ::kill(::getpid(), SIGTERM);  // after the watch: ignored, still not fatal
    ::_exit(calls == 2 ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10/11: set-up failed, 12: not every signal was delivered";
}

}  // namespace
}  // namespace vel::platform

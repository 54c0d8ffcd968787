#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/testutil/testutil.h"
#include "platform/process.h"

namespace vel::platform {
namespace {

// Set only in the child process of the test below.
constexpr char kChildEnv[] = "VEL_STOP_SIGNALS_CHILD";

// Blocking the signals changes the whole program, so the test runs in a fresh process of its own.
TEST(StopSignals, TerminateAndInterruptBecomeCallsNotDeaths) {
  std::vector<std::string> env = CurrentEnvironment();
  SetEnv(env, kChildEnv, "1");
  ExitStatus status;
  ASSERT_NO_FATAL_FAILURE(testutil::RunTestChild("StopSignalsChild.CountsEveryStopSignal", env, status));
  EXPECT_TRUE(status.Success()) << "the child " << status.Text();
}

TEST(StopSignalsChild, CountsEveryStopSignal) {
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "started only by StopSignals tests";
  ASSERT_FALSE(BlockStopSignals());
  ::kill(::getpid(), SIGTERM);  // before the watch: stays pending, is not fatal
  std::atomic<int> calls{0};
  {
    auto watch = StopSignalWatch::Start([&] { ++calls; });
    ASSERT_TRUE(watch.ok()) << watch.error().text();
    std::thread other([] { ::kill(::getpid(), SIGINT); });  // from a thread started later
    other.join();
    while (calls < 2) std::this_thread::yield();
  }
  ::kill(::getpid(), SIGTERM);  // after the watch: ignored, still not fatal
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vel::platform

#include "platform/lockfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/testutil/testutil.h"
#include "platform/fdio.h"
#include "platform/files.h"
#include "platform/process.h"

namespace vel::platform {
namespace {

TEST(FileLock, OneHolderAtATime) {
  testutil::TempDir dir;
  std::string path = dir.Sub("x.lock");
  auto first = FileLock::TryLock(path);
  ASSERT_TRUE(first.ok()) << first.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = FileLock::TryLock(path);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(ErrKind::kBusy)) << second.error().text();

  first->reset();
  EXPECT_TRUE(FileLock::TryLock(path).ok());
  EXPECT_TRUE(Exists(path));  // releasing keeps the file
}

// A waiting taker gets the lock once the holder lets go, also when the holder removed the file.
TEST(FileLock, LockWaitsForTheHolder) {
  testutil::TempDir dir;
  std::string path = dir.Sub("x.lock");
  for (bool remove : {false, true}) {
    auto first = FileLock::TryLock(path);
    ASSERT_TRUE(first.ok()) << first.error().text();
    std::atomic<bool> released = false;
    std::thread holder([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      released = true;
      if (remove) {
        (*first)->RemoveAndUnlock();
      } else {
        first->reset();
      }
    });
    auto second = FileLock::Lock(path);
    EXPECT_TRUE(released) << "remove " << remove;
    ASSERT_TRUE(second.ok()) << second.error().text();
    EXPECT_TRUE(FileLock::TryLock(path).error().Is(ErrKind::kBusy)) << "remove " << remove;
    holder.join();
  }
}

TEST(FileLock, RewriteReplacesTheWholeContent) {
  testutil::TempDir dir;
  std::string path = dir.Sub("x.lock");
  testutil::WriteFile(path, "123456789\n");  // left by an earlier holder with a longer id
  auto lock = FileLock::TryLock(path);
  ASSERT_TRUE(lock.ok());
  ASSERT_FALSE((*lock)->Rewrite("42\n"));
  EXPECT_EQ(testutil::ReadFileOrDie(path), "42\n");
}

TEST(FileLock, RemoveAndUnlockLeavesNoFileAndFreesTheLock) {
  testutil::TempDir dir;
  std::string path = dir.Sub("x.lock");
  auto held = FileLock::TryLock(path);
  ASSERT_TRUE(held.ok());
  (*held)->RemoveAndUnlock();
  EXPECT_FALSE(Exists(path));
  auto again = FileLock::TryLock(path);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(FileLock::TryLock(path).ok());
}

// Set only in the child process of the test below: the lock file to hold.
constexpr char kHolderEnv[] = "VEL_LOCK_HOLDER";

TEST(FileLock, AnotherProcessIsRefusedUntilTheHolderDies) {
  testutil::TempDir dir;
  std::string path = dir.Sub("x.lock");
  std::vector<std::string> env = CurrentEnvironment();
  SetEnv(env, kHolderEnv, path);
  std::unique_ptr<Process> holder;
  ASSERT_NO_FATAL_FAILURE(
      testutil::StartTestChildUntil("FileLockHolder.HoldsUntilKilled", env, path + ".held", holder));
  EXPECT_TRUE(FileLock::TryLock(path).error().Is(ErrKind::kBusy));
  ASSERT_TRUE(holder->Kill().ok());
  ASSERT_TRUE(holder->Wait().ok());
  EXPECT_TRUE(FileLock::TryLock(path).ok());
}

// The other process of the test above: takes the lock, tells so by a file beside it, and holds
// it until it is killed.
TEST(FileLockHolder, HoldsUntilKilled) {
  const char* path = std::getenv(kHolderEnv);
  if (path == nullptr) GTEST_SKIP() << "started only by FileLock tests";
  auto lock = FileLock::TryLock(path);
  ASSERT_TRUE(lock.ok()) << lock.error().text();
  testutil::WriteFile(std::string(path) + ".held", "");
  for (;;) ::pause();
}

// A lock taken on an open file holds against every other opening of it, also within one
// process, and goes with the descriptor that took it.
TEST(FileLock, ALockOnAnOpenFileGoesWithItsDescriptor) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Sub("lease"), "x");
  UniqueFd first(::open(dir.Sub("lease").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd second(::open(dir.Sub("lease").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_FALSE(TryLockFd(first.get()));
  Error busy = TryLockFd(second.get());
  EXPECT_TRUE(busy.Is(ErrKind::kBusy)) << busy.text();
  EXPECT_TRUE(FileLock::TryLock(dir.Sub("lease")).error().Is(ErrKind::kBusy));
  first.reset();
  EXPECT_FALSE(TryLockFd(second.get()));
}

}  // namespace
}  // namespace vel::platform

/*
 * Checks the work folder's lock by taking it for real in temporary folders: who holds it, what the
 * file then contains, and which text a refused caller gets. Each refusal is compared with the
 * whole message that Busy builds.
 */
#include "agent/internal/singleton/singleton.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testutil/testutil.h"
#include "platform/files.h"

namespace vel::singleton {
namespace {

std::string Busy(const std::string& dir) {
  return "ya hay otro velatrad usando " + dir + " (candado " + dir +
         "/velatrad.lock): dos servicios sobre la misma base de datos se pisarían las copias";
}

TEST(Singleton, OneHolderPerWorkFolderWithItsPid) {
  testutil::TempDir dir;
  std::string lock_path = dir.Sub("velatrad.lock");
  // Only the content is stale: no process holds the lock, so the file must be taken over and its
  // old id replaced.
  testutil::WriteFile(lock_path, "999999999\n");  // left by a process that was killed

  auto first = Acquire(dir.path());
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(testutil::ReadFileOrDie(lock_path), std::to_string(::getpid()) + "\n");

  auto second = Acquire(dir.path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), Busy(dir.path()));

  testutil::TempDir other;
  EXPECT_TRUE(Acquire(other.path()).ok()) << "another work folder has its own lock";

  // Destroying the lock object is what releases it, so the same folder can be taken again below.
  first->reset();
  EXPECT_TRUE(platform::Exists(lock_path)) << "releasing keeps the file";
  EXPECT_TRUE(Acquire(dir.path()).ok());
}

TEST(Singleton, AnUnusableLockFileGivesTheSameText) {
  testutil::TempDir dir;
  ASSERT_EQ(::mkdir(dir.Sub("velatrad.lock").c_str(), 0700), 0);  // a folder where the file goes
  auto lock = Acquire(dir.path());
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().text(), Busy(dir.path()));

  // The parent folder does not exist either, so no lock file can be created there.
  std::string missing = dir.Sub("no/existe");
  auto nowhere = Acquire(missing);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().text(), Busy(missing));
}

}  // namespace
}  // namespace vel::singleton

#include "engine/internal/store/tempfiles.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testutil/testutil.h"
#include "engine/internal/store/fs.h"
#include "platform/env.h"
#include "platform/fsmeta.h"

namespace vel::store {
namespace {

namespace fs = std::filesystem;

// The temporary files under a folder, leases included, as paths relative to it.
std::set<std::string> TempFiles(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().extension() == ".tmp") {
      out.insert(e.path().lexically_relative(root).generic_string());
    }
  }
  return out;
}

class SweepTest : public ::testing::Test {
 protected:
  std::string Root() const { return dir_.Sub("destino"); }
  FSPtr Deferred() { return *NewFS(Root(), FSOptions{.deferSync = true}); }
  // A lease as a writer that is gone left it, with one temporary file in "c/ab".
  std::string LeftBehind(const std::string& token, const std::string& host, const std::string& extraLine = "") {
    testutil::WriteFile(Root() + "/" + std::string(kLeaseFolder) + "/" + token + ".tmp",
                        "velatra-writer " + host + "\nc/ab\n.\n" + extraLine);
    const std::string tmp = "c/ab/" + std::string(64, 'a') + "." + token + ".123abc.tmp";
    testutil::WriteFile(Root() + "/" + tmp, "medio chunk");
    return tmp;
  }
  void Age(const std::string& token, int64_t seconds) {
    const std::string lease = Root() + "/" + std::string(kLeaseFolder) + "/" + token + ".tmp";
    ASSERT_FALSE(platform::SetModTime(lease, UnixSeconds(SystemClock().Now()) - seconds));
  }

  testutil::TempDir dir_;
  Context ctx_ = Context::Background();
};

// Writers of this machine: one still running keeps its files, one gone loses them; files of an
// unknown writer (no token) and lines that would lead outside the root are left alone.
TEST_F(SweepTest, RemovesOnlyTheFilesOfWritersNoLongerRunning) {
  FSPtr running = Deferred();
  ASSERT_FALSE(running->Put(ctx_, "c/ab/obj1", AsBytes("uno")));
  ASSERT_FALSE(running->Put(ctx_, "raiz", AsBytes("dos")));
  const std::set<std::string> runningFiles = TempFiles(Root());
  ASSERT_EQ(runningFiles.size(), 3u);  // two objects and the lease

  const std::string host = platform::HostName();
  ASSERT_FALSE(host.empty());
  const std::string gone = LeftBehind("00000000000000aa", host, "../fuera\n");
  testutil::WriteFile(dir_.Sub("fuera/x.00000000000000aa.1.tmp"), "no es del destino");
  testutil::WriteFile(Root() + "/c/ab/viejo.tmp", "sin dueño conocido");

  FSPtr sweeper = Deferred();
  auto removed = sweeper->RemoveOrphanTemps();
  ASSERT_TRUE(removed.ok()) << removed.error().text();
  EXPECT_EQ(*removed, 1);
  std::set<std::string> left = TempFiles(Root());
  EXPECT_FALSE(left.contains(gone));
  EXPECT_FALSE(left.contains(std::string(kLeaseFolder) + "/00000000000000aa.tmp"));
  for (const std::string& f : runningFiles) EXPECT_TRUE(left.contains(f)) << f;
  EXPECT_TRUE(left.contains("c/ab/viejo.tmp"));
  EXPECT_TRUE(platform::Exists(dir_.Sub("fuera/x.00000000000000aa.1.tmp")));

  // The running writer finishes: its objects are in place and its lease is gone.
  ASSERT_FALSE(running->Sync());
  running.reset();
  sweeper.reset();
  left = TempFiles(Root());
  EXPECT_EQ(left, (std::set<std::string>{"c/ab/viejo.tmp"}));
  auto keys = (*NewFS(Root()))->List(ctx_, "");
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(*keys, (std::vector<std::string>{"c/ab/obj1", "raiz"}));
}

// A writer of another machine may hold its lease through a lock this machine does not see: it
// counts as running until its lease has not been written to for an hour.
TEST_F(SweepTest, AnotherMachinesWriterIsGoneOnlyOnceItsLeaseIsStale) {
  const std::string fresh = LeftBehind("00000000000000bb", "otro-equipo");
  FSPtr sweeper = Deferred();
  EXPECT_EQ(*sweeper->RemoveOrphanTemps(), 0);
  EXPECT_TRUE(platform::Exists(Root() + "/" + fresh));

  Age("00000000000000bb", 2 * 3600);
  EXPECT_EQ(*sweeper->RemoveOrphanTemps(), 1);
  EXPECT_FALSE(platform::Exists(Root() + "/" + fresh));
}

// A writer that cannot make its objects durable leaves its lease for the next sweep instead of
// removing it with the names of what it left behind.
TEST_F(SweepTest, AWriterLeavingFilesBehindKeepsItsLeaseForTheSweep) {
  {
    FSPtr w = Deferred();
    ASSERT_FALSE(w->Put(ctx_, "c/cd/obj", AsBytes("tres")));
    // A folder in the object's place: the sync cannot move the object there.
    testutil::WriteFile(Root() + "/c/cd/obj/estorbo", "x");
  }
  ASSERT_EQ(TempFiles(Root()).size(), 2u);  // the object and the lease, unlocked
  EXPECT_EQ(*Deferred()->RemoveOrphanTemps(), 1);
  EXPECT_TRUE(TempFiles(Root()).empty());
}

}  // namespace
}  // namespace vel::store

#include "engine/internal/store/tempfiles.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testutil/testutil.h"
#include "engine/internal/store/fs.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/fsmeta.h"
#include "platform/powercutfs_test.h"

namespace vel::store {
namespace {

namespace fs = std::filesystem;

// The temporary files under a folder, leases included, as paths relative to it.
std::set<std::string> TempFiles(const std::string& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().extension() == ".tmp") {
      out.insert(e.path().lexically_relative(root).generic_string());
    }
  }
  return out;
}

// The mark of the latest walk of a destination, relative to its root.
std::string WalkedMark() { return std::string(kLeaseFolder) + "/" + std::string(kWalkedMark); }

// The name of a writer's temporary file of the object `rel`, as writers name them.
std::string TempOf(const std::string& rel, const std::string& token) {
  return rel + "." + token + ".0123456789abcdef.tmp";
}

class SweepTest : public ::testing::Test {
 protected:
  std::string Root() const { return dir_.Sub("destino"); }
  std::string Lease(const std::string& token) const {
    return Root() + "/" + std::string(kLeaseFolder) + "/" + token + ".tmp";
  }
  FSPtr Deferred() { return *NewFS(Root(), FSOptions{.deferSync = true}); }
  // A lease as a writer that is gone left it, with one temporary file in "c/ab".
  std::string LeftBehind(const std::string& token, const std::string& host) {
    testutil::WriteFile(Lease(token), "velatra-writer " + host + "\nc/ab\n.\n");
    const std::string tmp = TempOf("c/ab/" + std::string(64, 'a'), token);
    testutil::WriteFile(Root() + "/" + tmp, "medio chunk");
    return tmp;
  }
  void Age(const std::string& path, int64_t seconds) {
    ASSERT_FALSE(platform::SetModTime(path, UnixSeconds(SystemClock().Now()) - seconds));
  }

  testutil::TempDir dir_;
  Context ctx_ = Context::Background();
};

// Writers of this machine: one still running keeps its files, one gone loses them; files of an
// unknown writer (no token) are left alone.
TEST_F(SweepTest, RemovesOnlyTheFilesOfWritersNoLongerRunning) {
  FSPtr running = Deferred();
  ASSERT_FALSE(running->Put(ctx_, "c/ab/obj1", AsBytes("uno")));
  ASSERT_FALSE(running->Put(ctx_, "raiz", AsBytes("dos")));
  const std::set<std::string> running_files = TempFiles(Root());
  // Two objects, the lease and the mark of a walk (the writer made the destination).
  ASSERT_EQ(running_files.size(), 4u);

  const std::string host = platform::HostName();
  ASSERT_FALSE(host.empty());
  const std::string gone = LeftBehind("00000000000000aa", host);
  testutil::WriteFile(Root() + "/c/ab/viejo.tmp", "sin dueño conocido");
  Age(Root() + "/c/ab/viejo.tmp", 2 * 3600);

  FSPtr sweeper = Deferred();
  auto removed = sweeper->RemoveOrphanTemps();
  ASSERT_TRUE(removed.ok()) << removed.error().text();
  EXPECT_EQ(*removed, 1);
  std::set<std::string> left = TempFiles(Root());
  EXPECT_FALSE(left.contains(gone));
  EXPECT_FALSE(left.contains(std::string(kLeaseFolder) + "/00000000000000aa.tmp"));
  for (const std::string& f : running_files) EXPECT_TRUE(left.contains(f)) << f;
  EXPECT_TRUE(left.contains("c/ab/viejo.tmp"));

  // The running writer finishes: its objects are in place and its lease is gone.
  ASSERT_FALSE(running->Sync());
  running.reset();
  sweeper.reset();
  left = TempFiles(Root());
  EXPECT_EQ(left, (std::set<std::string>{"c/ab/viejo.tmp", WalkedMark()}));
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

  Age(Lease("00000000000000bb"), 2 * 3600);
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
  // The object, the lease, unlocked, and the mark of a walk (the writer made the destination).
  ASSERT_EQ(TempFiles(Root()).size(), 3u);
  EXPECT_EQ(*Deferred()->RemoveOrphanTemps(), 1);
  EXPECT_EQ(TempFiles(Root()), std::set<std::string>{WalkedMark()});
}

// A writer's file whose lease is not there at all (an older writer lost it) goes once it is as
// old as a stale lease, when a sweep walks the destination; a fresh one may belong to a writer
// that just began and stays.
TEST_F(SweepTest, AWritersFileWithoutAnyLeaseGoesOnceStale) {
  LeftBehind("00000000000000aa", platform::HostName());
  const std::string old = TempOf("c/ef/viejo", "00000000000000cc");
  const std::string fresh = TempOf("c/ef/nuevo", "00000000000000dd");
  testutil::WriteFile(Root() + "/" + old, "");
  testutil::WriteFile(Root() + "/" + fresh, "");
  Age(Root() + "/" + old, 2 * 3600);

  EXPECT_EQ(*Deferred()->RemoveOrphanTemps(), 2);
  EXPECT_FALSE(platform::Exists(Root() + "/" + old));
  EXPECT_TRUE(platform::Exists(Root() + "/" + fresh));
}

// Without any lease dying, the sweep still walks the destination once in a while, so the files
// of a writer whose lease is lost for good (an older version's, after a power cut) do not stay
// for ever: at the first sweep of a destination, then once every kWalkEvery.
TEST_F(SweepTest, FilesWithoutALeaseGoEvenWhenNoLeaseDies) {
  const std::string lost = "00000000000000cc";
  const std::string old = TempOf("m/chunks-files/ab/cd/viejo", lost);
  const std::string fresh = TempOf("m/chunks-files/ab/cd/nuevo", lost);
  testutil::WriteFile(Root() + "/" + old, "");
  testutil::WriteFile(Root() + "/" + fresh, "");
  Age(Root() + "/" + old, 2 * 3600);

  EXPECT_EQ(*Deferred()->RemoveOrphanTemps(), 1);
  EXPECT_FALSE(platform::Exists(Root() + "/" + old));
  EXPECT_TRUE(platform::Exists(Root() + "/" + fresh));

  // Walked a moment ago: the next sweeps do not walk again until the time has come.
  Age(Root() + "/" + fresh, 2 * 3600);
  EXPECT_EQ(*Deferred()->RemoveOrphanTemps(), 0);
  EXPECT_TRUE(platform::Exists(Root() + "/" + fresh));
  const std::string mark = Root() + "/" + WalkedMark();
  Age(mark, std::chrono::duration_cast<std::chrono::seconds>(kWalkEvery).count() + 60);
  EXPECT_EQ(*Deferred()->RemoveOrphanTemps(), 1);
  EXPECT_FALSE(platform::Exists(Root() + "/" + fresh));
  // The mark is no lease, and no listing shows it.
  EXPECT_TRUE(platform::Exists(mark));
  EXPECT_TRUE(Deferred()->List(ctx_, "")->empty());
}

// A destination this writer makes holds nothing to look for: its first whole walk waits
// kWalkEvery like any later one, and the next run's sweep does not walk it.
TEST_F(SweepTest, ADestinationMadeByTheWriterIsFirstWalkedAfterTheWalkInterval) {
  {
    FSPtr maker = Deferred();
    ASSERT_FALSE(maker->Put(ctx_, "m/chunks-files/ab/cd/objeto", AsBytes("datos")));
    ASSERT_FALSE(maker->Sync());
  }
  const std::string mark = Root() + "/" + WalkedMark();
  ASSERT_TRUE(platform::Exists(mark));
  const std::string lost = TempOf("m/chunks-files/ab/cd/viejo", "00000000000000cc");
  testutil::WriteFile(Root() + "/" + lost, "");
  Age(Root() + "/" + lost, 2 * 3600);
  EXPECT_EQ(*Deferred()->RemoveOrphanTemps(), 0);
  EXPECT_TRUE(platform::Exists(Root() + "/" + lost));
  Age(mark, std::chrono::duration_cast<std::chrono::seconds>(kWalkEvery).count() + 60);
  EXPECT_EQ(*Deferred()->RemoveOrphanTemps(), 1);
  EXPECT_FALSE(platform::Exists(Root() + "/" + lost));
}

// Nothing the sweep removes lies outside the destination, whatever leases and links are planted
// in it: a lease named after a common ending ("json" matches "wrapped.json.tmp"), a lease that
// names folders outside, a linked folder holding files named like a dead writer's, the folder of
// the leases itself a link. Only regular files go, never a link's target.
TEST_F(SweepTest, PlantedLeasesAndLinksLeadNothingOutsideTheDestination) {
  const std::string host = platform::HostName();
  const std::string outside = dir_.Sub("trabajo");
  const std::string dead = "00000000000000aa";
  const std::vector<std::string> precious = {"wrapped.json.tmp", TempOf("x", dead), TempOf("y", "00000000000000ee")};
  for (const std::string& f : precious) {
    testutil::WriteFile(outside + "/" + f, "del servicio");
    Age(outside + "/" + f, 2 * 3600);
  }
  testutil::WriteFile(Lease("json"), "velatra-writer " + host + "\nm/keyring\n../trabajo\n" + outside + "\n");
  LeftBehind(dead, host);
  ASSERT_FALSE(platform::MkdirAll(Root() + "/m"));
  ASSERT_FALSE(platform::MakeSymlink(outside, Root() + "/m/keyring"));
  ASSERT_FALSE(platform::MakeSymlink(outside + "/" + precious[1], Root() + "/c/ab/" + TempOf("enlace", dead)));

  for (bool by_parts : {false, true}) {
    SCOPED_TRACE(by_parts ? "una parte cada vez" : "openat2");
    platform::ResolveByPartsForTesting(by_parts);
    auto removed = Deferred()->RemoveOrphanTemps();
    platform::ResolveByPartsForTesting(false);
    ASSERT_TRUE(removed.ok()) << removed.error().text();
    for (const std::string& f : precious) EXPECT_EQ(testutil::ReadFileOrDie(outside + "/" + f), "del servicio") << f;
  }
  EXPECT_FALSE(platform::Exists(Root() + "/c/ab/" + TempOf(std::string(64, 'a'), dead)));

  // The folder of the leases a link to the same place: no lease is taken there (objects are
  // still written, under names no sweep touches) and nothing there is looked at.
  testutil::RemoveAll(Root() + "/" + std::string(kLeaseFolder));
  ASSERT_FALSE(platform::MakeSymlink(outside, Root() + "/" + std::string(kLeaseFolder)));
  FSPtr w = Deferred();
  EXPECT_EQ(*w->RemoveOrphanTemps(), 0);
  ASSERT_FALSE(w->Put(ctx_, "c/ab/obj", AsBytes("x")));
  ASSERT_FALSE(w->Sync());
  for (const std::string& f : precious) EXPECT_EQ(testutil::ReadFileOrDie(outside + "/" + f), "del servicio") << f;
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 3);
}

// A power cut while a writer works: its lease was made durable before its first temporary file,
// so the sweep after the restart finds the writer dead and takes away everything it left, also
// when the cut kept the names of files whose contents it lost.
TEST_F(SweepTest, APowerCutLeavesNoTemporaryFileWithoutItsLease) {
  using Entries = platform::testing::PowerCutFS::Entries;
  for (Entries entries : {Entries::kKept, Entries::kLost}) {
    SCOPED_TRACE(entries == Entries::kKept ? "nombres conservados" : "nombres perdidos");
    testutil::RemoveAll(Root());
    platform::testing::PowerCutFS files(entries);
    {
      FSPtr w = *NewFS(Root(), FSOptions{.deferSync = true, .fs = &files});
      for (int i = 0; i < 20; ++i) {
        ASSERT_FALSE(w->Put(ctx_, fmt::format("m/chunks-files/{:02x}/obj{}", i, i), AsBytes(std::string(100, 'c'))));
      }
      files.CutNow();
    }
    std::set<std::string> left = TempFiles(Root());
    // The objects, emptied, the lease and the mark of a walk (the writer made the destination):
    // the dead lease has the sweep walk all the same.
    if (entries == Entries::kKept) {
      EXPECT_EQ(left.size(), 22u);
    }

    auto removed = Deferred()->RemoveOrphanTemps();
    ASSERT_TRUE(removed.ok()) << removed.error().text();
    EXPECT_EQ(*removed, entries == Entries::kKept ? 20 : 0);
    // What is left is the sweeper's own lease and the mark of its walk, if the cut left the
    // destination at all.
    left = TempFiles(Root());
    EXPECT_LE(left.size(), 2u);
    for (const std::string& f : left) EXPECT_EQ(fs::path(f).parent_path(), kLeaseFolder) << f;
  }
}

}  // namespace
}  // namespace vel::store

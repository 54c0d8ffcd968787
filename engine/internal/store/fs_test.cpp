#include "engine/internal/store/fs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "base/testutil/testutil.h"
#include "engine/internal/cdc/cdc.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/store/limits.h"
#include "platform/files.h"
#include "platform/fsmeta.h"
#include "platform/powercutfs_test.h"

namespace vel::store {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// Every file below `dir`, relative, sorted.
// The files below `dir`, leaving out the lease a store holds while it writes (tempfiles.h).
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().parent_path().filename() != kLeaseFolder) {
      out.push_back(fs::relative(e.path(), dir).generic_string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class FSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NewFS(dir_.Sub("root"));
    ASSERT_TRUE(made.ok()) << made.error().text();
    store_ = *made;
  }
  std::string MustGet(const std::string& key) {
    auto got = store_->Get(ctx_, key);
    EXPECT_TRUE(got.ok()) << key << ": " << got.error().text();
    return got.ok() ? std::string(AsText(*got)) : std::string();
  }
  TempDir dir_;
  FSPtr store_;
  Context ctx_ = Context::Background();
};

TEST_F(FSTest, InvalidKeysAreRefusedBeforeTouchingTheDisk) {
  const std::string nul("a\0b", 3);
  for (std::string key : {std::string(), std::string("/abs"), std::string("a/../b"), std::string(".."),
                          std::string("a/b..c"), std::string("x/.."), nul, std::string("./"), std::string("//")}) {
    SCOPED_TRACE(testing::PrintToString(key));
    Error put = store_->Put(ctx_, key, AsBytes("x"));
    EXPECT_TRUE(put.Is(kErrInvalidKey)) << put.text();
    EXPECT_EQ(put.text(), "store: clave de objeto inválida");
    auto got = store_->Get(ctx_, key);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(kErrInvalidKey));
    auto exists = store_->Exists(ctx_, key);
    ASSERT_FALSE(exists.ok());
    EXPECT_TRUE(exists.error().Is(kErrInvalidKey));
  }
  EXPECT_TRUE(FilesBelow(store_->root()).empty());
  EXPECT_TRUE(FilesBelow(dir_.path()).empty());
}

TEST_F(FSTest, KeysBecomeNestedPrivateFolders) {
  ASSERT_FALSE(store_->Put(ctx_, "a/b/c", AsBytes("hello")));
  std::string file = store_->root() + "/a/b/c";
  EXPECT_EQ(testutil::ReadFileOrDie(file), "hello");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(store_->root()), 0700u);
  EXPECT_EQ(ModeOf(store_->root() + "/a"), 0700u);
  EXPECT_EQ(ModeOf(store_->root() + "/a/b"), 0700u);
  // A doubled or dotted separator names the same file.
  EXPECT_EQ(MustGet("a//b/./c"), "hello");
  auto exists = store_->Exists(ctx_, "a/b");  // a folder counts as present
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(*exists);
}

TEST_F(FSTest, TempFilesAreNeverListed) {
  testutil::WriteFile(store_->root() + "/x/stray.tmp", "half");
  testutil::WriteFile(store_->root() + "/x/STRAY.TMP", "not ours");
  ASSERT_FALSE(store_->Put(ctx_, "x/key.tmp", AsBytes("written")));
  ASSERT_FALSE(store_->Put(ctx_, "x/real", AsBytes("r")));
  EXPECT_EQ(MustGet("x/key.tmp"), "written");
  auto keys = store_->List(ctx_, "");
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(*keys, (std::vector<std::string>{"x/STRAY.TMP", "x/real"}));
  auto infos = store_->ListInfo(ctx_, "x/");
  ASSERT_TRUE(infos.ok());
  ASSERT_EQ(infos->size(), 2u);
}

TEST_F(FSTest, DurablePutLeavesNoTemporaryFile) {
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(store_->Put(ctx_, "k/" + std::to_string(i % 3), AsBytes("v")));
  EXPECT_EQ(FilesBelow(store_->root()), (std::vector<std::string>{"k/0", "k/1", "k/2"}));
}

TEST_F(FSTest, ListingAPrefixLooksOnlyBelowItsFolderAndStaysInsideTheRoot) {
  testutil::WriteFile(dir_.Sub("leak/secret"), "beside the root");
  for (std::string k : {"m/manifests-files/1.json", "m/chunks-files/ab/cd/abcd", "m/manifests-files-old/2"}) {
    ASSERT_FALSE(store_->Put(ctx_, k, AsBytes(k)));
  }
  EXPECT_EQ(*store_->List(ctx_, "m/manifests-files/"), std::vector<std::string>{"m/manifests-files/1.json"});
  EXPECT_EQ(*store_->List(ctx_, "m/manifests-files"),
            (std::vector<std::string>{"m/manifests-files-old/2", "m/manifests-files/1.json"}));
  EXPECT_TRUE(store_->List(ctx_, "m/none/")->empty());
  for (std::string prefix : {"../leak/", "m/../../leak/", "/", "../leak/secret"}) {
    auto keys = store_->List(ctx_, prefix);
    ASSERT_TRUE(keys.ok()) << prefix;
    EXPECT_TRUE(keys->empty()) << prefix;
  }
}

TEST_F(FSTest, ListingAMissingRootFails) {
  testutil::RemoveAll(store_->root());
  auto keys = store_->List(ctx_, "");
  ASSERT_FALSE(keys.ok());
  EXPECT_TRUE(keys.error().Is(ErrKind::kNotFound)) << keys.error().text();
}

// A destination folder is made by its first write, never by a look at it: a disk that is not
// there (unplugged, its mount folder gone) must not be taken for a new, empty destination.
TEST(NewFS, TheRootIsMadeByTheFirstWriteOnly) {
  TempDir dir;
  const Context ctx = Context::Background();
  auto made = NewFS(dir.Sub("a/b/c"));
  ASSERT_TRUE(made.ok()) << made.error().text();
  FSPtr st = *made;
  EXPECT_TRUE(st->Get(ctx, "k").error().Is(kErrNotFound));
  EXPECT_FALSE(*st->Exists(ctx, "k"));
  EXPECT_TRUE(st->List(ctx, "").error().Is(ErrKind::kNotFound));
  EXPECT_EQ(*st->RemoveOrphanTemps(), 0);
  EXPECT_FALSE(fs::exists(dir.Sub("a")));

  ASSERT_FALSE(st->Put(ctx, "k", AsBytes("v")));
  EXPECT_EQ(ModeOf(dir.Sub("a")), 0700u);
  EXPECT_EQ(ModeOf(dir.Sub("a/b/c")), 0700u);
  EXPECT_EQ(FilesBelow(dir.path()), std::vector<std::string>{"a/b/c/k"});

  // A place where the root could never be made fails at once, with nothing made.
  testutil::WriteFile(dir.Sub("file"), "x");
  auto under = NewFS(dir.Sub("file/sub/root"));
  ASSERT_FALSE(under.ok());
  EXPECT_EQ(under.error().sys_errno(), ENOTDIR) << under.error().text();
}

// The root itself may be a link (users point at a mount that way); below it nothing is followed.
TEST(NewFS, TheRootMayBeALink) {
  TempDir dir;
  const Context ctx = Context::Background();
  ASSERT_FALSE(platform::MkdirAll(dir.Sub("disco")));
  ASSERT_FALSE(platform::MakeSymlink(dir.Sub("disco"), dir.Sub("enlace")));
  FSPtr st = *NewFS(dir.Sub("enlace"));
  ASSERT_FALSE(st->Put(ctx, "m/k", AsBytes("v")));
  EXPECT_EQ(testutil::ReadFileOrDie(dir.Sub("disco/m/k")), "v");
  EXPECT_EQ(*st->List(ctx, ""), std::vector<std::string>{"m/k"});
}

// Writers of one key each write a whole distinct version; whatever the interleaving, the object
// is always exactly one of them, for readers during the race and after it.
void RaceOnOneKey(Store& store, Syncer* syncer) {
  constexpr int kWriters = 8, kWrites = 40;
  Context ctx = Context::Background();
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  auto whole = [](const Bytes& b) {
    return b.size() >= 1 && b.size() == 1000u * (b[0] % 64 + 1) &&
           std::all_of(b.begin(), b.end(), [&](uint8_t c) { return c == b[0]; });
  };
  std::thread reader([&] {
    while (!done) {
      auto got = store.Get(ctx, "same/key");
      if (got.ok() ? !whole(*got) : !got.error().Is(kErrNotFound)) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  std::vector<Error> errors(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites && !errors[w]; ++i) {
        auto fill = static_cast<uint8_t>(w * kWrites + i);
        Bytes version(1000u * (fill % 64 + 1), fill);
        errors[w] = store.Put(ctx, "same/key", version);
        if (!errors[w] && syncer != nullptr && i % 7 == 0) errors[w] = syncer->Sync();
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  for (const Error& e : errors) ASSERT_FALSE(e) << e.text();
  if (syncer != nullptr) {
    ASSERT_FALSE(syncer->Sync());
  }
  EXPECT_EQ(bad_reads, 0);
  auto got = store.Get(ctx, "same/key");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(whole(*got));
}

TEST(FSRace, ConcurrentWritersOfOneKeyNeverMixTheirBytes) {
  TempDir dir;
  auto made = NewFS(dir.path());
  ASSERT_TRUE(made.ok());
  RaceOnOneKey(**made, nullptr);
  EXPECT_EQ(FilesBelow(dir.path()), std::vector<std::string>{"same/key"});
}

TEST(FSRace, ConcurrentWritersOfOneKeyWithDeferredSyncs) {
  TempDir dir;
  auto made = NewFS(dir.path(), FSOptions{.deferSync = true});
  ASSERT_TRUE(made.ok());
  RaceOnOneKey(**made, made->get());
  EXPECT_EQ(FilesBelow(dir.path()), std::vector<std::string>{"same/key"});
}

class DeferredFSTest : public ::testing::Test {
 protected:
  FSPtr Open(FSOptions opts = {.deferSync = true}) {
    auto made = NewFS(dir_.path(), opts);
    EXPECT_TRUE(made.ok());
    return *made;
  }
  // What the power-cut tests write at each key, long enough to be cut short.
  static std::string CutContent(const std::string& key) { return std::string(5000, 'x') + key; }

  // After the power went: every object at its key is whole, and one is missing only if the Sync
  // that should have placed it did not return.
  void ExpectOnlyWholeObjects(const std::string& root, const std::vector<std::string>& keys, bool synced) {
    FSPtr after = *NewFS(root);
    for (const std::string& k : keys) {
      auto got = after->Get(ctx_, k);
      if (got.ok()) {
        EXPECT_EQ(AsText(*got), CutContent(k)) << k;
      } else {
        EXPECT_TRUE(got.error().Is(ErrKind::kNotFound)) << got.error().text();
        EXPECT_FALSE(synced) << k;
      }
    }
  }

  TempDir dir_;
  Context ctx_ = Context::Background();
};

TEST_F(DeferredFSTest, ObjectsAreServedAtOnceButPlacedOnlyBySync) {
  FSPtr s = Open();
  ASSERT_FALSE(s->Put(ctx_, "ab/cd/abcd", AsBytes("chunk")));
  ASSERT_FALSE(s->Put(ctx_, "m/manifest", AsBytes("point")));
  ASSERT_FALSE(s->Put(ctx_, "m/manifest", AsBytes("point v2")));

  auto got = s->Get(ctx_, "m/manifest");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(AsText(*got), "point v2");
  EXPECT_TRUE(*s->Exists(ctx_, "ab/cd/abcd"));
  EXPECT_EQ(*s->List(ctx_, ""), (std::vector<std::string>{"ab/cd/abcd", "m/manifest"}));
  auto infos = s->ListInfo(ctx_, "m/");
  ASSERT_TRUE(infos.ok());
  ASSERT_EQ(infos->size(), 1u);
  EXPECT_EQ((*infos)[0].Size, 8);

  // Until Sync nothing is under its key, nor are its folders made: a crash now leaves only
  // temporary files in the staging folder, which no listing shows, never a truncated object
  // that looks stored.
  EXPECT_FALSE(fs::exists(dir_.path() + "/ab"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/m"));
  {
    auto other = NewFS(dir_.path());
    ASSERT_TRUE(other.ok());
    EXPECT_TRUE((*other)->List(ctx_, "")->empty());
  }

  ASSERT_FALSE(s->Sync());
  EXPECT_EQ(FilesBelow(dir_.path()), (std::vector<std::string>{"ab/cd/abcd", "m/manifest"}));
  EXPECT_EQ(testutil::ReadFileOrDie(dir_.path() + "/m/manifest"), "point v2");
  EXPECT_EQ(ModeOf(dir_.path() + "/m/manifest"), 0600u);
  ASSERT_FALSE(s->Sync());  // nothing pending: nothing to do
}

// A batch large enough to be moved into place by several threads, with one move that fails: the
// others are placed, Sync reports the failure and the failed object stays pending and served.
TEST_F(DeferredFSTest, LargeBatchIsPlacedAndAFailedMoveStaysPending) {
  FSPtr s = Open();
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back(fmt::format("{:02x}/{:02x}/obj{}", i % 37, i % 11, i));
  for (const std::string& k : keys) ASSERT_FALSE(s->Put(ctx_, k, AsBytes("data of " + k)));
  const std::string& blocked = keys[1500];
  // A folder where the object should go: its rename cannot replace it.
  fs::create_directories(dir_.path() + "/" + blocked + "/inside");

  Error err = s->Sync();
  ASSERT_TRUE(err);
  for (const std::string& k : keys) {
    if (k == blocked) continue;
    ASSERT_EQ(testutil::ReadFileOrDie(dir_.path() + "/" + k), "data of " + k) << k;
  }
  auto got = s->Get(ctx_, blocked);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(AsText(*got), "data of " + blocked);

  fs::remove_all(dir_.path() + "/" + blocked);
  ASSERT_FALSE(s->Sync());
  EXPECT_EQ(testutil::ReadFileOrDie(dir_.path() + "/" + blocked), "data of " + blocked);
  EXPECT_EQ(FilesBelow(dir_.path()).size(), keys.size());  // no temporary file left behind
}

// AfterSync waits are served by the store's own thread: each waiter runs only once everything
// written before it asked is in place, however many writers go on meanwhile.
TEST_F(DeferredFSTest, WaitersRunOnceTheirObjectsArePlaced) {
  FSPtr s = Open();
  Mutex mu;
  std::vector<std::string> missing_at_notice;
  std::atomic<int> served{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        std::string key = fmt::format("{:02}/w{}-{}", i % 13, w, i);
        ASSERT_FALSE(s->Put(ctx_, key, AsBytes(key)));
        if (i % 50 != 49) continue;
        std::vector<std::string> mine;
        for (int j = 0; j <= i; ++j) mine.push_back(fmt::format("{:02}/w{}-{}", j % 13, w, j));
        s->AfterSync([&, mine](const Error& e) {
          EXPECT_FALSE(e) << e.text();
          MutexLock lock(mu);
          for (const std::string& k : mine) {
            if (!fs::exists(dir_.path() + "/" + k)) missing_at_notice.push_back(k);
          }
          served++;
        });
      }
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_FALSE(s->Sync());
  for (int i = 0; i < 500 && served < 16; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(served, 16);
  EXPECT_TRUE(missing_at_notice.empty()) << missing_at_notice.front();

  // A store whose every Put is durable serves a waiter at once.
  FSPtr durable = Open({});
  bool now = false;
  durable->AfterSync([&](const Error& e) { now = !e; });
  EXPECT_TRUE(now);
}

// The store remembers the folders it made; one removed behind its back is made again.
TEST_F(DeferredFSTest, AFolderRemovedBehindTheStoresBackIsMadeAgain) {
  for (FSOptions opts : {FSOptions{}, FSOptions{.deferSync = true}}) {
    SCOPED_TRACE(opts.deferSync);
    FSPtr s = Open(opts);
    ASSERT_FALSE(s->Put(ctx_, "x/y/first", AsBytes("1")));
    ASSERT_FALSE(s->Sync());
    fs::remove_all(dir_.path() + "/x");
    ASSERT_FALSE(s->Put(ctx_, "x/y/second", AsBytes("2")));
    ASSERT_FALSE(s->Sync());
    EXPECT_EQ(testutil::ReadFileOrDie(dir_.path() + "/x/y/second"), "2");
    fs::remove_all(dir_.path() + "/x");
  }
}

// The power goes at each sync of a Sync, with the unsynced folder entries lost or kept (a
// journal may write a rename before it is asked to): every object then at its key is whole, and
// one whose Sync returned is there.
TEST_F(DeferredFSTest, APowerCutDuringASyncLeavesOnlyWholeObjects) {
  using Entries = platform::testing::PowerCutFS::Entries;
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) keys.push_back(fmt::format("c/{:02x}/{:02x}/obj{}", i % 5, i % 3, i));
  const std::string kept = "c/00/00/earlier";
  for (Entries entries : {Entries::kLost, Entries::kKept}) {
    for (int cut = 1; cut <= 3; ++cut) {
      SCOPED_TRACE(fmt::format("cut at sync {}, entries {}", cut, entries == Entries::kKept ? "kept" : "lost"));
      TempDir dir;
      platform::testing::PowerCutFS files(entries);
      FSPtr s = *NewFS(dir.path(), FSOptions{.deferSync = true, .fs = &files});
      ASSERT_FALSE(s->Put(ctx_, kept, AsBytes("stored before")));
      ASSERT_FALSE(s->Sync());
      files.CutAtSync(files.syncs() + cut);
      for (const std::string& k : keys) ASSERT_FALSE(s->Put(ctx_, k, AsBytes(CutContent(k))));
      const bool synced = !s->Sync();
      if (!files.cut()) files.CutNow();
      s.reset();
      EXPECT_EQ(synced, cut > 2);
      EXPECT_EQ(testutil::ReadFileOrDie(dir.path() + "/" + kept), "stored before");
      ExpectOnlyWholeObjects(dir.path(), keys, synced);
    }
  }
}

// A Sync of a few objects syncs each staged file, each folder an object went into and each
// folder made on the way in its parent, instead of whole file systems: the power goes at each
// of those syncs in turn, with the unsynced folder entries lost or kept, and every object then
// at its key is whole, and every one of a Sync that returned is there, new folders included.
TEST_F(DeferredFSTest, APowerCutDuringASyncOfAFewObjectsLeavesOnlyWholeObjects) {
  using Entries = platform::testing::PowerCutFS::Entries;
  const std::vector<std::string> keys = {"m/chunks/aa/bb/one", "m/chunks/aa/cc/two", "m/points/1/00000.json",
                                         "m/points/1.json"};
  ASSERT_LE(keys.size(), kSyncEachUpTo);
  for (Entries entries : {Entries::kLost, Entries::kKept}) {
    bool synced = false;
    for (int cut = 1; !synced && cut < 100; ++cut) {
      SCOPED_TRACE(fmt::format("cut at sync {}, entries {}", cut, entries == Entries::kKept ? "kept" : "lost"));
      TempDir dir;
      platform::testing::PowerCutFS files(entries);
      FSPtr s = *NewFS(dir.path(), FSOptions{.deferSync = true, .fs = &files});
      ASSERT_FALSE(s->Put(ctx_, "m/earlier", AsBytes("stored before")));
      ASSERT_FALSE(s->Sync());
      files.CutAtSync(files.syncs() + cut);
      for (const std::string& k : keys) ASSERT_FALSE(s->Put(ctx_, k, AsBytes(CutContent(k))));
      synced = !s->Sync();
      if (!files.cut()) files.CutNow();
      s.reset();
      EXPECT_EQ(testutil::ReadFileOrDie(dir.path() + "/m/earlier"), "stored before");
      ExpectOnlyWholeObjects(dir.path(), keys, synced);
    }
    EXPECT_TRUE(synced);
  }
}

// A folder below the root may be another file system (a mount): an object is then written
// there again, durably, as the staged file cannot be renamed across.
TEST_F(DeferredFSTest, ObjectsReachAFolderThatIsAnotherFileSystem) {
  const std::string mount = dir_.path() + "/m";
  ASSERT_TRUE(fs::create_directories(mount));
  if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=4m") != 0) GTEST_SKIP() << "no mount here";
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount};
  FSPtr s = Open();
  ASSERT_FALSE(s->Put(ctx_, "m/chunks/ab/abcd", AsBytes("across")));
  ASSERT_FALSE(s->Put(ctx_, "k/same", AsBytes("beside")));
  Error synced = s->Sync();
  EXPECT_EQ(testutil::ReadFileOrDie(mount + "/chunks/ab/abcd"), "across");
  EXPECT_EQ(testutil::ReadFileOrDie(dir_.path() + "/k/same"), "beside");
  EXPECT_TRUE(fs::is_empty(dir_.path() + "/" + std::string(kStagingFolder)));
  EXPECT_FALSE(synced) << synced.text();
}

TEST_F(DeferredFSTest, ClosingTheStoreSyncsWhatIsPending) {
  {
    FSPtr s = Open();
    ASSERT_FALSE(s->Put(ctx_, "k", AsBytes("v")));
  }
  EXPECT_EQ(FilesBelow(dir_.path()), std::vector<std::string>{"k"});
}

// Every file below `dir` with its content, to tell that nothing there changed.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().string()] = testutil::ReadFileOrDie(e.path().string());
  }
  return out;
}

// A link planted inside the destination (by anyone who may write there: a shared disk, a network
// share) is never followed: a write, a read or a listing through it fails with a clear error
// and leaves its target as it was. Both ways of resolving are tried, the kernel's and the one of
// a kernel without openat2.
TEST(FSLinks, APlantedLinkIsNeverFollowed) {
  const Context ctx = Context::Background();
  const std::string chunk = "m/chunks-files/ab/cd/abcd" + std::string(60, 'e');
  struct Case {
    const char* what;
    std::string link;  // below the root
    std::string key;   // an object below the link
  } cases[] = {
      {"carpeta del equipo", "m", "m/manifests-files/1700000000.json"},
      {"carpeta de claves", "m/keyring", "m/keyring/wrapped.json"},
      {"carpeta de reparto de chunks", "m/chunks-files/ab", chunk},
  };
  for (bool by_parts : {false, true}) {
    platform::ResolveByPartsForTesting(by_parts);
    for (bool deferred : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", c.what, deferred ? "diferido" : "durable",
                                 by_parts ? "una parte cada vez" : "openat2"));
        TempDir dir;
        const std::string root = dir.Sub("destino"), outside = dir.Sub("trabajo");
        testutil::WriteFile(outside + "/wrapped.json", "la clave del servicio");
        testutil::WriteFile(outside + "/manifests-files/1700000000.json", "ajeno");
        testutil::WriteFile(outside + "/cd/abcd" + std::string(60, 'e'), "ajeno");
        ASSERT_FALSE(platform::MkdirAll(platform::DirName(root + "/" + c.link)));
        ASSERT_FALSE(platform::MakeSymlink(outside, root + "/" + c.link));
        const auto before = Snapshot(outside);
        FSPtr st = *NewFS(root, FSOptions{.deferSync = deferred});

        Error put = st->Put(ctx, c.key, AsBytes("del destino"));
        EXPECT_TRUE(put.Is(ErrKind::kCorrupt)) << put.text();
        EXPECT_NE(put.text().find("enlace simbólico"), std::string::npos) << put.text();
        auto got = st->Get(ctx, c.key);
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(got.error().Is(ErrKind::kCorrupt)) << got.error().text();
        EXPECT_FALSE(st->Exists(ctx, c.key).ok());
        auto listed = st->List(ctx, c.link + "/");
        ASSERT_FALSE(listed.ok());
        EXPECT_TRUE(listed.error().Is(ErrKind::kCorrupt)) << listed.error().text();
        // A whole listing passes the link by.
        auto all = st->List(ctx, "");
        ASSERT_TRUE(all.ok()) << all.error().text();
        EXPECT_TRUE(all->empty());
        auto folders = st->TopFolders(ctx);
        ASSERT_TRUE(folders.ok()) << folders.error().text();
        EXPECT_TRUE(folders->empty());
        EXPECT_FALSE(st->Sync());
        st.reset();
        EXPECT_EQ(Snapshot(outside), before);
      }
    }
  }
  platform::ResolveByPartsForTesting(false);
}

// The machines of a destination are its top folders that hold an object. A root that is not
// there holds none and is not made by the look; a folder is named only for a regular file below
// it, reached without following a link; what lies at the root itself names no folder.
TEST(FSLinks, TopFoldersNameOnlyFoldersThatHoldAnObject) {
  const Context ctx = Context::Background();
  TempDir dir;
  const std::string root = dir.Sub("destino"), outside = dir.Sub("trabajo");
  FSPtr st = *NewFS(root);
  auto none = st->TopFolders(ctx);
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(root));

  testutil::WriteFile(outside + "/m/wrapped.json", "ajeno");
  ASSERT_FALSE(st->Put(ctx, "hondo/a/b/c/d/objeto", AsBytes("v")));
  ASSERT_FALSE(st->Put(ctx, "suelto", AsBytes("v")));
  ASSERT_FALSE(platform::MkdirAll(root + "/vacio/a/b"));
  testutil::WriteFile(root + "/temporal/x/obj.1234.tmp", "a medias");
  ASSERT_FALSE(platform::MkdirAll(root + "/fifo"));
  ASSERT_EQ(::mkfifo((root + "/fifo/obj").c_str(), 0600), 0);
  ASSERT_FALSE(platform::MakeSymlink(outside + "/m", root + "/enlace"));
  ASSERT_FALSE(platform::MkdirAll(root + "/con-enlaces"));
  ASSERT_FALSE(platform::MakeSymlink(outside + "/m", root + "/con-enlaces/carpeta"));
  ASSERT_FALSE(platform::MakeSymlink(outside + "/m/wrapped.json", root + "/con-enlaces/fichero"));
  testutil::WriteFile(root + "/.velatra-probe/p", "x");

  auto folders = st->TopFolders(ctx);
  ASSERT_TRUE(folders.ok()) << folders.error().text();
  EXPECT_EQ(*folders, (std::vector<std::string>{".velatra-probe", "hondo"}));
  // The same answer as taken from every key.
  auto keys = st->List(ctx, "");
  ASSERT_TRUE(keys.ok()) << keys.error().text();
  std::set<std::string> from_keys;
  for (const std::string& k : *keys) {
    if (size_t slash = k.find('/'); slash != std::string::npos) from_keys.insert(k.substr(0, slash));
  }
  EXPECT_EQ(*folders, std::vector<std::string>(from_keys.begin(), from_keys.end()));
}

// A link, a FIFO or a device in an object's own place is no object: reading it fails as damaged
// without touching what it names, it is not listed nor counted as present, and writing the
// object replaces the entry itself.
TEST(FSLinks, ALinkInAnObjectsPlaceIsReplacedNotFollowed) {
  const Context ctx = Context::Background();
  for (bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "diferido" : "durable");
    TempDir dir;
    const std::string root = dir.Sub("destino"), secret = dir.Sub("trabajo/wrapped.json");
    testutil::WriteFile(secret, "la clave del servicio");
    ASSERT_FALSE(platform::MkdirAll(root + "/m/keyring"));
    ASSERT_FALSE(platform::MakeSymlink(secret, root + "/m/keyring/wrapped.json"));
    FSPtr st = *NewFS(root, FSOptions{.deferSync = deferred});

    auto got = st->Get(ctx, "m/keyring/wrapped.json");
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrKind::kCorrupt)) << got.error().text();
    EXPECT_FALSE(*st->Exists(ctx, "m/keyring/wrapped.json"));
    EXPECT_TRUE(st->List(ctx, "m/")->empty());

    ASSERT_FALSE(st->Put(ctx, "m/keyring/wrapped.json", AsBytes("copia")));
    ASSERT_FALSE(st->Sync());
    EXPECT_EQ(testutil::ReadFileOrDie(secret), "la clave del servicio");
    EXPECT_FALSE(fs::is_symlink(root + "/m/keyring/wrapped.json"));
    EXPECT_EQ(testutil::ReadFileOrDie(root + "/m/keyring/wrapped.json"), "copia");
  }
}

// An object is read only when it is a regular file no larger than its kind allows: anything else
// planted in its place (a huge sparse file, a link to an endless device, a FIFO that would block
// the reader for good, a file just too large) is refused as damaged before it is read, and the
// other objects are still listed and read.
TEST(FSBounds, PlantedHugeEndlessOrBlockingFilesAreRefusedAsDamaged) {
  const Context ctx = Context::Background();
  const std::string chunk = "m/chunks-files/ab/cd/abcd" + std::string(60, 'e');
  const std::string manifest = "m/manifests-files/1700000500.json";
  struct Kind {
    std::string key;
    size_t limit;
  } kinds[] = {{manifest, kMaxMetaObjectBytes}, {chunk, MaxChunkObjectBytes()}};
  struct Plant {
    const char* what;
    std::function<void(const std::string& path, size_t limit)> make;
  } plants[] = {
      {"disperso de 64 GB",
       [](const std::string& p, size_t) {
         testutil::WriteFile(p, "");
         fs::resize_file(p, uintmax_t{64} << 30);
       }},
      {"enlace a /dev/zero", [](const std::string& p, size_t) { ASSERT_FALSE(platform::MakeSymlink("/dev/zero", p)); }},
      {"FIFO", [](const std::string& p, size_t) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"un byte de más",
       [](const std::string& p, size_t limit) {
         testutil::WriteFile(p, "");
         fs::resize_file(p, static_cast<uintmax_t>(limit) + 1);
       }},
  };
  for (const Kind& k : kinds) {
    for (const Plant& plant : plants) {
      SCOPED_TRACE(fmt::format("{} como {}", plant.what, k.key));
      TempDir dir;
      FSPtr st = *NewFS(dir.path());
      ASSERT_FALSE(st->Put(ctx, "m/manifests-files/1700000000.json", AsBytes("sano")));
      ASSERT_FALSE(platform::MkdirAll(platform::DirName(dir.path() + "/" + k.key)));
      plant.make(dir.path() + "/" + k.key, k.limit);
      // The peak starts anew here, or an earlier peak of the program would hide this read's.
      const bool measured = testutil::ResetPeakRss();
      const int64_t before = testutil::PeakRss();

      auto got = st->Get(ctx, k.key);
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(ErrKind::kCorrupt)) << got.error().text();
      if (measured) {
        EXPECT_LT(testutil::PeakRss() - before, int64_t{8} << 20);
      }
      EXPECT_EQ(AsText(*st->Get(ctx, "m/manifests-files/1700000000.json")), "sano");
      auto listed = st->List(ctx, "m/manifests-files/");
      ASSERT_TRUE(listed.ok()) << listed.error().text();
      EXPECT_EQ(listed->front(), "m/manifests-files/1700000000.json");
    }
  }
}

// The largest chunk the chunker cuts, of data that does not compress, is still read back once
// sealed.
TEST(FSBounds, TheLargestSealedChunkIsReadBack) {
  auto box = cryptobox::Box::New(Bytes(32, 1), Bytes(32, 2));
  ASSERT_TRUE(box.ok());
  const std::string id(64, 'a');
  auto sealed = (*box)->Seal(testutil::PseudoRandomBytes(cdc::kDefaultParams.Max, 7), id);
  ASSERT_TRUE(sealed.ok());
  TempDir dir;
  FSPtr st = *NewFS(dir.path());
  ASSERT_FALSE(st->Put(Context::Background(), "m/chunks-files/aa/aa/" + id, *sealed));
  auto got = st->Get(Context::Background(), "m/chunks-files/aa/aa/" + id);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, *sealed);
}

}  // namespace
}  // namespace vel::store

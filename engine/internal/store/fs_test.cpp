#include "engine/internal/store/fs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/testutil/testutil.h"

namespace vel::store {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// Every file below `dir`, relative, sorted.
// The files below `dir`, leaving out the lease a store holds while it writes (tempfiles.h).
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> out;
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
    EXPECT_TRUE(put.Is(ErrInvalidKey)) << put.text();
    EXPECT_EQ(put.text(), "store: clave de objeto inválida");
    auto got = store_->Get(ctx_, key);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrInvalidKey));
    auto exists = store_->Exists(ctx_, key);
    ASSERT_FALSE(exists.ok());
    EXPECT_TRUE(exists.error().Is(ErrInvalidKey));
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
  EXPECT_TRUE(keys.error().Is(ErrKind::NotFound)) << keys.error().text();
}

TEST(NewFS, CreatesNestedPrivateRootAndReportsFailures) {
  TempDir dir;
  auto made = NewFS(dir.Sub("a/b/c"));
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(ModeOf(dir.Sub("a")), 0700u);
  EXPECT_EQ(ModeOf(dir.Sub("a/b/c")), 0700u);
  EXPECT_TRUE(FilesBelow(dir.path()).empty());  // nothing written yet

  testutil::WriteFile(dir.Sub("file"), "x");
  auto bad = NewFS(dir.Sub("file/sub"));
  ASSERT_FALSE(bad.ok());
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
      if (got.ok() ? !whole(*got) : !got.error().Is(ErrNotFound)) ++bad_reads;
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

  // Until Sync nothing is under its key: a crash now leaves only temporary files, which no
  // listing shows, never a truncated object that looks stored.
  EXPECT_FALSE(fs::exists(dir_.path() + "/ab/cd/abcd"));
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
  std::mutex mu;
  std::vector<std::string> missingAtNotice;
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
          std::lock_guard lock(mu);
          for (const std::string& k : mine) {
            if (!fs::exists(dir_.path() + "/" + k)) missingAtNotice.push_back(k);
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
  EXPECT_TRUE(missingAtNotice.empty()) << missingAtNotice.front();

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

TEST_F(DeferredFSTest, ClosingTheStoreSyncsWhatIsPending) {
  {
    FSPtr s = Open();
    ASSERT_FALSE(s->Put(ctx_, "k", AsBytes("v")));
  }
  EXPECT_EQ(FilesBelow(dir_.path()), std::vector<std::string>{"k"});
}

}  // namespace
}  // namespace vel::store

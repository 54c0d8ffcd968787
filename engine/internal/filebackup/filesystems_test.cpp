// Change detection and the walk's reach on real file systems of each kind, made from small
// loop-mounted images: writes through a shared mapping, name swaps where inode numbers are made
// up per mount (FAT and exFAT through FUSE), remounts, btrfs subvolumes and mounts inside the
// tree. Each case is checked in the newest point and in a restore of it. Cases whose file system
// cannot be made here (not root, a tool missing) are skipped and say why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/testutil/loopfs.h"
#include "engine/internal/filebackup/fixture_test.h"
#include "engine/internal/filebackup/prev.h"
#include "engine/internal/filebackup/walk.h"
#include "engine/internal/layout/source.h"
#include "engine/internal/previndex/previndex.h"
#include "engine/internal/restore/restore.h"

namespace vel::filebackup {
namespace {

using testing::BackupFixture;
using testing::kStart1;

// Whole even seconds: FAT keeps modification times to two seconds.
constexpr int64_t kOldTime = 1600000000;

class FileSystems : public BackupFixture {
 protected:
  // Mounts a file system of `type` and moves the tree to be backed up onto it; false (after
  // GTEST_SKIP's message is recorded in `why`) when this machine cannot make one.
  bool On(const std::string& type, std::string& why) {
    fs_ = testutil::LoopFS::Make(type, why);
    if (!fs_) return false;
    root_ = fs_->Sub("root");
    EXPECT_TRUE(platform::MkdirAll(root_, 0755).ok());
    return true;
  }

  Options MetaOpts() {
    Options o = Opts();
    o.WithUnixMeta = true;
    return o;
  }

  // A run whose previous point is `prev`, looked up through the previous-point index as the
  // service does.
  Result<BackupResult> RunAfter(const layout::Manifest& prev, Options o, int64_t start) {
    std::unique_ptr<layout::EntrySource> src = layout::Entries(prev, st_, box_);
    auto idx = previndex::BuildFrom(Context::Background(), *src, "point-" + std::to_string(++points_),
                                    RunStartNano(prev), work_);
    if (!idx.ok()) return idx.error();
    o.Prev = std::shared_ptr<PrevLookup>(std::move(*idx));
    return Run(o, start);
  }

  // The point holds each of `paths` with the content the source has now, and so does a
  // restore of it.
  void ExpectAsSource(const layout::Manifest& m, const std::vector<std::string>& paths) {
    std::string out = tmp_.Sub("restored-" + std::to_string(++restores_));
    ASSERT_FALSE(restore::RestoreWith(Context::Background(), st_, box_, m, out, {}));
    for (const std::string& p : paths) {
      SCOPED_TRACE(p);
      // Compared whole, shown by their beginnings.
      std::string source = testutil::ReadFileOrDie(Path(p));
      std::string in_point = Content(m, p), restored = testutil::ReadFileOrDie(out + "/" + p);
      EXPECT_TRUE(in_point == source) << "point: " << in_point.substr(0, 16) << ", source: " << source.substr(0, 16);
      EXPECT_TRUE(restored == source) << "restored: " << restored.substr(0, 16) << ", source: " << source.substr(0, 16);
    }
  }

  std::string Content(const layout::Manifest& m, const std::string& path) {
    const layout::FileEntry* e = Find(m, path);
    if (e == nullptr) return "<absent>";
    std::string text;
    for (const std::string& id : e->chunkIds) {
      auto plain = box_->Open(*st_->Get(Context::Background(), *m.ChunkKey(id)), id);
      text.append(plain->begin(), plain->end());
    }
    return text;
  }

  void TearDown() override {
    fs_.reset();  // unmounted and detached, whatever the test left
    BackupFixture::TearDown();
  }

  std::unique_ptr<testutil::LoopFS> fs_;
  int restores_ = 0;
  int points_ = 0;
};

// A program that maps a file, writes, lets a run read it and writes the same page again: while
// the page stays dirty the second write moves no time, unless the run's look wrote it back.
TEST_F(FileSystems, WriteThroughASharedMappingAfterTheRunIsSeen) {
  for (std::string type : {"ext4", "btrfs"}) {
    SCOPED_TRACE(type);
    std::string why;
    if (!On(type, why)) {
      GTEST_SKIP() << why;
    }
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    Write("mapped.db", std::string(page, 'a'));
    Write("plain.txt", "unchanged");
    int fd = ::open(Path("mapped.db").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto* map = static_cast<char*>(::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(map, MAP_FAILED);
    map[0] = 'b';

    auto first = Run(MetaOpts(), kStart1);
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ(Content(first->manifest, "mapped.db")[0], 'b');

    // A clock tick later, so that a time that moves can be told from the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    map[0] = 'c';
    auto second = RunAfter(first->manifest, MetaOpts(), kStart1 + 60);
    ::munmap(map, page);
    ::close(fd);
    ASSERT_TRUE(second.ok()) << second.error().text();
    EXPECT_EQ(second->stats.FilesReused, 1);  // plain.txt only
    ExpectAsSource(second->manifest, {"mapped.db", "plain.txt"});
    fs_.reset();
  }
}

// Two files of one size and one modification second swap names. On FAT and exFAT a rename moves
// neither time and inode numbers are made up per mount: only the inode, compared while the mount
// is the same one, tells. A remount in between costs one full read and still catches the swap.
TEST_F(FileSystems, NameSwapsAreSeenOnEveryKindAndAcrossRemounts) {
  struct Case {
    std::string type;
    bool remount;  // unmounted and mounted again between the swap and the run
  };
  std::vector<std::string> skipped;
  for (const Case& c : {Case{"ext4", false}, Case{"btrfs", false}, Case{"vfat", false}, Case{"vfat", true},
                        Case{"exfat", false}, Case{"exfat", true}}) {
    SCOPED_TRACE(c.type + (c.remount ? ", remounted" : ""));
    std::string why;
    if (!On(c.type, why)) {
      skipped.push_back(c.type + ": " + why);
      continue;
    }
    Write("a.txt", "content of A");
    Write("b.txt", "content of B");
    Write("c.txt", "left alone!!", kOldTime);
    auto first = Run(MetaOpts(), kStart1);
    ASSERT_TRUE(first.ok()) << first.error().text();

    ASSERT_EQ(::rename(Path("a.txt").c_str(), Path("t.txt").c_str()), 0);
    ASSERT_EQ(::rename(Path("b.txt").c_str(), Path("a.txt").c_str()), 0);
    ASSERT_EQ(::rename(Path("t.txt").c_str(), Path("b.txt").c_str()), 0);
    if (c.remount) {
      ASSERT_TRUE(fs_->Remount());
    }

    auto second = RunAfter(first->manifest, MetaOpts(), kStart1 + 60);
    ASSERT_TRUE(second.ok()) << second.error().text();
    ExpectAsSource(second->manifest, {"a.txt", "b.txt", "c.txt"});
    EXPECT_EQ(Content(second->manifest, "a.txt"), "content of B");
    // Untouched files are taken over, unless the mount changed under numbers it made up.
    const bool made_up = c.type == "vfat" || c.type == "exfat";
    EXPECT_EQ(second->stats.FilesReused, c.remount && made_up ? 0 : 1);

    // And the run after that, on the same mount, takes everything over.
    auto third = RunAfter(second->manifest, MetaOpts(), kStart1 + 120);
    ASSERT_TRUE(third.ok()) << third.error().text();
    EXPECT_EQ(third->stats.FilesReused, 3);
    ExpectAsSource(third->manifest, {"a.txt", "b.txt", "c.txt"});
    fs_.reset();
  }
  if (!skipped.empty()) {
    std::string all;
    for (const std::string& s : skipped) all += s + "; ";
    GTEST_SKIP() << "not tried here: " << all;
  }
}

// A btrfs subvolume has a device number of its own but lies on the same mount: it is walked. A
// file system mounted inside the tree and a bind mount of a folder of the tree itself are other
// mounts: each is left out and named among the skips with the mount point's own text.
TEST_F(FileSystems, SubvolumesAreWalkedAndMountsInsideTheTreeAreNamedSkips) {
  std::string why;
  if (!On("btrfs", why)) GTEST_SKIP() << why;
  ASSERT_EQ(std::system(("btrfs -q subvolume create '" + Path("vol") + "' >/dev/null").c_str()), 0);
  Write("vol/inside.txt", "in the subvolume");
  Write("data/file.txt", "in a folder");
  ASSERT_TRUE(platform::MkdirAll(Path("tmpfs"), 0755).ok());
  ASSERT_TRUE(platform::MkdirAll(Path("bind"), 0755).ok());
  ASSERT_EQ(::mount("none", Path("tmpfs").c_str(), "tmpfs", 0, nullptr), 0);
  testutil::WriteFile(Path("tmpfs/elsewhere.txt"), "another file system");
  ASSERT_EQ(::mount(Path("data").c_str(), Path("bind").c_str(), nullptr, MS_BIND, nullptr), 0);

  auto r = Run(MetaOpts(), kStart1);
  (void)::umount(Path("bind").c_str());
  (void)::umount(Path("tmpfs").c_str());
  ASSERT_TRUE(r.ok()) << r.error().text();
  const layout::Manifest& m = r->manifest;

  struct Want {
    std::string path;
    bool entry;
    bool skip;
  };
  for (const Want& w :
       {Want{"vol", true, false}, Want{"vol/inside.txt", true, false}, Want{"data/file.txt", true, false},
        Want{"tmpfs", false, true}, Want{"tmpfs/elsewhere.txt", false, false}, Want{"bind", false, true},
        Want{"bind/file.txt", false, false}}) {
    SCOPED_TRACE(w.path);
    EXPECT_EQ(Find(m, w.path) != nullptr, w.entry);
    const exclude::SkipEntry* s = FindSkip(m, w.path);
    ASSERT_EQ(s != nullptr, w.skip);
    if (s != nullptr) {
      EXPECT_EQ(s->Reason, "other");
      EXPECT_EQ(s->Err, kMountPointText);
    }
  }
  EXPECT_TRUE(Find(m, "vol")->isDir);
  ExpectAsSource(m, {"vol/inside.txt", "data/file.txt"});
}

}  // namespace
}  // namespace vel::filebackup

// What tells a later run that a file changed: entries looked at too close to their run's start
// are never taken over, and a resumed run takes over content only, with the mode, owner and
// attributes the files have now.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>

#include "engine/internal/filebackup/fixture_test.h"
#include "engine/internal/filebackup/prev.h"

namespace vel::filebackup {
namespace {

using testing::BackupFixture;
using testing::kStart1;
using testing::kStart2;

class ChangeRun : public BackupFixture {
 protected:
  // The content the point records for `path`, read back from the destination.
  std::string Content(const layout::Manifest& m, const std::string& path) {
    const layout::FileEntry* e = Find(m, path);
    if (e == nullptr) return "<absent>";
    std::string out;
    for (const std::string& id : e->chunkIds) {
      auto sealed = st_->Get(Context::Background(), *m.ChunkKey(id));
      EXPECT_TRUE(sealed.ok()) << path;
      if (!sealed.ok()) return "<lost>";
      auto plain = box_->Open(*sealed, id);
      out.append(plain->begin(), plain->end());
    }
    return out;
  }

  struct timespec Mtime(const std::string& rel) {
    struct stat sb {};
    EXPECT_EQ(::lstat(Path(rel).c_str(), &sb), 0);
    return sb.st_mtim;
  }
  void SetMtimeExactly(const std::string& rel, struct timespec t) {
    struct timespec ts[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
};

// Drops what older builds did not record: the run's start and every entry's change members.
layout::Manifest AsOlderPoint(layout::Manifest m) {
  m.runStartUnixNano = 0;
  for (layout::FileEntry& e : m.files) {
    e.modTimeNsec = 0;
    e.changeTimeUnixNano = 0;
    e.dev = 0;
    e.ino = 0;
    e.mountId = 0;
  }
  return m;
}

// A file written right before the run and rewritten at the same size within the same clock
// tick keeps its size and times; only the racy rule keeps the run from taking it over. Without
// Unix metadata the entry knows no change time, and its time only to the second: written late
// in a second, with the run starting early in the next, the whole second must count.
TEST_F(ChangeRun, EntriesModifiedCloseToTheirRunsStartAreReadAgain) {
  struct Case {
    const char* name;
    bool olderPoint;  // the base is a point of an older build (whole-second start, no members)
    long fraction;    // of the second the file is written in, in nanoseconds
  };
  for (const Case& c :
       {Case{"point with its start", false, 50'000'000}, Case{"point with its start", false, 950'000'000},
        Case{"older point", true, 50'000'000}, Case{"older point", true, 950'000'000}}) {
    SCOPED_TRACE(fmt::format("{}, written at .{:09}", c.name, c.fraction));
    testutil::RemoveAll(root_);
    ASSERT_TRUE(platform::MkdirAll(root_, 0755).ok());
    Write("old.txt", "written long ago");
    testutil::WriteFile(Path("state.json"), R"({"lastUid":3})");  // written just now
    const struct timespec written { Mtime("state.json").tv_sec, c.fraction };
    SetMtimeExactly("state.json", written);

    // The run starts a tenth of a second after the write, whatever the load makes of it.
    FakeClock just_after{FromUnix(written.tv_sec, written.tv_nsec) + std::chrono::milliseconds(100)};
    Options o = Opts();
    o.RunClock = &just_after;
    auto first = Backup(Context::Background(), st_, box_, root_, just_after.Now(), o);
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_NE(first->manifest.runStartUnixNano, 0);

    testutil::WriteFile(Path("state.json"), R"({"lastUid":4})");
    SetMtimeExactly("state.json", written);  // the same tick: nothing in size or time moved

    o.Previous = c.olderPoint ? AsOlderPoint(first->manifest) : first->manifest;
    auto second = Backup(Context::Background(), st_, box_, root_, just_after.Now() + std::chrono::seconds(1), o);
    ASSERT_TRUE(second.ok()) << second.error().text();
    EXPECT_EQ(Content(second->manifest, "state.json"), R"({"lastUid":4})");
    EXPECT_EQ(Content(second->manifest, "old.txt"), "written long ago");
    EXPECT_EQ(second->stats.FilesReused, 1);  // old.txt: an older point compares as before
  }
}

TEST_F(ChangeRun, RacyRuleBoundsAreTheRunsStartLessTheMargin) {
  const int64_t start = 1700000000LL * 1000000000 + 500000000;  // x.5 s
  layout::FileEntry e;
  e.modTimeUnix = 1699999999;
  e.modTimeNsec = 499999999;
  EXPECT_FALSE(Racy(e, start));  // just over a second before
  e.modTimeNsec = 500000000;
  EXPECT_TRUE(Racy(e, start));
  e.modTimeUnix = 1600000000;  // set back by hand, but changed at the run's start
  e.changeTimeUnixNano = start - 1;
  EXPECT_TRUE(Racy(e, start));
  e.changeTimeUnixNano = start - kRacyMarginNano - 1;
  EXPECT_FALSE(Racy(e, start));

  // Known only to the second (no nanoseconds, no change time): made as late as its second's end.
  layout::FileEntry whole;
  whole.modTimeUnix = 1699999999;
  EXPECT_TRUE(Racy(whole, start));
  whole.modTimeUnix = 1699999998;
  EXPECT_FALSE(Racy(whole, start));

  layout::Manifest older;
  older.createdAtUnix = 1700000000;
  EXPECT_EQ(RunStartNano(older), 1700000000LL * 1000000000);
  older.runStartUnixNano = start;
  EXPECT_EQ(RunStartNano(older), start);
}

// Inode numbers count where they are stable (no mount recorded) and, where they are made up per
// mount, only while the mount is the same one; entries of older points on such file systems
// recorded none and compare as before.
TEST(SameFileRule, InodesCountWhileTheMountIsTheSameOne) {
  struct Case {
    const char* name;
    uint64_t wasIno, wasMount, nowIno, nowMount;
    bool same;
  };
  for (const Case& c :
       {Case{"stable inode, same", 5, 0, 5, 0, true}, Case{"stable inode, another file", 5, 0, 6, 0, false},
        Case{"older entry without inode", 0, 0, 9, 77, true}, Case{"same mount, same inode", 5, 77, 5, 77, true},
        Case{"same mount, names swapped", 5, 77, 6, 77, false},
        Case{"remounted, numbers made up again", 5, 77, 5, 78, false},
        Case{"mount no longer known", 5, 77, 5, 0, false}}) {
    SCOPED_TRACE(c.name);
    layout::FileEntry was, now;
    was.size = now.size = 12;
    was.modTimeUnix = now.modTimeUnix = 1600000000;
    was.ino = c.wasIno;
    was.mountId = c.wasMount;
    now.ino = c.nowIno;
    now.mountId = c.nowMount;
    EXPECT_EQ(SameFile(was, now), c.same);
  }
}

// An entry whose status did not change since the previous point (size, times, change time,
// inode) gets its link target and extended attributes from that point, without asking the file
// system: shown with a point that records other values than the disk holds. Any change of them
// moves the change time, and a point that does not know the change time proves nothing: both are
// read from the disk again.
TEST_F(ChangeRun, DetailsOfUnchangedEntriesComeFromThePreviousPoint) {
  ASSERT_TRUE(platform::MkdirAll(Path("dir"), 0755).ok());
  Write("dir/file", "content");
  ASSERT_EQ(::symlink("file", Path("dir/link").c_str()), 0);
  // Extended attributes where the file system keeps them (a link takes trusted.* only, as root).
  const bool attrs = ::lsetxattr(Path("dir/file").c_str(), "user.v", "disk", 4, 0) == 0 &&
                     ::lsetxattr(Path("dir").c_str(), "user.v", "disk", 4, 0) == 0;
  Options o = Opts();
  o.WithUnixMeta = true;
  auto first = Run(o);
  ASSERT_TRUE(first.ok()) << first.error().text();

  layout::Manifest forged = first->manifest;
  for (layout::FileEntry& e : forged.files) {
    if (!e.symlink.empty()) e.symlink = "recorded";
    if (e.xattrs.count("user.v") != 0) e.xattrs["user.v"] = Bytes{'p', 't'};
  }
  struct Case {
    const char* name;
    std::function<void()> change;
    bool olderPoint;
    std::string link;  // the target each run records
    Bytes attr;        // the value of "user.v" of the file and the folder
  };
  const Bytes disk{'d', 'i', 's', 'k'}, again{'a', 'g', 'a', 'i', 'n'};
  for (const Case& c : {Case{"nothing changed", [] {}, false, "recorded", Bytes{'p', 't'}},
                        Case{"a point that knows no change times", [] {}, true, "file", disk},
                        Case{"attributes and link changed",
                             [&] {
                               ASSERT_EQ(::lsetxattr(Path("dir/file").c_str(), "user.v", "again", 5, 0) == 0, attrs);
                               ASSERT_EQ(::lsetxattr(Path("dir").c_str(), "user.v", "again", 5, 0) == 0, attrs);
                               ASSERT_EQ(::unlink(Path("dir/link").c_str()), 0);
                               ASSERT_EQ(::symlink("elsewhere", Path("dir/link").c_str()), 0);
                             },
                             false, "elsewhere", again}}) {
    SCOPED_TRACE(c.name);
    c.change();
    o.Previous = c.olderPoint ? AsOlderPoint(forged) : forged;
    auto r = Run(o, kStart2);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_NE(Find(r->manifest, "dir/link"), nullptr);
    EXPECT_EQ(Find(r->manifest, "dir/link")->symlink, c.link);
    if (!attrs) continue;
    for (const char* rel : {"dir", "dir/file"}) {
      const layout::FileEntry* e = Find(r->manifest, rel);
      ASSERT_NE(e, nullptr) << rel;
      ASSERT_EQ(e->xattrs.count("user.v"), 1u) << rel;
      EXPECT_EQ(e->xattrs.at("user.v"), c.attr) << rel;
    }
  }
}

// Between the attempts of a run the files lose other users' access, change owner and get an
// attribute: the resumed point restores them as they are now, not as the first attempt saw them.
TEST_F(ChangeRun, AResumedRunTakesTheCurrentModeOwnerAndAttributesOfTrustedFiles) {
  struct Case {
    const char* name;
    bool unixMeta;
    bool trusted;  // with the change time known, a changed mode shows as a change: read again
  };
  for (const Case& c : {Case{"mode bits only", false, true}, Case{"Unix metadata", true, false}}) {
    SCOPED_TRACE(c.name);
    testutil::RemoveAll(root_);
    testutil::RemoveAll(work_);
    ASSERT_TRUE(platform::MkdirAll(root_, 0755).ok());
    ASSERT_TRUE(platform::MkdirAll(work_, 0700).ok());
    for (int i = 0; i < 12; ++i) {
      Bytes rnd = testutil::PseudoRandomBytes(40 << 10, static_cast<uint64_t>(i));
      Write("d/f" + std::to_string(100 + i), std::string(rnd.begin(), rnd.end()));
    }
    Options o = Opts();
    o.WithUnixMeta = c.unixMeta;
    (void)CancelledRun(o, 6);

    const bool root_user = ::geteuid() == 0;
    for (int i = 0; i < 12; ++i) {
      std::string p = Path("d/f" + std::to_string(100 + i));
      ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
      if (root_user) {
        ASSERT_EQ(::lchown(p.c_str(), 1234, 5678), 0);
      }
      (void)::lsetxattr(p.c_str(), "user.velatra", "x", 1, 0);  // where the file system keeps them
    }

    o.Resume = true;
    auto r = Run(o, kStart2);
    ASSERT_TRUE(r.ok()) << r.error().text();
    if (c.trusted) {
      EXPECT_GE(r->stats.FilesReused, 1);
    } else {
      EXPECT_EQ(r->stats.FilesReused, 0);
    }
    for (int i = 0; i < 12; ++i) {
      std::string rel = "d/f" + std::to_string(100 + i);
      const layout::FileEntry* e = Find(r->manifest, rel);
      ASSERT_NE(e, nullptr) << rel;
      EXPECT_EQ(e->mode, 0600u) << rel;
      if (!c.unixMeta) continue;
      EXPECT_EQ(e->unixMode & 07777u, 0600u) << rel;
      if (root_user) {
        EXPECT_EQ(std::make_pair(e->uid, e->gid), std::make_pair(1234u, 5678u)) << rel;
      }
      char v = 0;
      if (::lgetxattr(Path(rel).c_str(), "user.velatra", &v, 1) == 1) {
        ASSERT_EQ(e->xattrs.count("user.velatra"), 1u) << rel;
        EXPECT_EQ(e->xattrs.at("user.velatra"), Bytes{'x'}) << rel;
      }
    }
    ExpectRestorable(r->manifest);
  }
}

}  // namespace
}  // namespace vel::filebackup

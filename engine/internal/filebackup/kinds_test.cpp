// How each kind of entry reaches the point, with and without Unix metadata.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "engine/internal/filebackup/fixture_test.h"
#include "engine/internal/filebackup/walk.h"
#include "engine/internal/layout/names.h"

namespace vel::filebackup {
namespace {

using testing::BackupFixture;

// What the point holds for a path.
enum class Want { kEntry, kSkip, kNothing };

// One row of expectations for a path, held against a run with Unix metadata and one without. The
// path is written as the point records it, so a name that is not UTF-8 appears escaped.
struct KindCase {
  std::string path;
  Want withMeta;
  Want withoutMeta;
  std::string special;  // expected `special` of the entry
  uint64_t rdev = 0;
  std::string skipText;  // part of the skip's error text
};

// Builds one tree holding every kind this process is able to create, and remembers in three flags
// what worked. Cases() adds rows from two of those flags, so a run without privileges checks fewer
// kinds instead of failing.
class EntryKinds : public BackupFixture {
 protected:
  // The base set-up goes first because it creates the folder that Path() points into.
  void SetUp() override {
    BackupFixture::SetUp();
    root_ = ::geteuid() == 0;
    Write("file", "data");
    // An explicit chmod gives exact bits whatever the umask, which the metadata test relies on.
    ASSERT_EQ(::chmod(Path("file").c_str(), 0640), 0);
    // Not every file system takes user attributes, so a refusal here only turns off the later
    // check.
    xattrs_ = ::setxattr(Path("file").c_str(), "user.velatra", "v", 1, 0) == 0;
    Write("suid", "s");
    // The mode is set after the content because a write by an ordinary user clears the set-user-ID
    // bit.
    ASSERT_EQ(::chmod(Path("suid").c_str(), 04755), 0);
    Write("dir/inner", "i");
    ASSERT_EQ(::symlink("dir/inner", Path("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    testutil::MakeSocketFile(Path("sock"));
    Write(std::string("bad\xff") + "name", "x");
    // The literal is split because "d" is a hex digit: unsplit, the escape would read on as \xfed,
    // which does not fit a char.
    ASSERT_TRUE(platform::MkdirAll(Path("bad\xfe"
                                        "dir/sub"),
                                   0755)
                    .ok());
    if (root_) {
      ASSERT_EQ(::mknod(Path("chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
      ASSERT_EQ(::mknod(Path("blk").c_str(), S_IFBLK | 0600, makedev(7, 1)), 0);
      ASSERT_TRUE(platform::MkdirAll(Path("mnt"), 0755).ok());
      // Even root may be refused a mount, for instance in a container; "mnt" then stays a plain
      // folder and gets no row.
      mounted_ = ::mount("none", Path("mnt").c_str(), "tmpfs", 0, nullptr) == 0;
      if (mounted_) testutil::WriteFile(Path("mnt/elsewhere"), "other file system");
    }
  }
  // The unmount has to come before the temporary tree is deleted, since a mount point in use
  // cannot be removed.
  void TearDown() override {
    if (mounted_) ::umount(Path("mnt").c_str());
  }

  std::vector<KindCase> Cases() const {
    std::string not_backed_up(kNotBackedUpText);
    std::vector<KindCase> cases = {
        {"file", Want::kEntry, Want::kEntry},
        {"suid", Want::kEntry, Want::kEntry},
        {"dir", Want::kEntry, Want::kEntry},
        {"dir/inner", Want::kEntry, Want::kEntry},
        {"link", Want::kEntry, Want::kEntry},
        {"fifo", Want::kEntry, Want::kNothing, "fifo"},
        {"sock", Want::kSkip, Want::kNothing, "", 0, not_backed_up},
        // Names that are not valid UTF-8 are recorded under their escaped form.
        {layout::EscapePath("bad\xffname"), Want::kEntry, Want::kEntry},
        {layout::EscapePath("bad\xfe"
                            "dir"),
         Want::kEntry, Want::kEntry},
        {layout::EscapePath("bad\xfe"
                            "dir/sub"),
         Want::kEntry, Want::kEntry},
    };
    if (root_) {
      // The device number must arrive whole: major 1 and minor 3 make 259 on Linux, not just one
      // of the halves.
      cases.push_back({"chr", Want::kEntry, Want::kNothing, "char", makedev(1, 3)});
      cases.push_back({"blk", Want::kEntry, Want::kNothing, "block", makedev(7, 1)});
    }
    if (mounted_) {
      // Another mount is named among the skips even without Unix metadata: its content is missing.
      cases.push_back({"mnt", Want::kSkip, Want::kSkip, "", 0, std::string(kMountPointText)});
      // The walk stops at the mount point, so the single skip for "mnt" stands for everything
      // below it.
      cases.push_back({"mnt/elsewhere", Want::kNothing, Want::kNothing});
    }
    return cases;
  }

  // Hides the base class's string of the same name; Path() and Run() belong to the base and still
  // use that string.
  bool root_ = false;
  bool xattrs_ = false;
  bool mounted_ = false;
};

TEST_F(EntryKinds, EachKindIsRecordedSkippedOrPassedOver) {
  for (bool meta : {true, false}) {
    SCOPED_TRACE(meta ? "with Unix metadata" : "without Unix metadata");
    Options o = Opts();
    o.WithUnixMeta = meta;
    auto r = Run(o);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const layout::Manifest& m = r->manifest;
    for (const KindCase& c : Cases()) {
      SCOPED_TRACE(c.path);
      Want want = meta ? c.withMeta : c.withoutMeta;
      const layout::FileEntry* e = Find(m, c.path);
      const exclude::SkipEntry* s = FindSkip(m, c.path);
      // Both lookups are compared for every row, so an entry that is also skipped fails, and
      // kNothing demands that both are absent.
      EXPECT_EQ(e != nullptr, want == Want::kEntry);
      EXPECT_EQ(s != nullptr, want == Want::kSkip);
      if (e != nullptr) {
        EXPECT_EQ(e->special, c.special);
        EXPECT_EQ(e->rdev, c.rdev);
        if (!c.special.empty()) {
          EXPECT_EQ(e->size, 0);
        }
      }
      if (s != nullptr) {
        EXPECT_EQ(s->Reason, "other");
        EXPECT_NE(s->Err.find(c.skipText), std::string::npos) << s->Err;
      }
    }
  }
}

TEST_F(EntryKinds, UnixMetadataCarriesOwnerFullModeAndAttributes) {
  Options o = Opts();
  o.WithUnixMeta = true;
  auto r = Run(o);
  ASSERT_TRUE(r.ok());
  const auto* file = Find(r->manifest, "file");
  EXPECT_EQ(file->mode, 0640u);
  // unixMode keeps the file type beside the permissions, 0100640 here, while mode holds 0640
  // alone.
  EXPECT_EQ(file->unixMode, static_cast<uint32_t>(S_IFREG | 0640));
  EXPECT_EQ(file->uid, ::geteuid());
  EXPECT_EQ(file->gid, ::getegid());
  if (xattrs_) {
    EXPECT_EQ(file->xattrs.at("user.velatra"), Bytes{'v'});
  }
  const auto* suid = Find(r->manifest, "suid");
  EXPECT_EQ(suid->mode, 0755u);  // the permission bits only
  // The mask drops the type bits and keeps set-user-ID: 0104755 becomes 04755.
  EXPECT_EQ(suid->unixMode & 07777u, 04755u);
  EXPECT_EQ(Find(r->manifest, "dir")->unixMode & S_IFMT, static_cast<uint32_t>(S_IFDIR));

  // The same tree again with only the option changed, so any difference in the entry comes from
  // it.
  o.WithUnixMeta = false;
  auto plain = Run(o);
  ASSERT_TRUE(plain.ok());
  const auto* bare = Find(plain->manifest, "file");
  EXPECT_EQ(bare->unixMode, 0u);
  EXPECT_TRUE(bare->xattrs.empty());
}

}  // namespace
}  // namespace vel::filebackup

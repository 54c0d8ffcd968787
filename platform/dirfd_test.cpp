/*
 * Checks the folder-relative calls on a temporary folder, with a second one outside it as the
 * target of links. An Error converts to true when it holds a failure, so EXPECT_FALSE on a call
 * means that it succeeded. The results are read back by path with lstat, independently of the code
 * under test.
 */
#include "platform/dirfd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testutil/testutil.h"

namespace vel::platform {
namespace {

// Uses lstat so that a link reports its own mode and times, not those of its target.
struct stat LStat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Opens the working folder as root_ before each test and puts a file outside it whose content,
// mode and time show whether a call went through a link.
class DirFdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fd = OpenDir(dir_.path());
    ASSERT_TRUE(fd.ok()) << fd.error().text();
    root_ = std::move(*fd);
    ASSERT_EQ(::mkdir(outside_.Sub("target").c_str(), 0755), 0);
    testutil::WriteFile(outside_.Sub("target/file"), "keep");
  }

  testutil::TempDir dir_;
  testutil::TempDir outside_;
  UniqueFd root_;
};

TEST_F(DirFdTest, LinksAreNeverFollowed) {
  ASSERT_EQ(::symlink(outside_.Sub("target").c_str(), dir_.Sub("dlink").c_str()), 0);
  ASSERT_EQ(::symlink(outside_.Sub("target/file").c_str(), dir_.Sub("flink").c_str()), 0);

  auto opened = OpenDirNoFollow(root_.get(), "dlink");
  ASSERT_FALSE(opened.ok());
  // Which of the two codes comes back for a link depends on whether the kernel objects to the link
  // or to its not being a folder.
  EXPECT_TRUE(opened.error().sys_errno() == ENOTDIR || opened.error().sys_errno() == ELOOP);

  EXPECT_TRUE(CreateFileAt(root_.get(), "flink", 0644).error().Is(ErrKind::kExists));
  EXPECT_TRUE(MakeDirAt(root_.get(), "dlink", 0755).Is(ErrKind::kExists));
  EXPECT_TRUE(MakeFifoAt(root_.get(), "flink", 0644).Is(ErrKind::kExists));
  EXPECT_TRUE(ChmodAt(root_.get(), "flink", 0600));  // a link has no mode of its own
  // Succeeds, but on the link itself: below, the link has the new time and the file outside does
  // not.
  EXPECT_FALSE(SetModTimeAt(root_.get(), "flink", 1000000000, 0));

  struct stat target = LStat(outside_.Sub("target/file"));
  EXPECT_NE(target.st_mtime, 1000000000);
  // The refused chmod asked for 0600, so 0644 shows that it did not reach the target.
  EXPECT_EQ(target.st_mode & 07777, 0644u);
  EXPECT_EQ(LStat(dir_.Sub("flink")).st_mtime, 1000000000);

  // A hard link of a link is a second link, not a second name of the file it points to.
  ASSERT_FALSE(LinkAt(root_.get(), "flink", root_.get(), "hard"));
  EXPECT_TRUE(S_ISLNK(LStat(dir_.Sub("hard")).st_mode));
}

TEST_F(DirFdTest, ModesAreExactWhateverTheUmask) {
  // Under this umask a plain mkdir with 0755 would give 0700 and an open with 0644 would give
  // 0600.
  mode_t old = ::umask(077);
  ASSERT_FALSE(MakeDirAt(root_.get(), "d", 0755));
  auto f = CreateFileAt(root_.get(), "f", 0644);
  ASSERT_TRUE(f.ok()) << f.error().text();
  ASSERT_FALSE(MakeFifoAt(root_.get(), "p", 0664));
  ::umask(old);
  EXPECT_EQ(LStat(dir_.Sub("d")).st_mode & 07777, 0755u);
  EXPECT_EQ(LStat(dir_.Sub("f")).st_mode & 07777, 0644u);
  EXPECT_EQ(LStat(dir_.Sub("p")).st_mode & 07777, 0664u);
  EXPECT_TRUE(S_ISFIFO(LStat(dir_.Sub("p")).st_mode));
}

TEST_F(DirFdTest, RenameReplacesALinkItself) {
  ASSERT_EQ(::symlink(outside_.Sub("target/file").c_str(), dir_.Sub("name").c_str()), 0);
  // The mode forbids writing, yet the write below works because the descriptor was opened for
  // writing at creation.
  auto f = CreateFileAt(root_.get(), "tmp", 0400);
  ASSERT_TRUE(f.ok());
  ASSERT_FALSE(WriteAll(f->get(), AsBytes("new")));
  // Set after the write, which would otherwise move the modification time to now.
  ASSERT_FALSE(SetModTimeFd(f->get(), 1234567890, 0));
  ASSERT_FALSE(RenameAt(root_.get(), "tmp", "name"));
  EXPECT_EQ(testutil::ReadFileOrDie(dir_.Sub("name")), "new");
  EXPECT_EQ(LStat(dir_.Sub("name")).st_mtime, 1234567890);
  EXPECT_EQ(LStat(dir_.Sub("name")).st_mode & 07777, 0400u);
  // The rename replaced the link as an entry, and the file it pointed to kept its content.
  EXPECT_EQ(testutil::ReadFileOrDie(outside_.Sub("target/file")), "keep");
}

TEST_F(DirFdTest, RemoveAndSymlink) {
  ASSERT_FALSE(SymlinkAt("../../anywhere", root_.get(), "l"));
  char buf[64] = {};
  // The target text has 14 characters. readlink adds no terminator; the zeroed buffer and the byte
  // held back provide it.
  ASSERT_EQ(::readlink(dir_.Sub("l").c_str(), buf, sizeof buf - 1), 14);
  EXPECT_STREQ(buf, "../../anywhere");
  ASSERT_FALSE(RemoveAt(root_.get(), "l", false));
  ASSERT_FALSE(MakeDirAt(root_.get(), "d", 0700));
  // Without the folder flag, removing a folder must fail and leave it for the next call.
  EXPECT_TRUE(RemoveAt(root_.get(), "d", false));
  EXPECT_FALSE(RemoveAt(root_.get(), "d", true));
  EXPECT_TRUE(RemoveAt(root_.get(), "d", true).Is(ErrKind::kNotFound));
}

}  // namespace
}  // namespace vel::platform

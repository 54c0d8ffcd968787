/*
 * Checks the folder-entry calls against real entries in temporary directories, most of them made
 * with plain system calls so that the expected values do not come from the code under test. A
 * typical test builds a small tree, opens it with OpenDir and passes that descriptor to the calls
 * that take a name or a relative path. Refusals are often compared by errno, because a link, a
 * file in a folder's place and a missing name must stay distinguishable to callers. The switch set
 * by ResolveByPartsForTesting outlives the call that sets it, so the test that uses it puts it
 * back. Device nodes and changes of owner need privileges and are tried when running as root.
 */
#include "platform/fsmeta.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>

#include <fmt/format.h>

#include "base/testutil/testutil.h"
#include "platform/fdio.h"

namespace vel::platform {
namespace {

// One table of cases serves twice: for the kind and device number of each entry, and later as the
// full list of names the folder must hold. An entry added to the folder therefore needs a row in
// the table too.
TEST(FsMeta, KindsComeFromTheEntryItself) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Sub("file"), "12345");
  // mkdir drops the bits of the process's umask: 0750 survives 022 and 027 whole, but 077 would
  // leave 0700 and the perm() check below would fail.
  ASSERT_EQ(::mkdir(dir.Sub("folder").c_str(), 0750), 0);
  // The link points at a folder that exists, so a lookup that followed it would answer kDir
  // instead of kSymlink.
  ASSERT_EQ(::symlink("folder", dir.Sub("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Sub("fifo").c_str(), 0640), 0);
  testutil::MakeSocketFile(dir.Sub("sock"));
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::mknod(dir.Sub("chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(::mknod(dir.Sub("blk").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
  }
  auto d = OpenDir(dir.path());
  ASSERT_TRUE(d.ok()) << d.error().text();

  struct Case {
    std::string name;
    FileKind kind;
    uint64_t rdev;
  };
  std::vector<Case> cases = {{"file", FileKind::kRegular, 0},
                             {"folder", FileKind::kDir, 0},
                             {"link", FileKind::kSymlink, 0},
                             {"fifo", FileKind::kFifo, 0},
                             {"sock", FileKind::kSocket, 0}};
  if (root) {
    cases.push_back({"chr", FileKind::kCharDevice, makedev(1, 3)});
    cases.push_back({"blk", FileKind::kBlockDevice, makedev(7, 0)});
  }
  for (const Case& c : cases) {
    auto m = StatAt(d->get(), c.name);
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().text();
    EXPECT_EQ(m->kind, c.kind) << c.name;
    EXPECT_EQ(m->rdev, c.rdev) << c.name;
  }
  auto file = StatAt(d->get(), "file");
  // The loop above has already asserted an ok answer for this name, so the result is read without
  // another check.
  EXPECT_EQ(file->size, 5);
  EXPECT_EQ(file->uid, ::geteuid());
  auto folder = StatAt(d->get(), "folder");
  EXPECT_EQ(folder->perm(), 0750u);
  EXPECT_EQ(folder->mode & S_IFMT, static_cast<uint32_t>(S_IFDIR));

  auto names = ListNames(d->get());
  ASSERT_TRUE(names.ok());
  // ListNames promises no order, so both sides are sorted before they are compared.
  std::sort(names->begin(), names->end());
  std::vector<std::string> want;
  for (const Case& c : cases) want.push_back(c.name);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*names, want);

  auto target = ReadLinkAt(d->get(), "link");
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(*target, "folder");
  EXPECT_TRUE(StatAt(d->get(), "gone").error().Is(ErrKind::kNotFound));
}

TEST(FsMeta, TwoNamesOfOneFileShareDeviceAndInodeAndCountEachOther) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Sub("one"), "shared");
  ASSERT_EQ(::link(dir.Sub("one").c_str(), dir.Sub("two").c_str()), 0);
  // Same bytes as the linked pair but a file of its own: equal content must not make two entries
  // look like one file.
  testutil::WriteFile(dir.Sub("alone"), "shared");
  auto d = OpenDir(dir.path());
  ASSERT_TRUE(d.ok());
  auto one = StatAt(d->get(), "one"), two = StatAt(d->get(), "two"), alone = StatAt(d->get(), "alone");
  ASSERT_TRUE(one.ok() && two.ok() && alone.ok());
  EXPECT_EQ(one->dev, two->dev);
  EXPECT_EQ(one->ino, two->ino);
  EXPECT_NE(one->ino, alone->ino);
  EXPECT_EQ(one->nlink, 2u);
  EXPECT_EQ(two->nlink, 2u);
  EXPECT_EQ(alone->nlink, 1u);
}

TEST(FsMeta, LongLinkTargetsAreReadWhole) {
  testutil::TempDir dir;
  // The text of a link is not resolved when the link is made, so a single part of 1000 characters
  // is accepted although Linux file names end at 255 bytes. Reading it back whole shows that the
  // target is not cut at a shorter buffer.
  std::string target(1000, 'x');
  ASSERT_EQ(::symlink(target.c_str(), dir.Sub("l").c_str()), 0);
  auto d = OpenDir(dir.path());
  auto got = ReadLinkAt(d->get(), "l");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, target);
}

TEST(FsMeta, OpenDirFollowsALinkAndRefusesAFile) {
  testutil::TempDir dir;
  ASSERT_EQ(::mkdir(dir.Sub("real").c_str(), 0700), 0);
  // The target is relative and is resolved from the folder that holds the link, not from the
  // working directory of the test.
  ASSERT_EQ(::symlink("real", dir.Sub("via").c_str()), 0);
  testutil::WriteFile(dir.Sub("file"), "x");
  EXPECT_TRUE(OpenDir(dir.Sub("via")).ok());
  EXPECT_TRUE(OpenDir(dir.Sub("file")).error().Is(ErrKind::kNotFound));
  EXPECT_EQ(OpenDir(dir.Sub("file")).error().sys_errno(), ENOTDIR);
  EXPECT_EQ(OpenDir(dir.Sub("none")).error().sys_errno(), ENOENT);
}

TEST(FsMeta, OpeningBeneathNeverFollowsALinkNorBlocksOnAFifo) {
  testutil::TempDir outside;
  testutil::WriteFile(outside.Sub("secret"), "secret");
  testutil::TempDir dir;
  // Nothing else here makes "a" or "a/b"; the links and the FIFO below rely on WriteFile creating
  // the missing parents.
  testutil::WriteFile(dir.Sub("a/b/file"), "data");
  // Both links lead to things that exist outside the root. Following them would succeed, so a
  // failure below comes from the refusal and not from a dangling target.
  ASSERT_EQ(::symlink(outside.Sub("secret").c_str(), dir.Sub("a/b/leak").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), dir.Sub("a/out").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Sub("a/fifo").c_str(), 0600), 0);
  auto root = OpenDir(dir.path());
  ASSERT_TRUE(root.ok());

  auto file = OpenReadBeneath(root->get(), "a/b/file");
  ASSERT_TRUE(file.ok()) << file.error().text();
  char buf[8];
  auto n = ReadSome(file->get(), buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "data");

  // In order: a link at the end, a link in the middle, a ".." part, an absolute path, an empty
  // path and an empty part. The third and the last would reach the existing file in an ordinary
  // open; they are refused for their form, even though they stay below the root.
  for (std::string rel : {"a/b/leak", "a/out/secret", "a/../a/b/file", "/etc/passwd", "", "a//b/file"}) {
    auto r = OpenReadBeneath(root->get(), rel);
    EXPECT_FALSE(r.ok()) << rel;
  }
  EXPECT_EQ(OpenReadBeneath(root->get(), "a/b/leak").error().sys_errno(), ELOOP);

  // A FIFO opens at once; the caller sees what it is before reading.
  auto fifo = OpenReadBeneath(root->get(), "a/fifo");
  // Without O_NONBLOCK a read-only open waits until something opens the FIFO for writing. Nothing
  // does here, so losing that flag would show as a test that hangs, not as a failed check.
  ASSERT_TRUE(fifo.ok()) << fifo.error().text();
  EXPECT_EQ(Fstat(fifo->get())->kind, FileKind::kFifo);

  auto sub = OpenDirBeneath(root->get(), "a/b");
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(StatAt(sub->get(), "file")->size, 4);
  EXPECT_FALSE(OpenDirBeneath(root->get(), "a/out").ok());
}

// A link met anywhere on the way, also where a folder is wanted at the end, is named for what it
// is (ELOOP), the same whether the kernel resolves the path or it is walked a part at a time; a
// file where a folder is wanted is "not a folder". Stat describes a link at the end itself.
TEST(FsMeta, OpeningBeneathNamesALinkForWhatItIsEitherWay) {
  testutil::TempDir outside;
  testutil::WriteFile(outside.Sub("d/f"), "x");
  testutil::TempDir dir;
  testutil::WriteFile(dir.Sub("a/file"), "data");
  ASSERT_EQ(::symlink(outside.Sub("d").c_str(), dir.Sub("a/dlink").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Sub("d/f").c_str(), dir.Sub("a/flink").c_str()), 0);
  auto root = OpenDir(dir.path());
  ASSERT_TRUE(root.ok());
  // Both passes expect the same errors. On a kernel without openat2 the first pass resolves by
  // parts as well.
  for (bool by_parts : {false, true}) {
    SCOPED_TRACE(by_parts ? "by parts" : "openat2");
    ResolveByPartsForTesting(by_parts);
    // Linux answers ENOTDIR when a link is opened with O_NOFOLLOW and O_DIRECTORY together, so a
    // walk made of plain openat calls has to tell a link from a file to report ELOOP here and
    // still ENOTDIR for "a/file".
    EXPECT_EQ(OpenDirBeneath(root->get(), "a/dlink").error().sys_errno(), ELOOP);
    EXPECT_EQ(OpenReadBeneath(root->get(), "a/dlink/f").error().sys_errno(), ELOOP);
    EXPECT_EQ(OpenReadBeneath(root->get(), "a/flink").error().sys_errno(), ELOOP);
    EXPECT_EQ(OpenDirBeneath(root->get(), "a/file").error().sys_errno(), ENOTDIR);
    EXPECT_EQ(OpenReadBeneath(root->get(), "a/file/x").error().sys_errno(), ENOTDIR);
    EXPECT_EQ(OpenReadBeneath(root->get(), "a/none").error().sys_errno(), ENOENT);
    auto link = StatBeneath(root->get(), "a/flink");
    ASSERT_TRUE(link.ok()) << link.error().text();
    EXPECT_EQ(link->kind, FileKind::kSymlink);
    auto file = StatBeneath(root->get(), "a/file");
    ASSERT_TRUE(file.ok()) << file.error().text();
    EXPECT_EQ(file->size, 4);
    EXPECT_EQ(StatBeneath(root->get(), "a/dlink/f").error().sys_errno(), ELOOP);
  }
  // The setting is not tied to a descriptor, so it would also change how later calls in this
  // process resolve their paths.
  ResolveByPartsForTesting(false);

  auto entries = ListEntries(root->get());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_EQ((*entries)[0].kind, FileKind::kDir);
  auto a = OpenDirBeneath(root->get(), "a");
  std::map<std::string, FileKind> kinds;
  auto in_a = ListEntries(a->get());
  ASSERT_TRUE(in_a.ok());
  for (const DirEntry& e : *in_a) kinds[e.name] = e.kind;
  EXPECT_EQ(kinds, (std::map<std::string, FileKind>{
                       {"dlink", FileKind::kSymlink}, {"file", FileKind::kRegular}, {"flink", FileKind::kSymlink}}));
}

// A folder read through the descriptor that opened it lists what a directory stream lists, also
// when its records fill the read buffer many times over, and tells kinds without a look.
TEST(FsMeta, ReadingAFolderThroughItsDescriptorListsEveryEntry) {
  testutil::TempDir dir;
  std::map<std::string, FileKind> want;
  for (int i = 0; i < 2000; ++i) {
    // Names are 45 characters long, for example "0027-" and forty times 'b' (27 % 26 = 1). A Linux
    // getdents64 record for one takes 19 + 45 + 1 = 65 bytes, padded to 72, so 2000 of them come
    // to about 144,000 bytes.
    std::string name = fmt::format("{:04}-{}", i, std::string(40, static_cast<char>('a' + i % 26)));
    if (i % 10 == 0) {
      ASSERT_EQ(::mkdir(dir.Sub(name).c_str(), 0700), 0);
      want[name] = FileKind::kDir;
    } else if (i % 10 == 1) {
      ASSERT_EQ(::symlink("nowhere", dir.Sub(name).c_str()), 0);
      want[name] = FileKind::kSymlink;
    } else {
      testutil::WriteFile(dir.Sub(name), "x");
      want[name] = FileKind::kRegular;
    }
  }
  auto d = OpenDir(dir.path());
  ASSERT_TRUE(d.ok());
  // This must be the first read through the descriptor: ReadFolder starts at the current read
  // position and leaves it at the end.
  auto read = ReadFolder(d->get());
  ASSERT_TRUE(read.ok()) << read.error().text();
  std::map<std::string, FileKind> got;
  for (const DirEntry& e : *read) got[e.name] = e.kind;
  EXPECT_EQ(read->size(), want.size());  // no name twice, no "." or ".."
  EXPECT_EQ(got, want);
  // The descriptor now stands at its end, yet the listing must be complete, because ListEntries
  // reads through an opening of its own.
  auto listed = ListEntries(d->get());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), want.size());

  // The zero-padded names sort by number, so the last key is that of 1999; 1999 % 10 is 9, which
  // makes it a regular file and ENOTDIR the right answer.
  UniqueFd file(::open(dir.Sub(want.rbegin()->first).c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(ReadFolder(file.get()).error().sys_errno(), ENOTDIR);
}

// A bounded read takes the whole of a short file whatever size it claimed, and no more than its
// bound of an endless one.
TEST(FsMeta, ReadUpToStopsAtTheEndOrAtItsBound) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Sub("f"), "0123456789");
  // The expected size is a hint: none, too small, exact, and larger than both the file and the
  // bound of 64. The result must be the same ten bytes.
  for (size_t expected : {size_t{0}, size_t{4}, size_t{10}, size_t{1000}}) {
    // Opened anew for each size, since reading moves the file's position to its end.
    UniqueFd f(::open(dir.Sub("f").c_str(), O_RDONLY | O_CLOEXEC));
    auto all = ReadUpTo(f.get(), 64, expected);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(AsText(*all), "0123456789") << expected;
  }
  UniqueFd f(::open(dir.Sub("f").c_str(), O_RDONLY | O_CLOEXEC));
  // The bound wins over the expected size: 4 of the 10 bytes come back.
  EXPECT_EQ(AsText(*ReadUpTo(f.get(), 4, 10)), "0123");
  UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  auto endless = ReadUpTo(zero.get(), 100000, 0);
  ASSERT_TRUE(endless.ok());
  EXPECT_EQ(endless->size(), 100000u);
}

// Opening beneath takes paths longer than the system's limit a piece at a time, and still refuses
// a link anywhere on the way, in the first piece or in a later one.
TEST(FsMeta, OpeningBeneathTakesPathsLongerThanTheSystemLimit) {
  testutil::TempDir outside;
  testutil::WriteFile(outside.Sub("secret"), "secret");
  testutil::TempDir dir;
  auto root = OpenDir(dir.path());
  ASSERT_TRUE(root.ok());
  std::string rel;
  // A duplicate, because assigning to `cur` closes the descriptor it held, and the one in `root`
  // must stay open for the calls below.
  UniqueFd cur(::dup(root->get()));
  for (int i = 0; i < 90; ++i) {
    std::string name = std::to_string(i) + std::string(100, 'x');
    // Each level is made relative to the one above it; the whole path from the top would soon
    // exceed PATH_MAX and be refused by the system.
    ASSERT_EQ(::mkdirat(cur.get(), name.c_str(), 0700), 0);
    cur = UniqueFd(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY));
    rel += (rel.empty() ? "" : "/") + name;
    if (i == 45) {
      ASSERT_EQ(::symlinkat(outside.path().c_str(), cur.get(), "out"), 0);
    }
  }
  // Ten names of 101 characters, eighty of 102 and 89 slashes make 9259, above 2 * 4096 on Linux,
  // so the path cannot be covered in fewer than three pieces.
  ASSERT_GT(rel.size(), 2u * PATH_MAX);
  UniqueFd f(::openat(cur.get(), "file", O_WRONLY | O_CREAT, 0600));
  ASSERT_TRUE(WriteAll(f.get(), AsBytes("deep")).ok());

  auto file = OpenReadBeneath(root->get(), rel + "/file");
  ASSERT_TRUE(file.ok()) << file.error().text();
  char buf[8];
  EXPECT_EQ(std::string(buf, *ReadSome(file->get(), buf, sizeof buf)), "deep");
  auto folder = OpenDirBeneath(root->get(), rel);
  ASSERT_TRUE(folder.ok()) << folder.error().text();
  EXPECT_EQ(StatAt(folder->get(), "file")->size, 4);

  // Cuts the path after the part that begins with "45x", the folder holding the link "out". Parts
  // 0 to 45 with their slashes take 4727 characters, so the link lies beyond the first 4096 and is
  // met in a later piece.
  std::string via_link = rel.substr(0, rel.find('/', rel.find("45x"))) + "/out/secret";
  ASSERT_GT(via_link.size(), size_t{PATH_MAX});
  EXPECT_EQ(OpenReadBeneath(root->get(), via_link).error().sys_errno(), ELOOP);
  // The ".." would lead back to the root and on to an existing folder; it is the part itself that
  // is refused, with EINVAL.
  EXPECT_EQ(OpenReadBeneath(root->get(), "0" + std::string(100, 'x') + "/../" + rel).error().sys_errno(), EINVAL);
}

TEST(FsMeta, ExtendedAttributesRoundTrip) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Sub("f"), "x");
  // The empty value checks that an attribute without content is still reported as present, not
  // dropped as missing.
  Xattrs want = {{"user.velatra.a", Bytes{'u', 'n', 'o'}}, {"user.velatra.empty", {}}};
  Error set = SetXattrs(dir.Sub("f"), want);
  if (set.sys_errno() == ENOTSUP) GTEST_SKIP() << "no user attributes on this file system";
  ASSERT_TRUE(set.ok()) << set.text();
  auto d = OpenDir(dir.path());
  auto got = ReadXattrsAt(d->get(), "f");
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Looks up the names that were set instead of comparing whole maps, since the system may put
  // attributes of its own on a file, such as a security label.
  for (const auto& [k, v] : want) {
    ASSERT_TRUE(got->count(k)) << k;
    EXPECT_EQ(got->at(k), v) << k;
  }
  testutil::WriteFile(dir.Sub("plain"), "x");
  auto none = ReadXattrsAt(d->get(), "plain");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->count("user.velatra.a"), 0u);
}

TEST(FsMeta, MirrorOperationsRecreateEntries) {
  testutil::TempDir dir;
  ASSERT_TRUE(MakeSpecial(dir.Sub("fifo"), FileKind::kFifo, 0640, 0).ok());
  ASSERT_TRUE(MakeSymlink("somewhere", dir.Sub("link")).ok());
  testutil::WriteFile(dir.Sub("f"), "x");
  ASSERT_TRUE(SetModTime(dir.Sub("f"), 1700000000).ok());
  // The target "somewhere" does not exist, so this succeeds only if the time is set on the link
  // itself.
  ASSERT_TRUE(SetModTime(dir.Sub("link"), 1600000000).ok());
  EXPECT_FALSE(MakeSpecial(dir.Sub("bad"), FileKind::kRegular, 0600, 0).ok());

  auto d = OpenDir(dir.path());
  auto fifo = StatAt(d->get(), "fifo");
  EXPECT_EQ(fifo->kind, FileKind::kFifo);
  // Compares the owner's bits alone: 0640 gives 0600 here, whether or not a umask has taken the
  // group's read bit.
  EXPECT_EQ(fifo->perm() & 0700u, 0600u);
  EXPECT_EQ(*ReadLinkAt(d->get(), "link"), "somewhere");
  EXPECT_EQ(StatAt(d->get(), "f")->mtimeUnix, 1700000000);
  EXPECT_EQ(StatAt(d->get(), "link")->mtimeUnix, 1600000000);

  // Giving an entry to another user and making device nodes are privileged operations on Linux.
  if (::geteuid() == 0) {
    ASSERT_TRUE(MakeSymlink("f", dir.Sub("tof")).ok());
    ASSERT_TRUE(SetOwner(dir.Sub("tof"), 65534, 65534).ok());
    EXPECT_EQ(StatAt(d->get(), "tof")->uid, 65534u);
    EXPECT_EQ(StatAt(d->get(), "f")->uid, 0u);  // the link's own owner, not its target's
    ASSERT_TRUE(MakeSpecial(dir.Sub("chr"), FileKind::kCharDevice, 0600, makedev(1, 3)).ok());
    EXPECT_EQ(StatAt(d->get(), "chr")->rdev, makedev(1, 3));
  }
}

}  // namespace
}  // namespace vel::platform

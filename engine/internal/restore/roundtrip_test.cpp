// A folder tree backed up by the backup run and restored comes back as it was: kinds, content,
// modes, times, link targets and user attributes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "base/testutil/testutil.h"
#include "engine/internal/filebackup/backup.h"
#include "engine/internal/layout/keys.h"
#include "engine/internal/layout/repo.h"
#include "engine/internal/layout/writer.h"
#include "engine/internal/restore/browse.h"
#include "engine/internal/restore/child_test.h"
#include "engine/internal/restore/fixture_test.h"
#include "engine/internal/restore/restore.h"
#include "platform/fdio.h"
#include "platform/files.h"

namespace vel::restore {
namespace {

void SetTimes(const std::string& path, int64_t sec, int64_t usec = 0) {
  struct timeval tv[2] = {{static_cast<time_t>(sec), usec}, {static_cast<time_t>(sec), usec}};
  ASSERT_EQ(::lutimes(path.c_str(), tv), 0) << path;
}

// The user attributes of `path`, names byte for byte, in name order.
std::string UserXattrs(const std::string& path) {
  char names[4096] = {};
  ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
  std::set<std::string> user;
  for (ssize_t pos = 0; pos < n; pos += static_cast<ssize_t>(std::strlen(names + pos)) + 1) {
    if (std::string_view(names + pos).starts_with("user.")) user.insert(names + pos);
  }
  std::string out;
  for (const std::string& name : user) {
    char value[64] = {};
    ssize_t len = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    out += " " + name + "=" + std::string(value, static_cast<size_t>(std::max<ssize_t>(len, 0)));
  }
  return out;
}

// Every entry below `root` as one line: kind, mode, time (to the nanosecond for files, whose
// entries record it), size, and content, link target or user attribute.
std::map<std::string, std::string> Describe(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& it : std::filesystem::recursive_directory_iterator(root)) {
    std::string path = it.path().string();
    struct stat st = testing::LStat(path);
    std::string line = fmt::format("mode={:o} mtime={}", st.st_mode, st.st_mtime);
    if (S_ISREG(st.st_mode)) {
      line += fmt::format(".{:09} size={} {}", st.st_mtim.tv_nsec, st.st_size,
                          std::hash<std::string>{}(testutil::ReadFileOrDie(path)));
      line += UserXattrs(path);
    } else if (S_ISLNK(st.st_mode)) {
      line += " -> " + std::filesystem::read_symlink(path).string();
    }
    out[path.substr(root.size())] = line;
  }
  return out;
}

// Backs up `src` as the service does (Unix metadata, shards) and loads the saved point back.
void BackUp(testutil::TempDir& tmp, testing::PointBuilder& b, const std::string& src, layout::Manifest& out) {
  Context ctx = Context::Background();
  filebackup::Options o;
  o.ChunkPrefix = layout::ChunkPrefix(testing::kMachine);
  o.ChunkShard = layout::kChunkShard;
  o.CDC = cdc::Params{16 << 10, 64 << 10, 256 << 10};
  o.WorkDir = tmp.Sub("work");
  ASSERT_EQ(::mkdir(o.WorkDir.c_str(), 0700), 0);
  o.WithUnixMeta = true;
  o.Writer = layout::NewShardWriter(b.store(), b.box(), testing::kMachine, testing::kTime);
  auto run = filebackup::Backup(ctx, b.store(), b.box(), src, FromUnix(testing::kTime), o);
  ASSERT_TRUE(run.ok()) << run.error().text();
  auto key = layout::SaveManifest(ctx, *b.store(), *b.box(), testing::kMachine, run->manifest);
  ASSERT_TRUE(key.ok());
  auto m = layout::LoadManifest(ctx, *b.store(), *b.box(), *key);
  ASSERT_TRUE(m.ok());
  ASSERT_GT(m->shards.size(), 0u);
  out = std::move(*m);
}

TEST(BackupRoundTrip, TreeComesBackAsItWas) {
  testutil::TempDir tmp;
  std::string src = tmp.Sub("src");
  Bytes big = testutil::PseudoRandomBytes(600 << 10, 5);
  testutil::WriteFile(src + "/docs/grande.bin", std::string(big.begin(), big.end()));
  testutil::WriteFile(src + "/docs/vacio", "");
  testutil::WriteFile(src + "/docs/solo.txt", "solo lectura");
  testutil::WriteFile(src + "/cerrada/dentro.txt", "dentro");
  ASSERT_EQ(::symlink("grande.bin", (src + "/docs/enlace").c_str()), 0);
  ASSERT_EQ(::mkfifo((src + "/tubo").c_str(), 0640), 0);
  bool user_xattrs = ::setxattr((src + "/docs/solo.txt").c_str(), "user.nota", "hola", 4, 0) == 0;
  ASSERT_EQ(::chmod((src + "/docs/solo.txt").c_str(), 0444), 0);
  ASSERT_EQ(::chmod((src + "/docs/vacio").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((src + "/docs").c_str(), 0750), 0);
  int64_t t = 1600000000;
  for (const char* rel : {"/docs/grande.bin", "/docs/vacio", "/docs/solo.txt", "/docs/enlace", "/tubo",
                          "/cerrada/dentro.txt", "/docs", "/cerrada"}) {
    SetTimes(src + rel, t += 1000, 123456);
  }
  ASSERT_EQ(::chmod((src + "/cerrada").c_str(), 0555), 0);

  testing::PointBuilder b(tmp.Sub("store"));
  Context ctx = Context::Background();
  layout::Manifest m;
  ASSERT_NO_FATAL_FAILURE(BackUp(tmp, b, src, m));
  ASSERT_TRUE(m.skipped.empty());

  ASSERT_FALSE(RestoreWith(ctx, b.store(), b.box(), m, tmp.Sub("out"), {}));
  std::map<std::string, std::string> want = Describe(src), got = Describe(tmp.Sub("out"));
  EXPECT_EQ(got, want);
  EXPECT_EQ(want.size(), 8u);
  if (user_xattrs) {
    EXPECT_NE(got["/docs/solo.txt"].find("nota=hola"), std::string::npos);
  }
}

TEST(BackupRoundTrip, HardLinksAcrossFoldersComeBackAsOneFile) {
  testutil::TempDir tmp;
  std::string src = tmp.Sub("src");
  Bytes big = testutil::PseudoRandomBytes(200 << 10, 7);
  std::string content(big.begin(), big.end());
  testutil::WriteFile(src + "/fotos/original.jpg", content);
  testutil::WriteFile(src + "/otro.txt", "otro");
  ASSERT_EQ(::mkdir((src + "/album").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/album/2024").c_str(), 0755), 0);
  ASSERT_EQ(::link((src + "/fotos/original.jpg").c_str(), (src + "/album/2024/copia.jpg").c_str()), 0);
  ASSERT_EQ(::link((src + "/fotos/original.jpg").c_str(), (src + "/zz.jpg").c_str()), 0);
  ASSERT_EQ(::chmod((src + "/zz.jpg").c_str(), 0640), 0);
  SetTimes(src + "/zz.jpg", 1600000000);

  testing::PointBuilder b(tmp.Sub("store"));
  Context ctx = Context::Background();
  layout::Manifest m;
  ASSERT_NO_FATAL_FAILURE(BackUp(tmp, b, src, m));
  EXPECT_EQ(m.totalBytes, static_cast<int64_t>(content.size()) + 4);

  std::string out = tmp.Sub("out");
  ASSERT_FALSE(RestoreWith(ctx, b.store(), b.box(), m, out, {}));
  // "album/2024/copia.jpg" comes first in the point, so it holds the content.
  struct stat first = testing::LStat(out + "/album/2024/copia.jpg");
  for (const char* rel : {"/album/2024/copia.jpg", "/fotos/original.jpg", "/zz.jpg"}) {
    SCOPED_TRACE(rel);
    struct stat st = testing::LStat(out + rel);
    EXPECT_EQ(st.st_ino, first.st_ino);
    EXPECT_EQ(st.st_nlink, 3u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 1600000000);
    EXPECT_EQ(testutil::ReadFileOrDie(out + rel), content);
  }
  EXPECT_NE(testing::LStat(out + "/otro.txt").st_ino, first.st_ino);
  EXPECT_EQ(Describe(out), Describe(src));
}

// Names that are not valid UTF-8 come back byte for byte, beside real names that look like their
// escaped forms; a folder of such a name restores on its own, and browsing shows readable names.
TEST(BackupRoundTrip, NamesThatAreNotValidUTF8ComeBackByteExact) {
  const std::string replacement = "\xef\xbf\xbd";
  testutil::TempDir tmp;
  std::string src = tmp.Sub("src");
  testutil::WriteFile(src + "/caf\xe9.txt", "latin-1");
  testutil::WriteFile(src + "/caf\xc3\xa9.txt", "utf-8");
  testutil::WriteFile(src + "/caf" + replacement + "e9.txt", "parece un escape");
  testutil::WriteFile(src + "/viejo\xe9/dentro\xf1.txt", "dentro");
  ASSERT_EQ(::symlink("viejo\xe9/dentro\xf1.txt", (src + "/enlace").c_str()), 0);
  ASSERT_EQ(::link((src + "/caf\xe9.txt").c_str(), (src + "/z\xe9").c_str()), 0);
  // Two attribute names that differ only in a byte that is not UTF-8.
  bool user_xattrs = ::setxattr((src + "/caf\xc3\xa9.txt").c_str(), "user.n\xe9", "b", 1, 0) == 0 &&
                     ::setxattr((src + "/caf\xc3\xa9.txt").c_str(), "user.n\xe8", "c", 1, 0) == 0;
  int64_t t = 1600000000;
  for (std::string rel : {"/caf\xe9.txt", "/caf\xc3\xa9.txt", "/viejo\xe9/dentro\xf1.txt", "/enlace", "/viejo\xe9"}) {
    SetTimes(src + rel, t += 1000);
  }

  testing::PointBuilder b(tmp.Sub("store"));
  Context ctx = Context::Background();
  layout::Manifest m;
  ASSERT_NO_FATAL_FAILURE(BackUp(tmp, b, src, m));
  ASSERT_TRUE(m.skipped.empty()) << m.skipped.front().Path;

  ASSERT_FALSE(RestoreWith(ctx, b.store(), b.box(), m, tmp.Sub("out"), {}));
  EXPECT_EQ(Describe(tmp.Sub("out")), Describe(src));
  EXPECT_EQ(testing::LStat(tmp.Sub("out/z\xe9")).st_ino, testing::LStat(tmp.Sub("out/caf\xe9.txt")).st_ino);
  if (user_xattrs) {
    EXPECT_EQ(UserXattrs(tmp.Sub("out/caf\xc3\xa9.txt")), " user.n\xe8=c user.n\xe9=b");
  }

  RestoreOptions one;
  one.Folder = "viejo" + replacement + "e9";
  ASSERT_FALSE(RestoreWith(ctx, b.store(), b.box(), m, tmp.Sub("carpeta"), one));
  std::map<std::string, std::string> folder = Describe(tmp.Sub("carpeta"));
  ASSERT_EQ(folder.size(), 2u);
  EXPECT_TRUE(folder.count("/viejo\xe9/dentro\xf1.txt"));

  auto listed = FileBrowseList(ctx, b.store(), b.box(), m, "");
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> names;
  for (const BrowseEntry& e : *listed) names.push_back(e.Name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"viejo" + replacement + "e9", "caf\xc3\xa9.txt", "caf" + replacement + "e9.txt",
                                      "caf" + replacement + "ef" + replacement + "bf" + replacement + "bde9.txt",
                                      "enlace", "z" + replacement + "e9"}));
}

// Setuid, setgid and sticky bits come back where the restoring user may set them: a root restore
// gives everything back; an ordinary user keeps the bits of its own files and groups, and drops
// setuid and setgid where the restored entry would not have the recorded owner or group.
TEST(BackupRoundTrip, SpecialModeBitsComeBackWherePermitted) {
  bool root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kShared = 100;  // a group the ordinary user below belongs to
  gid_t own = ::getegid();
  struct ModeCase {
    std::string rel;
    bool dir;
    uint32_t mode;
    uid_t uid;
    gid_t gid;
    uint32_t asOrdinaryUser;  // the mode that an ordinary user in kShared gets back
  };
  std::vector<ModeCase> cases = {
      {"compartida", true, 02775, 0, kShared, 02775}, {"compartida/nota.txt", false, 0664, 0, kShared, 0664},
      {"pegajosa", true, 01777, 0, own, 01777},       {"programa", false, 04755, 0, own, 0755},
      {"del-grupo", false, 02750, 0, own, 0750},      {"propio", false, 04750, kNobody, kShared, 04750},
      {"simple", false, 0640, 0, own, 0640},
  };
  testutil::TempDir tmp;
  std::string src = tmp.Sub("src");
  for (const ModeCase& c : cases) {
    std::string path = src + "/" + c.rel;
    if (c.dir) {
      ASSERT_TRUE(platform::MkdirAll(path, 0755).ok());
    } else {
      testutil::WriteFile(path, c.rel);
    }
    // Without root, every entry is the user's own, in the user's own group.
    if (root) {
      ASSERT_EQ(::lchown(path.c_str(), c.uid, c.gid), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
  }
  testing::PointBuilder b(tmp.Sub("store"));
  layout::Manifest m;
  ASSERT_NO_FATAL_FAILURE(BackUp(tmp, b, src, m));

  ASSERT_FALSE(RestoreWith(Context::Background(), b.store(), b.box(), m, tmp.Sub("out"), {}));
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.rel);
    struct stat st = testing::LStat(tmp.Sub("out/" + c.rel));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_gid, root ? c.gid : own);
  }
  if (!root) return;

  // The same point restored by an ordinary user who belongs to kShared.
  testing::SyncForAnotherProcess(b);
  for (const std::string& own_by_nobody : {tmp.path(), tmp.Sub("store")}) {
    ASSERT_EQ(::chown(own_by_nobody.c_str(), kNobody, kNobody), 0);
  }
  for (const auto& it : std::filesystem::recursive_directory_iterator(tmp.Sub("store"))) {
    ASSERT_EQ(::lchown(it.path().c_str(), kNobody, kNobody), 0);
  }
  testing::UserRestore r = testing::RestoreAsUser(tmp.Sub("store"), m, tmp.Sub("usuario"), kNobody, kNobody, {kShared});
  ASSERT_EQ(r.error, "");
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.rel);
    struct stat st = testing::LStat(tmp.Sub("usuario/" + c.rel));
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, c.asOrdinaryUser);
    EXPECT_EQ(st.st_gid, c.gid == kShared ? kShared : kNobody);
  }
}

int64_t Allocated(const std::string& path) { return static_cast<int64_t>(testing::LStat(path).st_blocks) * 512; }

// Runs of zeros a block long or more come back as holes: a sparse file takes about the room it
// took before (not its whole length), and reads back the same, a hole at its end included.
TEST(BackupRoundTrip, SparseFilesComeBackWithTheirHoles) {
  testutil::TempDir tmp;
  std::string src = tmp.Sub("src");
  Bytes data = testutil::PseudoRandomBytes(300 << 10, 3);
  {
    testutil::WriteFile(src + "/disco.img", "");
    platform::UniqueFd f(::open((src + "/disco.img").c_str(), O_WRONLY | O_CLOEXEC));
    // Data at 0, after 6 MiB of hole, unaligned after 3 MiB more, then a 4 MiB hole at the end.
    for (off_t at : {off_t{0}, off_t{6} << 20, (off_t{9} << 20) + 1234}) {
      ASSERT_EQ(::pwrite(f.get(), data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
    }
    ASSERT_EQ(::ftruncate(f.get(), off_t{14} << 20), 0);
  }
  std::string zeros(1 << 20, '\0');
  zeros[500] = 'x';  // a file of zeros but one byte, written whole
  testutil::WriteFile(src + "/casi-ceros", zeros);
  testutil::WriteFile(src + "/ceros", std::string(3 << 20, '\0'));
  int64_t src_allocated = Allocated(src + "/disco.img");
  if (src_allocated >= (4 << 20)) GTEST_SKIP() << "this file system keeps no holes";

  testing::PointBuilder b(tmp.Sub("store"));
  layout::Manifest m;
  ASSERT_NO_FATAL_FAILURE(BackUp(tmp, b, src, m));
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    std::string out = tmp.Sub(fmt::format("out{}", workers));
    RestoreOptions opts;
    opts.Workers = workers;
    ASSERT_FALSE(RestoreWith(Context::Background(), b.store(), b.box(), m, out, opts));
    EXPECT_EQ(testing::LStat(out + "/disco.img").st_size, off_t{14} << 20);
    EXPECT_TRUE(testutil::ReadFileOrDie(out + "/disco.img") == testutil::ReadFileOrDie(src + "/disco.img"));
    EXPECT_LE(Allocated(out + "/disco.img"), src_allocated + (64 << 10));
    EXPECT_EQ(testutil::ReadFileOrDie(out + "/casi-ceros"), zeros);
    EXPECT_LE(Allocated(out + "/casi-ceros"), 64 << 10);
    EXPECT_EQ(testutil::ReadFileOrDie(out + "/ceros"), std::string(3 << 20, '\0'));
    EXPECT_EQ(Allocated(out + "/ceros"), 0);
  }
}

// A chain of `depth` folders with `name_len`-byte names below the open folder `top`, opened one
// name at a time: the whole path is longer than the system lets a call name at once.
std::vector<std::string> DeepNames(int depth, size_t name_len) {
  std::vector<std::string> names;
  for (int i = 0; i < depth; ++i) names.push_back(fmt::format("{:02d}", i) + std::string(name_len - 2, 'n'));
  return names;
}

// The folder at the end of `names` below `top`, each made with `perm` when `create` is set.
platform::UniqueFd DescendAt(const std::string& top, const std::vector<std::string>& names, bool create) {
  platform::UniqueFd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& n : names) {
    if (!dir.valid()) break;
    if (create) ::mkdirat(dir.get(), n.c_str(), 0750);
    dir = platform::UniqueFd(::openat(dir.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return dir;
}

TEST(BackupRoundTrip, PathsLongerThanTheSystemLimitAreBackedUpAndRestored) {
  testutil::TempDir tmp;
  std::string src = tmp.Sub("src");
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  std::vector<std::string> names = DeepNames(40, 105);
  Bytes data = testutil::PseudoRandomBytes(300 << 10, 11);
  {
    platform::UniqueFd bottom = DescendAt(src, names, true);
    ASSERT_TRUE(bottom.valid());
    platform::UniqueFd f(::openat(bottom.get(), "fondo.bin", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
    ASSERT_TRUE(f.valid());
    ASSERT_FALSE(platform::WriteAll(f.get(), data));
  }

  testing::PointBuilder b(tmp.Sub("store"));
  layout::Manifest m;
  ASSERT_NO_FATAL_FAILURE(BackUp(tmp, b, src, m));
  EXPECT_TRUE(m.skipped.empty()) << m.skipped.front().Path << ": " << m.skipped.front().Err;
  EXPECT_EQ(m.FileCount(), 41);
  EXPECT_EQ(m.totalBytes, static_cast<int64_t>(data.size()));

  std::string out = tmp.Sub("out");
  ASSERT_FALSE(RestoreWith(Context::Background(), b.store(), b.box(), m, out, {}));
  platform::UniqueFd bottom = DescendAt(out, names, false);
  ASSERT_TRUE(bottom.valid()) << "the restored chain of folders is incomplete";
  struct stat st {};
  ASSERT_EQ(::fstat(bottom.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  platform::UniqueFd f(::openat(bottom.get(), "fondo.bin", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(f.valid());
  ASSERT_EQ(::fstat(f.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  Bytes got(data.size() + 1);
  size_t n = 0;
  for (;;) {
    auto r = platform::ReadSome(f.get(), got.data() + n, got.size() - n);
    ASSERT_TRUE(r.ok());
    if (*r == 0) break;
    n += *r;
  }
  got.resize(n);
  EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace vel::restore

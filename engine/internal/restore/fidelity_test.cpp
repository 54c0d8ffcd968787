// What a restore gives back beyond content, checked against the source tree it was backed up
// from: times of every kind to the nanosecond, file capabilities under the rule of the setuid
// bit, and the entries and attributes it does not give back, told in its result with why.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <tuple>

#include "base/testutil/loopfs.h"
#include "base/testutil/testutil.h"
#include "engine/internal/filebackup/backup.h"
#include "engine/internal/restore/child_test.h"
#include "engine/internal/restore/fixture_test.h"
#include "engine/internal/restore/restore.h"
#include "platform/fdio.h"
#include "platform/files.h"

namespace vel::restore {
namespace {

constexpr uint32_t kNobody = 65534;

// The capability set `setcap cap_net_raw+ep` writes: revision 2, effective, CAP_NET_RAW (13)
// permitted.
const std::string kNetRawCap = [] {
  std::string v(20, '\0');
  const uint32_t words[] = {0x02000001u, 1u << 13, 0, 0, 0};
  std::memcpy(v.data(), words, sizeof words);
  return v;
}();

std::string Xattr(const std::string& path, const char* name) {
  char buf[256];
  ssize_t n = ::lgetxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

// A point of `src`, backed up as the service does (Unix metadata).
layout::Manifest BackUp(testutil::TempDir& tmp, testing::PointBuilder& b, const std::string& src) {
  filebackup::Options o;
  o.WithUnixMeta = true;
  o.WorkDir = tmp.Sub("work");
  EXPECT_TRUE(platform::MkdirAll(o.WorkDir, 0700).ok());
  auto run = filebackup::Backup(Context::Background(), b.store(), b.box(), src, FromUnix(testing::kTime), o);
  EXPECT_TRUE(run.ok()) << run.error().text();
  return run.ok() ? run->manifest : layout::Manifest{};
}

using AttrRow = std::tuple<std::string, std::string, int64_t>;  // attribute, reason, count

std::set<AttrRow> Rows(const RestoreResult& r) {
  std::set<AttrRow> rows;
  for (const AttrNotRestored& a : r.attrsNotRestored) rows.emplace(a.attr, a.reason, a.count);
  return rows;
}

std::set<AttrRow> Rows(const json::Value& v) {
  std::set<AttrRow> rows;
  if (!v.contains("attrsNotRestored")) return rows;
  for (const json::Value& a : v["attrsNotRestored"]) {
    rows.emplace(a["attr"].get<std::string>(), a["reason"].get<std::string>(), a["count"].get<int64_t>());
  }
  return rows;
}

// The restore's result as JSON, from a child that runs it as an ordinary user (nobody), reading
// the store and writing into `out`, both given to that user.
json::Value RestoreAsNobody(testing::PointBuilder& b, const layout::Manifest& m, const std::string& store_dir,
                            const std::string& out) {
  testing::SyncForAnotherProcess(b);
  EXPECT_TRUE(platform::MkdirAll(out, 0755).ok());
  testutil::CommandOutput("chown -R " + std::to_string(kNobody) + " '" + store_dir + "' '" + out + "'");
  testutil::CommandOutput("chmod a+x \"$(dirname '" + store_dir + "')\"");
  testing::UserRestore r = testing::RestoreAsUser(store_dir, m, out, kNobody, kNobody, {kNobody});
  EXPECT_EQ(r.error, "");
  return r.result.is_null() ? json::Value::object() : r.result;
}

TEST(RestoreFidelity, TimesOfEveryKindComeBackToTheNanosecond) {
  testutil::TempDir tmp;
  std::string src = tmp.Sub("src");
  testutil::WriteFile(src + "/carpeta/dentro/nota.txt", "nota");
  ASSERT_EQ(::symlink("dentro/nota.txt", (src + "/carpeta/enlace").c_str()), 0);
  ASSERT_EQ(::mkfifo((src + "/carpeta/tubo").c_str(), 0600), 0);
  struct Case {
    std::string rel;
    long nsec;
  };
  const std::vector<Case> cases = {{"carpeta/dentro/nota.txt", 111111111},
                                   {"carpeta/enlace", 222222222},
                                   {"carpeta/tubo", 333333333},
                                   {"carpeta/dentro", 444444444},
                                   {"carpeta", 555555555}};
  int64_t sec = 1600000000;
  for (const Case& c : cases) {  // deepest first, so that no later change moves a folder's time
    struct timespec ts[2] = {{sec, c.nsec}, {sec, c.nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (src + "/" + c.rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << c.rel;
    sec += 100;
  }
  testing::PointBuilder b(tmp.Sub("store"));
  layout::Manifest m = BackUp(tmp, b, src);
  ASSERT_FALSE(RestoreWith(Context::Background(), b.store(), b.box(), m, tmp.Sub("out"), {}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const layout::FileEntry* e = nullptr;
    for (const auto& f : m.files) {
      if (f.path == c.rel) e = &f;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->modTimeNsec, static_cast<uint32_t>(c.nsec));
    struct stat was = testing::LStat(src + "/" + c.rel), now = testing::LStat(tmp.Sub("out/" + c.rel));
    EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
  }
}

// A file's capabilities are given back as its setuid bit is: by a root restore, to a file that
// has its recorded owner. Otherwise the result says which file lacks them and why.
TEST(RestoreFidelity, FileCapabilitiesFollowTheRecordedOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file capabilities needs root";
  testutil::TempDir tmp;
  std::string src = tmp.Sub("src");
  testutil::WriteFile(src + "/ping", "a program of root's");
  testutil::WriteFile(src + "/suyo", "a program of nobody's");
  testutil::WriteFile(src + "/nota.txt", "no capabilities");
  for (const char* name : {"/ping", "/suyo"}) {
    if (::setxattr((src + name).c_str(), "security.capability", kNetRawCap.data(), kNetRawCap.size(), 0) != 0) {
      GTEST_SKIP() << "this file system keeps no capabilities: " << std::strerror(errno);
    }
  }
  ASSERT_EQ(::chown((src + "/suyo").c_str(), kNobody, kNobody), 0);  // clears its capability
  ASSERT_EQ(::setxattr((src + "/suyo").c_str(), "security.capability", kNetRawCap.data(), kNetRawCap.size(), 0), 0);
  testing::PointBuilder b(tmp.Sub("store"));
  layout::Manifest m = BackUp(tmp, b, src);
  ASSERT_EQ(m.files.size(), 3u);

  // As root: both come back whole, and nothing is told.
  RestoreResult as_root;
  RestoreOptions o;
  o.Result = &as_root;
  ASSERT_FALSE(RestoreWith(Context::Background(), b.store(), b.box(), m, tmp.Sub("root"), o));
  EXPECT_EQ(Xattr(tmp.Sub("root/ping"), "security.capability"), kNetRawCap);
  EXPECT_EQ(Xattr(tmp.Sub("root/suyo"), "security.capability"), kNetRawCap);
  EXPECT_EQ(testing::LStat(tmp.Sub("root/suyo")).st_uid, kNobody);
  EXPECT_TRUE(as_root.empty()) << json::Encode(json::Value(as_root));

  // As root onto exFAT, which keeps neither owners nor attributes: root's own file is refused
  // the attribute, nobody's gets none as it did not become nobody's.
  std::string why;
  if (auto fat = testutil::LoopFS::Make("exfat", why)) {
    RestoreResult on_fat;
    o.Result = &on_fat;
    Error err = RestoreWith(Context::Background(), b.store(), b.box(), m, fat->Sub("out"), o);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(Xattr(fat->Sub("out/suyo"), "security.capability"), "<none>");
    std::set<AttrRow> rows = Rows(on_fat);
    EXPECT_TRUE(rows.count({"security.capability", "refused", 1})) << json::Encode(json::Value(on_fat));
    EXPECT_TRUE(rows.count({"security.capability", "owner-differs", 1})) << json::Encode(json::Value(on_fat));
    EXPECT_TRUE(rows.count({"owner", "refused", 1})) << json::Encode(json::Value(on_fat));
  } else {
    std::cout << "exFAT case not tried: " << why << "\n";
  }

  // As an ordinary user: no capability at all, and root's file is not root's.
  json::Value as_user = RestoreAsNobody(b, m, tmp.Sub("store"), tmp.Sub("usuario"));
  EXPECT_EQ(Xattr(tmp.Sub("usuario/ping"), "security.capability"), "<none>");
  EXPECT_EQ(Xattr(tmp.Sub("usuario/suyo"), "security.capability"), "<none>");
  std::set<AttrRow> rows = Rows(as_user);
  EXPECT_TRUE(rows.count({"security.capability", "needs-root", 2})) << as_user.dump();
  EXPECT_TRUE(rows.count({"owner", "needs-root", 2})) << as_user.dump();  // ping and nota.txt
}

// Devices are never made; the result counts them by reason and names them, the rest is whole.
TEST(RestoreFidelity, EntriesNotMadeAreCountedAndNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "making device nodes to back up needs root";
  testutil::TempDir tmp;
  std::string src = tmp.Sub("src");
  testutil::WriteFile(src + "/dev/leeme.txt", "a file among devices");
  ASSERT_EQ(::mknod((src + "/dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::mknod((src + "/dev/loop9").c_str(), S_IFBLK | 0660, makedev(7, 9)), 0);
  ASSERT_EQ(::mkfifo((src + "/dev/tubo").c_str(), 0600), 0);
  testing::PointBuilder b(tmp.Sub("store"));
  layout::Manifest m = BackUp(tmp, b, src);

  RestoreResult r;
  RestoreOptions o;
  o.Result = &r;
  ASSERT_FALSE(RestoreWith(Context::Background(), b.store(), b.box(), m, tmp.Sub("out"), o));
  EXPECT_EQ(r.notRestoredCounts, (std::map<std::string, int64_t>{{"device", 2}}));
  EXPECT_EQ(r.notRestored, (std::vector<NotRestored>{{"dev/loop9", "device"}, {"dev/null", "device"}}));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp.Sub("out/dev/null"))));
  EXPECT_TRUE(S_ISFIFO(testing::LStat(tmp.Sub("out/dev/tubo")).st_mode));
  EXPECT_EQ(testutil::ReadFileOrDie(tmp.Sub("out/dev/leeme.txt")), "a file among devices");
  json::Value v = r;
  EXPECT_EQ(v["notRestoredCounts"]["device"], 2);
  EXPECT_EQ(v["notRestored"][0]["path"], "dev/loop9");
}

// An ACL as the file system keeps it in its attribute: version 2, then (tag, permissions, id)
// entries in the kernel's order: owner, named users, group, mask, others.
std::string Acl(uint32_t named_user, uint16_t named_perm) {
  constexpr uint32_t kNoId = 0xFFFFFFFF;
  const struct {
    uint16_t tag, perm;
    uint32_t id;
  } entries[] = {
      {0x01, 7, kNoId}, {0x02, named_perm, named_user}, {0x04, 5, kNoId}, {0x10, 5, kNoId}, {0x20, 0, kNoId}};
  std::string v(4, '\0');
  const uint32_t version = 2;
  std::memcpy(v.data(), &version, 4);
  for (const auto& e : entries) {
    char raw[8];
    std::memcpy(raw, &e.tag, 2);
    std::memcpy(raw + 2, &e.perm, 2);
    std::memcpy(raw + 4, &e.id, 4);
    v.append(raw, sizeof raw);
  }
  return v;
}

// Whether the user `uid` (in no group of its own) can open `path` for reading.
bool ReadableBy(uint32_t uid, const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    ::_exit(::open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A payroll folder that a colleague may browse, whose default ACL lets that colleague read what
// is made in it later, and a payroll file made before that, which no ACL opens to anyone. A
// restore gives every entry the ACLs it had and no others: the folder's default ACL comes once
// its content is in, and what an output folder's own default ACL hands down is taken away.
TEST(RestoreFidelity, RestoredEntriesHaveExactlyTheirRecordedAcls) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading as another user needs root";
  constexpr uint32_t kColleague = 1005;
  testutil::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);  // the colleague reaches what lies below
  const std::string src = tmp.Sub("src");
  testutil::WriteFile(src + "/nominas/nomina.pdf", "sueldo de marzo");
  testutil::WriteFile(src + "/nominas/2024/enero.pdf", "sueldo de enero");
  testutil::WriteFile(src + "/compartido.txt", "para el compañero");
  ASSERT_EQ(::mkfifo((src + "/nominas/tubo").c_str(), 0640), 0);
  for (const char* rel : {"nominas/nomina.pdf", "nominas/2024/enero.pdf", "compartido.txt", "nominas/tubo"}) {
    ASSERT_EQ(::chmod((src + "/" + rel).c_str(), 0640), 0);
  }
  for (const char* rel : {"", "/nominas", "/nominas/2024"}) ASSERT_EQ(::chmod((src + rel).c_str(), 0755), 0);
  const std::string browse = Acl(kColleague, 5), read = Acl(kColleague, 4);
  if (::setxattr((src + "/nominas").c_str(), "system.posix_acl_access", browse.data(), browse.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no ACLs: " << std::strerror(errno);
  }
  ASSERT_EQ(::setxattr((src + "/nominas").c_str(), "system.posix_acl_default", browse.data(), browse.size(), 0), 0);
  ASSERT_EQ(::setxattr((src + "/compartido.txt").c_str(), "system.posix_acl_access", read.data(), read.size(), 0), 0);
  ASSERT_FALSE(ReadableBy(kColleague, src + "/nominas/nomina.pdf"));
  ASSERT_TRUE(ReadableBy(kColleague, src + "/compartido.txt"));
  testing::PointBuilder b(tmp.Sub("store"));
  layout::Manifest m = BackUp(tmp, b, src);

  // Into a new folder as root, into one whose own default ACL opens everything made in it to the
  // colleague, and as an ordinary user.
  const std::string open_out = tmp.Sub("abierta");
  ASSERT_TRUE(platform::MkdirAll(open_out, 0755).ok());
  ASSERT_EQ(::setxattr(open_out.c_str(), "system.posix_acl_default", browse.data(), browse.size(), 0), 0);
  RestoreResult as_root, into_open;
  RestoreOptions o;
  o.Result = &as_root;
  ASSERT_FALSE(RestoreWith(Context::Background(), b.store(), b.box(), m, tmp.Sub("root"), o));
  o.Result = &into_open;
  ASSERT_FALSE(RestoreWith(Context::Background(), b.store(), b.box(), m, open_out, o));
  EXPECT_TRUE(as_root.empty()) << json::Encode(json::Value(as_root));
  EXPECT_TRUE(into_open.empty()) << json::Encode(json::Value(into_open));
  json::Value as_user = RestoreAsNobody(b, m, tmp.Sub("store"), tmp.Sub("usuario"));
  for (const AttrRow& row : Rows(as_user)) {
    EXPECT_FALSE(std::get<0>(row).starts_with("system.posix_acl")) << as_user.dump();
  }

  for (const std::string& out : {tmp.Sub("root"), open_out, tmp.Sub("usuario")}) {
    SCOPED_TRACE(out);
    for (const char* rel : {"nominas", "nominas/2024", "nominas/nomina.pdf", "nominas/2024/enero.pdf", "nominas/tubo",
                            "compartido.txt"}) {
      SCOPED_TRACE(rel);
      for (const char* acl : {"system.posix_acl_access", "system.posix_acl_default"}) {
        EXPECT_EQ(Xattr(out + "/" + rel, acl), Xattr(src + "/" + rel, acl)) << acl;
      }
      EXPECT_EQ(testing::LStat(out + "/" + rel).st_mode & 07777, testing::LStat(src + "/" + rel).st_mode & 07777);
    }
    EXPECT_FALSE(ReadableBy(kColleague, out + "/nominas/nomina.pdf"));
    EXPECT_FALSE(ReadableBy(kColleague, out + "/nominas/2024/enero.pdf"));
    EXPECT_TRUE(ReadableBy(kColleague, out + "/compartido.txt"));
  }
}

}  // namespace
}  // namespace vel::restore

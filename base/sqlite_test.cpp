#include "base/sqlite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/testutil/loopfs.h"
#include "base/testutil/testutil.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"

namespace vel::sqlite {
namespace {

TEST(Sqlite, PlainFileNamesWithUriCharactersAndPrivateModes) {
  testutil::TempDir dir;
  std::string path = dir.Sub("a?b#c%d.db");
  auto db = Db::Open(path);
  ASSERT_TRUE(db.ok()) << db.error().text();
  ASSERT_FALSE((*db)->Exec("CREATE TABLE t(k BLOB PRIMARY KEY, v TEXT)"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((path + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string mode = (*db)->With([](Conn& c) {
    auto s = c.Prepare("PRAGMA journal_mode");
    EXPECT_TRUE(s.ok());
    EXPECT_TRUE(*(*s)->Step());
    return (*s)->Text(0);
  });
  EXPECT_EQ(mode, "wal");
}

TEST(Sqlite, EmptyBlobIsNotNullAndTransactionsRollBack) {
  auto db = Db::Open(":memory:");
  ASSERT_TRUE(db.ok());
  ASSERT_FALSE((*db)->Exec("CREATE TABLE t(k BLOB PRIMARY KEY, v TEXT)"));
  {
    auto tx = (*db)->Begin();
    ASSERT_TRUE(tx.ok());
    auto ins = tx->Prepare("INSERT INTO t(k, v) VALUES(?, ?)");
    ASSERT_TRUE(ins.ok());
    ASSERT_FALSE((*ins)->BindAll(AsBlob(std::string_view()), "empty").Run());
    ASSERT_FALSE(tx->Commit());
  }
  {
    auto tx = (*db)->Begin();
    auto ins = tx->Prepare("INSERT INTO t(k, v) VALUES(?, ?)");
    ASSERT_FALSE((*ins)->BindAll(AsBlob(std::string_view("x")), "gone").Run());
  }  // rolled back
  (*db)->With([](Conn& c) {
    auto q = c.Prepare("SELECT count(*), sum(k IS NULL), sum(length(k) = 0) FROM t");
    ASSERT_TRUE(*(*q)->Step());
    EXPECT_EQ((*q)->Int(0), 1);
    EXPECT_EQ((*q)->Int(1), 0);
    EXPECT_EQ((*q)->Int(2), 1);
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE((*db)->Begin(ctx).error().Is(kErrCanceled));
}

TEST(Sqlite, TransactionHoldsTheConnectionForItsWholeLength) {
  auto db = Db::Open(":memory:");
  ASSERT_FALSE((*db)->Exec("CREATE TABLE t(v INTEGER)"));
  auto tx = (*db)->Begin();
  std::thread other([&] { EXPECT_FALSE((*db)->Exec("INSERT INTO t VALUES(2)")); });
  auto ins = tx->Prepare("INSERT INTO t VALUES(1)");
  ASSERT_FALSE((*ins)->Run());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int64_t inside = tx->conn().Changes();
  ASSERT_FALSE(tx->Commit());
  other.join();
  EXPECT_EQ(inside, 1);
  (*db)->With([](Conn& c) {
    auto q = c.Prepare("SELECT group_concat(v) FROM t");
    ASSERT_TRUE(*(*q)->Step());
    EXPECT_EQ((*q)->Text(0), "1,2");
  });
}

// The child of the full-disk test: fills a database's write-ahead log without a checkpoint,
// says so with a marker file, and waits to be killed, leaving its -wal and -shm files behind.
TEST(SqliteFullDiskChild, WriteUntilKilled) {
  std::string path = platform::Getenv("VEL_SQLITE_CHILD_DB");
  if (path.empty()) GTEST_SKIP() << "run by SqliteFullDisk only";
  auto db = Db::Open(path);
  ASSERT_TRUE(db.ok()) << db.error().text();
  ASSERT_FALSE((*db)->Exec("PRAGMA wal_autocheckpoint=0; CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)"));
  for (int i = 0; i < 300; ++i) {
    ASSERT_FALSE((*db)->Exec(fmt::format("INSERT INTO t(v) VALUES (zeroblob(2000))")));
  }
  testutil::WriteFile(platform::Getenv("VEL_SQLITE_CHILD_MARKER"), "written");
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

// A database that a crash left with its -wal and -shm files, opened on a disk with not one block
// free: SQLite's wal-index used to be mapped over blocks that did not exist, and the first store
// into it killed the process with SIGBUS. Now it opens (the index gets the room it had) or fails
// with ErrKind::kNoSpace, and a new database on that disk fails the same way.
TEST(SqliteFullDisk, ACrashedDatabaseOnAFullDiskIsNoCrash) {
  std::string why;
  auto fs = testutil::LoopFS::Make("ext4", why);
  if (!fs) GTEST_SKIP() << why;
  testutil::TempDir dir;
  const std::string path = fs->Sub("state.db");
  std::vector<std::string> env = platform::CurrentEnvironment();
  platform::SetEnv(env, "VEL_SQLITE_CHILD_DB", path);
  platform::SetEnv(env, "VEL_SQLITE_CHILD_MARKER", dir.Sub("written"));
  ASSERT_NO_FATAL_FAILURE(testutil::KillTestChildAt("SqliteFullDiskChild.WriteUntilKilled", env, dir.Sub("written")));
  ASSERT_TRUE(platform::Exists(path + "-shm"));
  ASSERT_NO_FATAL_FAILURE(fs->Fill());

  auto fresh = Db::Open(fs->Sub("new.db"));
  ASSERT_FALSE(fresh.ok());
  EXPECT_TRUE(fresh.error().Is(ErrKind::kNoSpace)) << fresh.error().text();

  auto db = Db::Open(path, {.keep_wal = true});
  if (db.ok()) {
    auto rows = (*db)->With([](Conn& c) -> Result<int64_t> {
      VEL_ASSIGN_OR_RETURN(Stmt * q, c.Prepare("SELECT count(*) FROM t"));
      VEL_TRY(q->Step().error());
      return q->Int(0);
    });
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    EXPECT_EQ(*rows, 300);
    Error wrote = (*db)->Exec("INSERT INTO t(v) VALUES (zeroblob(100000))");
    EXPECT_TRUE(!wrote || wrote.Is(ErrKind::kNoSpace)) << wrote.text();
    (void)(*db)->Close();
  } else {
    EXPECT_TRUE(db.error().Is(ErrKind::kNoSpace)) << db.error().text();
  }

  fs->Unfill();
  auto again = Db::Open(path, {.keep_wal = true});
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_FALSE((*again)->Exec("INSERT INTO t(v) VALUES (zeroblob(100000))"));
}

}  // namespace
}  // namespace vel::sqlite

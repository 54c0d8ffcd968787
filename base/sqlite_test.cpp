#include "base/sqlite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/testutil/testutil.h"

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
  EXPECT_TRUE((*db)->Begin(ctx).error().Is(ErrCanceled));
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

}  // namespace
}  // namespace vel::sqlite

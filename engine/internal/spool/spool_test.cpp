#include "engine/internal/spool/spool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/testutil/testutil.h"
#include "engine/internal/layout/keys.h"
#include "platform/files.h"
#include "platform/process.h"

namespace vel::spool {
namespace {

using layout::DFSKey;
using layout::FileEntry;

const Time kStart = FromUnix(1700000000);

FileEntry File(std::string path, int64_t size = 10) {
  return FileEntry{.path = std::move(path), .size = size, .mode = 0644, .modTimeUnix = 1600000000};
}

class SpoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<Spool> Open(bool resume, Time start = kStart, std::string_view snapshot = "") {
    auto sp = OpenSpool(dir_.path(), "/root", "m/chunks-files/", 2, resume, start, snapshot);
    EXPECT_TRUE(sp.ok()) << sp.error().text();
    return sp.ok() ? std::move(*sp) : nullptr;
  }
  std::string Path() { return *SpoolPath(dir_.path(), "/root", "m/chunks-files/", 2); }
  std::optional<CheckpointInfo> Check() { return Checkpoint(dir_.path(), "/root", "m/chunks-files/", 2); }
  // Runs SQL on the spool file through a second connection.
  void Sql(const std::string& sql) {
    auto db = sqlite::Db::Open(Path());
    ASSERT_TRUE(db.ok());
    ASSERT_FALSE((*db)->Exec(sql)) << sql;
  }
  std::vector<std::string> EachPaths(Spool& sp) {
    std::vector<std::string> paths;
    Error e = sp.Each(ctx_, [&](const FileEntry& fe) {
      paths.push_back(fe.path);
      return Error();
    });
    EXPECT_FALSE(e) << e.text();
    return paths;
  }

  testutil::TempDir dir_;
  Context ctx_ = Context::Background();
};

TEST(SpoolPath, IdentityTable) {
  struct Case {
    std::string root, prefix;
    int width;
  };
  const Case base{"/home/ana/Documentos", "m1/chunks-files/", 2};
  EXPECT_EQ(*SpoolPath("/w", base.root, base.prefix, base.width), "/w/velatra-run-86638cedb00bdf28.db");
  EXPECT_EQ(*SpoolPath("/w", "C:\\Users\\Ana\\Documentos", "chunks/", 0), "/w/velatra-run-c8a5ff63b289330a.db");
  // Any part of the identity makes another spool; the root text is hashed as given.
  const Case others[] = {
      {"/home/ana/Documentos/", "m1/chunks-files/", 2},  {"/home/ana/documentos", "m1/chunks-files/", 2},
      {"/home/ana/Documentos", "m2/chunks-files/", 2},   {"/home/ana/Documentos", "m1/chunks-files/", 0},
      {"/home/ana/Documentos\0m1", "/chunks-files/", 2},
  };
  std::string mine = *SpoolPath("/w", base.root, base.prefix, base.width);
  for (const auto& c : others) {
    EXPECT_NE(*SpoolPath("/w", c.root, c.prefix, c.width), mine) << c.root << " " << c.prefix << " " << c.width;
  }
  // Two jobs with the same root share one spool.
  EXPECT_EQ(*SpoolPath("/w", base.root, base.prefix, base.width), mine);
}

TEST(SpoolPath, WithoutAWorkFolderThePrivateTemporaryFolder) {
  testutil::TempDir runtime;
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  testutil::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
  auto path = SpoolPath("", "/r", "chunks/", 2);
  ASSERT_TRUE(path.ok()) << path.error().text();
  EXPECT_EQ(platform::DirName(*path), *platform::PrivateTempDir());
  EXPECT_FALSE(platform::CheckPrivateDir(platform::DirName(*path)));
}

TEST_F(SpoolTest, FreshOpenWritesMetaAndPrivateFiles) {
  auto sp = Open(false, kStart, "snap-1");
  EXPECT_FALSE(sp->resumed());
  EXPECT_EQ(sp->generation(), 1);
  EXPECT_EQ(sp->Meta("schema"), "2");
  EXPECT_EQ(sp->Meta("generation"), "1");
  EXPECT_EQ(sp->Meta("createdAtUnix"), "1700000000");
  EXPECT_EQ(sp->Meta("snapshotId"), "snap-1");
  EXPECT_EQ(sp->Meta("absent"), "");
  EXPECT_EQ(sp->Start(FromUnix(5)), kStart);
  EXPECT_EQ(sp->LastKey(), "");
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  sp->Close(false);
  for (const char* suffix : {"", "-wal", "-shm", ".lock"}) EXPECT_FALSE(platform::Exists(Path() + suffix)) << suffix;
}

TEST_F(SpoolTest, CheckpointRefusals) {
  EXPECT_FALSE(Check().has_value());  // no file

  {
    auto sp = Open(false, kStart, "snap");
    ASSERT_FALSE(sp->Add(ctx_, true, File("a")));
    ASSERT_FALSE(sp->Add(ctx_, false, File("b")));
    ASSERT_FALSE(sp->Commit());
    sp->Close(true);
  }
  auto found = Check();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Path, Path());
  EXPECT_EQ(found->Start, kStart);
  EXPECT_EQ(found->SnapshotID, "snap");
  EXPECT_EQ(found->Generation, 1);
  EXPECT_EQ(found->Entries, 2);

  struct Case {
    const char* name;
    std::string sql;
    bool found;
  };
  const Case cases[] = {
      {"schema 1", "UPDATE run_meta SET v = '1' WHERE k = 'schema'", false},
      {"no schema", "DELETE FROM run_meta WHERE k = 'schema'", false},
      {"start missing", "DELETE FROM run_meta WHERE k = 'createdAtUnix'", false},
      {"start not a number", "UPDATE run_meta SET v = '17e8' WHERE k = 'createdAtUnix'", false},
      {"generation not a number", "UPDATE run_meta SET v = 'x' WHERE k = 'generation'", true},
      {"no entry table", "DROP TABLE run_entry", true},
  };
  for (const auto& c : cases) {
    {
      auto sp = Open(false);
      sp->Close(true);
    }
    Sql(c.sql);
    auto got = Check();
    EXPECT_EQ(got.has_value(), c.found) << c.name;
    if (got) {
      EXPECT_EQ(got->Entries, 0) << c.name;
      EXPECT_EQ(got->Generation, c.name == std::string("generation not a number") ? 0 : 1) << c.name;
    }
  }

  testutil::WriteFile(Path(),
                      "esto no es una base de datos, pero ocupa más de cien bytes para que SQLite "
                      "intente leer su cabecera y la rechace como corresponde.");
  EXPECT_FALSE(Check().has_value());
}

TEST_F(SpoolTest, ResumeKeepsTheStartAndRaisesTheGeneration) {
  {
    auto sp = Open(false, kStart, "snap");
    ASSERT_FALSE(sp->Add(ctx_, true, File("a")));
    ASSERT_FALSE(sp->Commit());
    sp->Close(true);
  }
  for (int64_t gen = 2; gen <= 3; ++gen) {
    auto sp = Open(true, FromUnix(1800000000), "other");
    EXPECT_TRUE(sp->resumed());
    EXPECT_EQ(sp->generation(), gen);
    EXPECT_EQ(sp->Meta("generation"), std::to_string(gen));
    EXPECT_EQ(sp->Meta("createdAtUnix"), "1700000000");
    EXPECT_EQ(sp->Meta("snapshotId"), "snap");
    EXPECT_EQ(sp->Start(FromUnix(1)), kStart);
    EXPECT_EQ(EachPaths(*sp), (std::vector<std::string>{"a"}));
    sp->Close(true);
  }
  EXPECT_EQ(Check()->Generation, 3);

  // Resume over a spool that is not valid starts a fresh generation, keeping the rows.
  Sql("DELETE FROM run_meta WHERE k = 'createdAtUnix'");
  auto sp = Open(true, FromUnix(1800000000));
  EXPECT_FALSE(sp->resumed());
  EXPECT_EQ(sp->generation(), 1);
  EXPECT_EQ(sp->Meta("createdAtUnix"), "1800000000");
  EXPECT_EQ(EachPaths(*sp), (std::vector<std::string>{"a"}));
}

TEST_F(SpoolTest, FreshOpenDeletesTheDatabaseAndItsWalAndShm) {
  {
    auto sp = Open(false);
    ASSERT_FALSE(sp->Add(ctx_, true, File("old")));
    ASSERT_FALSE(sp->Commit());
    sp->Close(true);
  }
  // Stand-ins for a crashed run's companions, each with a second name: when the spool's name is
  // unlinked the second name is left as the only link.
  for (const char* suffix : {"-wal", "-shm"}) {
    testutil::WriteFile(Path() + suffix, "left by a crash");
    ASSERT_EQ(::link((Path() + suffix).c_str(), (Path() + suffix + ".witness").c_str()), 0);
  }
  ASSERT_EQ(::link(Path().c_str(), (Path() + ".witness").c_str()), 0);
  auto sp = Open(false);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((Path() + suffix + ".witness").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << suffix;
  }
  EXPECT_EQ(EachPaths(*sp), std::vector<std::string>{});
  EXPECT_FALSE(sp->resumed());
}

TEST_F(SpoolTest, WalkCommitsEveryFiveThousandRows) {
  {
    auto sp = Open(false);
    for (int i = 0; i < 7000; ++i) ASSERT_FALSE(sp->Add(ctx_, true, File(fmt::format("f{:05}", i))));
    sp->Close(true);  // the open transaction of the last 2,000 rows is rolled back
  }
  EXPECT_EQ(Check()->Entries, 5000);
}

// Set only in the child process of the test below: the work folder of its spool.
constexpr char kKilledRunEnv[] = "VEL_SPOOL_KILLED_RUN";

// A real crash: a child process is killed after 7,000 adds, in the middle of its second batch.
TEST_F(SpoolTest, KilledRunLeavesItsCommittedBatches) {
  std::vector<std::string> env = platform::CurrentEnvironment();
  platform::SetEnv(env, kKilledRunEnv, dir_.path());
  std::unique_ptr<platform::Process> run;
  ASSERT_NO_FATAL_FAILURE(testutil::StartTestChildUntil("SpoolKilledRun.AddsUntilKilled", env, dir_.Sub("added"), run));
  // While the child holds the spool a second run is refused.
  auto second = OpenSpool(dir_.path(), "/root", "m/chunks-files/", 2, false, kStart, "");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(ErrKind::kBusy));
  EXPECT_TRUE(second.error().text().starts_with("spool: otra copia de seguridad de la misma carpeta está en curso"));
  ASSERT_TRUE(run->Kill().ok());
  auto status = run->Wait();
  ASSERT_TRUE(status.ok());
  ASSERT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(platform::Exists(Path() + "-wal"));

  auto found = Check();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Entries, 5000);
  EXPECT_EQ(found->Generation, 1);
  EXPECT_EQ(found->Start, kStart);

  auto sp = Open(true);  // the lock died with the child
  EXPECT_TRUE(sp->resumed());
  EXPECT_EQ(sp->generation(), 2);
  EXPECT_EQ(sp->LastKey(), "f04999");
}

// The run of the test above, in a fresh process (the spool's writer is a thread): adds 7,000
// rows, tells so by a file, and waits to be killed.
TEST(SpoolKilledRun, AddsUntilKilled) {
  const char* dir = std::getenv(kKilledRunEnv);
  if (dir == nullptr) GTEST_SKIP() << "started only by SpoolTest.KilledRunLeavesItsCommittedBatches";
  auto sp = OpenSpool(dir, "/root", "m/chunks-files/", 2, false, kStart, "");
  ASSERT_TRUE(sp.ok()) << sp.error().text();
  for (int i = 0; i < 7000; ++i) ASSERT_FALSE((*sp)->Add(Context::Background(), true, File(fmt::format("f{:05}", i))));
  testutil::WriteFile(std::string(dir) + "/added", "");
  for (;;) ::pause();
}

TEST_F(SpoolTest, OneRunAtATimeInOneProcessToo) {
  auto first = Open(false);
  auto second = OpenSpool(dir_.path(), "/root", "m/chunks-files/", 2, false, kStart, "");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(ErrKind::kBusy));
  ASSERT_FALSE(first->Add(ctx_, true, File("kept")));
  ASSERT_FALSE(first->Commit());
  EXPECT_EQ(EachPaths(*first), std::vector<std::string>{"kept"});  // not deleted by the second
  first->Close(false);
  EXPECT_TRUE(OpenSpool(dir_.path(), "/root", "m/chunks-files/", 2, false, kStart, "").ok());
}

TEST_F(SpoolTest, LookupTouchAndSkipsInsideTheWalkTransaction) {
  auto sp = Open(false);
  FileEntry dir{.path = "d", .mode = 0755, .isDir = true};
  ASSERT_FALSE(sp->Add(ctx_, false, dir));
  ASSERT_FALSE(sp->Add(ctx_, true, File("d/x", 42)));
  // Not committed yet, and still visible to the walk.
  auto row = sp->Lookup(DFSKey("d/x"));
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->pending);
  EXPECT_EQ(row->entry, File("d/x", 42));
  EXPECT_FALSE(sp->Lookup(DFSKey("d"))->pending);
  EXPECT_FALSE(sp->Lookup(DFSKey("nope")).has_value());
  ASSERT_FALSE(sp->Touch(ctx_, DFSKey("d")));
  ASSERT_FALSE(sp->AddSkip(ctx_, "d/y", "permission", ""));
  ASSERT_FALSE(sp->AddSkip(ctx_, "d/s", "other", "socket unix: no se respalda"));
  ASSERT_FALSE(sp->AddSkip(ctx_, "d/y", "busy", ""));  // replaces
  EXPECT_EQ(sp->LastKey(), DFSKey("d/x"));             // commits nothing itself, reads its own writes
  auto skips = sp->Skips(ctx_);
  ASSERT_TRUE(skips.ok());
  EXPECT_EQ(*skips,
            (std::vector<exclude::SkipEntry>{{"d/s", "other", "socket unix: no se respalda"}, {"d/y", "busy", ""}}));
  sp->Close(true);
  EXPECT_EQ(Check()->Entries, 2);  // skips committed the walk
}

// The walk adds on its own thread while another reads and writes run facts, and the walk's last
// transaction is ended by a third thread (the upload phase's): nothing is lost, and under
// ThreadSanitizer no lock is taken in two orders nor released by a thread that did not take it.
TEST_F(SpoolTest, WalkAndOtherThreadsShareTheSpool) {
  constexpr int kRows = 12000;  // two full batches and an open one
  auto sp = Open(false);
  std::atomic<bool> walking{true};
  std::thread walker([&] {
    for (int i = 0; i < kRows; ++i) EXPECT_FALSE(sp->Add(ctx_, true, File(fmt::format("f{:05}", i))));
    walking = false;
  });
  int probes = 0;
  std::thread reader([&] {
    while (walking) {
      ++probes;
      EXPECT_FALSE(sp->SetMeta("probe", std::to_string(probes)));
      EXPECT_EQ(sp->Meta("probe"), std::to_string(probes));
      std::optional<LookupResult> row = sp->Lookup(DFSKey("f00000"));
      EXPECT_TRUE(!row || row->pending);
      (void)sp->LastKey();
    }
  });
  walker.join();
  reader.join();
  EXPECT_EQ(sp->CountPending(ctx_, 100)->files, kRows);  // commits the walk's open batch
  EXPECT_EQ(sp->Meta("probe"), std::to_string(probes));
  sp->Close(true);
  EXPECT_EQ(Check()->Entries, kRows);
}

TEST_F(SpoolTest, ResolveCommitsTheWalkFirst) {
  auto sp = Open(false);
  ASSERT_FALSE(sp->Add(ctx_, true, File("a")));
  ASSERT_FALSE(sp->Add(ctx_, true, File("b")));
  FileEntry done = File("a");
  done.chunkIds = {std::string(64, 'a')};
  ASSERT_FALSE(sp->Resolve(ctx_, {{DFSKey("a"), done, std::nullopt}}));
  ASSERT_FALSE(sp->Add(ctx_, true, File("c")));  // a new walk transaction, rolled back by close
  sp->Close(true);
  EXPECT_EQ(Check()->Entries, 2);
  sp = Open(true);
  EXPECT_EQ(sp->Lookup(DFSKey("a"))->entry, done);
  EXPECT_TRUE(sp->Lookup(DFSKey("b"))->pending);
}

TEST_F(SpoolTest, PendingPagesStatsAndResolve) {
  auto sp = Open(false);
  // Sizes around an average chunk of 100: 1 -> 1, 100 -> 1, 101 -> 2, 0 -> 0.
  ASSERT_FALSE(sp->Add(ctx_, false, FileEntry{.path = "a", .isDir = true}));
  ASSERT_FALSE(sp->Add(ctx_, true, File("a/1", 1)));
  ASSERT_FALSE(sp->Add(ctx_, true, File("a/2", 100)));
  ASSERT_FALSE(sp->Add(ctx_, false, File("a/done", 5000)));
  ASSERT_FALSE(sp->Add(ctx_, true, File("a b", 101)));
  ASSERT_FALSE(sp->Add(ctx_, true, File("c", 0)));
  auto stats = sp->CountPending(ctx_, 100);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->files, 4);
  EXPECT_EQ(stats->chunks, 4);

  // The first page after the empty key holds rows; later pages go on after its last key.
  auto first = sp->PendingPage(ctx_, "/root", "", 2);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].key, DFSKey("a/1"));
  EXPECT_EQ((*first)[0].path, "/root/a/1");
  EXPECT_EQ((*first)[1].entry, File("a/2", 100));
  auto second = sp->PendingPage(ctx_, "/root", first->back().key, 2);
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0].path, "/root/a b");
  EXPECT_EQ((*second)[1].path, "/root/c");
  EXPECT_TRUE(sp->PendingPage(ctx_, "/root", second->back().key, 2)->empty());

  ASSERT_FALSE(sp->Resolve(ctx_, {}));
  FileEntry done = File("a/1", 1);
  done.chunkIds = {std::string(64, 'a')};
  ASSERT_FALSE(sp->Resolve(ctx_, {{DFSKey("a/1"), done, std::nullopt},
                                  {DFSKey("a/2"), File("a/2", 100), exclude::SkipEntry{"a/2", "busy", ""}}}));
  EXPECT_EQ(sp->CountPending(ctx_, 100)->files, 2);
  EXPECT_EQ(sp->Lookup(DFSKey("a/1"))->entry, done);
  EXPECT_FALSE(sp->Lookup(DFSKey("a/2"))->pending);
  EXPECT_EQ(*sp->Skips(ctx_), (std::vector<exclude::SkipEntry>{{"a/2", "busy", ""}}));

  // A statement failing in the middle of a list leaves every row of the list as it was.
  sp->Close(true);
  Sql(
      fmt::format("CREATE TRIGGER refuse BEFORE UPDATE ON run_entry WHEN NEW.path = 'c' "
                  "BEGIN SELECT RAISE(ABORT, 'rechazado'); END"));
  sp = Open(true);
  FileEntry ab = File("a b", 101);
  ab.chunkIds = {std::string(64, 'b'), std::string(64, 'c')};
  Error e =
      sp->Resolve(ctx_, {{DFSKey("a b"), ab, exclude::SkipEntry{"x", "other", "e"}}, {DFSKey("c"), File("c", 0), {}}});
  EXPECT_TRUE(e);
  EXPECT_TRUE(sp->Lookup(DFSKey("a b"))->pending);
  EXPECT_EQ(sp->Lookup(DFSKey("a b"))->entry, File("a b", 101));
  EXPECT_EQ(sp->Skips(ctx_)->size(), 1u);
}

// A file handed by the walk straight to the upload has no row until its outcome is saved: the
// outcome writes the row, finished and in the current generation, so a sweep keeps it.
TEST_F(SpoolTest, AnOutcomeWithoutAWalkedRowWritesItsRow) {
  auto sp = Open(false);
  ASSERT_FALSE(sp->Add(ctx_, false, FileEntry{.path = "a", .isDir = true}));
  FileEntry done = File("a/1", 7);
  done.chunkIds = {std::string(64, 'a')};
  ASSERT_FALSE(sp->Resolve(ctx_, {{DFSKey("a/1"), done, std::nullopt},
                                  {DFSKey("a/2"), File("a/2", 9), exclude::SkipEntry{"a/2", "busy", ""}}}));
  EXPECT_EQ(sp->SweepStale(ctx_).value(), 0);
  auto row = sp->Lookup(DFSKey("a/1"));
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->pending);
  EXPECT_EQ(row->entry, done);
  EXPECT_FALSE(sp->Lookup(DFSKey("a/2"))->pending);
  EXPECT_EQ(sp->CountPending(ctx_, 100)->files, 0);
  std::vector<std::string> paths;
  ASSERT_FALSE(sp->Each(ctx_, [&](const FileEntry& e) {
    paths.push_back(e.path);
    return Error();
  }));
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/1", "a/2"}));
  EXPECT_EQ(*sp->Skips(ctx_), (std::vector<exclude::SkipEntry>{{"a/2", "busy", ""}}));
}

TEST_F(SpoolTest, EachPagesThroughEveryRowInKeyOrder) {
  for (int n : {0, 1, 10000, 10001, 20001}) {
    auto sp = Open(false);
    for (int i = n - 1; i >= 0; --i) ASSERT_FALSE(sp->Add(ctx_, i % 3 == 0, File(fmt::format("f{:05}", i))));
    int calls = 0;
    std::string prev;
    ASSERT_FALSE(sp->Each(ctx_, [&](const FileEntry& e) {
      EXPECT_LT(prev, e.path);
      prev = e.path;
      ++calls;
      return Error();
    }));
    EXPECT_EQ(calls, n);
    // The stored text of each row, with the basics read from it.
    calls = 0;
    ASSERT_FALSE(sp->EachText(ctx_, [&](const layout::EntryBasics& e, std::string_view text) {
      const FileEntry added = File(fmt::format("f{:05}", calls++));
      EXPECT_EQ(e.path, added.path);
      EXPECT_EQ(e.own_bytes, added.size);
      EXPECT_EQ(text, layout::EncodeEntry(added));
      return Error();
    }));
    EXPECT_EQ(calls, n);
    sp->Close(false);
  }
  auto sp = Open(false);
  for (const char* p : {"a", "a/b", "a b"}) ASSERT_FALSE(sp->Add(ctx_, false, File(p)));
  EXPECT_EQ(EachPaths(*sp), (std::vector<std::string>{"a", "a/b", "a b"}));
  const Error stop = Error::New("para");
  int calls = 0;
  EXPECT_EQ(sp->Each(ctx_, [&](const FileEntry&) { return ++calls == 2 ? stop : Error(); }), stop);
  EXPECT_EQ(calls, 2);
}

TEST_F(SpoolTest, CorruptRowsAreNamedAsSuch) {
  {
    auto sp = Open(false);
    ASSERT_FALSE(sp->Add(ctx_, true, File("a")));
    ASSERT_FALSE(sp->AddSkip(ctx_, "s", "busy", ""));
    ASSERT_FALSE(sp->Commit());
    sp->Close(true);
  }
  Sql("UPDATE run_entry SET entry = CAST('{roto' AS BLOB); UPDATE run_skip SET entry = CAST('[1]' AS BLOB)");
  auto sp = Open(true);
  EXPECT_TRUE(sp->Each(ctx_, [](const FileEntry&) { return Error(); }).text().starts_with("spool: entrada corrupta: "));
  EXPECT_TRUE(sp->EachText(ctx_, [](const layout::EntryBasics&, std::string_view) { return Error(); })
                  .text()
                  .starts_with("spool: entrada corrupta: "));
  EXPECT_TRUE(sp->Skips(ctx_).error().text().starts_with("spool: skip corrupto: "));
  EXPECT_FALSE(sp->Lookup(DFSKey("a")).has_value());
  EXPECT_FALSE(sp->PendingPage(ctx_, "/root", "", 10).ok());
}

TEST_F(SpoolTest, ACorruptRowAnywhereInAPageFailsIt) {
  // A page is decoded in slices: a bad row in any of them, not only the first, fails the page.
  for (int bad : {0, 49, 98, 99}) {
    SCOPED_TRACE(bad);
    {
      auto sp = Open(false);
      for (int i = 0; i < 100; ++i) ASSERT_FALSE(sp->Add(ctx_, false, File(fmt::format("f{:03}", i))));
      ASSERT_FALSE(sp->Commit());
      sp->Close(true);
    }
    Sql(fmt::format("UPDATE run_entry SET entry = CAST('{{roto' AS BLOB) WHERE CAST(entry AS TEXT) LIKE '%\"f{:03}\"%'",
                    bad));
    auto sp = Open(true);
    int calls = 0;
    Error err = sp->Each(ctx_, [&](const FileEntry&) {
      ++calls;
      return Error();
    });
    EXPECT_TRUE(err.text().starts_with("spool: entrada corrupta: ")) << err.text();
    err = sp->EachText(ctx_, [&](const layout::EntryBasics&, std::string_view) {
      ++calls;
      return Error();
    });
    EXPECT_TRUE(err.text().starts_with("spool: entrada corrupta: ")) << err.text();
    EXPECT_EQ(calls, 0);
    sp->Close(false);
  }
}

TEST_F(SpoolTest, SweepStaleAfterAResumedWalk) {
  {
    auto sp = Open(false);
    for (const char* p : {"keep", "gone", "retry"}) ASSERT_FALSE(sp->Add(ctx_, false, File(p)));
    ASSERT_FALSE(sp->AddSkip(ctx_, "retry", "busy", ""));
    ASSERT_FALSE(sp->AddSkip(ctx_, "old-skip", "permission", ""));
    ASSERT_FALSE(sp->Commit());
    sp->Close(true);
  }
  auto sp = Open(true);
  ASSERT_FALSE(sp->Touch(ctx_, DFSKey("keep")));         // trusted as it was
  ASSERT_FALSE(sp->Add(ctx_, true, File("retry")));      // read again
  ASSERT_FALSE(sp->AddSkip(ctx_, "retry", "busy", ""));  // and failed again
  auto removed = sp->SweepStale(ctx_);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(EachPaths(*sp), (std::vector<std::string>{"keep", "retry"}));
  EXPECT_EQ(*sp->Skips(ctx_), (std::vector<exclude::SkipEntry>{{"retry", "busy", ""}}));
}

// A row that the writer could not write fails every later call that reports errors, and none
// of them commits the walk's rows around it: no caller goes on as if the row were there.
TEST_F(SpoolTest, ARowThatCouldNotBeWrittenFailsEveryCallAfterIt) {
  Open(false)->Close(true);
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON run_entry WHEN NEW.path = 'b' "
      "BEGIN SELECT RAISE(ABORT, 'fila rechazada'); END");
  auto failure = [](auto result) { return result.ok() ? Error() : result.error(); };
  const struct {
    const char* call;
    std::function<Error(Spool&)> run;
  } cases[] = {
      {"commit", [&](Spool& sp) { return sp.Commit(); }},
      {"touch", [&](Spool& sp) { return sp.Touch(ctx_, DFSKey("a")); }},
      {"addSkip", [&](Spool& sp) { return sp.AddSkip(ctx_, "s", "busy", ""); }},
      {"setMeta", [&](Spool& sp) { return sp.SetMeta("probe", "1"); }},
      {"sweepStale", [&](Spool& sp) { return failure(sp.SweepStale(ctx_)); }},
      {"pendingStats", [&](Spool& sp) { return failure(sp.CountPending(ctx_, 100)); }},
      {"pendingPage", [&](Spool& sp) { return failure(sp.PendingPage(ctx_, "/root", "", 10)); }},
      {"resolve",
       [&](Spool& sp) {
         return sp.Resolve(ctx_, {{DFSKey("a"), File("a"), std::nullopt}});
       }},
      {"skips", [&](Spool& sp) { return failure(sp.Skips(ctx_)); }},
      {"each", [&](Spool& sp) { return sp.Each(ctx_, [](const FileEntry&) { return Error(); }); }},
  };
  for (const auto& c : cases) {
    auto sp = Open(true);
    // The rows are written behind the calls: the refusal of "b" may already answer the Add of "c".
    for (const char* p : {"a", "b", "c"}) {
      Error added = sp->Add(ctx_, true, File(p));
      if (!added) continue;
      EXPECT_STREQ(p, "c") << c.call << ": " << added.text();
      EXPECT_NE(added.text().find("fila rechazada"), std::string::npos) << c.call << ": " << added.text();
    }
    Error e = c.run(*sp);
    EXPECT_NE(e.text().find("fila rechazada"), std::string::npos) << c.call << ": " << e.text();
    EXPECT_NE(c.run(*sp).text().find("fila rechazada"), std::string::npos) << c.call << ", again";
    sp->Close(true);
    EXPECT_EQ(Check()->Entries, 0) << c.call;
  }
}

TEST_F(SpoolTest, CancelledContextStopsWritesAndReads) {
  auto sp = Open(false);
  auto [cctx, cancel] = WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(sp->Add(cctx, true, File("a")).Is(kErrCanceled));
  EXPECT_TRUE(sp->Resolve(cctx, {{DFSKey("a"), File("a"), {}}}).Is(kErrCanceled));
  EXPECT_TRUE(sp->Each(cctx, [](const FileEntry&) { return Error(); }).Is(kErrCanceled));
  EXPECT_TRUE(sp->PendingPage(cctx, "/root", "", 1).error().Is(kErrCanceled));
}

}  // namespace
}  // namespace vel::spool

#include "engine/internal/restore/restore.h"

#include <fmt/format.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "engine/internal/restore/fixture_test.h"

namespace vel::restore {
namespace {

using layout::FileEntry;
using testing::Missing;
using testing::PointBuilder;

constexpr int64_t kT1 = 1600000000;
constexpr int64_t kT2 = 1650000000;

// Names of temporary files left anywhere below `dir`.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& it : std::filesystem::recursive_directory_iterator(dir)) {
    if (it.path().filename().string().starts_with(".velatra-")) out.push_back(it.path().string());
  }
  return out;
}

struct Mode {
  int workers;
  int shardSize;  // 0: inline entries
};

class RestoreTest : public ::testing::TestWithParam<Mode> {
 protected:
  RestoreTest() : b_(tmp_.Sub("store")) {}

  Error Restore(const layout::Manifest& m, const std::string& folder = "",
                std::vector<RestoreProgress>* reports = nullptr, const Context& ctx = Context::Background()) {
    RestoreOptions opts;
    opts.Folder = folder;
    opts.Workers = GetParam().workers;
    if (reports != nullptr) opts.OnProgress = [reports](const RestoreProgress& p) { reports->push_back(p); };
    return RestoreWith(ctx, b_.store(), b_.box(), m, out(), opts);
  }
  std::string out() const { return tmp_.Sub("out"); }
  std::string at(const std::string& rel) const { return tmp_.Sub("out/" + rel); }

  // Times recorded to the nanosecond come back to the nanosecond.
  static FileEntry WithNsec(FileEntry e, uint32_t nsec) {
    e.modTimeNsec = nsec;
    return e;
  }

  // A tree with every kind of entry, in DFS order.
  std::vector<FileEntry> Tree() {
    Bytes random = testutil::PseudoRandomBytes(50000, 7);
    std::string deep(random.begin(), random.end());
    return {
        b_.Dir("docs", 0755, kT1),
        WithNsec(b_.File("docs/a.txt", std::string(10000, 'a'), 0644, kT2), 123456789),
        b_.File("docs/empty", "", 0600, kT1),
        b_.Link("docs/link", "a.txt"),
        b_.File("docs/ro.txt", "solo lectura", 0444, kT2),
        WithNsec(b_.Dir("docs/sub", 0700, kT2), 999999999),
        b_.File("docs/sub/deep.bin", deep, 0640, kT1),
        b_.HardLink("docs/zhard", "docs/a.txt", 10000),
        WithNsec(b_.Special("fifo", "fifo", 0640), 5),
        b_.Dir("locked", 0555, kT1),
        b_.File("locked/inside.txt", "dentro", 0644, kT2),
        WithNsec(b_.File("top.txt", "arriba", 0664, kT2), 1000000000),  // no count within a second
    };
  }

  void ExpectTree(const std::vector<FileEntry>& tree) {
    for (const FileEntry& e : tree) {
      SCOPED_TRACE(e.path);
      struct stat st = testing::LStat(at(e.path));
      ASSERT_NE(st.st_mode, 0u);
      if (e.isDir) {
        EXPECT_TRUE(S_ISDIR(st.st_mode));
      } else if (!e.symlink.empty()) {
        ASSERT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(std::filesystem::read_symlink(at(e.path)).string(), e.symlink);
        continue;
      } else if (!e.linkTo.empty()) {
        EXPECT_EQ(st.st_ino, testing::LStat(at(e.linkTo)).st_ino);
        continue;
      } else if (!e.special.empty()) {
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
      } else {
        ASSERT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, e.size);
      }
      EXPECT_EQ(st.st_mode & 07777, e.mode);
      EXPECT_EQ(st.st_mtime, e.modTimeUnix);
      EXPECT_EQ(st.st_mtim.tv_nsec, e.modTimeNsec < 1000000000 ? e.modTimeNsec : 0);
    }
    EXPECT_EQ(testutil::ReadFileOrDie(at("docs/a.txt")), std::string(10000, 'a'));
    Bytes random = testutil::PseudoRandomBytes(50000, 7);
    EXPECT_EQ(testutil::ReadFileOrDie(at("docs/sub/deep.bin")), std::string(random.begin(), random.end()));
    EXPECT_EQ(testutil::ReadFileOrDie(at("locked/inside.txt")), "dentro");
    EXPECT_TRUE(Leftovers(out()).empty());
  }

  testutil::TempDir tmp_;
  PointBuilder b_;
};

TEST_P(RestoreTest, RoundTripOfEveryKindOfEntry) {
  std::vector<FileEntry> tree = Tree();
  layout::Manifest m = b_.Save(tree, GetParam().shardSize);
  std::vector<RestoreProgress> reports;
  ASSERT_FALSE(Restore(m, "", &reports));
  ExpectTree(tree);

  // One report per regular file, counting up to the point's totals.
  ASSERT_EQ(reports.size(), 6u);
  for (size_t i = 0; i < reports.size(); ++i) EXPECT_EQ(reports[i].FilesDone, static_cast<int64_t>(i + 1));
  EXPECT_EQ(reports.back(), (RestoreProgress{6, 12, m.totalBytes, m.totalBytes}));
  EXPECT_EQ(json::Encode(reports.back()),
            fmt::format(R"({{"filesDone":6,"filesTotal":12,"bytesDone":{0},"bytesTotal":{0}}})", m.totalBytes));

  // Again over the first copy: read-only files and a 0555 folder are replaced, not refused.
  testutil::WriteFile(at("docs/a.txt"), "cambiado");
  ASSERT_FALSE(Restore(m));
  ExpectTree(tree);
}

TEST_P(RestoreTest, WholePointOrOneFolder) {
  layout::Manifest m = b_.Save(Tree(), GetParam().shardSize);
  for (std::string folder : {"", "/"}) {
    SCOPED_TRACE(folder);
    std::vector<RestoreProgress> reports;
    ASSERT_FALSE(Restore(m, folder, &reports));
    EXPECT_EQ(reports.back().FilesTotal, 12);
    EXPECT_EQ(reports.back().BytesTotal, m.totalBytes);
    testutil::RemoveAll(out());
  }
  for (std::string folder : {"docs", "/docs/"}) {
    SCOPED_TRACE(folder);
    std::vector<RestoreProgress> reports;
    ASSERT_FALSE(Restore(m, folder, &reports));
    EXPECT_EQ(reports.back(), (RestoreProgress{4, 0, 10000 + 12 + 50000, 0}));
    EXPECT_EQ(testutil::ReadFileOrDie(at("docs/ro.txt")), "solo lectura");
    EXPECT_EQ(testing::LStat(at("docs")).st_mtime, kT1);
    EXPECT_TRUE(Missing(at("top.txt")));
    EXPECT_TRUE(Missing(at("locked")));
    testutil::RemoveAll(out());
  }
  // A folder the point lacks restores nothing and says so, rather than ending well with no file;
  // a name that merely begins like one of the point's folders is not in it either.
  for (std::string folder : {"nada", "/doc/", "docs/sub/nada"}) {
    SCOPED_TRACE(folder);
    Error err = Restore(m, folder);
    EXPECT_TRUE(err.Is(ErrNotInPoint)) << err.text();
    EXPECT_NE(err.text().find(fmt::format("\"{}\" no está en el punto", layout::TrimSlashes(folder))),
              std::string::npos)
        << err.text();
  }
  EXPECT_TRUE(std::filesystem::is_empty(out()));
}

TEST_P(RestoreTest, MissingChunkNamesTheChunkAndTheFileAndKeepsTheOldCopy) {
  FileEntry b = b_.File("b.txt", std::string(3 * 4096, 'b'));
  std::vector<FileEntry> tree = {b_.File("a.txt", "primero"), b, b_.File("c.txt", "tercero")};
  layout::Manifest m = b_.Save(tree, GetParam().shardSize);
  const std::string& lost = b.chunkIds[1];
  ASSERT_EQ(::unlink((tmp_.Sub("store/") + b_.ChunkKey(lost)).c_str()), 0);
  testutil::WriteFile(at("b.txt"), "copia anterior");

  Error err = Restore(m);
  EXPECT_EQ(err.text(), fmt::format("chunk {} de b.txt: store: objeto no encontrado", lost));
  EXPECT_TRUE(err.Is(store::ErrNotFound));
  EXPECT_EQ(testutil::ReadFileOrDie(at("a.txt")), "primero");
  EXPECT_EQ(testutil::ReadFileOrDie(at("b.txt")), "copia anterior");
  EXPECT_TRUE(Leftovers(out()).empty());
}

TEST_P(RestoreTest, TheFirstFailureInWalkOrderIsTheOneReported) {
  // Chunk 1 of b.txt is damaged, chunk 3 of it and a chunk of d.txt are missing; whichever a
  // worker meets first, the report is the one a restore file by file would give.
  FileEntry b = b_.File("b.txt", std::string(5 * 4096, 'b') + "fin");
  FileEntry d = b_.File("d.txt", std::string(2 * 4096, 'd'));
  layout::Manifest m = b_.Save({b_.File("a.txt", "uno"), b, d}, GetParam().shardSize);
  std::string store = tmp_.Sub("store/");
  ASSERT_EQ(::unlink((store + b_.ChunkKey(b.chunkIds[3])).c_str()), 0);
  ASSERT_EQ(::unlink((store + b_.ChunkKey(d.chunkIds[0])).c_str()), 0);
  testutil::WriteFile(store + b_.ChunkKey(b.chunkIds[1]), "no es un objeto sellado de este equipo");

  Error err = Restore(m);
  EXPECT_EQ(err.text().rfind(fmt::format("descifrar chunk {} de b.txt: cryptobox: ", b.chunkIds[1]), 0), 0u)
      << err.text();
  EXPECT_TRUE(Missing(at("b.txt")));
  EXPECT_TRUE(Leftovers(out()).empty());
}

TEST_P(RestoreTest, FileWithoutChunksIsEmptyAndCountsItsSize) {
  FileEntry failed = b_.File("fallido.bin", "");
  failed.size = 1000;  // failed during its backup: size recorded, no chunks
  layout::Manifest m = b_.Save({failed}, GetParam().shardSize);
  std::vector<RestoreProgress> reports;
  ASSERT_FALSE(Restore(m, "", &reports));
  EXPECT_EQ(testing::LStat(at("fallido.bin")).st_size, 0);
  EXPECT_EQ(reports.back(), (RestoreProgress{1, 1, 1000, 1000}));
}

TEST_P(RestoreTest, HardLinkFallsBackToTheLinkedContent) {
  // "a" links to an entry the walk has not reached; "zdocs/h" to an earlier one, which is
  // outside the folder when only "zdocs" is restored: its stale copy must not be linked then.
  std::vector<FileEntry> tree = {
      b_.HardLink("a", "z.txt", 5),         b_.Dir("other"), b_.File("other/f", "fresco", 0600, kT1),
      b_.File("z.txt", "final", 0640, kT2), b_.Dir("zdocs"), b_.HardLink("zdocs/h", "other/f"),
  };
  layout::Manifest m = b_.Save(tree, GetParam().shardSize);
  ASSERT_FALSE(Restore(m));
  EXPECT_EQ(testutil::ReadFileOrDie(at("a")), "final");
  EXPECT_EQ(testing::LStat(at("a")).st_mode & 0777, 0640u);
  EXPECT_EQ(testing::LStat(at("a")).st_mtime, kT2);
  EXPECT_NE(testing::LStat(at("a")).st_ino, testing::LStat(at("z.txt")).st_ino);
  EXPECT_EQ(testing::LStat(at("zdocs/h")).st_ino, testing::LStat(at("other/f")).st_ino);

  testutil::RemoveAll(out());
  testutil::WriteFile(at("other/f"), "viejo");
  ASSERT_FALSE(Restore(m, "zdocs"));
  EXPECT_EQ(testutil::ReadFileOrDie(at("zdocs/h")), "fresco");
  EXPECT_EQ(testutil::ReadFileOrDie(at("other/f")), "viejo");
}

TEST_P(RestoreTest, NamedPipesReplaceWhatIsThereAndDevicesAreNeverMade) {
  layout::Manifest m = b_.Save({b_.Special("dev0", "char"), b_.Special("nueva", "fifo", 0600), b_.Special("p", "fifo"),
                                b_.Special("sd", "block"), b_.Special("vacia", "fifo")},
                               GetParam().shardSize);
  testutil::WriteFile(at("dev0"), "valioso");
  testutil::WriteFile(at("p"), "fichero que la tubería reemplaza");
  ASSERT_EQ(::mkdir(at("vacia").c_str(), 0755), 0);
  ASSERT_FALSE(Restore(m));
  EXPECT_EQ(testutil::ReadFileOrDie(at("dev0")), "valioso");
  for (const char* fifo : {"nueva", "p", "vacia"}) {
    SCOPED_TRACE(fifo);
    EXPECT_TRUE(S_ISFIFO(testing::LStat(at(fifo)).st_mode));
    EXPECT_EQ(testing::LStat(at(fifo)).st_mtime, testing::kTime);
  }
  EXPECT_EQ(testing::LStat(at("nueva")).st_mode & 0777, 0600u);
  EXPECT_EQ(testing::LStat(at("p")).st_mode & 0777, 0640u);
  EXPECT_TRUE(Missing(at("sd")));  // devices are never made
  EXPECT_TRUE(Leftovers(out()).empty());
}

TEST_P(RestoreTest, ANamedPipeThatCannotTakeItsPlaceFailsTheRestore) {
  layout::Manifest m = b_.Save({b_.Special("p", "fifo"), b_.File("z.txt", "después")}, GetParam().shardSize);
  testutil::WriteFile(at("p/dentro"), "una carpeta con contenido no se borra");
  Error err = Restore(m);
  ASSERT_TRUE(err) << "a pipe that was not made was counted as restored";
  EXPECT_TRUE(HasPrefix(err.text(), "mkfifo p: ")) << err.text();
  EXPECT_EQ(testutil::ReadFileOrDie(at("p/dentro")), "una carpeta con contenido no se borra");
  EXPECT_TRUE(Missing(at("z.txt")));
  EXPECT_TRUE(Leftovers(out()).empty());
}

TEST_P(RestoreTest, LinksAndFoldersReplaceOrMergeWithWhatIsThere) {
  layout::Manifest m =
      b_.Save({b_.Dir("d"), b_.File("d/nuevo", "n"), b_.Link("l", "d"), b_.Link("vacia", "d")}, GetParam().shardSize);
  testutil::WriteFile(at("d/ajeno"), "se queda");
  testutil::WriteFile(at("l"), "fichero que el enlace reemplaza");
  ASSERT_EQ(::mkdir(at("vacia").c_str(), 0755), 0);
  ASSERT_FALSE(Restore(m));
  EXPECT_EQ(testutil::ReadFileOrDie(at("d/ajeno")), "se queda");
  EXPECT_EQ(testutil::ReadFileOrDie(at("d/nuevo")), "n");
  EXPECT_TRUE(S_ISLNK(testing::LStat(at("l")).st_mode));
  EXPECT_TRUE(S_ISLNK(testing::LStat(at("vacia")).st_mode));
}

TEST_P(RestoreTest, CancelledBeforeTheFirstEntry) {
  layout::Manifest m = b_.Save(Tree(), GetParam().shardSize);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Error err = Restore(m, "", nullptr, ctx);
  EXPECT_TRUE(err.Is(ErrCanceled)) << err.text();
  EXPECT_TRUE(Missing(at("docs/a.txt")));
}

// chown -R, without following links.
void ChownTree(const std::string& root, uid_t uid) {
  static uid_t owner;
  owner = uid;
  ::nftw(
      root.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return ::lchown(path, owner, owner); },
      16, FTW_PHYS);
}

TEST_P(RestoreTest, AsAnOrdinaryUser) {
  // As root nothing is read-only; the child gives up root to see the modes bite.
  constexpr uid_t kNobody = 65534;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  std::vector<FileEntry> tree = Tree();
  layout::Manifest m = b_.Save(tree, GetParam().shardSize);
  ChownTree(tmp_.path(), kNobody);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    for (int round = 0; round < 2; ++round) {
      if (Error err = Restore(m)) {
        std::fprintf(stderr, "restore %d: %s\n", round, err.text().c_str());
        ::_exit(1);
      }
    }
    bool ok = (testing::LStat(at("locked")).st_mode & 07777) == 0555 &&
              (testing::LStat(at("docs/ro.txt")).st_mode & 07777) == 0444 &&
              testutil::ReadFileOrDie(at("locked/inside.txt")) == "dentro" && Leftovers(out()).empty();
    ::_exit(ok ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ExpectTree(tree);
  EXPECT_EQ(testing::LStat(at("docs/a.txt")).st_uid, kNobody);
}

INSTANTIATE_TEST_SUITE_P(Modes, RestoreTest, ::testing::Values(Mode{1, 0}, Mode{1, 3}, Mode{4, 0}, Mode{4, 3}),
                         [](const auto& info) {
                           return fmt::format("workers{}_{}", info.param.workers,
                                              info.param.shardSize == 0 ? "inline" : "sharded");
                         });

}  // namespace
}  // namespace vel::restore

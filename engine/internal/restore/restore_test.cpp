#include "engine/internal/restore/restore.h"

#include <fmt/format.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "base/mutex.h"
#include "engine/internal/restore/child_test.h"
#include "engine/internal/restore/fixture_test.h"

namespace vel::restore {
namespace {

using layout::FileEntry;
using testing::Missing;
using testing::PointBuilder;

constexpr int64_t kT1 = 1600000000;
constexpr int64_t kT2 = 1650000000;

std::string Random(size_t n, uint64_t seed) {
  Bytes b = testutil::PseudoRandomBytes(n, seed);
  return {b.begin(), b.end()};
}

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
                std::vector<RestoreProgress>* reports = nullptr, const Context& ctx = Context::Background(),
                std::vector<store::StorePtr> copies = {}) {
    RestoreOptions opts;
    opts.Folder = folder;
    opts.Workers = GetParam().workers;
    opts.Copies = std::move(copies);
    if (reports != nullptr) opts.OnProgress = [reports](const RestoreProgress& p) { reports->push_back(p); };
    opts.OnDamagedChunk = [this](size_t source, const std::string& id) {
      MutexLock lock(mu_);
      damaged_.emplace(source, id);
    };
    RestoreResult result;
    opts.Result = &result;
    {
      MutexLock lock(mu_);
      damaged_.clear();
    }
    left_.clear();
    unanswered_.clear();
    Error err = RestoreWith(ctx, b_.store(), b_.box(), m, out(), opts);
    for (const NotRestored& n : result.notRestored) {
      if (n.reason == kDamaged || n.reason == kUnreachable) left_[n.path] = n.detail;
      if (n.reason == kUnreachable) unanswered_.insert(n.path);
    }
    EXPECT_EQ(result.notRestoredCounts.contains(std::string(kDamaged)), left_.size() > unanswered_.size());
    EXPECT_EQ(result.notRestoredCounts.contains(std::string(kUnreachable)), !unanswered_.empty());
    return err;
  }
  // A restore of the whole point that may read the chunks from `copies` too.
  Error RestoreWithCopies(const layout::Manifest& m, std::vector<store::StorePtr> copies) {
    return Restore(m, "", nullptr, Context::Background(), std::move(copies));
  }
  std::set<std::pair<size_t, std::string>> Damaged() {
    MutexLock lock(mu_);
    return damaged_;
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

  // A second store holding the chunks of `entries` (sealed anew, so their bytes differ).
  store::StorePtr CopyOf(const std::string& name, const std::vector<FileEntry>& entries) {
    store::StorePtr copy = *store::NewFS(tmp_.Sub(name));
    for (const FileEntry& e : entries) {
      for (const std::string& id : e.chunkIds) {
        Bytes sealed = *b_.store()->Get(Context::Background(), b_.ChunkKey(id));
        Bytes plain = *b_.box()->Open(sealed, id);
        EXPECT_FALSE(copy->Put(Context::Background(), b_.ChunkKey(id), *b_.box()->Seal(plain, id)));
      }
    }
    return copy;
  }
  // Where the store of that name (the point's own by default) keeps the chunk `id`.
  std::string Stored(const std::string& id, const std::string& store = "store") const {
    return tmp_.Sub(store + "/") + b_.ChunkKey(id);
  }
  // The store of that name loses the chunk `id`.
  void Lose(const std::string& id, const std::string& store = "store") {
    ASSERT_EQ(::unlink(Stored(id, store).c_str()), 0) << id;
  }

  testutil::TempDir tmp_;
  PointBuilder b_;
  Mutex mu_;
  std::set<std::pair<size_t, std::string>> damaged_ VEL_GUARDED_BY(mu_);  // (source, chunk) told by the restore
  std::map<std::string, std::string> left_;                               // files left out as unreadable, and why
  std::set<std::string> unanswered_;  // of those, the ones a store did not answer for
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
    EXPECT_TRUE(err.Is(kErrNotInPoint)) << err.text();
    EXPECT_NE(err.text().find(fmt::format("\"{}\" no está en el punto", layout::TrimSlashes(folder))),
              std::string::npos)
        << err.text();
  }
  EXPECT_TRUE(std::filesystem::is_empty(out()));
}

TEST_P(RestoreTest, AFileThatCannotBeReadKeepsItsOldCopyAndTheRestGoesOn) {
  FileEntry b = b_.File("b.txt", std::string(3 * 4096, 'b'));
  std::vector<FileEntry> tree = {b_.File("a.txt", "primero"), b, b_.File("c.txt", "tercero")};
  layout::Manifest m = b_.Save(tree, GetParam().shardSize);
  const std::string& lost = b.chunkIds[1];
  ASSERT_NO_FATAL_FAILURE(Lose(lost));
  testutil::WriteFile(at("b.txt"), "copia anterior");

  std::vector<RestoreProgress> reports;
  Error err = Restore(m, "", &reports);
  const std::string why = fmt::format("chunk {} de b.txt: store: objeto no encontrado", lost);
  EXPECT_TRUE(err.Is(kErrIncomplete)) << err.text();
  EXPECT_EQ(err.text(),
            "restore: 1 fichero no se pudo restaurar porque sus datos no se pueden leer de ningún "
            "destino (el primero: " +
                why + ")");
  EXPECT_EQ(left_, (std::map<std::string, std::string>{{"b.txt", why}}));
  EXPECT_EQ(Damaged(), (std::set<std::pair<size_t, std::string>>{{0, lost}}));
  EXPECT_EQ(testutil::ReadFileOrDie(at("a.txt")), "primero");
  EXPECT_EQ(testutil::ReadFileOrDie(at("b.txt")), "copia anterior");
  EXPECT_EQ(testutil::ReadFileOrDie(at("c.txt")), "tercero");
  EXPECT_EQ(reports.back().FilesDone, 2);
  EXPECT_TRUE(Leftovers(out()).empty());
}

// Three chunks bad in a point of a few hundred files: every other file comes back whole, the
// three are named, every bad chunk met is told (the later ones of a bad file too), and the
// first file in walk order is the one the error names, whichever a worker meets first.
TEST_P(RestoreTest, EveryFileWhoseDataCanBeReadIsRestored) {
  std::vector<FileEntry> tree = {b_.Dir("d")};
  std::map<std::string, std::string> content;
  for (int i = 0; i < 300; ++i) {
    const std::string path = fmt::format("d/f{:03}", i);
    content[path] = Random(i * 40 + 1, i);
    tree.push_back(b_.File(path, content[path], 0644, kT1, 2048));
  }
  FileEntry& first = tree[1 + 40];
  FileEntry& second = tree[1 + 150];
  FileEntry& third = tree[1 + 299];
  ASSERT_GE(third.chunkIds.size(), 4u);
  const std::string& flipped = first.chunkIds[0];
  const std::string& gone = second.chunkIds[1];
  const std::string& foreign = third.chunkIds[2];
  const std::string& also_gone = third.chunkIds[3];
  layout::Manifest m = b_.Save(tree, GetParam().shardSize);
  testutil::FlipBit(Stored(flipped), 30);
  ASSERT_NO_FATAL_FAILURE(Lose(gone));
  testutil::WriteFile(Stored(foreign), "no es un objeto sellado de este equipo");
  ASSERT_NO_FATAL_FAILURE(Lose(also_gone));

  Error err = Restore(m);
  EXPECT_TRUE(err.Is(kErrIncomplete)) << err.text();
  EXPECT_TRUE(
      err.text().starts_with("restore: 3 ficheros no se pudieron restaurar porque sus datos no se pueden leer "
                             "de ningún destino (el primero: descifrar chunk " +
                             flipped + " de d/f040: cryptobox: "))
      << err.text();
  std::vector<std::string> names;
  for (const auto& [path, why] : left_) names.push_back(path);
  EXPECT_EQ(names, (std::vector<std::string>{"d/f040", "d/f150", "d/f299"}));
  EXPECT_EQ(left_["d/f150"], fmt::format("chunk {} de d/f150: store: objeto no encontrado", gone));
  EXPECT_TRUE(std::string_view(left_["d/f299"]).starts_with(fmt::format("descifrar chunk {} de d/f299: ", foreign)));
  EXPECT_EQ(Damaged(),
            (std::set<std::pair<size_t, std::string>>{{0, flipped}, {0, gone}, {0, foreign}, {0, also_gone}}));
  for (const auto& [path, want] : content) {
    if (!left_.contains(path)) {
      EXPECT_EQ(testutil::ReadFileOrDie(at(path)), want) << path;
    }
  }
  for (const std::string& path : names) EXPECT_TRUE(Missing(at(path)));
  EXPECT_TRUE(Leftovers(out()).empty());
}

// A chunk the point's store lacks or holds damaged is read from another store that holds it;
// only one bad everywhere leaves its file out.
TEST_P(RestoreTest, ChunksBadHereAreReadFromTheCopies) {
  const std::string a_text = Random(3 * 4096, 1), b_text = Random(2 * 4096 + 1, 2);
  FileEntry a = b_.File("a.txt", a_text);
  FileEntry b = b_.File("b.txt", b_text);
  FileEntry c = b_.File("c.txt", "ce");
  std::vector<FileEntry> tree = {a, b, c, b_.HardLink("z", "c.txt", 2)};
  layout::Manifest m = b_.Save(tree, GetParam().shardSize);
  store::StorePtr empty = *store::NewFS(tmp_.Sub("vacia"));
  store::StorePtr copy = CopyOf("copia", tree);
  ASSERT_NO_FATAL_FAILURE(Lose(a.chunkIds[0]));
  testutil::FlipBit(Stored(a.chunkIds[2]), 20);
  testutil::FlipBit(Stored(b.chunkIds[1]), 20);
  // c.txt is bad in both: gone here, damaged in the copy.
  ASSERT_NO_FATAL_FAILURE(Lose(c.chunkIds[0]));
  testutil::FlipBit(Stored(c.chunkIds[0], "copia"), 20);
  testutil::WriteFile(at("z"), "enlace de antes");

  Error err = RestoreWithCopies(m, {empty, copy});
  EXPECT_TRUE(err.Is(kErrIncomplete)) << err.text();
  EXPECT_EQ(testutil::ReadFileOrDie(at("a.txt")), a_text);
  EXPECT_EQ(testutil::ReadFileOrDie(at("b.txt")), b_text);
  ASSERT_EQ(left_.size(), 2u);
  EXPECT_EQ(left_["c.txt"], fmt::format("chunk {} de c.txt: store: objeto no encontrado (tampoco en los otros 2 "
                                        "destinos)",
                                        c.chunkIds[0]));
  // The hard link to the file left out is left out too, not linked to what lay there.
  EXPECT_TRUE(left_["z"].starts_with(fmt::format("chunk {} de z: ", c.chunkIds[0])));
  EXPECT_EQ(testutil::ReadFileOrDie(at("z")), "enlace de antes");
  EXPECT_TRUE(Missing(at("c.txt")));
  using Told = std::set<std::pair<size_t, std::string>>;
  EXPECT_EQ(Damaged(), (Told{{0, a.chunkIds[0]},
                             {1, a.chunkIds[0]},
                             {0, a.chunkIds[2]},
                             {1, a.chunkIds[2]},
                             {0, b.chunkIds[1]},
                             {1, b.chunkIds[1]},
                             {0, c.chunkIds[0]},
                             {1, c.chunkIds[0]},
                             {2, c.chunkIds[0]}}));
  EXPECT_TRUE(Leftovers(out()).empty());
}

// A store that cannot be asked for a chunk (here a read error: a folder where the object should
// be) says nothing of what it holds: alone it stops the restore with its failure, as the rest
// would fail the same way; a copy that gives the chunk restores the file; a copy that cannot be
// asked while the point's store lacks the chunk leaves the file out as not answered (it may be
// whole there), saying to try again later.
TEST_P(RestoreTest, AStoreThatCannotBeAskedIsNoVerdictOnTheChunk) {
  const std::string b_text = Random(2 * 4096 + 5, 7);
  FileEntry b = b_.File("b.txt", b_text);
  std::vector<FileEntry> tree = {b_.File("a.txt", "primero"), b, b_.File("c.txt", "tercero")};
  layout::Manifest m = b_.Save(tree, GetParam().shardSize);
  const std::string& chunk = b.chunkIds[1];
  auto unreadable = [](const std::string& file) {
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
  };
  store::StorePtr copy = CopyOf("copia", tree);
  const std::string copied = Stored(chunk, "copia");

  // Alone.
  unreadable(Stored(chunk));
  testutil::WriteFile(at("b.txt"), "copia anterior");
  Error err = Restore(m);
  EXPECT_FALSE(err.Is(kErrIncomplete)) << err.text();
  EXPECT_TRUE(err.text().starts_with(fmt::format("chunk {} de b.txt: ", chunk))) << err.text();
  EXPECT_TRUE(left_.empty());
  EXPECT_TRUE(Damaged().empty());
  EXPECT_EQ(testutil::ReadFileOrDie(at("a.txt")), "primero");
  EXPECT_EQ(testutil::ReadFileOrDie(at("b.txt")), "copia anterior");

  // A copy that answers.
  EXPECT_FALSE(RestoreWithCopies(m, {copy})) << "with a copy";
  EXPECT_EQ(testutil::ReadFileOrDie(at("b.txt")), b_text);
  EXPECT_TRUE(Damaged().empty());

  // The point's store lacks it and the copy cannot be asked.
  ASSERT_EQ(::rmdir(Stored(chunk).c_str()), 0);
  unreadable(copied);
  testutil::WriteFile(at("b.txt"), "copia anterior");
  err = RestoreWithCopies(m, {copy});
  EXPECT_TRUE(err.Is(kErrIncomplete)) << err.text();
  EXPECT_TRUE(
      err.text().starts_with("restore: 1 fichero no se pudo restaurar porque un destino no respondió mientras "
                             "se leían sus datos: vuelve a intentarlo más tarde (el primero: "))
      << err.text();
  EXPECT_EQ(unanswered_, (std::set<std::string>{"b.txt"}));
  ASSERT_EQ(left_.size(), 1u);
  EXPECT_TRUE(
      left_["b.txt"].starts_with(fmt::format("chunk {} de b.txt: store: objeto no encontrado (otro destino "
                                             "no respondió: ",
                                             chunk)))
      << left_["b.txt"];
  EXPECT_EQ(Damaged(), (std::set<std::pair<size_t, std::string>>{{0, chunk}}));
  EXPECT_EQ(testutil::ReadFileOrDie(at("b.txt")), "copia anterior");
  EXPECT_EQ(testutil::ReadFileOrDie(at("c.txt")), "tercero");
  EXPECT_TRUE(Leftovers(out()).empty());

  // With a file damaged everywhere beside it, the end tells both.
  std::vector<FileEntry> two = {b, b_.File("d.txt", Random(4096 + 3, 9))};
  layout::Manifest m2 = b_.Save(two, GetParam().shardSize);
  store::StorePtr copy2 = CopyOf("copia", {two[1]});
  const std::string& lost = two[1].chunkIds[0];
  ASSERT_NO_FATAL_FAILURE(Lose(lost));
  ASSERT_NO_FATAL_FAILURE(Lose(lost, "copia"));
  err = RestoreWithCopies(m2, {copy2});
  EXPECT_TRUE(err.Is(kErrIncomplete)) << err.text();
  EXPECT_TRUE(
      err.text().starts_with("restore: 2 ficheros no se pudieron restaurar porque sus datos no se pueden "
                             "leer de ningún destino (el primero: "))
      << err.text();
  EXPECT_TRUE(
      err.text().ends_with("; 1 de ellos quizá estén enteros en un destino que no respondió: vuelve a "
                           "intentarlo más tarde"))
      << err.text();
  EXPECT_EQ(unanswered_, (std::set<std::string>{"b.txt"}));
  EXPECT_EQ(left_.size(), 2u);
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
  EXPECT_TRUE(err.text().starts_with("mkfifo p: ")) << err.text();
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
  EXPECT_TRUE(err.Is(kErrCanceled)) << err.text();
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

  // Twice: the second restore meets the read-only folders and files of the first.
  testing::UserRestore r =
      testing::RestoreAsUser(tmp_.Sub("store"), m, out(), kNobody, kNobody, {kNobody}, GetParam().workers, 2);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(testing::LStat(at("locked")).st_mode & 07777, 0555u);
  EXPECT_EQ(testing::LStat(at("docs/ro.txt")).st_mode & 07777, 0444u);
  EXPECT_EQ(testutil::ReadFileOrDie(at("locked/inside.txt")), "dentro");
  EXPECT_TRUE(Leftovers(out()).empty());
  ExpectTree(tree);
  EXPECT_EQ(testing::LStat(at("docs/a.txt")).st_uid, kNobody);
}

// The file is created by whichever thread writes its data: a file that cannot be created still
// ends the restore with its own name, after the files before it, and leaves no temporary file.
TEST_P(RestoreTest, AFileThatCannotBeCreatedFailsTheRestoreWithItsName) {
  constexpr uid_t kNobody = 65534;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  layout::Manifest m =
      b_.Save({b_.File("a.txt", "primero"), b_.Dir("ajena"), b_.File("ajena/dentro.txt", std::string(20000, 'd'))},
              GetParam().shardSize);
  ChownTree(tmp_.path(), kNobody);
  // The output folder is the user's, but a folder in it belongs to root and is closed to others.
  ASSERT_EQ(::mkdir(out().c_str(), 0755), 0);
  ASSERT_EQ(::chown(out().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::mkdir(at("ajena").c_str(), 0555), 0);

  testing::UserRestore r =
      testing::RestoreAsUser(tmp_.Sub("store"), m, out(), kNobody, kNobody, {kNobody}, GetParam().workers);
  EXPECT_TRUE(r.error.starts_with("open ajena/dentro.txt: ")) << r.error;
  EXPECT_EQ(testutil::ReadFileOrDie(at("a.txt")), "primero");
  EXPECT_TRUE(Missing(at("ajena/dentro.txt")));
  EXPECT_TRUE(Leftovers(out()).empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, RestoreTest, ::testing::Values(Mode{1, 0}, Mode{1, 3}, Mode{4, 0}, Mode{4, 3}),
                         [](const auto& info) {
                           return fmt::format("workers{}_{}", info.param.workers,
                                              info.param.shardSize == 0 ? "inline" : "sharded");
                         });

}  // namespace
}  // namespace vel::restore

/*
 * Checks the count of what a restore would replace against real files in a temporary output
 * folder. Each test saves a small point, puts files with chosen modification times where its
 * entries would land, and compares the counts and names that come back. One test then runs the
 * restore itself and counts again. The whole suite runs once for each way of storing the entries,
 * so the results must not depend on it.
 */
#include "engine/internal/restore/overwrites.h"

#include <gtest/gtest.h>

#include "engine/internal/restore/fixture_test.h"
#include "engine/internal/restore/restore.h"
#include "platform/files.h"
#include "platform/fsmeta.h"

namespace vel::restore {
namespace {

using testing::kTime;
using testing::PointBuilder;

class OverwritesTest : public ::testing::TestWithParam<int> {
 protected:
  OverwritesTest() : b_(tmp_.Sub("store")) {}

  // A point of Documentos (two files), fotos (one file, a link) and a file at the top, every
  // entry recorded at kTime.
  layout::Manifest Point() {
    return b_.Save(
        {
            b_.Dir("Documentos"),
            b_.File("Documentos/compra.txt", "leche"),
            b_.File("Documentos/notas.txt", "notas"),
            b_.Dir("fotos"),
            b_.File("fotos/playa.jpg", "jpg"),
            b_.Link("fotos/última", "playa.jpg"),
            b_.File("suelto.txt", "x"),
        },
        GetParam());
  }

  // `rel` in the output folder with `content`, last modified at `mtime`.
  void Put(const std::string& rel, std::string_view content, int64_t mtime) {
    std::string path = out() + "/" + rel;
    // These assertions pass when the returned Error is empty. A failed one leaves only Put, so the
    // calling test goes on.
    ASSERT_FALSE(platform::MkdirAll(platform::DirName(path), 0755));
    ASSERT_FALSE(platform::WriteFileAtomic(path, AsBytes(content), 0644));
    // Set after the write, which would otherwise leave the current time on the file.
    ASSERT_FALSE(platform::SetModTime(path, mtime));
  }

  Overwrites Find(const layout::Manifest& m, const std::string& folder, size_t max_names = 10) {
    Result<Overwrites> got = FindOverwrites(Context::Background(), b_.store(), b_.box(), m, folder, out(), max_names);
    // EXPECT rather than ASSERT, as ASSERT cannot be used in a function that returns a value; a
    // failure is recorded and zero counts are returned.
    EXPECT_TRUE(got.ok()) << got.error().text();
    return got.ok() ? *got : Overwrites{};
  }

  std::string out() const { return tmp_.Sub("salida"); }

  // Declared before b_, whose constructor takes a path from it.
  testutil::TempDir tmp_;
  PointBuilder b_;
};

TEST_P(OverwritesTest, AFolderThatIsMissingOrEmptyReplacesNothing) {
  layout::Manifest m = Point();
  Overwrites none = Find(m, "");
  EXPECT_EQ(none.Existing, 0);
  EXPECT_TRUE(none.Names.empty());
  ASSERT_FALSE(platform::MkdirAll(out() + "/Documentos", 0755));  // folders merge: nothing replaced
  EXPECT_EQ(Find(m, "").Existing, 0);
}

TEST_P(OverwritesTest, CountsWhatLiesAtTheRestoredPathsAndWhatChangedSinceThePoint) {
  layout::Manifest m = Point();
  Put("Documentos/compra.txt", "leche y pan", kTime + 3600);  // edited after the point
  Put("Documentos/notas.txt", "notas", kTime);                // as the point has it
  // Not an entry of the point, so it is not counted although it is the newest file here.
  Put("Documentos/otro.txt", "no está en el punto", kTime + 7200);
  Put("fotos/última", "un fichero donde el punto tiene un enlace", kTime - 60);
  Put("suelto.txt", "x", kTime + 1);

  Overwrites all = Find(m, "");
  // The four are compra.txt, notas.txt, última and suelto.txt; playa.jpg has nothing at its path.
  EXPECT_EQ(all.Existing, 4);
  // Newer is strict: kTime + 3600 and kTime + 1 count, while an equal time and kTime - 60 do not.
  EXPECT_EQ(all.Newer, 2);
  EXPECT_EQ(all.Names,
            (std::vector<std::string>{"Documentos/compra.txt", "suelto.txt", "Documentos/notas.txt", "fotos/última"}));

  // Only the folder asked for is looked at, and only so many names are given.
  Overwrites docs = Find(m, "Documentos", 1);
  // The limit of one name shortens Names but leaves the counts whole.
  EXPECT_EQ(docs.Existing, 2);
  EXPECT_EQ(docs.Newer, 1);
  EXPECT_EQ(docs.Names, (std::vector<std::string>{"Documentos/compra.txt"}));
  // Slashes around the folder make no difference; only the link's path is taken there.
  Overwrites fotos = Find(m, "/fotos/");
  EXPECT_EQ(fotos.Existing, 1);
  EXPECT_EQ(fotos.Newer, 0);
}

TEST_P(OverwritesTest, WhatItCountsIsWhatTheRestoreThenReplaces) {
  layout::Manifest m = Point();
  Put("Documentos/compra.txt", "leche y pan", kTime + 3600);
  ASSERT_EQ(Find(m, "Documentos").Newer, 1);
  ASSERT_FALSE(RestoreWith(Context::Background(), b_.store(), b_.box(), m, out(), {.Folder = "Documentos"}));
  EXPECT_EQ(*platform::ReadFile(out() + "/Documentos/compra.txt"), "leche");
  Overwrites after = Find(m, "Documentos");
  // Up from one, since the restore also wrote notas.txt; both now carry the recorded time, so
  // neither is newer.
  EXPECT_EQ(after.Existing, 2);
  EXPECT_EQ(after.Newer, 0);
}

TEST_P(OverwritesTest, AnOutputPathThatIsAFileIsAnError) {
  layout::Manifest m = Point();
  // Written directly, as Put would make the output path a folder.
  ASSERT_FALSE(platform::WriteFileAtomic(out(), AsBytes("no soy una carpeta"), 0644));
  EXPECT_FALSE(FindOverwrites(Context::Background(), b_.store(), b_.box(), m, "", out(), 5).ok());
}

// Inline entries (version 1) and entries in shards of two.
INSTANTIATE_TEST_SUITE_P(Versions, OverwritesTest, ::testing::Values(0, 2));

}  // namespace
}  // namespace vel::restore

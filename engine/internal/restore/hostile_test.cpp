// Points that try to write outside the output folder, through their own paths, links they make,
// or links already waiting in the output folder. A sentinel folder beside the output folder must
// come out of every one of them exactly as it went in.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "base/strings.h"
#include "engine/internal/restore/fixture_test.h"
#include "engine/internal/restore/restore.h"

namespace vel::restore {
namespace {

using layout::FileEntry;
using testing::PointBuilder;

// What a folder tree looks like, entry by entry, including link counts (a hard link made into
// it shows) and times.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // Keyed by path, so two snapshots compare equal whatever order the directories were read in.
  std::map<std::string, std::string> out;
  for (const auto& it : std::filesystem::recursive_directory_iterator(root)) {
    // Describes the entry itself rather than what a link points to, so a file swapped for a link
    // shows up in the mode.
    struct stat st = testing::LStat(it.path().string());
    std::string what =
        fmt::format("mode={:o} nlink={} mtime={} size={}", st.st_mode, st.st_nlink, st.st_mtime, st.st_size);
    // The content catches a rewrite that keeps both size and second. Other kinds are not opened,
    // as reading a fifo would block.
    if (S_ISREG(st.st_mode)) what += " " + testutil::ReadFileOrDie(it.path().string());
    out[it.path().string()] = what;
  }
  return out;
}

// One row of the table: `setup` runs before `entries` builds the point, and `refused` is looked
// for as a substring of the error text.
struct Case {
  std::string name;
  // The point's entries (written inline, in the order given); `s` is the sentinel folder.
  std::function<std::vector<FileEntry>(PointBuilder& b, const std::string& s)> entries;
  // What waits in the output folder `o` before the restore.
  std::function<void(const std::string& o, const std::string& s)> setup;
  std::string refused;  // the path the error names, or "" when the restore succeeds
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Returns void because ASSERT_EQ needs it. A failure leaves only this helper, though the test is
// still marked failed.
void Symlink(const std::string& target, const std::string& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0); }

// The lambdas run inside the test, once its folders exist. An empty `refused` means success, so
// the row for the empty path expects two quote characters instead. In the rows that succeed, a
// file or special file lands where a link already stands and has to replace it, leaving the target
// alone; a link standing in for a folder is refused.
std::vector<Case> Cases() {
  auto none = [](const std::string&, const std::string&) {};
  return {
      {"ParentElement", [](PointBuilder& b, auto&) { return std::vector{b.File("../sentinel/secreto", "x")}; }, none,
       "../sentinel/secreto"},
      {"ParentElementInside",
       [](PointBuilder& b, auto&) {
         // From `out/a` the two parent steps climb to the folder above `out`, so the path would
         // end at the sentinel's file.
         return std::vector{b.Dir("a"), b.File("a/../../sentinel/secreto", "x")};
       },
       none, "a/../../sentinel/secreto"},
      {"AbsolutePath", [](PointBuilder& b, auto& s) { return std::vector{b.File(s + "/secreto", "x")}; }, none, "/"},
      {"AbsoluteFolder", [](PointBuilder& b, auto& s) { return std::vector{b.Dir(s + "/dir", 0777)}; }, none, "/"},
      {"ParentFolder", [](PointBuilder& b, auto&) { return std::vector{b.Dir("..", 0777, 1)}; }, none, ".."},
      {"DotElement", [](PointBuilder& b, auto&) { return std::vector{b.File("./x", "x")}; }, none, "./x"},
      {"EmptyElement", [](PointBuilder& b, auto&) { return std::vector{b.File("a//x", "x")}; }, none, "a//x"},
      {"EmptyPath", [](PointBuilder& b, auto&) { return std::vector{b.Dir("", 0777, 1)}; }, none, "\"\""},
      {"NulByte", [](PointBuilder& b, auto&) { return std::vector{b.File(std::string("a\0b", 3), "x")}; }, none,
       "a\\x00b"},
      {"ForgedRawPath",
       [](PointBuilder& b, auto&) {
         // `path` is plain and only the raw bytes lead out, so a check of `path` alone would let
         // this entry through.
         FileEntry f = b.File("secreto", "x");
         std::string raw = "../sentinel/secreto";
         f.rawPath.assign(raw.begin(), raw.end());
         return std::vector{f};
       },
       none, "secreto"},
      {"ForgedRawFolder",
       [](PointBuilder& b, auto&) {
         // The expected text for this row keeps the quotes around the name, since a lone letter
         // would match almost any message.
         FileEntry d = b.Dir("a", 0777, 1);
         d.rawPath = {'.', '.'};
         return std::vector{d, b.File("a/x", "x")};
       },
       none, "\"a\""},
      {"BelowOwnLink",
       [](PointBuilder& b, auto& s) {
         // Making the link is allowed; the refusal must name the entry below it. Followed, the
         // link would lead to the sentinel's own `secreto`.
         return std::vector{b.Link("l", s), b.File("l/secreto", "x")};
       },
       none, "l/secreto"},
      {"FolderBelowOwnLink",
       [](PointBuilder& b, auto&) {
         // `dir` already exists in the sentinel, so following the link would show as mode 0777 and
         // mtime 1 there.
         return std::vector{b.Link("l", "../sentinel"), b.Dir("l/dir", 0777, 1)};
       },
       none, "l/dir"},
      {"SpecialBelowOwnLink",
       [](PointBuilder& b, auto& s) {
         // A fifo made through the link would appear as an extra key in the snapshot.
         return std::vector{b.Link("l", s), b.Special("l/fifo", "fifo")};
       },
       none, "l/fifo"},
      {"BelowExistingLink",
       [](PointBuilder& b, auto&) {
         // The link is waiting before the restore starts, so the folder entry `pre` meets it
         // rather than an empty place.
         return std::vector{b.Dir("pre"), b.File("pre/secreto", "x")};
       },
       [](auto& o, auto& s) { Symlink(s, o + "/pre"); }, "pre"},
      {"FolderOverExistingLink", [](PointBuilder& b, auto&) { return std::vector{b.Dir("pre", 0777, 1)}; },
       [](auto& o, auto& s) { Symlink(s + "/dir", o + "/pre"); }, "pre"},
      {"FileOverExistingLink", [](PointBuilder& b, auto&) { return std::vector{b.File("f", "nuevo")}; },
       [](auto& o, auto& s) { Symlink(s + "/secreto", o + "/f"); }, ""},
      {"FileOverExistingHardLink", [](PointBuilder& b, auto&) { return std::vector{b.File("h", "nuevo")}; },
       [](auto& o, auto& s) { ASSERT_EQ(::link((s + "/secreto").c_str(), (o + "/h").c_str()), 0); }, ""},
      {"FileAfterOwnLinkOfSamePath",
       [](PointBuilder& b, auto& s) {
         // The same path comes twice: the file has to take the link's place, since writing through
         // it would change the sentinel.
         return std::vector{b.Link("d", s + "/secreto"), b.File("d", "x")};
       },
       none, ""},
      {"SpecialOverExistingLink", [](PointBuilder& b, auto&) { return std::vector{b.Special("p", "fifo")}; },
       [](auto& o, auto& s) { Symlink(s + "/secreto", o + "/p"); }, ""},
      {"HardLinkToParent", [](PointBuilder& b, auto&) { return std::vector{b.HardLink("h", "../sentinel/secreto")}; },
       none, "h"},
      {"HardLinkToAbsolute", [](PointBuilder& b, auto& s) { return std::vector{b.HardLink("h", s + "/secreto")}; },
       none, "h"},
      {"HardLinkThroughOwnLink",
       [](PointBuilder& b, auto& s) {
         // A hard link made this way alters no content, but raises the link count of `secreto`
         // from 1 to 2, which the snapshot records.
         return std::vector{b.Link("l", s), b.HardLink("m", "l/secreto")};
       },
       none, "m"},
      {"HardLinkThroughExistingLink",
       [](PointBuilder& b, auto&) { return std::vector{b.HardLink("x", "pre/secreto")}; },
       [](auto& o, auto& s) { Symlink(s, o + "/pre"); }, "x"},
  };
}

class HostileTest : public ::testing::TestWithParam<Case> {};

TEST_P(HostileTest, NothingOutsideTheOutputFolderChanges) {
  testutil::TempDir tmp;
  // Siblings under one parent, so that `../sentinel` resolves from inside `out`.
  std::string sentinel = tmp.Sub("sentinel"), out = tmp.Sub("out");
  testutil::WriteFile(sentinel + "/secreto", "no tocar");
  testutil::WriteFile(sentinel + "/dir/f", "tampoco");
  // Differs from the builder's default 0644, so a mode applied to the wrong file shows.
  ASSERT_EQ(::chmod((sentinel + "/secreto").c_str(), 0600), 0);
  // Made here rather than by the restore, because the setups place their links in it.
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  // Must come before `setup`: the existing hard link raises `nlink` to 2, and replacing it in
  // `out` brings it back to the 1 recorded here.
  std::map<std::string, std::string> before = Snapshot(sentinel);
  GetParam().setup(out, sentinel);

  PointBuilder b(tmp.Sub("store"));
  layout::Manifest m = b.Save(GetParam().entries(b, sentinel));
  // Both rounds use the same output folder and `setup` is not repeated, so the second also meets
  // whatever the first left.
  for (int workers : {1, 4}) {
    Error err = RestoreWith(Context::Background(), b.store(), b.box(), m, out, RestoreOptions{.Workers = workers});
    if (GetParam().refused.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_TRUE(err.Is(kErrOutside)) << err.text();
      EXPECT_NE(err.text().find(GetParam().refused), std::string::npos) << err.text();
    }
    EXPECT_EQ(Snapshot(sentinel), before);
    std::vector<std::string> beside;
    // The snapshot covers only the sentinel; this catches an entry dropped next to it.
    for (const auto& it : std::filesystem::directory_iterator(tmp.path())) beside.push_back(it.path().filename());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"out", "sentinel", "store"}));
  }
}

// The row's name becomes part of the test's name, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Points, HostileTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vel::restore

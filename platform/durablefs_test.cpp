#include "platform/durablefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testutil/testutil.h"
#include "platform/powercutfs_test.h"

namespace vel::platform {
namespace {

using testutil::ReadFileOrDie;

TEST(FileWriter, CommitPutsWholeFileInPlace) {
  testutil::TempDir dir;
  std::string path = dir.Sub("a.eml");
  testutil::WriteFile(path + ".tmp", "leftover of a crash");
  Result<FileWriter> w = FileWriter::Create(RealFileSystem(), path + ".tmp");
  ASSERT_TRUE(w.ok()) << w.error().text();
  ASSERT_FALSE(w->Write(AsBytes("hello ")));
  ASSERT_FALSE(w->Write(AsBytes("world")));
  EXPECT_EQ(w->size(), 11u);
  EXPECT_FALSE(Exists(path));  // nothing at the final name before the commit
  ASSERT_FALSE(w->Commit(path));
  EXPECT_EQ(ReadFileOrDie(path), "hello world");
  EXPECT_FALSE(Exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileWriter, CommitNewKeepsExistingFile) {
  testutil::TempDir dir;
  std::string path = dir.Sub("a.eml");
  testutil::WriteFile(path, "first");
  Result<FileWriter> w = FileWriter::Create(RealFileSystem(), path + ".tmp");
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE(w->Write(AsBytes("second")));
  Error e = w->CommitNew(path);
  EXPECT_TRUE(e.Is(ErrKind::kExists)) << e.text();
  EXPECT_EQ(ReadFileOrDie(path), "first");
  EXPECT_FALSE(Exists(path + ".tmp"));
}

TEST(FileWriter, DroppedWriterLeavesNothing) {
  testutil::TempDir dir;
  std::string tmp = dir.Sub("b.eml.tmp");
  {
    Result<FileWriter> w = FileWriter::Create(RealFileSystem(), tmp);
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE(w->Write(AsBytes("half")));
    EXPECT_TRUE(Exists(tmp));
  }
  EXPECT_FALSE(Exists(tmp));
}

// A power cut at any sync of a streamed write, whether the cut keeps folder entries written
// early or not, leaves the old file (or none) or the new one whole; a commit that returned is
// the new one.
TEST(FileWriter, CommitSurvivesAPowerCutAnywhere) {
  using testing::PowerCutFS;
  struct Case {
    const char* name;
    bool replace;  // Commit over an old file, else CommitNew where there is none
    PowerCutFS::Entries entries;
  };
  const Case cases[] = {
      {"commit, entries lost", true, PowerCutFS::Entries::kLost},
      {"commit, entries kept", true, PowerCutFS::Entries::kKept},
      {"commit new, entries lost", false, PowerCutFS::Entries::kLost},
      {"commit new, entries kept", false, PowerCutFS::Entries::kKept},
  };
  const std::string whole = std::string(5000, 'n') + "fin";
  for (const Case& c : cases) {
    testutil::TempDir dir;
    const std::string path = dir.Sub("a.eml");
    for (int cut = 1;; ++cut) {
      (void)RemoveFile(path);
      if (c.replace) testutil::WriteFile(path, "old");
      PowerCutFS fs(c.entries);
      fs.CutAtSync(cut);
      Error done = [&]() -> Error {
        VEL_ASSIGN_OR_RETURN(FileWriter w, FileWriter::Create(fs, path + ".tmp"));
        VEL_TRY(w.Write(AsBytes(std::string_view(whole).substr(0, 3000))));
        VEL_TRY(w.Write(AsBytes(std::string_view(whole).substr(3000))));
        return c.replace ? w.Commit(path) : w.CommitNew(path);
      }();
      if (!fs.cut()) fs.CutNow();
      if (done) {
        EXPECT_TRUE(done.Is(testing::kErrPowerCut)) << c.name << ", cut at sync " << cut << ": " << done.text();
      }
      Result<std::string> found = ReadFile(path);
      if (!done) {
        ASSERT_TRUE(found.ok()) << c.name << ", cut at sync " << cut;
      }
      if (found.ok()) {
        EXPECT_TRUE(*found == whole || (c.replace && *found == "old"))
            << c.name << ", cut at sync " << cut << ": " << found->size() << " bytes";
      } else {
        EXPECT_FALSE(c.replace) << c.name << ", cut at sync " << cut;
      }
      if (!done) {
        EXPECT_GE(cut, 3) << c.name;  // the file, then its folder, before the cut
        break;
      }
    }
  }
}

// A failure of any one call leaves no temporary file, and the old file unless the commit went
// through.
TEST(FileWriter, FailedCallLeavesNoTemporaryFile) {
  testutil::TempDir dir;
  const std::string path = dir.Sub("a.eml");
  for (int fail = 1;; ++fail) {
    testutil::WriteFile(path, "old");
    testing::PowerCutFS fs;
    fs.FailCall(fail, Error::New("fallo inyectado"));
    Error e = WriteFileAtomic(fs, path, AsBytes("new"), kPrivateFileMode);
    if (fs.calls() < fail) break;  // every call has failed once
    EXPECT_EQ(e.text(), "fallo inyectado") << "call " << fail;
    EXPECT_FALSE(Exists(path + ".tmp")) << "call " << fail;
    const std::string found = ReadFileOrDie(path);
    EXPECT_TRUE(found == "old" || found == "new") << "call " << fail;
  }
}

}  // namespace
}  // namespace vel::platform

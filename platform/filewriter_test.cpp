/*
 * Exercises the writer against real files in a temporary folder: a commit that replaces a stale
 * temporary file, a refused commit onto an existing name, and a writer dropped before committing.
 */
#include "platform/filewriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testutil/testutil.h"

namespace vel::platform {
namespace {

using testutil::ReadFileOrDie;

TEST(FileWriter, CommitPutsWholeFileInPlace) {
  testutil::TempDir dir;
  std::string path = dir.Sub("a.eml");
  // These 19 bytes are longer than the 11 written below, so reusing the file without emptying it
  // would leave a visible tail.
  testutil::WriteFile(path + ".tmp", "leftover of a crash");
  Result<FileWriter> w = FileWriter::Create(path + ".tmp");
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
  // The mask drops the file type bits, leaving the permissions set by Create's default mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileWriter, CommitNewKeepsExistingFile) {
  testutil::TempDir dir;
  std::string path = dir.Sub("a.eml");
  testutil::WriteFile(path, "first");
  Result<FileWriter> w = FileWriter::Create(path + ".tmp");
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE(w->Write(AsBytes("second")));
  Error e = w->CommitNew(path);
  EXPECT_TRUE(e.Is(ErrKind::Exists)) << e.text();
  EXPECT_EQ(ReadFileOrDie(path), "first");
  // A refused commit also removes its temporary file.
  EXPECT_FALSE(Exists(path + ".tmp"));
}

TEST(FileWriter, DroppedWriterLeavesNothing) {
  testutil::TempDir dir;
  std::string tmp = dir.Sub("b.eml.tmp");
  {
    // The inner scope ends without a commit, so the destructor has to do the removal.
    Result<FileWriter> w = FileWriter::Create(tmp);
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE(w->Write(AsBytes("half")));
    EXPECT_TRUE(Exists(tmp));
  }
  EXPECT_FALSE(Exists(tmp));
}

}  // namespace
}  // namespace vel::platform

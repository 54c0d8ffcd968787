/*
 * Feeds texts with an embedded NUL to calls that pass strings to the system, and expects a refusal
 * of kind kInvalid instead of work on the shortened text. The first test runs a table of path
 * calls, each wrapped in a lambda that reduces its result to an Error, so one loop can apply the
 * same checks. The second spawns children with a bad argument and a bad environment entry, and
 * pins the exact messages.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/testutil/testutil.h"
#include "platform/dirfd.h"
#include "platform/durablefs.h"
#include "platform/fsmeta.h"
#include "platform/lockfile.h"
#include "platform/process.h"
#include "platform/unixsock.h"

namespace vel::platform {
namespace {

// A C path ends at its first NUL: "p\0q" handed to the system is "p". Every call that turns a
// text into a path refuses one holding a NUL, and creates nothing at the place before it.
TEST(Files, PathsHoldingANulAreRefusedBeforeTheSystemSeesThem) {
  testutil::TempDir dir;
  const std::string cut = dir.Sub("p");
  // The explicit length 2 keeps the NUL: from the bare literal the string would be empty. Through
  // c_str() this path reads as `cut`, which is the place the loop watches.
  const std::string bad = cut + std::string("\0q", 2);
  // A real file, so that two-path calls such as Rename have a valid other side and the NUL is what
  // makes them fail.
  const std::string good = dir.Sub("bien");
  testutil::WriteFile(good, "x");
  auto dir_fd = OpenDir(dir.path());
  ASSERT_TRUE(dir_fd.ok());
  // Borrowed from dir_fd, which has to stay open while the lambdas below run.
  const int at = dir_fd->get();
  const std::string bad_name = std::string("p\0q", 3);

  struct Case {
    const char* call;
    std::function<Error()> run;
  } cases[] = {
      {"MkdirAll", [&] { return MkdirAll(bad); }},
      {"WriteFileAtomic", [&] { return WriteFileAtomic(bad, AsBytes("x")); }},
      {"WriteFileNew", [&] { return WriteFileNew(bad, AsBytes("x")); }},
      {"ReadFile", [&] { return ReadFile(bad).error(); }},
      {"ReadFileBytes", [&] { return ReadFileBytes(bad).error(); }},
      {"FsyncDir", [&] { return FsyncDir(bad); }},
      {"RemoveFile", [&] { return RemoveFile(bad); }},
      {"StatFile", [&] { return StatFile(bad).error(); }},
      {"OpenAppend", [&] { return OpenAppend(bad).error(); }},
      {"WriteUniqueTemp", [&] { return WriteUniqueTemp(bad, AsBytes("x"), 0600, false).error(); }},
      {"Rename from", [&] { return Rename(bad, good); }},
      {"Rename to", [&] { return Rename(good, bad); }},
      {"SyncFileSystemsOf",
       [&] {
         // The valid path comes first, so a check of the first element alone would not pass.
         return SyncFileSystemsOf({good, bad});
       }},
      {"MakeTempDir", [&] { return MakeTempDir(bad, "t").error(); }},
      {"OpenDirNoFollow", [&] { return OpenDirNoFollow(at, bad_name).error(); }},
      {"MakeDirAt", [&] { return MakeDirAt(at, bad_name, 0700); }},
      {"CreateFileAt", [&] { return CreateFileAt(at, bad_name, 0600).error(); }},
      {"RenameAt", [&] { return RenameAt(at, "bien", bad_name); }},
      {"SymlinkAt", [&] { return SymlinkAt(bad, at, "enlace"); }},
      {"LinkAt", [&] { return LinkAt(at, "bien", at, bad_name); }},
      {"MakeFifoAt", [&] { return MakeFifoAt(at, bad_name, 0600); }},
      {"OpenDir", [&] { return OpenDir(bad).error(); }},
      {"OpenReadBeneath", [&] { return OpenReadBeneath(at, bad_name).error(); }},
      {"StatAt", [&] { return StatAt(at, bad_name).error(); }},
      {"MakeSymlink", [&] { return MakeSymlink("bien", bad); }},
      {"SetModTime", [&] { return SetModTime(bad, 0); }},
      {"FileWriter", [&] { return FileWriter::Create(RealFileSystem(), bad, 0600).error(); }},
      {"FileLock", [&] { return FileLock::TryLock(bad).error(); }},
      {"ListenUnixPrivate", [&] { return ListenUnixPrivate(bad, 1).error(); }},
      {"DialUnix", [&] { return DialUnix(bad).error(); }},
  };
  for (const auto& c : cases) {
    Error e = c.run();
    EXPECT_TRUE(e.Is(ErrKind::kInvalid)) << c.call << ": " << e.text();
    EXPECT_NE(e.text().find("contiene un carácter NUL"), std::string::npos) << c.call << ": " << e.text();
    // Checked after each call, so that a stray file is blamed on the call that made it.
    EXPECT_FALSE(Exists(cut)) << c.call << " created the place before the NUL";
  }
  EXPECT_FALSE(Exists(bad));
  // The message shows the NUL as the four characters \x00, so the text after it stays visible.
  EXPECT_EQ(CheckPathText(bad).text(),
            "la ruta \"" + cut + "\\x00q\" contiene un carácter NUL: ninguna ruta puede llevarlo");
  EXPECT_TRUE(CheckPathText(good).ok());
}

// A child gets its arguments and environment as C strings: one holding a NUL is refused before
// the fork, and the error does not show the text (it may be a secret).
TEST(Files, ChildArgumentsAndEnvironmentHoldingANulAreRefused) {
  SpawnOptions arg;
  // Length 11 counts nine characters before the NUL, the NUL itself and the final "b".
  arg.argv = {"/bin/true", std::string("--path=/a\0b", 11)};
  auto a = Process::Spawn(arg);
  ASSERT_FALSE(a.ok());
  // Arguments count from argv[0], so the bad one is number 1, and the program appears by its base
  // name.
  EXPECT_EQ(a.error().text(), "process: el argumento 1 de \"true\" contiene un carácter NUL");

  SpawnOptions env;
  env.argv = {"/bin/true"};
  // Length 28 is 20 for the name and "=", then "se", the NUL and "creto". The expected error stops
  // at the name, so neither half of the value appears.
  env.env = {"HOME=/h", std::string("VELATRA_REMOTE_PASS=se\0creto", 28)};
  auto e = Process::Spawn(env);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "process: la variable de entorno VELATRA_REMOTE_PASS contiene un carácter NUL");
  EXPECT_TRUE(e.error().Is(ErrKind::kInvalid));
}

}  // namespace
}  // namespace vel::platform

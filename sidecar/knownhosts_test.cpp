/*
 * Exercises RecordHostKeys on real files in temporary folders: how new lines join existing
 * content, whether simultaneous writers lose each other's lines, and what is left after a
 * simulated power cut. The first two tests write through the real file system, while the last
 * passes in a PowerCutFS that fails at a chosen sync.
 */
#include "sidecar/knownhosts.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/testutil/testutil.h"
#include "platform/files.h"
#include "platform/powercutfs_test.h"

namespace vel::sidecar {
namespace {

using testutil::ReadFileOrDie;

TEST(RecordHostKeys, AddsLinesAfterWhatIsThere) {
  const std::string keys = "[h]:2222 ssh-ed25519 AAAAC3Nza\n[h]:2222 ssh-rsa AAAAB3Nza\n";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file yet
    std::string after;
  } cases[] = {
      {"no file", std::nullopt, keys},
      {"empty file", "", keys},
      {"earlier lines", "a ssh-ed25519 AAAA\n", "a ssh-ed25519 AAAA\n" + keys},
      {"last line without its end", "a ssh-ed25519 AAAA", "a ssh-ed25519 AAAA\n" + keys},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    const std::string path = dir.Sub("known_hosts");
    if (c.before) testutil::WriteFile(path, *c.before);
    // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success.
    ASSERT_FALSE(RecordHostKeys(platform::RealFileSystem(), path, keys)) << c.name;
    EXPECT_EQ(ReadFileOrDie(path), c.after) << c.name;
    EXPECT_EQ(platform::StatFile(path)->perm, 0600u) << c.name;
    EXPECT_FALSE(platform::Exists(path + ".tmp")) << c.name;
    EXPECT_FALSE(platform::Exists(path + ".lock")) << c.name;
  }
}

// Services of several jobs that trust their servers at once each keep their lines.
TEST(RecordHostKeys, ConcurrentWritersKeepEveryLine) {
  testutil::TempDir dir;
  const std::string path = dir.Sub("known_hosts");
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<Error> errors(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      errors[i] = RecordHostKeys(platform::RealFileSystem(), path, fmt::format("h{} ssh-ed25519 AAAA{}\n", i, i));
    });
  }
  for (std::thread& t : writers) t.join();
  const std::string content = ReadFileOrDie(path);
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_FALSE(errors[i]) << errors[i].text();
    EXPECT_NE(content.find(fmt::format("h{} ssh-ed25519 AAAA{}\n", i, i)), std::string::npos) << content;
  }
  // Catches duplicated or stray text that the searches above would miss. With eight writers every
  // index has one digit, so all lines are 21 bytes long and the total must be 168; more than ten
  // writers would break this sum.
  EXPECT_EQ(content.size(), kWriters * std::string("h0 ssh-ed25519 AAAA0\n").size());
}

// A power cut at any sync leaves the old lines or all the new ones, never a line cut short.
TEST(RecordHostKeys, SurvivesAPowerCutAnywhere) {
  testutil::TempDir dir;
  const std::string path = dir.Sub("known_hosts");
  const std::string before = "a ssh-ed25519 AAAA\n";
  const std::string keys = "[h]:2222 ssh-ed25519 " + std::string(3000, 'K') + "\n";
  for (auto entries : {platform::testing::PowerCutFS::Entries::kLost, platform::testing::PowerCutFS::Entries::kKept}) {
    // Moves the cut one sync later each round until the call succeeds, which happens once the cut
    // lies beyond its last sync. The file is reset first so that every round starts from the same
    // old line.
    for (int cut = 1;; ++cut) {
      testutil::WriteFile(path, before);
      platform::testing::PowerCutFS fs(entries);
      fs.CutAtSync(cut);
      Error e = RecordHostKeys(fs, path, keys);
      // When the call finished before the chosen sync, the power is cut right after it returns, so
      // lines reported as recorded must already be durable.
      if (!fs.cut()) fs.CutNow();
      const std::string found = ReadFileOrDie(path);
      // The old content is acceptable only if an error was reported. The new content is acceptable
      // either way, since the cut may strike after the replacement took effect.
      EXPECT_TRUE(found == before + keys || (e && found == before)) << "cut at sync " << cut << ": " << found.size();
      if (!e) break;
    }
  }
}

}  // namespace
}  // namespace vel::sidecar

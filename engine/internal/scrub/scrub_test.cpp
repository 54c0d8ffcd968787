/*
 * Builds small backup points in a temporary store, damages them on disk and checks what a scrub
 * reports. The fixture's Point() saves the point and keeps two of its entries, whose chunk ids
 * lead through Path() to the stored objects a test deletes or rewrites. Scrub() then runs over the
 * same store and box, and the test compares counts, problems and damaged ids. The parametrised
 * tests cover manifests with inline entries, sharded ones, or both.
 */
#include "engine/internal/scrub/scrub.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/internal/restore/fixture_test.h"
#include "engine/internal/store/testing/memstore.h"

namespace vel::scrub {
namespace {

using layout::FileEntry;
using restore::testing::PointBuilder;

}  // namespace

// Sits outside the unnamed namespace because GoogleTest finds it by argument-dependent lookup,
// which searches vel::scrub, the namespace of Problem, and would not look into an unnamed one.
void PrintTo(const Problem& p, std::ostream* os) { *os << p.Key << ": " << p.Reason; }

namespace {

// The parameter is handed to Save: 0 keeps the entries inline in the manifest, any other value
// used here spreads them over shards.
class ScrubTest : public ::testing::TestWithParam<int> {
 protected:
  ScrubTest() : b_(tmp_.Sub("store")) {}

  // Three files (two chunks, one chunk, three chunks), an empty file, a folder, a link, a hard
  // link and a special entry: six chunk occurrences and three files with content.
  layout::Manifest Point() {
    // 8000 bytes split into chunks of 4096 and 3904, so the two differ although every byte is the
    // same.
    a_ = b_.File("a.txt", std::string(8000, 'a'));
    // Varied bytes give the three chunks different contents, so damaging one leaves the other two
    // whole.
    Bytes varied = testutil::PseudoRandomBytes(3 * 4096, 3);
    c_ = b_.File("d/c.txt", std::string(varied.begin(), varied.end()));
    return b_.Save({a_, b_.File("b.txt", "bbb"), b_.Dir("d"), c_, b_.File("d/e.txt", ""), b_.Link("l", "a.txt"),
                    b_.HardLink("m", "a.txt", 8000), b_.Special("p", "fifo")},
                   GetParam());
  }
  // Seed 0 would draw a random seed, so it is replaced by a fixed one. With default options the
  // samples of 64 and 16 exceed the point's 6 occurrences and 3 files, so any damage is sure to be
  // met.
  RunResult Scrub(const layout::Manifest& m, Options opts = {}) {
    if (opts.Seed == 0) opts.Seed = 99;
    return scrub::Run(Context::Background(), b_.store(), b_.box(), m, opts);
  }
  std::string Path(const std::string& id) { return tmp_.Sub("store/" + b_.ChunkKey(id)); }

  // Must stay declared before b_, which is built on a folder inside it and has to be destroyed
  // first.
  testutil::TempDir tmp_;
  PointBuilder b_;
  // Filled by Point(), so a test calls that before it reads their chunk ids.
  FileEntry a_, c_;
};

TEST_P(ScrubTest, HealthyPointChecksEveryOccurrenceWhenTheSampleIsLarger) {
  layout::Manifest m = Point();
  std::vector<std::string> lines;
  RunResult got = Scrub(m, Options{.Log = [&](std::string_view l) { lines.emplace_back(l); }});
  ASSERT_FALSE(got.error) << got.error.text();
  ASSERT_TRUE(got.report.has_value());
  const Report& r = *got.report;
  EXPECT_TRUE(r.Healthy());
  EXPECT_EQ(r.ChunksChecked, 6);
  EXPECT_EQ(r.FilesChecked, 3);
  EXPECT_EQ(r.FilesBytes, 8000 + 3 + 3 * 4096);
  EXPECT_GT(r.ChunksBytes, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format("scrub: 6 chunks ({} bytes) y 3 ficheros ({} bytes) verificados, 0 problemas",
                                  r.ChunksBytes, r.FilesBytes));
  // A healthy report encodes without any key for problems, and Damaged does not appear either.
  EXPECT_EQ(json::Encode(r), fmt::format(R"({{"chunksChecked":6,"chunksBytes":{},"filesChecked":3,"filesBytes":{}}})",
                                         r.ChunksBytes, r.FilesBytes));
}

TEST_P(ScrubTest, DeletedChunkIsReportedForTheChunkAndForItsFile) {
  layout::Manifest m = Point();
  const std::string& id = c_.chunkIds[1];
  ASSERT_EQ(::unlink(Path(id).c_str()), 0);
  RunResult got = Scrub(m);
  ASSERT_FALSE(got.error);
  EXPECT_FALSE(got.report->Healthy());
  // The chunk pass comes before the file pass, so the lost object is listed first under its key,
  // then the file that needs it under its path.
  EXPECT_EQ(got.report->Problems,
            (std::vector<Problem>{{b_.ChunkKey(id), "no se pudo descargar: store: objeto no encontrado"},
                                  {"d/c.txt", fmt::format("chunk {}: store: objeto no encontrado", id)}}));
  EXPECT_EQ(got.report->ChunksChecked, 5);
  EXPECT_EQ(got.report->FilesChecked, 2);
  EXPECT_EQ(got.report->Damaged, std::set<std::string>{id});
}

TEST_P(ScrubTest, CorruptedChunkIsReportedAsTampered) {
  layout::Manifest m = Point();
  const std::string& id = a_.chunkIds[0];
  std::string sealed = testutil::ReadFileOrDie(Path(id));
  // One flipped bit keeps the length, so it is authentication on opening that fails, not a size
  // check.
  sealed[sealed.size() / 2] ^= 0x01;
  testutil::WriteFile(Path(id), sealed);
  RunResult got = Scrub(m);
  ASSERT_FALSE(got.error);
  std::string auth = cryptobox::kErrAuthFailed.text();
  EXPECT_EQ(got.report->Problems, (std::vector<Problem>{{b_.ChunkKey(id), "corrupto o manipulado: " + auth},
                                                        {"a.txt", fmt::format("chunk {} corrupto: {}", id, auth)}}));
  EXPECT_EQ(got.report->Damaged, std::set<std::string>{id});
}

TEST_P(ScrubTest, ContentOfAnotherIdAndAWrongSizeAreProblems) {
  layout::Manifest m = Point();
  // A chunk sealed under a's identifier but holding other bytes of the same length.
  const std::string& id = a_.chunkIds[1];
  // 3904 bytes, as long as a.txt's real second chunk: the file still rebuilds to 8000 bytes and
  // passes, and only the chunk check notices the swap.
  std::string other(8000 - 4096, 'z');
  testutil::WriteFile(Path(id), std::string(AsText(*b_.box()->Seal(AsBytes(other), id))));
  RunResult got = Scrub(m);
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.report->Problems, (std::vector<Problem>{{b_.ChunkKey(id), "el contenido no corresponde al id"}}));
  EXPECT_EQ(got.report->Damaged, std::set<std::string>{id});

  FileEntry wrong = b_.File("x.txt", "doce bytes..");
  wrong.size = 20;
  got = Scrub(b_.Save({wrong}, GetParam()));
  EXPECT_EQ(got.report->Problems, (std::vector<Problem>{{"x.txt", "reconstruye 12 bytes, el manifiesto dice 20"}}));
  EXPECT_TRUE(got.report->Damaged.empty());  // its chunks are whole: the manifest is what is wrong
  EXPECT_EQ(json::Encode(got.report->Problems[0]),
            R"({"key":"x.txt","reason":"reconstruye 12 bytes, el manifiesto dice 20"})");
}

TEST_P(ScrubTest, SampleSizesDefaultAndSeedsRepeat) {
  std::vector<FileEntry> entries;
  for (int i = 0; i < 40; ++i) {
    // Each number is padded with dashes to 5000 bytes and cut every 1000. The last four chunks of
    // every file hold the same bytes, so there are 200 occurrences but only 41 distinct contents,
    // and a count of 64 shows that occurrences are sampled.
    entries.push_back(b_.File(fmt::format("f{:02}", i), fmt::format("{:-<5000}", i), 0644, 1, 1000));  // 5 chunks
  }
  layout::Manifest m = b_.Save(entries, GetParam() == 0 ? 0 : 7);
  RunResult got = Scrub(m, Options{.SampleChunks = -3, .SampleFiles = 0});
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.report->ChunksChecked, 64);
  EXPECT_EQ(got.report->FilesChecked, 16);

  // Calls Run directly with a store that records the keys fetched. Comparing those lists checks
  // both which objects were picked and their order.
  auto sampled = [&](uint64_t seed) {
    auto log = std::make_shared<store::testing::PassThrough>(b_.store());
    scrub::Run(Context::Background(), log, b_.box(), m, Options{.SampleChunks = 10, .SampleFiles = 3, .Seed = seed});
    return log->KeysOf(store::testing::Op::kGet);
  };
  std::vector<std::string> first = sampled(12345);
  EXPECT_EQ(sampled(12345), first);
  EXPECT_NE(sampled(54321), first);
}

// Only sharded points read shards.
class ScrubShardTest : public ScrubTest {};

TEST_P(ScrubShardTest, AnUnreadableShardEndsTheRunWithoutReport) {
  layout::Manifest m = Point();
  testutil::WriteFile(tmp_.Sub("store/" + m.shards[0].key), "dañado");
  RunResult got = Scrub(m);
  EXPECT_FALSE(got.report.has_value());
  // rfind from position 0 matches only at the start, so this pins the prefix and the shard's key
  // and leaves the underlying reason open.
  EXPECT_EQ(got.error.text().rfind("scrub: recorriendo el manifiesto: descifrar shard " + m.shards[0].key + ": ", 0),
            0u)
      << got.error.text();
}

TEST_P(ScrubTest, CancelledRunKeepsTheReportSoFar) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  RunResult got = scrub::Run(ctx, b_.store(), b_.box(), Point(), Options{.Seed = 1});
  EXPECT_TRUE(got.error.Is(kErrCanceled));
  // The inline walk does not look at the context; a sharded one stops before its first shard.
  if (GetParam() == 0) {
    ASSERT_TRUE(got.report.has_value());
    EXPECT_EQ(got.report->ChunksChecked, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, ScrubTest, ::testing::Values(0, 3),
                         [](const auto& info) { return info.param == 0 ? "inline" : "sharded"; });

// A derived fixture needs its own instantiation. Only the sharded value is given, since the test
// indexes shards[0], which needs at least one shard.
INSTANTIATE_TEST_SUITE_P(Entries, ScrubShardTest, ::testing::Values(3), [](const auto&) { return "sharded"; });

TEST(Report, HealthyMeansNoProblem) {
  Report r;
  EXPECT_TRUE(r.Healthy());
  r.Problems.push_back({"k", "r"});
  EXPECT_FALSE(r.Healthy());
}

}  // namespace
}  // namespace vel::scrub

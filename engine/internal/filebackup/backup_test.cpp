/*
 * Runs whole backups of small folder trees built on disk and checks what comes out: the manifest,
 * the run's counts, the progress reports, what reached the sink and what is left in the work
 * folder. A test writes a tree under the fixture's root, takes the fixture's options, changes what
 * it is about and runs. Tests of a second run hand the first run's manifest back as the previous
 * point, so the order of the two runs matters. Where descriptors are counted, the store is written
 * to first, so that the ones it holds for itself are in both counts.
 */
#include "engine/internal/filebackup/backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "engine/internal/filebackup/fixture_test.h"
#include "engine/internal/layout/keys.h"
#include "engine/internal/layout/writer.h"
#include "platform/fdio.h"

namespace vel::filebackup {
namespace {

using testing::BackupFixture;
using testing::kStart1;
using testing::kStart2;

class BackupRun : public BackupFixture {};

TEST_F(BackupRun, FirstRunRecordsTheTreeInDFSOrderAndDeletesTheSpool) {
  Write("a/b.txt", std::string(300 << 10, 'x'));  // several chunks of the small chunker
  // A space (0x20) sorts below a slash (0x2f), so plain byte order would put this name between "a"
  // and "a/b.txt". DFS order keeps the subtree of "a" together and puts it after "a/empty".
  Write("a b.txt", "sibling after the folder's subtree");
  Write("a/empty", "");
  Write("z.bin", "zz");
  ASSERT_EQ(::symlink("a/b.txt", Path("link").c_str()), 0);
  ASSERT_EQ(::chmod(Path("a").c_str(), 0750), 0);

  Options o = Opts();
  std::vector<Progress> reports;
  o.OnProgress = [&](const Progress& p) { reports.push_back(p); };
  auto r = Run(o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const layout::Manifest& m = r->manifest;

  EXPECT_EQ(Paths(m), (std::vector<std::string>{"a", "a/b.txt", "a/empty", "a b.txt", "link", "z.bin"}));
  EXPECT_EQ(m.version, 1);
  EXPECT_EQ(m.createdAtUnix, kStart1);
  EXPECT_EQ(m.chunkSize, testing::kSmallCDC.Avg);
  EXPECT_EQ(m.chunkPrefix, "chunks/");
  EXPECT_EQ(m.chunker, "fastcdc-v1");
  EXPECT_FALSE(m.mixedInstants);
  // 307200 bytes of a/b.txt, 34 of "a b.txt" and 2 of z.bin make 307236. The folder, the link and
  // the empty file add nothing.
  EXPECT_EQ(m.totalBytes, (300 << 10) + 34 + 2);
  EXPECT_TRUE(m.skipped.empty());

  const auto* dir = Find(m, "a");
  EXPECT_TRUE(dir->isDir);
  EXPECT_EQ(dir->mode, 0750u);
  EXPECT_EQ(dir->size, 0);
  const auto* big = Find(m, "a/b.txt");
  EXPECT_GT(big->chunkIds.size(), 1u);
  EXPECT_EQ(big->modTimeUnix, 1600000000);
  EXPECT_EQ(big->uid, 0u);  // no Unix metadata unless asked
  EXPECT_TRUE(Find(m, "a/empty")->chunkIds.empty());
  EXPECT_EQ(Find(m, "link")->symlink, "a/b.txt");
  ExpectRestorable(m);

  const RunStats& s = r->stats;
  // Entries are counted, not just regular files: one folder, four files and one link.
  EXPECT_EQ(s.FilesTotal, 6);
  EXPECT_EQ(s.BytesRead, m.totalBytes);
  EXPECT_EQ(s.FilesReused, 0);
  EXPECT_GT(s.ChunksUploaded, 0);
  // The total starts as an estimate from file sizes and the average chunk size. By the end it has
  // to match what was really processed, or the last report would not read as complete.
  EXPECT_EQ(s.ChunksTotal, s.chunksProcessed);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), (Progress{s.chunksProcessed, s.chunksProcessed, s.BytesUploaded}));
  EXPECT_FALSE(Spool(o).has_value());
  EXPECT_EQ(::rmdir(work_.c_str()), 0);  // the spool, its "-wal" and "-shm" and its lock are gone
}

TEST_F(BackupRun, UnchangedSecondRunReadsAndUploadsNothing) {
  Write("docs/a.txt", std::string(200 << 10, 'a'));
  Write("docs/b.txt", "bbb");
  Write("docs/empty", "");
  Options o = Opts();
  auto first = Run(o);
  ASSERT_TRUE(first.ok()) << first.error().text();

  o.Previous = first->manifest;
  std::vector<Progress> reports;
  o.OnProgress = [&](const Progress& p) { reports.push_back(p); };
  // The sink is made here, not left to the run, so that its put and flush counters can be read
  // afterwards.
  auto sink = NewSink(o);
  o.Sink = sink;
  auto second = Run(o, kStart2);
  ASSERT_TRUE(second.ok()) << second.error().text();
  const RunStats& s = second->stats;
  EXPECT_EQ(sink->puts(), 0);
  EXPECT_EQ(s.ChunksUploaded, 0);
  EXPECT_EQ(s.BytesRead, 0);
  // The empty file counts as reused although it has no chunks; the folder "docs" does not count.
  EXPECT_EQ(s.FilesReused, 3);
  EXPECT_EQ(s.ChunksReused, first->stats.chunksProcessed);
  ASSERT_EQ(reports.size(), 1u);  // only the last one, at the end
  EXPECT_EQ(reports[0], (Progress{s.ChunksReused, s.ChunksReused, 0}));
  // The entries are equal member by member even though the second run has another start time: that
  // time belongs to the point, not to its files.
  EXPECT_EQ(second->manifest.files, first->manifest.files);
  // The flush comes once at the end of the upload phase, even when nothing was put.
  EXPECT_EQ(sink->flushes(), 1);
}

TEST_F(BackupRun, AModeOnlyChangeIsRecordedWithoutReading) {
  Write("f.txt", std::string(100 << 10, 'f'));
  // A known first mode, whatever the umask gave the file, makes the later chmod to 0444 a real
  // change.
  ASSERT_EQ(::chmod(Path("f.txt").c_str(), 0644), 0);
  Options o = Opts();
  auto first = Run(o);
  ASSERT_TRUE(first.ok());
  // A chmod moves neither size nor modification time, the two things compared here without Unix
  // metadata. The content is therefore taken over, while the mode has to come from the file as it
  // is now.
  ASSERT_EQ(::chmod(Path("f.txt").c_str(), 0444), 0);

  o.Previous = first->manifest;
  auto second = Run(o, kStart2);
  ASSERT_TRUE(second.ok());
  const auto* e = Find(second->manifest, "f.txt");
  EXPECT_EQ(e->mode, 0444u);
  EXPECT_EQ(e->chunkIds, Find(first->manifest, "f.txt")->chunkIds);
  EXPECT_EQ(second->stats.BytesRead, 0);
}

TEST_F(BackupRun, AChangedFileIsReadAgainAndOnlyItsNewChunksAreUploaded) {
  // Random bytes make the chunks differ from one another. Repeated content would give equal
  // chunks, and the upload count below would prove little.
  Bytes rnd = testutil::PseudoRandomBytes(400 << 10, 1);
  std::string base(rnd.begin(), rnd.end());
  Write("data.bin", base, 1600000000);
  Write("same.txt", "same");
  Options o = Opts();
  auto first = Run(o);
  ASSERT_TRUE(first.ok());

  std::string changed = base;
  // Ten bytes replace ten, so the size stays at 409600. The modification time, 100 seconds later,
  // is what shows the change.
  changed.replace(0, 10, "0123456789");  // only the first chunk changes
  Write("data.bin", changed, 1600000100);
  o.Previous = first->manifest;
  auto second = Run(o, kStart2);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->stats.FilesReused, 1);
  // A changed file is read whole, even though few of its chunks turn out to be new.
  EXPECT_EQ(second->stats.BytesRead, static_cast<int64_t>(changed.size()));
  EXPECT_GE(second->stats.ChunksUploaded, 1);
  // Chunk borders follow the content, so those past the edit fall where they did before and their
  // chunks keep their ids. Borders at fixed offsets would also pass here, since the edit shifts
  // nothing.
  EXPECT_LT(second->stats.ChunksUploaded, static_cast<int64_t>(Find(second->manifest, "data.bin")->chunkIds.size()));
  ExpectRestorable(second->manifest);
}

TEST_F(BackupRun, IdenticalFilesReachTheSinkOnce) {
  Bytes rnd = testutil::PseudoRandomBytes(300 << 10, 3);
  std::string content(rnd.begin(), rnd.end());
  for (int i = 0; i < 6; ++i) Write("copy" + std::to_string(i), content);
  Options o = Opts();
  // One worker per copy, so several can come upon the same chunk at the same time. Each id must
  // still be put once.
  o.Workers = 6;
  auto sink = NewSink(o);
  o.Sink = sink;
  auto r = Run(o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  for (const auto& [id, n] : sink->PerId()) EXPECT_EQ(n, 1) << id;
  const auto& ids = Find(r->manifest, "copy0")->chunkIds;
  for (int i = 1; i < 6; ++i) EXPECT_EQ(Find(r->manifest, "copy" + std::to_string(i))->chunkIds, ids);
  EXPECT_EQ(r->stats.ChunksUploaded, static_cast<int64_t>(ids.size()));
  // Every occurrence counts as processed: with n chunks per file, n are uploaded and 6n processed.
  EXPECT_EQ(r->stats.chunksProcessed, static_cast<int64_t>(6 * ids.size()));
}

TEST_F(BackupRun, ExcludedPathsLeaveNoTrace) {
  Write("keep.txt", "k");
  Write("node_modules/x/y.js", "y");
  Write("src/a.tmp", "t");
  Write("src/a.txt", "a");
  Options o = Opts();
  o.Excludes = {"node_modules", "*.tmp"};
  auto r = Run(o);
  ASSERT_TRUE(r.ok());
  // The excluded folder takes its whole subtree with it, and "*.tmp" matches below the root too.
  // "src" stays because it was not excluded itself.
  EXPECT_EQ(Paths(r->manifest), (std::vector<std::string>{"keep.txt", "src", "src/a.txt"}));
  // An exclusion is not a skip: the point does not report paths that were left out on request.
  EXPECT_TRUE(r->manifest.skipped.empty());
}

TEST_F(BackupRun, DefaultsApplyWhenOptionsAreLeftEmpty) {
  Write("f", std::string(10 << 20, 'q'));  // a 10 MiB file
  Write("old", "two chunks, as the previous point says");
  layout::Manifest prev;
  prev.createdAtUnix = kStart1;
  // Size and time must equal those of the file written above (its text is 38 bytes long), or the
  // file would be read again.
  layout::FileEntry old{.path = "old", .size = 38, .modTimeUnix = 1600000000};
  // Made-up ids that no content here produces. Finding them in the new manifest shows that the
  // entry was taken over without reading the file.
  old.chunkIds = {std::string(64, 'a'), std::string(64, 'b')};
  prev.files = {old};
  Options o;  // no CDC, no prefix, no sink, no writer, no workers: the defaults
  o.WorkDir = work_;
  o.Previous = prev;
  std::vector<Progress> reports;
  o.OnProgress = [&](const Progress& p) { reports.push_back(p); };
  auto r = Run(o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_FALSE(reports.empty());
  // 10 MiB over the 4 MiB average rounds up to 3, plus the unchanged file's 2.
  EXPECT_EQ(reports.front().ChunksTotal, 5);
  EXPECT_EQ(r->manifest.chunkSize, 4 << 20);
  EXPECT_EQ(r->manifest.chunkPrefix, "chunks/");
  EXPECT_EQ(Find(r->manifest, "old")->chunkIds, old.chunkIds);
  // With no sink given, the run builds its own over the store, so the chunks must show up there
  // under the default prefix.
  EXPECT_FALSE(st_->List(Context::Background(), "chunks/")->empty());
}

TEST_F(BackupRun, AShardWriterReceivesTheEntriesAndMakesVersionTwo) {
  for (int i = 0; i < 5; ++i) Write("d/f" + std::to_string(i), "x" + std::to_string(i));
  Options o = Opts();
  o.ChunkPrefix = "m/chunks-files/";
  o.ChunkShard = 2;
  // The last argument is the number of entries per shard: the folder and its five files, six
  // entries, fill three shards of two.
  auto w = std::make_shared<layout::ShardWriter>(
      st_, box_, [](int64_t i) { return "m/manifests-files/1/" + std::to_string(i) + ".json"; }, 2);
  o.Writer = w;
  auto r = Run(o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->manifest.version, 2);
  EXPECT_EQ(r->manifest.filesTotal, 6);
  EXPECT_EQ(r->manifest.shards.size(), 3u);
  EXPECT_EQ(r->stats.FilesTotal, 6);
  EXPECT_EQ(r->manifest.chunkShard, 2);
  auto keys = st_->List(Context::Background(), "m/chunks-files/");
  ASSERT_TRUE(keys.ok());
  ASSERT_FALSE(keys->empty());
  // Just the length is compared: 15 characters of prefix, 6 for the two folder levels and 64 for
  // the chunk id, 85 in all.
  EXPECT_EQ(keys->front().size(), std::string("m/chunks-files/ab/cd/").size() + 64);
}

TEST_F(BackupRun, AMissingRootOrAFileAsRootFailsClearly) {
  Options o = Opts();
  // Backup is called directly because the root here is not the fixture's own.
  auto missing = Backup(Context::Background(), st_, box_, tmp_.Sub("nothing"), FromUnix(kStart1), o);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kErrRootMissing));
  EXPECT_NE(missing.error().text().find("no existe"), std::string::npos);

  testutil::WriteFile(tmp_.Sub("plain"), "x");
  auto file = Backup(Context::Background(), st_, box_, tmp_.Sub("plain"), FromUnix(kStart1), o);
  ASSERT_FALSE(file.ok());
  EXPECT_TRUE(file.error().Is(kErrRootNotFolder));
  // A run refused because of its root leaves no spool behind, so there is nothing to resume.
  EXPECT_FALSE(Checkpoint(work_, tmp_.Sub("nothing"), "chunks/", 0).has_value());
}

TEST_F(BackupRun, ARootLinkToAFolderIsFollowedOnce) {
  Write("inside.txt", "in");
  // The link lies beside the root, not inside it. Entry paths are relative to the root, so the
  // link's name does not appear in them.
  ASSERT_EQ(::symlink(root_.c_str(), tmp_.Sub("via").c_str()), 0);
  auto r = Backup(Context::Background(), st_, box_, tmp_.Sub("via"), FromUnix(kStart1), Opts());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Paths(r->manifest), std::vector<std::string>{"inside.txt"});
  ExpectRestorable(r->manifest);
}

// A tree deeper than the walk keeps folders open, with paths past the system's limit both from
// the root and from the deepest open folder: every entry is found, nothing leaks.
TEST_F(BackupRun, VeryDeepTreesAreWalkedWhole) {
  // 150 names of 50 bytes with their slashes make a path of 7649 bytes, well past Linux's limit of
  // 4096 for one call. That is why the tree is built with the *at calls, one level at a time.
  const std::string name(50, 'd');
  std::vector<std::string> want;
  std::string rel;
  platform::UniqueFd cur(::open(root_.c_str(), O_RDONLY | O_DIRECTORY));
  for (int depth = 1; depth <= 150; ++depth) {
    ASSERT_EQ(::mkdirat(cur.get(), name.c_str(), 0755), 0);
    rel += (rel.empty() ? "" : "/") + name;
    want.push_back(rel);
    if (depth == 30 || depth == 100 || depth == 140) {
      // A second folder beside the chain, entered after the chain below it was walked.
      ASSERT_EQ(::mkdirat(cur.get(), "e", 0755), 0);
      platform::UniqueFd e(::openat(cur.get(), "e", O_RDONLY | O_DIRECTORY));
      platform::UniqueFd f(::openat(e.get(), "f", O_WRONLY | O_CREAT, 0644));
      ASSERT_FALSE(platform::WriteAll(f.get(), AsBytes(rel)));
      // Only the last name is cut off, so the parent keeps its trailing slash and "e" can be
      // appended directly.
      std::string parent = rel.substr(0, rel.size() - name.size());
      want.push_back(parent + "e");
      want.push_back(parent + "e/f");
    }
    // The assignment closes the level above, so building the chain does not pile up open
    // descriptors.
    cur = platform::UniqueFd(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(cur.valid());
  }
  // A link to a real folder outside the tree: it must be recorded as a link, not entered.
  ASSERT_EQ(::symlinkat("/etc", cur.get(), "l"), 0);
  want.push_back(rel + "/l");
  // The list was filled in creation order, with each "e" ahead of the deeper chain. In DFS order
  // "e" comes after everything below its sibling "ddd...".
  std::sort(want.begin(), want.end(),
            [](const std::string& a, const std::string& b) { return layout::DFSKey(a) < layout::DFSKey(b); });

  // The destination holds its own descriptors (its folder, its writer lease) while the store
  // lives: taken by a first write.
  ASSERT_FALSE(st_->Put(Context::Background(), "antes", AsBytes("x")));
  Result<int> fds_before = platform::CountOpenFds();
  Options o = Opts();
  o.WithUnixMeta = true;
  auto r = Run(o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The streamed front() is evaluated only if the check fails, that is, when the list has an
  // element.
  EXPECT_TRUE(r->manifest.skipped.empty())
      << r->manifest.skipped.front().Path << ": " << r->manifest.skipped.front().Err;
  EXPECT_EQ(Paths(r->manifest), want);
  EXPECT_EQ(Find(r->manifest, rel + "/l")->symlink, "/etc");
  ExpectRestorable(r->manifest);
  EXPECT_EQ(platform::CountOpenFds().value(), fds_before.value());
}

// Asks nothing of a previous point; cancels the run once the walk has asked about `at` paths.
class CancelAtPath final : public PrevLookup {
 public:
  CancelAtPath(int at, CancelFunc cancel) : at_(at), cancel_(std::move(cancel)) {}
  std::optional<layout::FileEntry> Lookup(std::string_view) override { return std::nullopt; }
  std::optional<PrevRecord> Recorded(std::string_view) override {
    // Equality makes the cancel fire once, on the question numbered `at`. The counter is a plain
    // int, so it relies on being asked by one thread at a time.
    if (++asked_ == at_) cancel_();
    return std::nullopt;
  }

 private:
  int at_;
  int asked_ = 0;
  CancelFunc cancel_;
};

// Folders are opened and listed ahead of the walk, on threads of their own: a wide tree, with
// more folders side by side than are listed ahead at once and files between them, comes out
// whole and in DFS order, and a walk cancelled halfway through leaves no folder open.
TEST_F(BackupRun, WideTreesComeOutInDFSOrderAndACancelledWalkLeavesNoFolderOpen) {
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) {
    std::string d = fmt::format("d{:02}", i);
    want.push_back(d);
    for (int j = 0; j < 3; ++j) {
      std::string sub = fmt::format("{}/s{}", d, j);
      Write(sub + "/f", sub);
      want.push_back(sub);
      want.push_back(sub + "/f");
    }
    // A dot (0x2e) sorts below a slash, so byte order would put "d00.txt" ahead of "d00/s0". DFS
    // order wants it after that folder's subtree.
    Write(d + ".txt", d);
    want.push_back(d + ".txt");
  }
  std::sort(want.begin(), want.end(),
            [](const std::string& a, const std::string& b) { return layout::DFSKey(a) < layout::DFSKey(b); });
  ASSERT_FALSE(st_->Put(Context::Background(), "antes", AsBytes("x")));  // the store's own descriptors
  Result<int> fds_before = platform::CountOpenFds();

  auto r = Run(Opts());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Paths(r->manifest), want);
  EXPECT_TRUE(r->manifest.skipped.empty());
  EXPECT_EQ(platform::CountOpenFds().value(), fds_before.value());

  // The tree has 320 entries, 8 for each of the 40 folders. The walk is cut at its first question,
  // early on and about a third of the way through.
  for (int at : {1, 30, 100}) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    Options o = Opts();
    o.Prev = std::make_shared<CancelAtPath>(at, cancel);
    auto cancelled = Run(o, kStart2, ctx);
    ASSERT_FALSE(cancelled.ok()) << at;
    EXPECT_TRUE(cancelled.error().Is(kErrCanceled)) << at << ": " << cancelled.error().text();
    EXPECT_EQ(platform::CountOpenFds().value(), fds_before.value()) << at;
  }
}

// Names that are not valid UTF-8 reach the point under their escaped form with their exact bytes,
// in DFS order, and a second run finds them unchanged.
TEST_F(BackupRun, NamesThatAreNotValidUTF8AreBackedUpAndFoundUnchangedNextRun) {
  const std::string replacement = "\xef\xbf\xbd";
  Write("caf\xe9.txt", "latin-1");
  Write("caf\xc3\xa9.txt", "utf-8");
  // This valid name looks just like the escaped form of the first one. To keep the two apart, a
  // U+FFFD already in a name is escaped as well, byte by byte: ef, bf, bd.
  Write("caf" + replacement + "e9.txt", "looks like an escape");
  Write("viejo\xe9/dentro\xf1.txt", std::string(100 << 10, 'v'));
  ASSERT_EQ(::symlink("caf\xe9.txt", Path("enlace").c_str()), 0);
  ASSERT_EQ(::link(Path("caf\xe9.txt").c_str(), Path("z\xe9").c_str()), 0);
  Options o = Opts();
  o.WithUnixMeta = true;
  auto first = Run(o);
  ASSERT_TRUE(first.ok()) << first.error().text();
  const layout::Manifest& m = first->manifest;
  EXPECT_TRUE(m.skipped.empty());
  std::vector<std::string> want = {"caf\xc3\xa9.txt",
                                   "caf" + replacement + "e9.txt",
                                   "caf" + replacement + "ef" + replacement + "bf" + replacement + "bde9.txt",
                                   "enlace",
                                   "viejo" + replacement + "e9",
                                   "viejo" + replacement + "e9/dentro" + replacement + "f1.txt",
                                   "z" + replacement + "e9"};
  EXPECT_EQ(Paths(m), want);
  for (size_t i = 1; i < m.files.size(); ++i) {
    // Strictly less, so this also rules out two entries with the same path.
    EXPECT_LT(layout::DFSKey(m.files[i - 1].path), layout::DFSKey(m.files[i].path));
  }
  auto raw = [&](const std::string& path) {
    const layout::FileEntry* e = Find(m, path);
    return e == nullptr ? std::string("(absent)") : std::string(AsText(e->rawPath));
  };
  EXPECT_EQ(raw("caf" + replacement + "e9.txt"), "caf\xe9.txt");
  EXPECT_EQ(raw("caf" + replacement + "ef" + replacement + "bf" + replacement + "bde9.txt"),
            "caf" + replacement + "e9.txt");
  // A name that needed no escaping carries no raw bytes; the path itself is exact.
  EXPECT_EQ(raw("caf\xc3\xa9.txt"), "");
  EXPECT_EQ(raw("viejo" + replacement + "e9/dentro" + replacement + "f1.txt"), "viejo\xe9/dentro\xf1.txt");
  const layout::FileEntry* link = Find(m, "enlace");
  EXPECT_EQ(link->symlink, "caf" + replacement + "e9.txt");
  EXPECT_EQ(std::string(AsText(link->rawSymlink)), "caf\xe9.txt");
  // Of two names for one file, the first in DFS order holds the content and the later one points
  // to it, by its escaped path.
  EXPECT_EQ(Find(m, "z" + replacement + "e9")->linkTo, "caf" + replacement + "e9.txt");
  EXPECT_EQ(Find(m, "viejo" + replacement + "e9/dentro" + replacement + "f1.txt")->size, 100 << 10);
  ExpectRestorable(m);

  o.Previous = m;
  auto second = Run(o, kStart2);
  ASSERT_TRUE(second.ok()) << second.error().text();
  // The four files with content of their own. The folder, the symbolic link and the second hard
  // link are not counted.
  EXPECT_EQ(second->stats.FilesReused, 4);
  EXPECT_EQ(second->stats.ChunksUploaded, 0);
  EXPECT_EQ(Paths(second->manifest), want);
}

TEST_F(BackupRun, ASinkFailureEndsTheRunAndKeepsTheSpool) {
  // Starting at 100 gives all names the same width, so DFS order is also numeric order. Each
  // content is different, so each file brings a put of its own.
  for (int i = 0; i < 20; ++i) Write("f" + std::to_string(100 + i), "content " + std::to_string(i));
  Options o = Opts();
  // With a single worker the files are handled one after another, which makes the number finished
  // before the failure exact.
  o.Workers = 1;
  auto sink = NewSink(o);
  // An empty Error means success, so the first four puts go through and the fifth fails.
  sink->before = [](int n, const std::string&) { return n == 5 ? Errorf("disco lleno") : Error(); };
  o.Sink = sink;
  auto r = Run(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "sink: disco lleno");
  auto cp = Spool(o);
  ASSERT_TRUE(cp.has_value());
  EXPECT_EQ(cp->Entries, 4);      // the files read before the failure: a file still to read has no row
  EXPECT_EQ(sink->flushes(), 0);  // nothing is flushed after a failed upload phase
}

TEST_F(BackupRun, ProgressJsonAlwaysCarriesTheThreeKeys) {
  // Zero counts are written out, not dropped, so a reader can rely on all three keys.
  EXPECT_EQ(json::Encode(json::Value(Progress{})), R"({"chunksProcessed":0,"chunksTotal":0,"bytesUploaded":0})");
  Progress back;
  // The first key is in lower case on purpose: decoding has to match it regardless of case.
  ASSERT_TRUE(json::Unmarshal(R"({"chunksprocessed":3,"chunksTotal":9,"bytesUploaded":12})", back).ok());
  EXPECT_EQ(back, (Progress{3, 9, 12}));
}

}  // namespace
}  // namespace vel::filebackup

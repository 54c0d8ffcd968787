// Files that others write while a run reads them: a file rewritten in place (a database, a disk
// image), saved as editors do (cut to nothing, then written), or appended to (a log rotated in
// place) is stored as one version that the file really held, or, when it never holds still
// through a read, as the previous point's version, with a "busy" skip that says so; never as a
// mix of several. The writers loop until the run ends; nothing waits for a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/testutil/loopfs.h"
#include "engine/internal/filebackup/fixture_test.h"
#include "engine/internal/filebackup/steady.h"
#include "engine/internal/filebackup/upload.h"

namespace vel::filebackup {
namespace {

using testing::BackupFixture;
using testing::kStart1;
using testing::kStart2;

constexpr size_t kBlock = 4096;

// `blocks` blocks of `version`: each block starts with the version and its place, and goes on
// with bytes drawn from both (so that the chunker cuts such files as it cuts any other).
std::string Block(uint64_t version, size_t place) {
  Bytes noise = testutil::PseudoRandomBytes(kBlock, version * 1000003 + place);
  std::string out(noise.begin(), noise.end());
  const uint64_t words[2] = {version, place};
  std::memcpy(out.data(), words, sizeof words);
  return out;
}
// Blocks `first` to `first + n - 1` of `version`; a whole version is Blocks(version, 0, n).
std::string Blocks(uint64_t version, size_t first, size_t n) {
  std::string out;
  for (size_t b = first; b < first + n; ++b) out += Block(version, b);
  return out;
}
std::string Version(uint64_t version, size_t blocks) { return Blocks(version, 0, blocks); }

// The version each block of `content` is of (the last one may be cut short), or UINT64_MAX
// where the block is not what Block writes.
std::vector<uint64_t> VersionsOf(const std::string& content) {
  std::vector<uint64_t> out;
  for (size_t b = 0; b * kBlock < content.size(); ++b) {
    const size_t len = std::min(kBlock, content.size() - b * kBlock);
    uint64_t words[2] = {0, 0};
    std::memcpy(words, &content[b * kBlock], std::min(len, sizeof words));
    const bool whole = words[1] == b && content.compare(b * kBlock, len, Block(words[0], b), 0, len) == 0;
    out.push_back(whole ? words[0] : UINT64_MAX);
  }
  return out;
}

// What a test shows of content: its size and the versions of its blocks, never its bytes.
std::string Described(const std::string& content) {
  std::string out = std::to_string(content.size()) + " bytes:";
  for (uint64_t v : VersionsOf(content)) out += " " + (v == UINT64_MAX ? std::string("?") : std::to_string(v));
  return out;
}

// Runs `write(fd, pass)` for pass 1, 2, ... on the open file until stopped.
class Writer {
 public:
  Writer(const std::string& path, std::function<void(int fd, uint64_t pass)> write)
      : fd_(::open(path.c_str(), O_WRONLY | O_CLOEXEC)), thread_([this, write = std::move(write)] {
          for (uint64_t pass = 1; !stop_.load(); ++pass) write(fd_, pass);
        }) {}
  ~Writer() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::atomic<bool> stop_{false};
  int fd_;
  std::thread thread_;  // last: it starts once the rest exists
};

void WriteAt(int fd, const std::string& data, off_t at) {
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
}

class Writers : public BackupFixture {
 protected:
  // The file systems the cases run on: the tests' own scratch folder, and loop-mounted ext4 and
  // btrfs where this machine can make them.
  std::vector<std::string> Kinds() { return {"scratch", "ext4", "btrfs"}; }
  // Puts the tree on a file system of `kind`; false with the reason when it cannot be made.
  bool On(const std::string& kind, std::string& why) {
    fs_.reset();
    if (kind == "scratch") {
      root_ = tmp_.Sub("root-" + std::to_string(++trees_));
    } else {
      fs_ = testutil::LoopFS::Make(kind, why);
      if (!fs_) return false;
      root_ = fs_->Sub("root");
    }
    EXPECT_TRUE(platform::MkdirAll(root_, 0755).ok());
    return true;
  }
  void TearDown() override {
    fs_.reset();
    BackupFixture::TearDown();
  }

  // A run long after the files were written: its point's entries are trusted by later runs.
  Options LaterOpts() {
    Options o = Opts();
    o.WithUnixMeta = true;
    return o;
  }
  // As the service runs: the system clock, so that a file written a moment ago counts as such.
  Options LiveOpts() {
    Options o = LaterOpts();
    o.RunClock = nullptr;
    return o;
  }

  std::string Content(const layout::Manifest& m, const std::string& path) {
    const layout::FileEntry* e = Find(m, path);
    if (e == nullptr) return "<absent>";
    std::string text;
    for (const std::string& id : e->chunkIds) {
      auto plain = box_->Open(*st_->Get(Context::Background(), *m.ChunkKey(id)), id);
      text.append(plain->begin(), plain->end());
    }
    return text;
  }

  // The point holds `path` as one version of `blocks` blocks that the writer wrote whole, or,
  // when no read of it held still, as `before` with the skip that says so.
  void ExpectOneVersion(const layout::Manifest& m, const std::string& path, size_t blocks,
                        const std::optional<std::string>& before) {
    const layout::FileEntry* e = Find(m, path);
    ASSERT_NE(e, nullptr);
    const exclude::SkipEntry* skip = FindSkip(m, path);
    const std::string content = Content(m, path);
    if (skip != nullptr) {
      EXPECT_EQ(skip->Reason, "busy");
      EXPECT_EQ(skip->Err, before ? kChangedKeptText : kChangedReadAgainText);
      EXPECT_EQ(Described(content), Described(before.value_or("")));
      EXPECT_EQ(e->size, before ? static_cast<int64_t>(before->size()) : e->size);
      return;
    }
    std::vector<uint64_t> versions = VersionsOf(content);
    ASSERT_FALSE(versions.empty());
    EXPECT_TRUE(content.size() == blocks * kBlock && versions[0] != UINT64_MAX &&
                versions == std::vector<uint64_t>(versions.size(), versions[0]))
        << "not one whole pass: " << Described(content);
  }

  std::unique_ptr<testutil::LoopFS> fs_;
  int trees_ = 0;
};

// A database or a disk image rewritten in place, pass after pass, the same size each time.
TEST_F(Writers, AFileRewrittenInPlaceIsStoredAsOnePass) {
  constexpr size_t kBlocks = 96;  // several chunks
  for (const std::string& kind : Kinds()) {
    for (bool with_previous : {false, true}) {
      SCOPED_TRACE(kind + (with_previous ? ", after a point of it" : ", first point"));
      std::string why;
      if (!On(kind, why)) {
        std::cout << "skipped on " << kind << ": " << why << "\n";
        continue;
      }
      Write("db/image.bin", Version(0, kBlocks));
      Write("db/quiet.txt", "nadie me toca");
      Options o = LiveOpts();
      std::optional<std::string> before;
      if (with_previous) {
        auto first = Run(LaterOpts(), kStart1);
        ASSERT_TRUE(first.ok()) << first.error().text();
        ASSERT_EQ(Described(Content(first->manifest, "db/image.bin")), Described(Version(0, kBlocks)));
        before = Version(0, kBlocks);
        o.Previous = first->manifest;
      }
      Writer writer(Path("db/image.bin"), [](int fd, uint64_t pass) { WriteAt(fd, Version(pass, kBlocks), 0); });
      auto run = Run(o, kStart2);
      writer.Stop();
      ASSERT_TRUE(run.ok()) << run.error().text();
      ExpectOneVersion(run->manifest, "db/image.bin", kBlocks, before);
      EXPECT_EQ(Content(run->manifest, "db/quiet.txt"), "nadie me toca");
      EXPECT_EQ(FindSkip(run->manifest, "db/quiet.txt"), nullptr);
    }
  }
}

// An editor's save: the file is cut to nothing, then written anew. A read between the two would
// store an empty file that the walk saw full.
TEST_F(Writers, AFileSavedByCuttingAndWritingIsNeverStoredEmpty) {
  constexpr size_t kBlocks = 49;  // some 200,000 bytes
  for (const std::string& kind : Kinds()) {
    SCOPED_TRACE(kind);
    std::string why;
    if (!On(kind, why)) {
      std::cout << "skipped on " << kind << ": " << why << "\n";
      continue;
    }
    Write("carta.odt", Version(0, kBlocks));
    Writer writer(Path("carta.odt"), [](int fd, uint64_t pass) {
      ASSERT_EQ(::ftruncate(fd, 0), 0);
      WriteAt(fd, Version(pass, kBlocks), 0);
    });
    auto run = Run(LiveOpts(), kStart1);
    writer.Stop();
    ASSERT_TRUE(run.ok()) << run.error().text();
    ExpectOneVersion(run->manifest, "carta.odt", kBlocks, std::nullopt);
  }
}

// A log written at full speed and rotated in place (cut to nothing and written on) at 2 MiB:
// the run reads no more than the file held when it was opened, and stores what the log held at
// one moment, the start of one round (the last record may be cut short, as it was on disk).
TEST_F(Writers, AFileAppendedToIsReadUpToItsSizeAtOpening) {
  constexpr size_t kRecordBlocks = 16;  // 64 KiB records
  constexpr size_t kRecordsPerRound = 32;
  for (const std::string& kind : Kinds()) {
    SCOPED_TRACE(kind);
    std::string why;
    if (!On(kind, why)) {
      std::cout << "skipped on " << kind << ": " << why << "\n";
      continue;
    }
    Write("registro.log", "");
    // Round r holds the blocks of version r, record after record.
    Writer writer(Path("registro.log"), [&](int fd, uint64_t pass) {
      const uint64_t round = (pass - 1) / kRecordsPerRound;
      const size_t record = (pass - 1) % kRecordsPerRound;
      if (record == 0) {
        ASSERT_EQ(::ftruncate(fd, 0), 0);
      }
      WriteAt(fd, Blocks(round, record * kRecordBlocks, kRecordBlocks),
              static_cast<off_t>(record * kRecordBlocks * kBlock));
    });
    auto run = Run(LiveOpts(), kStart1);
    writer.Stop();
    ASSERT_TRUE(run.ok()) << run.error().text();
    const exclude::SkipEntry* skip = FindSkip(run->manifest, "registro.log");
    const std::string content = Content(run->manifest, "registro.log");
    if (skip != nullptr) {
      EXPECT_EQ(skip->Reason, "busy");
      EXPECT_EQ(content.size(), 0u);
      continue;
    }
    EXPECT_LE(content.size(), kRecordsPerRound * kRecordBlocks * kBlock);
    std::vector<uint64_t> versions = VersionsOf(content);
    EXPECT_TRUE(versions.empty() ||
                (versions[0] != UINT64_MAX && versions == std::vector<uint64_t>(versions.size(), versions[0])))
        << "not the log as it was at one moment: " << Described(content);
  }
}

// Changes made from within the run, each at a chunk that the run stores of the file: a file
// changed once while it is read is read again and stored as it is then; one changed at every
// read keeps the previous point's version with a skip, and the next run reads it again.
TEST_F(Writers, AReadThatAFileOutlivesIsMadeAgainAndAFileThatNeverHoldsStillKeepsItsLastVersion) {
  constexpr size_t kBlocks = 64;  // four chunks
  Write("vm.img", Version(0, kBlocks));
  auto first = Run(LaterOpts(), kStart1);
  ASSERT_TRUE(first.ok()) << first.error().text();

  Options o = LiveOpts();
  o.Workers = 1;
  o.Previous = first->manifest;
  uint64_t passes = 0;
  auto rewrite = [&] {
    testutil::WriteFile(Path("vm.img"), Version(++passes, kBlocks));
    return Error();
  };

  // Changed since the point, then once more in the middle of the read.
  ASSERT_FALSE(rewrite());
  auto sink = NewSink(o);
  sink->before = [&](int n, const std::string&) { return n == 2 ? rewrite() : Error(); };
  o.Sink = sink;
  auto once = Run(o, kStart2);
  ASSERT_TRUE(once.ok()) << once.error().text();
  EXPECT_EQ(passes, 2u);
  EXPECT_EQ(Described(Content(once->manifest, "vm.img")), Described(Version(2, kBlocks)));
  EXPECT_EQ(FindSkip(once->manifest, "vm.img"), nullptr);

  // Changed since the point, then at every chunk of every read: the point's version stays.
  ASSERT_FALSE(rewrite());
  sink = NewSink(o);
  sink->before = [&](int, const std::string&) { return rewrite(); };
  o.Sink = sink;
  auto always = Run(o, kStart2 + 60);
  ASSERT_TRUE(always.ok()) << always.error().text();
  EXPECT_GE(sink->puts(), kReadAttempts);  // every read was made to its end
  EXPECT_EQ(Described(Content(always->manifest, "vm.img")), Described(Version(0, kBlocks)));
  const exclude::SkipEntry* skip = FindSkip(always->manifest, "vm.img");
  ASSERT_NE(skip, nullptr);
  EXPECT_EQ(skip->Reason, "busy");
  EXPECT_EQ(skip->Err, kChangedKeptText);
  EXPECT_EQ(exclude::SummarizeSkips(always->manifest.skipped).Busy, 1);
  EXPECT_EQ(always->manifest.totalBytes, static_cast<int64_t>(kBlocks * kBlock));

  // Left alone, it is read at the next run, though the point before holds a version of it.
  o.Sink = nullptr;
  o.Previous = always->manifest;
  auto next = Run(o, kStart2 + 120);
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(Described(Content(next->manifest, "vm.img")), Described(Version(passes, kBlocks)));
  EXPECT_EQ(next->stats.FilesReused, 0);
  EXPECT_EQ(FindSkip(next->manifest, "vm.img"), nullptr);
}

// A file that grows by a block at every chunk the run stores of it: read up to its size at each
// opening, it is given up after kReadAttempts reads, however fast it grows, instead of being
// followed for as long as its writer goes on.
TEST_F(Writers, AFileThatGrowsAsItIsReadIsReadNoFurtherThanItsSizeAtOpening) {
  constexpr size_t kBlocks = 64;
  constexpr size_t kGrowth = 16;                 // blocks added at every chunk stored
  constexpr off_t kMostGrown = off_t{64} << 20;  // a reader that follows stops here
  Write("crece.log", Version(0, kBlocks));
  Options o = LiveOpts();
  o.Workers = 1;
  auto sink = NewSink(o);
  size_t blocks = kBlocks;
  Mutex grow_mu;  // the run stores chunks from more than one thread
  sink->before = [&](int, const std::string&) {
    MutexLock lock(grow_mu);
    if (static_cast<off_t>(blocks * kBlock) < kMostGrown) {
      int fd = ::open(Path("crece.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      std::string more = Blocks(0, blocks, kGrowth);
      EXPECT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
      ::close(fd);
      blocks += kGrowth;
    }
    return Error();
  };
  o.Sink = sink;
  auto run = Run(o, kStart1);
  ASSERT_TRUE(run.ok()) << run.error().text();
  const exclude::SkipEntry* skip = FindSkip(run->manifest, "crece.log");
  ASSERT_NE(skip, nullptr);
  EXPECT_EQ(skip->Reason, "busy");
  EXPECT_EQ(skip->Err, kChangedReadAgainText);
  // Each read takes what the file held at its opening: it doubles from one read to the next.
  EXPECT_LT(static_cast<off_t>(blocks * kBlock), kMostGrown);
  EXPECT_EQ(run->stats.BytesRead, 0);
}

// What tells that a file held still: every member of its state, and long enough, by its change
// time or by two looks that far apart.
TEST(SteadyRead, AStateCountsOnceTheFileWasLeftAloneLongEnough) {
  platform::FileMeta m;
  m.size = 10;
  m.mtimeUnix = 1700000000;
  m.mtimeNsec = 250;
  m.ctimeUnixNano = 1700000000LL * 1000000000 + 250;
  m.ino = 7;
  m.dev = 3;
  struct Change {
    const char* name;
    std::function<void(platform::FileMeta&)> apply;
  };
  for (const Change& c : {Change{"size", [](auto& x) { x.size++; }}, Change{"mtime", [](auto& x) { x.mtimeNsec++; }},
                          Change{"ctime", [](auto& x) { x.ctimeUnixNano++; }},
                          Change{"inode", [](auto& x) { x.ino++; }}, Change{"device", [](auto& x) { x.dev++; }}}) {
    platform::FileMeta other = m;
    c.apply(other);
    EXPECT_FALSE(SameState(m, other)) << c.name;
  }
  EXPECT_TRUE(SameState(m, m));

  const int64_t changed = m.ctimeUnixNano;
  const int64_t quiet = std::chrono::nanoseconds(kQuietFor).count();
  EXPECT_EQ(QuietIn(m, changed + quiet).count(), 0);
  EXPECT_EQ(QuietIn(m, changed + quiet - 5).count(), 5);
  EXPECT_EQ(QuietIn(m, changed).count(), quiet);
  EXPECT_EQ(QuietIn(m, changed - 3600LL * 1000000000).count(), quiet);  // a clock behind the file's

  // Times kept to the second: the file may have been written up to the grain later.
  platform::FileMeta whole = m;
  whole.mtimeNsec = 0;
  whole.ctimeUnixNano = 1700000000LL * 1000000000;
  const int64_t grain = std::chrono::nanoseconds(kCoarseTimeGrain).count();
  EXPECT_EQ(QuietIn(whole, whole.ctimeUnixNano + quiet).count(), grain);
  EXPECT_EQ(QuietIn(whole, whole.ctimeUnixNano + quiet + grain).count(), 0);
}

}  // namespace
}  // namespace vel::filebackup

// The upload phase: files that change under the run, pages of pending rows, order, the in-run
// de-duplication table.
#include "engine/internal/filebackup/upload.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "engine/internal/filebackup/fixture_test.h"

namespace vel::filebackup {
namespace {

using testing::BackupFixture;
using testing::HookPrev;

class Upload : public BackupFixture {};

TEST_F(Upload, FilesSwappedAfterTheWalkAreNeitherFollowedNorBlockedOn) {
  testutil::TempDir outside;
  std::string secret = "secret outside the backup root";
  testutil::WriteFile(outside.Sub("secret"), secret);
  for (std::string name : {"a_fifo", "b_link", "c_gone", "d_ok"}) Write(name, "walked as a file");
  Options o = Opts();
  o.Prev = std::make_shared<HookPrev>([&](std::string_view path) {
    std::string p = Path(std::string(path));
    if (path == "a_fifo") {
      ASSERT_EQ(::unlink(p.c_str()), 0);
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    } else if (path == "b_link") {
      ASSERT_EQ(::unlink(p.c_str()), 0);
      ASSERT_EQ(::symlink(outside.Sub("secret").c_str(), p.c_str()), 0);
    } else if (path == "c_gone") {
      ASSERT_EQ(::unlink(p.c_str()), 0);
    }
  });
  auto r = Run(o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const layout::Manifest& m = r->manifest;

  struct Case {
    std::string path, reason, text;
  };
  for (const Case& c : std::vector<Case>{{"a_fifo", "other", "ya no es un fichero regular"},
                                         {"b_link", "other", "symbolic links"},
                                         {"c_gone", "missing", ""}}) {
    SCOPED_TRACE(c.path);
    const auto* e = Find(m, c.path);
    ASSERT_NE(e, nullptr);  // in the point as walked, without content
    EXPECT_EQ(e->size, 16);
    EXPECT_TRUE(e->chunkIds.empty());
    const auto* s = FindSkip(m, c.path);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Reason, c.reason);
    EXPECT_NE(s->Err.find(c.text), std::string::npos) << s->Err;
  }
  EXPECT_FALSE(Find(m, "d_ok")->chunkIds.empty());
  std::string leaked = "chunks/" + box_->ChunkID(AsBytes(secret));
  EXPECT_FALSE(*st_->Exists(Context::Background(), leaked));
  EXPECT_EQ(m.totalBytes, 4 * 16);  // failed files count with their walked size
}

TEST_F(Upload, PendingRowsAreFedInPagesUntilAShortOne) {
  for (int n : {2000, 2001}) {
    SCOPED_TRACE(n);
    testutil::RemoveAll(root_);
    for (int i = 0; i < n; ++i) Write(fmt::format("p/{:05}", i), fmt::format("{}", i));
    Options o = Opts();
    o.Workers = 8;
    auto r = Run(o);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->stats.FilesTotal, n + 1);
    int with_content = 0;
    for (const auto& e : r->manifest.files) with_content += e.chunkIds.empty() ? 0 : 1;
    EXPECT_EQ(with_content, n);
  }
}

TEST_F(Upload, OneWorkerReadsFilesInDFSOrder) {
  std::vector<std::string> order = {"a", "a/b", "a/c", "a b", "b"};
  Write("a/b", "1");
  Write("a/c", "2");
  Write("a b", "3");
  Write("b", "4");
  Options o = Opts();
  o.Workers = 1;
  auto sink = NewSink(o);
  std::vector<std::string> seen;
  sink->before = [&](int, const std::string& id) {
    seen.push_back(id);
    return Error();
  };
  o.Sink = sink;
  auto r = Run(o);
  ASSERT_TRUE(r.ok());
  std::vector<std::string> want;
  for (std::string c : {"1", "2", "3", "4"}) want.push_back(box_->ChunkID(AsBytes(c)));
  EXPECT_EQ(seen, want);
}

TEST_F(Upload, AnEmptyPendingFileHasNoChunksAndNoProgressReport) {
  Write("empty", "");
  Options o = Opts();
  std::vector<Progress> reports;
  o.OnProgress = [&](const Progress& p) { reports.push_back(p); };
  auto r = Run(o);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(Find(r->manifest, "empty")->chunkIds.empty());
  EXPECT_EQ(reports, std::vector<Progress>{Progress{}});  // the last report only
}

TEST_F(Upload, AFileThatFailedIsReadAgainWhenTheRunResumes) {
  for (int i = 0; i < 10; ++i) Write(fmt::format("f{}", i), std::string(30 << 10, static_cast<char>('a' + i)));
  Options o = Opts();
  o.Workers = 1;
  o.Prev = std::make_shared<HookPrev>([&](std::string_view path) {
    if (path == "f1") {
      ASSERT_EQ(::rename(Path("f1").c_str(), tmp_.Sub("f1.away").c_str()), 0);
    }
  });
  auto sink = NewSink(o);
  auto [ctx, cancel] = WithCancel(Context::Background());
  sink->before = [&, cancel = cancel](int n, const std::string&) {
    if (n == 5) cancel();
    return Error();
  };
  o.Sink = sink;
  ASSERT_FALSE(Run(o, testing::kStart1, ctx).ok());

  // The file is back as it was walked: it failed last time, so it is read, not trusted.
  ASSERT_EQ(::rename(tmp_.Sub("f1.away").c_str(), Path("f1").c_str()), 0);
  Options again = Opts();
  again.Resume = true;
  auto r = Run(again, testing::kStart2);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(Find(r->manifest, "f1")->chunkIds.empty());
  EXPECT_EQ(FindSkip(r->manifest, "f1"), nullptr);  // the earlier attempt's skip is swept
  EXPECT_GE(r->stats.FilesReused, 1);               // f0 was finished before the cancel
  ExpectRestorable(r->manifest);
}

TEST_F(Upload, ACancelSeenByTheSinkEndsTheRunWithTheCancellationItself) {
  for (int i = 0; i < 8; ++i) Write(fmt::format("f{}", i), fmt::format("content {}", i));
  Options o = Opts();
  auto sink = NewSink(o);
  auto [ctx, cancel] = WithCancel(Context::Background());
  sink->before = [&, cancel = cancel](int n, const std::string&) -> Error {
    if (n != 3) return {};
    cancel();
    return Wrap(kErrCanceled, "esperando turno");  // as a paced store answers
  };
  o.Sink = sink;
  auto r = Run(o, testing::kStart1, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kErrCanceled) << r.error().text();
}

// A large tree is read while it is still being walked: the walk meets the last file only once
// a chunk of an earlier one has reached the sink (a phase that began after the walk would leave
// the hook waiting until its deadline).
TEST_F(Upload, ALargeTreeIsReadWhileTheWalkGoesOn) {
  const int files = static_cast<int>(kHandoffDepth) + 50;
  for (int i = 0; i < files; ++i) Write(fmt::format("d{:02}/f{:05}", i / 200, i), fmt::format("content {}", i));
  Options o = Opts();
  o.Workers = 4;
  auto sink = NewSink(o);
  o.Sink = sink;
  bool uploaded_during_walk = false;
  const std::string last = fmt::format("d{:02}/f{:05}", (files - 1) / 200, files - 1);
  o.Prev = std::make_shared<HookPrev>([&](std::string_view path) {
    if (path != last) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sink->puts() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    uploaded_during_walk = sink->puts() > 0;
  });
  std::vector<Progress> reports;
  o.OnProgress = [&](const Progress& p) { reports.push_back(p); };
  auto r = Run(o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(uploaded_during_walk);
  int with_content = 0;
  for (const auto& e : r->manifest.files) with_content += e.chunkIds.empty() ? 0 : 1;
  EXPECT_EQ(with_content, files);
  EXPECT_EQ(r->stats.BytesRead, r->manifest.totalBytes);
  ExpectRestorable(r->manifest);
  // Reports made while the walk went on carry the estimate as far as it had come; none is ever
  // ahead of its own total, and the last one closes the run.
  for (const Progress& p : reports) EXPECT_LE(p.ChunksProcessed, p.ChunksTotal);
  EXPECT_EQ(reports.back(), (Progress{files, files, r->stats.BytesUploaded}));
}

// A sink failure while the walk still feeds the workers stops the walk as well; the run reports
// the sink's failure, keeps what was finished, and the next run completes the point.
TEST_F(Upload, ASinkFailureDuringTheWalkStopsItAndTheNextRunResumes) {
  const int files = static_cast<int>(kHandoffDepth) + 2000;
  for (int i = 0; i < files; ++i) Write(fmt::format("f{:05}", i), fmt::format("content {}", i));
  Options o = Opts();
  auto sink = NewSink(o);
  sink->before = [&](int n, const std::string&) -> Error {
    if (n < 10) return {};
    return Error::New("destino caído");
  };
  o.Sink = sink;
  // The walk goes on only once the sink has failed.
  const std::string hold = fmt::format("f{:05}", kHandoffDepth + 100);
  o.Prev = std::make_shared<HookPrev>([&](std::string_view path) {
    if (path != hold) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sink->puts() < 10 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  auto r = Run(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "sink: destino caído");
  auto cp = Spool(o);
  ASSERT_TRUE(cp.has_value());
  EXPECT_LT(cp->Entries, files);  // the walk stopped with the upload

  Options again = Opts();
  again.Resume = true;
  auto resumed = Run(again, testing::kStart2);
  ASSERT_TRUE(resumed.ok()) << resumed.error().text();
  EXPECT_EQ(resumed->stats.FilesTotal, files);
  EXPECT_GE(resumed->stats.FilesReused, 1);  // finished before the failure, saved, trusted
  ExpectRestorable(resumed->manifest);
}

// A file of many chunks is sealed and stored on several threads while its worker reads on; its
// chunks keep the file's order, a chunk repeated inside it is stored once, and a sink failure
// in its middle ends the run (after every chunk handed out is back) for the next run to finish.
TEST_F(Upload, ALargeFileIsStoredOnSeveralThreadsInItsOwnOrder) {
  const std::string block(AsText(testutil::PseudoRandomBytes(1 << 20, 7)));
  const std::string large = std::string(AsText(testutil::PseudoRandomBytes(3 << 20, 8))) + block + block;
  Write("grande", large);
  Write("pequeño", "contenido");
  Options o = Opts();
  o.Workers = 4;
  auto sink = NewSink(o);
  Mutex mu;
  std::set<std::thread::id> threads;
  sink->before = [&](int, const std::string&) -> Error {
    MutexLock lock(mu);
    threads.insert(std::this_thread::get_id());
    return {};
  };
  o.Sink = sink;
  auto r = Run(o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_GT(threads.size(), 1u);
  for (const auto& [id, puts] : sink->PerId()) EXPECT_EQ(puts, 1) << id;
  std::string joined;
  for (const std::string& id : Find(r->manifest, "grande")->chunkIds) {
    auto sealed = st_->Get(Context::Background(), *r->manifest.ChunkKey(id));
    ASSERT_TRUE(sealed.ok()) << sealed.error().text();
    joined += AsText(*box_->Open(*sealed, id));
  }
  EXPECT_TRUE(joined == large);
  ExpectRestorable(r->manifest);

  Write("otro", AsText(testutil::PseudoRandomBytes(4 << 20, 9)));
  Options failing = Opts();
  failing.Workers = 4;
  auto down = NewSink(failing);
  down->before = [&](int n, const std::string&) -> Error { return n >= 20 ? Error::New("destino caído") : Error(); };
  failing.Sink = down;
  auto failed = Run(failing, testing::kStart2);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "sink: destino caído");

  Options again = Opts();
  again.Resume = true;
  auto resumed = Run(again, testing::kStart2 + 60);
  ASSERT_TRUE(resumed.ok()) << resumed.error().text();
  ExpectRestorable(resumed->manifest);
}

// The bytes the allocator has handed out and not taken back.
int64_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

// However many workers there are, only a few read files whose buffer outgrows the one kept for
// small files at once: eight workers on eight such files hold no more memory than a few, as seen
// whenever one of them stores a chunk.
TEST_F(Upload, OnlyAFewWorkersReadLargeFilesAtOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own allocator takes the place of the C library's";
#endif
  constexpr int kFiles = 8;
  constexpr int64_t kFileSize = 7 << 20;
  for (int i = 0; i < kFiles; ++i) {
    Write(fmt::format("medio{}", i), AsText(testutil::PseudoRandomBytes(kFileSize, static_cast<uint64_t>(20 + i))));
  }
  Options o = Opts();
  o.CDC = cdc::kDefaultParams;
  o.Workers = kFiles;
  auto sink = NewSink(o);
  const int64_t before = HeapInUse();
  std::atomic<int64_t> most{0};
  sink->before = [&](int, const std::string&) -> Error {
    int64_t now = HeapInUse() - before;
    for (int64_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    return {};
  };
  o.Sink = sink;
  auto r = Run(o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // A reader holds its file's buffer and, while storing, the sealed copy of it; every worker
  // reading at once would hold up to twice 8 x 7 MiB.
  EXPECT_LT(most.load(), 2 * kLargeReaders * kFileSize + (8 << 20)) << most.load() / 1048576 << " MiB";
  for (int i = 0; i < kFiles; ++i) EXPECT_FALSE(Find(r->manifest, fmt::format("medio{}", i))->chunkIds.empty());
  ExpectRestorable(r->manifest);
}

TEST(ChunkCache, ADuplicateWaitsForTheFirstUploadAndTakesItsOutcome) {
  ChunkCache cache;
  std::string id(64, 'a');
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  Result<int64_t> second = int64_t{-1};
  std::thread first([&] {
    auto r = cache.Do(id, [&]() -> Result<int64_t> {
      ++calls;
      while (!release) std::this_thread::yield();
      return Errorf("caído");
    });
    EXPECT_FALSE(r.ok());
  });
  while (calls == 0) std::this_thread::yield();
  std::thread dup([&] { second = cache.Do(id, [&]() -> Result<int64_t> { return ++calls; }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release = true;
  first.join();
  dup.join();
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "caído");

  std::string other(64, 'b');
  EXPECT_EQ(*cache.Do(other, [] { return Result<int64_t>(int64_t{7}); }), 7);
  EXPECT_EQ(*cache.Do(other, [] { return Result<int64_t>(int64_t{9}); }), 0);  // never uploaded twice
}

TEST(ChunkCache, StopsGrowingAtItsCap) {
  ChunkCache cache(2);
  int uploads = 0;
  auto up = [&]() -> Result<int64_t> { return int64_t{++uploads}; };
  for (char c : {'a', 'b', 'c', 'c', 'a'}) (void)cache.Do(std::string(64, c), up);
  EXPECT_EQ(uploads, 4);  // a and b recorded; c went to the sink twice
}

TEST(SinkError, NamesTheSinkAndKeepsTheCause) {
  Error cause = Error::FromErrno(ENOSPC, "write", "x");
  Error e = SinkError(cause);
  EXPECT_EQ(e.text(), "sink: " + cause.text());
  EXPECT_TRUE(e.Is(cause));
}

}  // namespace
}  // namespace vel::filebackup

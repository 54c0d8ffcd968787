// What the backup run's tests share: a tree to back up, a folder destination, a box with fixed
// keys, small chunk sizes, and a sink that counts and can fail or cancel on cue.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/testutil/testutil.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/filebackup/backup.h"
#include "engine/internal/store/fs.h"
#include "engine/internal/store/keylayout.h"
#include "engine/internal/store/simplesink.h"
#include "platform/files.h"

namespace vel::filebackup::testing {

inline cryptobox::BoxPtr TestBox() {
  Bytes data(32, 0x11), id(32, 0x22);
  return *cryptobox::Box::New(data, id);
}

// Small chunks keep the tests fast; the rules do not depend on the sizes.
inline constexpr cdc::Params kSmallCDC{16 << 10, 64 << 10, 256 << 10};
inline constexpr int64_t kStart1 = 1700000000;
inline constexpr int64_t kStart2 = 1700003600;

inline void SetMtime(const std::string& path, int64_t sec) {
  struct timeval tv[2] = {{static_cast<time_t>(sec), 0}, {static_cast<time_t>(sec), 0}};
  ASSERT_EQ(::lutimes(path.c_str(), tv), 0) << path;
}

// A sink over a folder store that counts what it is given, and runs `before` ahead of every Put
// (which may fail the Put or cancel the run).
class TestSink final : public store::ChunkSink, public store::Flusher, public ChunkChecker {
 public:
  TestSink(store::StorePtr st, cryptobox::BoxPtr box, store::KeyLayout layout)
      : st_(st), inner_(st, std::move(box), layout), layout_(std::move(layout)) {}

  Result<int64_t> Put(const Context& ctx, const std::string& id, ByteView plaintext) override {
    int n = ++puts_;
    {
      MutexLock lock(mu_);
      per_id_[id]++;
    }
    if (before) VEL_TRY(before(n, id));
    return inner_.Put(ctx, id, plaintext);
  }
  store::Flusher* AsFlusher() override { return this; }
  Error Flush() override {
    ++flushes_;
    return inner_.Flush();
  }
  Result<bool> HasChunk(const Context& ctx, const std::string& id) override {
    return st_->Exists(ctx, layout_.Key(id));
  }

  int puts() const { return puts_; }
  int flushes() const { return flushes_; }
  std::map<std::string, int> PerId() {
    MutexLock lock(mu_);
    return per_id_;
  }

  std::function<Error(int n, const std::string& id)> before;

 private:
  store::StorePtr st_;
  store::SimpleSink inner_;
  store::KeyLayout layout_;
  std::atomic<int> puts_{0};
  std::atomic<int> flushes_{0};
  Mutex mu_;
  std::map<std::string, int> per_id_ VEL_GUARDED_BY(mu_);
};

// A previous-point lookup that knows nothing but lets a test act in the middle of the walk: it is
// asked about each regular file after the file was examined and before it is read.
class HookPrev final : public PrevLookup {
 public:
  explicit HookPrev(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}
  std::optional<layout::FileEntry> Lookup(std::string_view path) override {
    fn_(path);
    return std::nullopt;
  }

 private:
  std::function<void(std::string_view)> fn_;
};

// Where the tests' trees and stores go: a memory file system when there is one. The runs sync
// their destination's whole file system, and on a disk mounted with online discard every file
// deleted after such a sync (each test's clean-up) costs milliseconds.
inline std::string ScratchDir() {
  if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr ? tmp : "/tmp";
}

class BackupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Sub("root");
    work_ = tmp_.Sub("work");
    ASSERT_TRUE(platform::MkdirAll(root_, 0755).ok());
    ASSERT_TRUE(platform::MkdirAll(work_, 0700).ok());
    st_ = *store::NewFS(tmp_.Sub("dest"), store::FSOptions{.deferSync = true});
  }

  Options Opts() {
    Options o;
    o.WorkDir = work_;
    o.CDC = kSmallCDC;
    o.Workers = 2;
    o.RunClock = &after_writes_;
    return o;
  }

  std::shared_ptr<TestSink> NewSink(const Options& o) {
    std::string prefix = o.ChunkPrefix.empty() ? "chunks/" : o.ChunkPrefix;
    return std::make_shared<TestSink>(st_, box_, store::KeyLayout{prefix, o.ChunkShard});
  }

  // Writes a file below the root with a fixed modification time.
  void Write(const std::string& rel, std::string_view content, int64_t mtime = 1600000000) {
    testutil::WriteFile(Path(rel), content);
    SetMtime(Path(rel), mtime);
  }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  Result<BackupResult> Run(const Options& o, int64_t start = kStart1, const Context& ctx = Context::Background()) {
    return Backup(ctx, st_, box_, root_, FromUnix(start), o);
  }

  static const layout::FileEntry* Find(const layout::Manifest& m, const std::string& path) {
    for (const auto& e : m.files) {
      if (e.path == path) return &e;
    }
    return nullptr;
  }
  static const exclude::SkipEntry* FindSkip(const layout::Manifest& m, const std::string& path) {
    for (const auto& s : m.skipped) {
      if (s.Path == path) return &s;
    }
    return nullptr;
  }
  static std::vector<std::string> Paths(const layout::Manifest& m) {
    std::vector<std::string> out;
    for (const auto& e : m.files) out.push_back(e.path);
    return out;
  }

  // Every chunk the point names is stored and opens to content of the recorded size.
  void ExpectRestorable(const layout::Manifest& m) {
    for (const auto& e : m.files) {
      if (e.isDir || !e.symlink.empty() || !e.special.empty() || !e.linkTo.empty()) continue;
      int64_t total = 0;
      for (const std::string& id : e.chunkIds) {
        auto key = m.ChunkKey(id);
        ASSERT_TRUE(key.ok());
        auto sealed = st_->Get(Context::Background(), *key);
        ASSERT_TRUE(sealed.ok()) << e.path << ": " << sealed.error().text();
        auto plain = box_->Open(*sealed, id);
        ASSERT_TRUE(plain.ok()) << e.path;
        total += static_cast<int64_t>(plain->size());
      }
      EXPECT_EQ(total, e.size) << e.path;
    }
  }

  // A first attempt with `o` but one worker (files are read in DFS order), cancelled once `puts`
  // chunks reached the sink: the files before the cancel are finished, the others pending, and
  // the attempt leaves its spool. Gives the attempt's error.
  Error CancelledRun(Options o, int puts) {
    o.Workers = 1;
    auto sink = NewSink(o);
    auto [ctx, cancel] = WithCancel(Context::Background());
    sink->before = [&, cancel = cancel](int n, const std::string&) {
      if (n == puts) cancel();
      return Error();
    };
    o.Sink = sink;
    auto r = Run(o, kStart1, ctx);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(Spool(o).has_value());
    return r.ok() ? Error() : r.error();
  }

  std::optional<CheckpointInfo> Spool(const Options& o) {
    return Checkpoint(o.WorkDir, root_, o.ChunkPrefix.empty() ? "chunks/" : o.ChunkPrefix, o.ChunkShard);
  }

  testutil::ScopedEnv scratch_{"TMPDIR", ScratchDir()};
  testutil::TempDir tmp_;
  std::string root_, work_;
  cryptobox::BoxPtr box_ = TestBox();
  store::FSPtr st_;
  // Runs begin well after the test wrote its files (their change times are now): only the
  // tests of racy entries look at a run that starts right after a write.
  FakeClock after_writes_{SystemClock().Now() + std::chrono::hours(1)};
};

}  // namespace vel::filebackup::testing

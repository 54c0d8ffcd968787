// First backup runs of a tree of many small files (one chunk, so one object, each) to a folder
// destination: what per-object creation and durability cost, with every object synced on its
// own against the grouped syncs of a deferred folder store. Counts files per second and bytes.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "base/testutil/testutil.h"
#include "bench/bench_data.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/filebackup/backup.h"
#include "engine/internal/store/fs.h"

namespace vel::filebackup {
namespace {

constexpr int kFiles = 2000;
constexpr size_t kFileSize = 8 << 10;

// The tree, written once per process beside the destinations (same file system).
const testutil::TempDir& Tree() {
  static testutil::TempDir dir;
  static bool made = [] {
    for (int i = 0; i < kFiles; ++i) {
      Bytes data = i % 2 ? bench::RandomData(kFileSize, i) : bench::TextData(kFileSize, i);
      testutil::WriteFile(dir.Sub(fmt::format("root/d{:02}/f{:05}", i % 50, i)), AsText(data));
    }
    return true;
  }();
  (void)made;
  return dir;
}

void SmallFiles(benchmark::State& state, bool defer_sync) {
  const testutil::TempDir& tree = Tree();
  Bytes data_key(32, 1), id_key(32, 2);
  cryptobox::BoxPtr box = *cryptobox::Box::New(data_key, id_key);
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string dest = tree.Sub(fmt::format("dest-{}-{}", defer_sync, run++));
    auto st = store::NewFS(dest, store::FSOptions{.deferSync = defer_sync});
    Options o;
    o.WorkDir = tree.path();
    o.Workers = 8;
    state.ResumeTiming();
    auto r = Backup(Context::Background(), *st, box, tree.Sub("root"), FromUnix(1700000000), o);
    if (!r.ok()) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->stats.ChunksUploaded);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFiles * kFileSize));
}

void BM_SmallFilesEachSynced(benchmark::State& state) { SmallFiles(state, false); }
void BM_SmallFilesGroupSynced(benchmark::State& state) { SmallFiles(state, true); }
BENCHMARK(BM_SmallFilesEachSynced)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SmallFilesGroupSynced)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace vel::filebackup

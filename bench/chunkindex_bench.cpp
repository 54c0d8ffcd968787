// The chunk index on a real file (write-ahead log, synchronous NORMAL): the latency of one Has
// (a chunk that is there and one that is not) against 200,000 recorded chunks, and the
// throughput of Mark in batches of 1,000 as the fan-out sink sends them (items = chunks), into
// an empty index and into one that already holds a million chunks, as the first run of a
// million small files ends with (identifiers are keyed hashes: every batch lands all over the
// table).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "base/testutil/testutil.h"
#include "engine/internal/chunkindex/chunkindex.h"

namespace vel::chunkindex {
namespace {

constexpr int kRecorded = 200000;
constexpr int kMarkBatch = 1000;

std::string ID(uint64_t n) { return fmt::format("{:064x}", n * 0x9e3779b97f4a7c15ULL); }

// One index per process, filled once.
Index& Filled() {
  static testutil::TempDir dir;
  static std::unique_ptr<Index> idx = [] {
    auto opened = Index::Open(dir.Sub("chunkindex.db"));
    if (!opened.ok()) std::abort();
    std::vector<Entry> batch;
    for (int i = 0; i < kRecorded; ++i) {
      batch.push_back({ID(static_cast<uint64_t>(i)), 4 << 20});
      if (batch.size() == kMarkBatch) {
        if ((*opened)->Mark(Context::Background(), "dest", batch)) std::abort();
        batch.clear();
      }
    }
    return std::move(*opened);
  }();
  return *idx;
}

void BM_HasPresent(benchmark::State& state) {
  Index& idx = Filled();
  Context ctx = Context::Background();
  uint64_t i = 0;
  for (auto _ : state) {
    auto r = idx.Has(ctx, "dest", ID(i++ % kRecorded));
    if (!r.ok() || !*r) {
      state.SkipWithError("Has failed");
      break;
    }
  }
}
BENCHMARK(BM_HasPresent);

void BM_HasAbsent(benchmark::State& state) {
  Index& idx = Filled();
  Context ctx = Context::Background();
  uint64_t i = kRecorded;
  for (auto _ : state) {
    auto r = idx.Has(ctx, "dest", ID(i++));
    if (!r.ok() || *r) {
      state.SkipWithError("Has failed");
      break;
    }
  }
}
BENCHMARK(BM_HasAbsent);

void BM_MarkBatches(benchmark::State& state) {
  testutil::TempDir dir;
  auto idx = Index::Open(dir.Sub("chunkindex.db"));
  Context ctx = Context::Background();
  uint64_t next = 0;
  for (auto held = state.range(0); static_cast<int64_t>(next) < held;) {
    std::vector<Entry> batch;
    for (int i = 0; i < kMarkBatch; ++i) batch.push_back({ID(next++), 4 << 20});
    if (Error e = (*idx)->Mark(ctx, "dest", batch)) {
      state.SkipWithError(e.text().c_str());
      return;
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Entry> batch;
    for (int i = 0; i < kMarkBatch; ++i) batch.push_back({ID(next++), 4 << 20});
    state.ResumeTiming();
    if (Error e = (*idx)->Mark(ctx, "dest", batch)) {
      state.SkipWithError(e.text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMarkBatch);
}
BENCHMARK(BM_MarkBatches)->Arg(0)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vel::chunkindex

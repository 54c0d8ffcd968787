// Throughput of the chunker's inner loop (Cut) and of a Splitter over an in-memory input.
#include <benchmark/benchmark.h>

#include "bench/bench_data.h"
#include "bench/mem_reader.h"
#include "engine/internal/cdc/cdc.h"

namespace vel::cdc {
namespace {

Table DefaultTable() { return *NewTable(bench::RandomData(kSeedSize, 99), kDefaultParams); }

// Cuts a random buffer chunk after chunk, as a splitter would, with the default sizes.
void BM_Cut(benchmark::State& state) {
  const Table t = DefaultTable();
  const Bytes data = bench::RandomData(64u << 20);
  for (auto _ : state) {
    ByteView rest(data);
    size_t chunks = 0;
    while (!rest.empty()) {
      size_t k = Cut(rest, t);
      rest = rest.subspan(k);
      ++chunks;
    }
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Cut)->Unit(benchmark::kMillisecond);

// The hashed part alone: a buffer with no hit before Max, so every byte after Min is hashed.
void BM_CutHashedBytes(benchmark::State& state) {
  Table t = DefaultTable();
  t.gear.fill(uint64_t{1} << 63);  // the hash never clears its top bit: no cut before Max
  const Bytes data = bench::RandomData(static_cast<size_t>(kDefaultParams.Max));
  for (auto _ : state) benchmark::DoNotOptimize(Cut(data, t));
  state.SetBytesProcessed(state.iterations() * (kDefaultParams.Max - kDefaultParams.Min));
}
BENCHMARK(BM_CutHashedBytes)->Unit(benchmark::kMillisecond);

// Cut plus the splitter's refills and tail moves.
void BM_Splitter(benchmark::State& state) {
  const Table t = DefaultTable();
  const Bytes data = bench::RandomData(64u << 20);
  Splitter s(t);
  for (auto _ : state) {
    bench::MemReader r(data);
    s.Reset(r);
    size_t chunks = 0;
    while (s.Next().ok()) ++chunks;
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Splitter)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vel::cdc

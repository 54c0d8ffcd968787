// Costs of the sealing box on chunk-sized data: identifiers, sealing and opening.
#include <benchmark/benchmark.h>

#include "bench/bench_box.h"
#include "bench/bench_data.h"
#include "engine/internal/cryptobox/cryptobox.h"

namespace vel::cryptobox {
namespace {

// Times three box operations on in-memory buffers: naming, sealing and opening. Each benchmark
// gets its box and input ready before the timed loop, so generating data adds nothing to the
// figures, and the benchmark argument picks either the buffer size or the kind of data. Opening
// works on a buffer sealed once during setup with the same "k" argument.
constexpr size_t kChunk = 4u << 20;

BoxPtr TestBox() { return *bench::FixedBox(); }

Bytes Data(bool compressible) { return compressible ? bench::TextData(kChunk) : bench::RandomData(kChunk); }

void BM_ChunkID(benchmark::State& state) {
  BoxPtr box = TestBox();
  const Bytes data = bench::RandomData(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(box->ChunkID(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// A fixed cost per call weighs 1024 times more per byte at 4 KiB than at 4 MiB, so the two sizes
// tell it apart from the cost per byte.
BENCHMARK(BM_ChunkID)->Arg(4 << 10)->Arg(4 << 20);

// arg 1: text-like data, arg 0: random data.
void BM_Seal4MiB(benchmark::State& state) {
  BoxPtr box = TestBox();
  const Bytes data = Data(state.range(0) == 1);
  size_t sealed = 0;
  for (auto _ : state) {
    auto out = box->Seal(data, "k");
    sealed = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
  // kAvgThreads divides the threads' summed counters by their number: eight threads reporting 1.0
  // each show 1.0, not 8.0.
  state.counters["ratio"] = benchmark::Counter(static_cast<double>(sealed) / kChunk, benchmark::Counter::kAvgThreads);
  state.SetLabel(state.range(0) == 1 ? "text" : "random");
}
BENCHMARK(BM_Seal4MiB)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Seal4MiB)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Threads(8)->UseRealTime();

void BM_Open4MiB(benchmark::State& state) {
  BoxPtr box = TestBox();
  const Bytes sealed = *box->Seal(Data(state.range(0) == 1), "k");
  for (auto _ : state) benchmark::DoNotOptimize(box->Open(sealed, "k"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
  state.SetLabel(state.range(0) == 1 ? "text" : "random");
}
BENCHMARK(BM_Open4MiB)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vel::cryptobox

// The per-core cost of what an upload worker does to file data before it is sent: cut into
// chunks, name each chunk, seal it. Bytes/s is per thread; the threaded runs share one Box and
// one Table as the workers of a backup run do.
#include <benchmark/benchmark.h>

#include "bench/bench_box.h"
#include "bench/bench_data.h"
#include "bench/mem_reader.h"
#include "engine/internal/cdc/cdc.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/cryptobox/seed_source.h"

namespace vel {
namespace {

struct Shared {
  cryptobox::BoxPtr box;
  cdc::Table table;
  Bytes text, random;
};

const Shared& Fixture() {
  static const Shared kShared = [] {
    Shared s;
    s.box = *bench::FixedBox();
    s.table = *cdc::TableFor(cryptobox::BoxSeedSource(*s.box), cdc::kDefaultParams);
    s.text = bench::TextData(64u << 20, 5);
    s.random = bench::RandomData(64u << 20, 6);
    return s;
  }();
  return kShared;
}

// arg 1: text-like data, arg 0: random data.
void BM_CutIdSeal(benchmark::State& state) {
  const Shared& f = Fixture();
  const Bytes& data = state.range(0) == 1 ? f.text : f.random;
  cdc::Splitter splitter(f.table);
  for (auto _ : state) {
    bench::MemReader r(data);
    splitter.Reset(r);
    for (auto chunk = splitter.Next(); chunk.ok(); chunk = splitter.Next()) {
      std::string id = f.box->ChunkID(*chunk);
      auto sealed = f.box->Seal(*chunk, id);
      benchmark::DoNotOptimize(sealed);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.SetLabel(state.range(0) == 1 ? "text" : "random");
}
BENCHMARK(BM_CutIdSeal)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_CutIdSeal)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace vel

// The entry point of every benchmark program: the allocator is tuned as in the programs that
// seal chunks, so that buffer reuse, not page faults, is what gets measured.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "platform/memory.h"

int main(int argc, char** argv) {
  if (vel::Error e = vel::platform::TuneAllocatorForLargeBuffers()) {
    std::fprintf(stderr, "%s\n", e.text().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

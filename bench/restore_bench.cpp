// Restore throughput from a folder store: a point of 64 MiB in one large file (4 MiB chunks)
// and 64 MiB in 512 files of 128 KiB (one chunk each), all incompressible, restored into a fresh
// output folder per iteration by 1 (one chunk at a time), 4 and 8 workers. Bytes counted are the
// point's file bytes.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "base/testutil/testutil.h"
#include "bench/bench_data.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/layout/keys.h"
#include "engine/internal/layout/writer.h"
#include "engine/internal/restore/restore.h"
#include "engine/internal/store/fs.h"
#include "engine/internal/store/keylayout.h"

namespace vel::restore {
namespace {

constexpr size_t kLarge = 64u << 20;
constexpr size_t kChunk = 4u << 20;
constexpr int kSmallFiles = 512;
constexpr size_t kSmall = 128u << 10;

struct Point {
  testutil::TempDir dir;
  cryptobox::BoxPtr box;
  store::StorePtr store;
  layout::Manifest m;
};

layout::FileEntry Sealed(Point& p, store::FS& fs, std::string path, ByteView data, size_t chunk) {
  layout::FileEntry e;
  e.path = std::move(path);
  e.size = static_cast<int64_t>(data.size());
  e.mode = 0644;
  e.modTimeUnix = 1700000000;
  store::KeyLayout keys{p.m.chunkPrefix, p.m.chunkShard};
  for (size_t off = 0; off < data.size(); off += chunk) {
    ByteView piece = data.subspan(off, std::min(chunk, data.size() - off));
    std::string id = p.box->ChunkID(piece);
    (void)fs.Put(Context::Background(), keys.Key(id), *p.box->Seal(piece, id));
    e.chunkIds.push_back(id);
  }
  return e;
}

// Built once per process, as sealing 128 MiB takes longer than restoring it.
Point& ThePoint() {
  static Point* p = [] {
    auto* p = new Point;
    p->box = *cryptobox::Box::New(Bytes(32, 1), Bytes(32, 2));
    store::FSPtr fs = *store::NewFS(p->dir.Sub("store"), store::FSOptions{.deferSync = true});
    p->store = fs;
    p->m.version = 1;
    p->m.chunkPrefix = layout::ChunkPrefix("bench");
    p->m.chunkShard = layout::kChunkShard;
    layout::MemWriter w;
    Context ctx = Context::Background();
    Bytes large = bench::RandomData(kLarge, 1);
    (void)w.Add(ctx, Sealed(*p, *fs, "grande.bin", large, kChunk));
    layout::FileEntry dir;
    dir.path = "peque";
    dir.isDir = true;
    dir.mode = 0755;
    (void)w.Add(ctx, dir);
    for (int i = 0; i < kSmallFiles; ++i) {
      Bytes small = bench::RandomData(kSmall, 100 + i);
      (void)w.Add(ctx, Sealed(*p, *fs, fmt::format("peque/{:04}.bin", i), small, kChunk));
    }
    (void)w.Finish(ctx, p->m);
    p->m.totalBytes = static_cast<int64_t>(kLarge + kSmallFiles * kSmall);
    (void)fs->Sync();
    return p;
  }();
  return *p;
}

void BM_Restore(benchmark::State& state) {
  Point& p = ThePoint();
  int round = 0;
  for (auto _ : state) {
    std::string out = p.dir.Sub(fmt::format("out{}", round++));
    RestoreOptions opts{.Workers = static_cast<int>(state.range(0))};
    if (Error e = RestoreWith(Context::Background(), p.store, p.box, p.m, out, opts)) {
      state.SkipWithError(e.text().c_str());
      break;
    }
    state.PauseTiming();
    testutil::RemoveAll(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * p.m.totalBytes);
}
BENCHMARK(BM_Restore)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vel::restore

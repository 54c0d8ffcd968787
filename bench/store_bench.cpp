// Throughput of the object stores on 4 MiB objects (the average chunk): one Put and one Get per
// iteration, by 1 and 8 threads at once. Bytes counted are those written plus those read.
// The S3 cases run against the loopback server whose settings ./dev test exports
// (VELATRA_TEST_S3_*); without them they are skipped.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <mutex>
#include <random>

#include "base/testutil/testutil.h"
#include "bench/bench_data.h"
#include "engine/internal/s3client/client.h"
#include "engine/internal/store/fs.h"
#include "engine/internal/store/s3.h"
#include "platform/env.h"

namespace vel::store {
namespace {

constexpr size_t kObject = 4u << 20;
constexpr int kKeysPerThread = 4;  // keys are overwritten in turn, so the space used stays small

const Bytes& Object() {
  static const Bytes kData = bench::RandomData(kObject);
  return kData;
}

void PutGetLoop(benchmark::State& state, Store& store, Syncer* sync_every) {
  Context ctx = Context::Background();
  int i = 0;
  for (auto _ : state) {
    std::string key = fmt::format("bench/t{}/{}", state.thread_index(), i++ % kKeysPerThread);
    if (Error e = store.Put(ctx, key, Object())) {
      state.SkipWithError(e.text().c_str());
      break;
    }
    if (sync_every != nullptr && i % 16 == 0) {
      if (Error e = sync_every->Sync()) {
        state.SkipWithError(e.text().c_str());
        break;
      }
    }
    auto got = store.Get(ctx, key);
    if (!got.ok()) {
      state.SkipWithError(got.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(got->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kObject));
}

// One folder per process, on the default temporary folder's file system.
const std::string& BenchDir() {
  static testutil::TempDir dir;
  return dir.path();
}

void BM_FolderPutGet(benchmark::State& state) {
  static FSPtr fs = *NewFS(BenchDir() + "/durable");
  PutGetLoop(state, *fs, nullptr);
}
BENCHMARK(BM_FolderPutGet)->Threads(1)->Threads(8)->UseRealTime();

// Deferred syncs, made durable in batches of 16 objects per thread.
void BM_FolderPutGetDeferredSync(benchmark::State& state) {
  static FSPtr fs = *NewFS(BenchDir() + "/deferred", FSOptions{.deferSync = true});
  PutGetLoop(state, *fs, fs.get());
}
BENCHMARK(BM_FolderPutGetDeferredSync)->Threads(1)->Threads(8)->UseRealTime();

// Many small objects under sharded keys, where one sync per object costs the most: durable
// Puts (arg 0) against deferred syncs made durable every 256 objects per thread (arg 1).
void BM_FolderPutSmall(benchmark::State& state) {
  static FSPtr durable = *NewFS(BenchDir() + "/small-durable");
  static FSPtr deferred = *NewFS(BenchDir() + "/small-deferred", FSOptions{.deferSync = true});
  FS& fs = state.range(0) == 1 ? *deferred : *durable;
  static const Bytes kData = bench::RandomData(64 << 10);
  Context ctx = Context::Background();
  uint64_t i = 0;
  for (auto _ : state) {
    std::string id = fmt::format("{:016x}{:02x}", i++ * 0x9e3779b97f4a7c15ULL, state.thread_index());
    std::string key = fmt::format("c/{}/{}/{}", id.substr(0, 2), id.substr(2, 2), id);
    if (Error e = fs.Put(ctx, key, kData)) {
      state.SkipWithError(e.text().c_str());
      break;
    }
    if (state.range(0) == 1 && i % 256 == 0) {
      if (Error e = fs.Sync()) {
        state.SkipWithError(e.text().c_str());
        break;
      }
    }
  }
  if (state.range(0) == 1) (void)fs.Sync();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kData.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel(state.range(0) == 1 ? "deferred" : "durable");
}
BENCHMARK(BM_FolderPutSmall)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// A bucket made for the run, on the loopback S3 server.
S3Ptr BenchS3() {
  static std::once_flag once;
  static S3Ptr store;
  std::call_once(once, [] {
    s3client::Config cfg;
    cfg.endpoint = platform::Getenv("VELATRA_TEST_S3_ENDPOINT");
    cfg.region = platform::Getenv("VELATRA_TEST_S3_REGION");
    cfg.credentials = {platform::Getenv("VELATRA_TEST_S3_ACCESS_KEY"), platform::Getenv("VELATRA_TEST_S3_SECRET_KEY"),
                       ""};
    cfg.usePathStyle = true;
    if (cfg.endpoint.empty()) return;
    auto client = s3client::NewClient(cfg);
    if (!client.ok()) return;
    std::string bucket = fmt::format("vt-bench-{:x}", std::random_device{}());
    if ((*client)->CreateBucket(Context::Background(), bucket, false, "")) return;
    store = std::make_shared<S3>(*client, bucket, "");
  });
  return store;
}

void BM_S3PutGet(benchmark::State& state) {
  S3Ptr s3 = BenchS3();
  if (!s3) {
    state.SkipWithError("no S3 test server (VELATRA_TEST_S3_ENDPOINT unset)");
    for (auto _ : state) {
    }
    return;
  }
  PutGetLoop(state, *s3, nullptr);
}
BENCHMARK(BM_S3PutGet)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace vel::store

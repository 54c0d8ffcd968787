// Reading a point's entries: one shard of 50,000 entries of a real tree (Unix metadata, change
// members, one chunk each), through the fast reader as the walks read it and through the full
// reader (Parse and Decode) for comparison; one entry's row as the run spool decodes it and
// encodes it; and writing the shard from the entries' texts, as the end of a run does.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "base/json.h"
#include "bench/bench_box.h"
#include "engine/internal/layout/manifest.h"
#include "engine/internal/layout/writer.h"
#include "engine/internal/store/testing/memstore.h"

namespace vel::layout {
namespace {

// Builds file entries from an index and times reading and writing them as JSON, at two scales: a
// whole shard text and the single row of entry 7. Shard reading, row reading and row encoding each
// have a variant that goes through an explicit json::Value, run on the same input as its
// counterpart so that the times can be compared. The writer benchmark feeds ready-made texts to a
// ShardWriter over an in-memory store. Inputs are made before the timed loops.
constexpr int kShardEntries = 50000;

// Each entry depends on i alone, so runs repeat exactly. Twenty files share a folder: entry 45 is
// archivo-000045 in paquete-0002. The zero-padded numbers make ascending i also ascending path
// order for the whole shard.
FileEntry Entry(int i) {
  FileEntry e;
  e.path = fmt::format("share/doc/paquete-{:04}/ficheros/archivo-{:06}.txt", i / 20, i);
  e.size = 4000 + i;
  e.mode = 0644;
  e.modTimeUnix = 1700000000 + i;
  // The product stays within int for a whole shard: the last index gives 49999 * 7919 = 395942081.
  // Another factor or a larger shard must keep it below 2^31.
  e.chunkIds = {fmt::format("{:064x}", i * 7919)};
  e.unixMode = 0100644;
  e.modTimeNsec = 123456789;
  e.changeTimeUnixNano = 1700000000123456789 + i;
  e.dev = 2049;
  e.ino = 1000000 + i;
  return e;
}

std::string ShardText() {
  std::string text = R"({"entries":[)";
  for (int i = 0; i < kShardEntries; ++i) {
    if (i > 0) text += ',';
    text += EncodeEntry(Entry(i));
  }
  return text + "]}";
}

void BM_ShardFastReader(benchmark::State& state) {
  const std::string text = ShardText();
  for (auto _ : state) {
    int64_t n = 0;
    Error e = json::ReadEach<FileEntry>(text, "entries", [&](FileEntry&& entry) {
      // Summing the sizes makes use of every decoded entry; a full pass adds up to 1449975000.
      n += entry.size;
      return Error();
    });
    if (e) state.SkipWithError(e.text().c_str());
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kShardEntries);
}
BENCHMARK(BM_ShardFastReader)->Unit(benchmark::kMillisecond);

void BM_ShardFullReader(benchmark::State& state) {
  const std::string text = ShardText();
  for (auto _ : state) {
    int64_t n = 0;
    // The return type has to be spelled out, as a lambda cannot deduce one from the closing
    // "return {}". A failed Decode leaves through VEL_TRY, and the error is checked after
    // ParseEach.
    Error e = json::ParseEach(text, "entries", [&](json::Value v) -> Error {
      FileEntry entry;
      VEL_TRY(Decode(v, entry));
      n += entry.size;
      return {};
    });
    if (e) state.SkipWithError(e.text().c_str());
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kShardEntries);
}
BENCHMARK(BM_ShardFullReader)->Unit(benchmark::kMillisecond);

void BM_EntryRowFastReader(benchmark::State& state) {
  const std::string row = EncodeEntry(Entry(7));
  for (auto _ : state) {
    Result<FileEntry> e = DecodeEntry(row);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntryRowFastReader);

void BM_EntryRowFullReader(benchmark::State& state) {
  const std::string row = EncodeEntry(Entry(7));
  for (auto _ : state) {
    // Declared inside the loop so that each Decode starts from a default entry and not from the
    // fields and chunk ids of the previous round.
    FileEntry entry;
    Result<json::Value> v = json::Parse(row);
    // Decode runs only on a row that parsed; otherwise the parse error becomes the result and the
    // entry keeps its defaults.
    Error e = v.ok() ? Decode(*v, entry) : v.error();
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(entry);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntryRowFullReader);

void BM_EntryRowEncode(benchmark::State& state) {
  const FileEntry e = Entry(7);
  for (auto _ : state) {
    std::string text = EncodeEntry(e);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntryRowEncode);

void BM_EntryRowEncodeValue(benchmark::State& state) {
  const FileEntry e = Entry(7);
  for (auto _ : state) {
    // Building the json::Value from the entry is part of the measured cost, along with encoding
    // it.
    std::string text = json::Encode(json::Value(e));
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntryRowEncodeValue);

void BM_ShardWriterAddEncoded(benchmark::State& state) {
  std::vector<std::pair<FileEntry, std::string>> rows;
  // Encoding is done here, ahead of the timing, so the loop pays for writing the shard and not for
  // making its texts.
  for (int i = 0; i < kShardEntries; ++i) rows.emplace_back(Entry(i), EncodeEntry(Entry(i)));
  auto box = bench::FixedBox();
  if (!box.ok()) std::abort();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto st = std::make_shared<store::testing::MemStore>();
    // A new store and writer per iteration let every round begin empty and reuse the same object
    // keys; index 3 gives m/manifests-files/1/00003.json.
    ShardWriter w(st, *box, [](int64_t i) { return fmt::format("m/manifests-files/1/{:05}.json", i); });
    for (const auto& [e, text] : rows) {
      if (Error err = w.AddEncoded(ctx, e.path, text)) state.SkipWithError(err.text().c_str());
    }
    Manifest m;
    if (Error err = w.Finish(ctx, m)) state.SkipWithError(err.text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kShardEntries);
}
BENCHMARK(BM_ShardWriterAddEncoded)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vel::layout

// The run spool on the hot path of a walk: entries added per second (items = rows), as the walk
// writes them (transactions of 5,000 rows), with a typical file entry of two chunks; then the
// upload phase's resolve in lists of 64 results and the final pass in DFS order.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "base/testutil/testutil.h"
#include "engine/internal/layout/keys.h"
#include "engine/internal/spool/spool.h"

namespace vel::spool {
namespace {

// Times three stages of a spool's life on generated file entries: adding rows, resolving them in
// lists and walking them all. Each benchmark opens a new spool in its own temporary folder; the
// resolve and walk cases first fill it with 100,000 rows and commit, outside the timing. Entries
// are a function of their index, so a row can be rebuilt later with the same path instead of being
// kept. Neighbours share a chunk id: entry 6 holds ids 6 and 7, entry 7 holds 7 and 8.
layout::FileEntry Entry(int64_t i) {
  return layout::FileEntry{.path = fmt::format("Documentos/proyecto-{:03}/informe-{:07}.docx", i / 1000, i),
                           .size = 6 << 20,
                           .mode = 0644,
                           .modTimeUnix = 1700000000 + i,
                           .chunkIds = {fmt::format("{:064x}", i), fmt::format("{:064x}", i + 1)}};
}

// Aborts if the spool cannot open, so callers get a usable pointer without a check. Callers
// declare the folder before the spool, since locals are destroyed in reverse order and the folder
// must outlive it.
std::unique_ptr<Spool> OpenFresh(const testutil::TempDir& dir) {
  auto sp = OpenSpool(dir.path(), "/home/ana", "m/chunks-files/", 2, false, FromUnix(1700000000), "");
  if (!sp.ok()) std::abort();
  return std::move(*sp);
}

void BM_SpoolAdd(benchmark::State& state) {
  testutil::TempDir dir;
  auto sp = OpenFresh(dir);
  Context ctx = Context::Background();
  int64_t i = 0;
  for (auto _ : state) {
    // Even indexes pass true and odd ones false, so the rate covers an equal mix of both kinds of
    // row.
    if (Error e = sp->Add(ctx, (i & 1) == 0, Entry(i))) {
      state.SkipWithError(e.text().c_str());
      break;
    }
    ++i;
  }
  // The clock stops when the loop ends, so this last commit is not part of the rate.
  if (Error e = sp->Commit()) state.SkipWithError(e.text().c_str());
  state.SetItemsProcessed(state.iterations());
  sp->Close(false);
}
BENCHMARK(BM_SpoolAdd);

void BM_SpoolResolve(benchmark::State& state) {
  constexpr int64_t kRows = 100000, kList = 64;
  testutil::TempDir dir;
  auto sp = OpenFresh(dir);
  Context ctx = Context::Background();
  for (int64_t i = 0; i < kRows; ++i) (void)sp->Add(ctx, true, Entry(i));
  (void)sp->Commit();
  int64_t next = 0;
  for (auto _ : state) {
    std::vector<PendingResult> results;
    for (int64_t j = 0; j < kList; ++j, ++next) {
      // The index wraps past the last row. As 100000 is not a multiple of 64, the 1563rd list
      // takes rows 99968 to 99999 and then 0 to 31, and later lists meet rows resolved before.
      layout::FileEntry e = Entry(next % kRows);
      // Braced initialisers are evaluated left to right, so the key is taken from e.path before e
      // is moved from.
      results.push_back({layout::DFSKey(e.path), std::move(e), std::nullopt});
    }
    if (Error e = sp->Resolve(ctx, results)) {
      state.SkipWithError(e.text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kList);
  sp->Close(false);
}
BENCHMARK(BM_SpoolResolve);

void BM_SpoolEach(benchmark::State& state) {
  constexpr int64_t kRows = 100000;
  testutil::TempDir dir;
  auto sp = OpenFresh(dir);
  Context ctx = Context::Background();
  for (int64_t i = 0; i < kRows; ++i) (void)sp->Add(ctx, false, Entry(i));
  (void)sp->Commit();
  for (auto _ : state) {
    int64_t n = 0;
    Error e = sp->Each(ctx, [&](const layout::FileEntry&) {
      ++n;
      return Error();
    });
    // The count must match too, or a walk that ended early would pass for a fast one.
    if (e || n != kRows) state.SkipWithError("each failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  sp->Close(false);
}
BENCHMARK(BM_SpoolEach)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vel::spool

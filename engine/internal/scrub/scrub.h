// Sampled verification of one backup point on one destination: a random sample of its chunk
// occurrences is downloaded, opened and identified again, and a random sample of its files is
// rebuilt from their chunks and measured against the recorded size. Nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/layout/manifest.h"
#include "engine/internal/store/store.h"

namespace vel::scrub {

inline constexpr int kDefaultSampleChunks = 64;
inline constexpr int kDefaultSampleFiles = 16;

// A zero value asks for every default.
struct Options {
  int SampleChunks = 0;  // 64 when zero or negative
  int SampleFiles = 0;   // 16 when zero or negative
  uint64_t Seed = 0;     // 0: a fresh random seed
  Logger Log;            // receives the summary line; none: nothing is logged
};

// One failed chunk (keyed by its object key) or file (keyed by its path in the point).
struct Problem {
  std::string Key;
  std::string Reason;

  friend bool operator==(const Problem&, const Problem&) = default;
};

struct Report {
  int ChunksChecked = 0;          // sampled chunks that downloaded, opened and matched their id
  int64_t ChunksBytes = 0;        // their sealed sizes, as downloaded
  int FilesChecked = 0;           // sampled files whose chunks opened and whose size matched
  int64_t FilesBytes = 0;         // their rebuilt sizes
  std::vector<Problem> Problems;  // in the order checked
  // The identifiers of the chunks found missing, not opening or holding other content: what
  // the destination can no longer be trusted to hold. Not part of the JSON form.
  std::set<std::string> Damaged;

  bool Healthy() const { return Problems.empty(); }
};

void to_json(json::Value& out, const Problem& p);
void to_json(json::Value& out, const Report& r);

struct RunResult {
  std::optional<Report> report;  // none when the point's entries could not be read
  Error error;                   // the walk's failure, or the context's when it ended midway
};

// Checks a sample of the point `m` on the store `st`. Problems found in the data are listed in
// the report, not returned as errors.
RunResult Run(const Context& ctx, store::StorePtr st, cryptobox::BoxPtr box, const layout::Manifest& m,
              const Options& opts);

}  // namespace vel::scrub

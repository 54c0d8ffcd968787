// Verification of every point kept on a job's destinations, beside the sample of the new one:
// each point's manifest and shards on every destination that lists it, and the chunks they name
// that fall in this checking run's slice of the identifier space. The slice moves on with every
// checking run, so kChunkSlices runs in a row check every stored chunk once. What is missing or
// damaged on one destination and whole on another is stored there again from it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/store/store.h"

namespace vel::scrub {

inline constexpr uint64_t kChunkSlices = 16;

// Whether the chunk `id` is checked by the checking run numbered `turn`.
bool InSlice(std::string_view id, uint64_t turn);

// One destination as the check sees it.
struct Held {
  store::StorePtr store;
  std::string name;                 // how the destination is shown
  std::vector<std::string> points;  // the manifest keys it lists
};

// What was met on one destination.
struct Damage {
  std::string key;     // object key of the manifest, shard or chunk
  std::string reason;  // why it did not open
  std::string from;    // the destination it was stored again from; empty when it was not
  Error not_stored;    // why it could not be stored again, when a good copy was found
  std::string point;   // the point a manifest or shard belongs to; empty for a chunk
  int64_t stored = 0;  // bytes of the copy stored again, when it was

  bool StoredAgain() const { return !from.empty() && !not_stored; }
};

struct HeldReport {
  int ChunksChecked = 0;      // chunks of the slice that opened under their identifier
  std::vector<Damage> Found;  // in the order met
  // Points whose manifest and shards open here, once mended.
  std::set<std::string> WholePoints;
  // Identifiers of chunks still missing or damaged here, and points not whole here.
  std::set<std::string> Damaged;
  std::set<std::string> DamagedPoints;
  Error Unasked;  // the first request that failed without saying what the destination holds

  bool Healthy() const { return Found.empty(); }
};

// One report per destination of `held`, in its order. Only the context's end stops the check;
// whatever else fails is in the reports.
std::vector<HeldReport> CheckHeld(const Context& ctx, const std::vector<Held>& held, cryptobox::BoxPtr box,
                                  uint64_t turn);

// Chunks that another check found missing or damaged on held[at] (identifier -> object key):
// each is read from the other destinations of `held` and, from the first where it opens whole,
// stored again at held[at]. The report tells what was met there as CheckHeld's do; its Damaged
// keeps the chunks still bad there.
HeldReport MendChunks(const Context& ctx, const std::vector<Held>& held, cryptobox::BoxPtr box, size_t at,
                      const std::map<std::string, std::string>& chunks);

}  // namespace vel::scrub

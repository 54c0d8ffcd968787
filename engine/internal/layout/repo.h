// Backup points on a destination: listing, loading and saving sealed manifests, and choosing
// a creation second that no other point of the machine uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/layout/manifest.h"
#include "engine/internal/store/store.h"

namespace vel::layout {

// The manifest keys of the machine, oldest first (equal seconds keep the listing's order).
// Shard keys and other names under the manifest prefix are left out.
Result<std::vector<std::string>> ListManifests(const Context& ctx, store::Store& st, std::string_view machine_id);

// Reads and opens one manifest. A Get error comes back as it is (kErrNotFound when missing).
Result<Manifest> LoadManifest(const Context& ctx, store::Store& st, const cryptobox::Box& box, const std::string& key);

// Seals the manifest under the key of its createdAtUnix and stores it (replacing an object of
// that key); returns the key.
Result<std::string> SaveManifest(const Context& ctx, store::Store& st, const cryptobox::Box& box,
                                 std::string_view machine_id, const Manifest& m);

struct LatestResult {
  std::optional<Manifest> manifest;  // none when the machine has no point on the destination
  std::string key;
};
// The newest point of the machine, which must use the machine's own chunk prefix.
Result<LatestResult> LatestManifest(const Context& ctx, store::Store& st, const cryptobox::Box& box,
                                    std::string_view machine_id);

// The creation second for a new point that started at `wanted`: `wanted` itself, or the next
// second after it that no other point of the machine uses. A second is taken when the
// destination holds its manifest or any of its shards, or when this process already handed it
// out (to a run that has not stored anything yet). Every run must take its second here before
// it writes a shard, so that two runs of one machine starting in the same second never share
// manifest and shard keys.
Result<int64_t> ReservePointTime(const Context& ctx, store::Store& st, std::string_view machine_id, int64_t wanted);

}  // namespace vel::layout

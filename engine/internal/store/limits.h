// The largest object of each kind that a destination holds. A read takes at most the bound of
// its key's kind, so a planted file or a hostile server cannot make the service hold more
// memory than a real object of that kind would; anything larger is damage.
#pragma once

#include <cstddef>
#include <string_view>

namespace vel::store {

// Manifests, shards, key files, identities and test objects. A shard of 50,000 entries that
// name some 30 TB of chunks seals to well below this.
inline constexpr size_t kMaxMetaObjectBytes = size_t{256} << 20;

// A sealed chunk: the chunker's largest chunk, incompressible, sealed.
size_t MaxChunkObjectBytes();

// The bound of the object under `key`: a chunk's when its last name is a chunk identifier,
// else kMaxMetaObjectBytes.
size_t MaxObjectBytes(std::string_view key);

}  // namespace vel::store

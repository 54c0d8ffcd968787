// Where a backup run hands its chunks: the simple sink over one store, or the fan-out sink over
// every destination of a job.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"

namespace vel::store {

class Flusher;

class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // Stores the chunk `id` whose content is `plaintext` (sealing it on the way); returns the
  // number of bytes stored, 0 when nothing was written. Called by every upload worker at once.
  virtual Result<int64_t> Put(const Context& ctx, const std::string& id, ByteView plaintext) = 0;
  // The optional flush, or nullptr when this sink does not offer it.
  virtual Flusher* AsFlusher() { return nullptr; }
};

// Sinks that keep work pending offer Flush; the run calls it once, after its last chunk.
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual Error Flush() = 0;
};

}  // namespace vel::store

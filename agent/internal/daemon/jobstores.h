// The destinations of one job as a point listing, a browse or a restore reaches them: each
// opened when first needed, in the job's order, and closed (a bridge child ended) when the last
// user lets go of it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/internal/jobs/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "engine/api/api.h"

namespace vel::daemon {

class JobStores {
 public:
  explicit JobStores(const std::vector<jobs::DestConfig>& dests);

  size_t size() const { return slots_.size(); }
  const jobs::DestConfig& config(size_t i) const { return slots_[i]->cfg; }
  // The destination's name in log lines and error texts.
  std::string shown(size_t i) const;

  // The store of destination i, opened with `ctx` at the first call; a failure to open is
  // kept and answered again. Safe from several threads.
  Result<api::StorePtr> Open(const Context& ctx, size_t i);
  // A store that opens destination i at its first use, for a destination that may never be
  // needed (the copies a restore turns to only for a bad chunk).
  api::StorePtr OnUse(size_t i);
  // Destination i did not answer (or refused to): Open answers `why` from now on, so that one
  // request does not wait for it again and again.
  void MarkDown(size_t i, const Error& why);
  // Whether MarkDown was called for destination i, or it could not be opened.
  bool Down(size_t i) const;

 private:
  struct Slot {
    explicit Slot(jobs::DestConfig c) : cfg(std::move(c)) {}
    ~Slot();
    Result<api::StorePtr> Open(const Context& ctx);

    const jobs::DestConfig cfg;
    Mutex mu;  // guards the members below
    bool tried VEL_GUARDED_BY(mu) = false;
    api::StorePtr st VEL_GUARDED_BY(mu);
    Error err VEL_GUARDED_BY(mu);
  };
  class OpenOnUse;

  std::vector<std::shared_ptr<Slot>> slots_;
};

}  // namespace vel::daemon

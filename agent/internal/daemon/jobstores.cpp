/*
 * Opens the destinations of a job on demand and shares one outcome per destination. A shared slot
 * keeps the opened store or the error, and its mutex guards both, so direct opens and the wrappers
 * from OnUse see the same state. MarkDown writes into that slot too, and later calls through
 * either path then fail without reaching the destination. A wrapper keeps its slot alive even past
 * the JobStores; a store taken from Open does not, and is closed once the slot goes.
 */
#include "agent/internal/daemon/jobstores.h"

#include "agent/internal/jobs/runner.h"
#include "base/mutex.h"

namespace vel::daemon {

// No lock here: the last owner is letting go, so no other call can be inside the slot. st is null
// if nothing was ever opened.
JobStores::Slot::~Slot() {
  if (st) jobs::CloseStore(st);
}

Result<api::StorePtr> JobStores::Slot::Open(const Context& ctx) {
  // Held during the opening itself, so callers that arrive together wait for one attempt instead
  // of each opening a store.
  MutexLock lock(mu);
  if (!tried) {
    Result<api::StorePtr> opened = jobs::OpenStore(ctx, cfg);
    // A cancelled request tells nothing of the destination: the next caller tries again.
    if (!opened.ok() && ctx.Err()) return opened.error();
    tried = true;
    if (opened.ok()) {
      st = *opened;
    } else {
      err = opened.error();
    }
  }
  // The error goes first: after MarkDown an already opened store is no longer handed out, though
  // st still holds it for the destructor to close.
  if (err) return err;
  return st;
}

// Every call opens the destination first, with that call's context; the slot, and so the
// store, lives as long as this does.
class JobStores::OpenOnUse final : public api::Store, public api::VersionReader {
 public:
  explicit OpenOnUse(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

  Result<bool> Exists(const Context& ctx, const std::string& key) override {
    VEL_ASSIGN_OR_RETURN(api::StorePtr st, slot_->Open(ctx));
    return st->Exists(ctx, key);
  }
  Result<Bytes> Get(const Context& ctx, const std::string& key) override {
    VEL_ASSIGN_OR_RETURN(api::StorePtr st, slot_->Open(ctx));
    return st->Get(ctx, key);
  }
  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) override {
    VEL_ASSIGN_OR_RETURN(api::StorePtr st, slot_->Open(ctx));
    return st->List(ctx, prefix);
  }
  Error Put(const Context& ctx, const std::string& key, ByteView data) override {
    VEL_ASSIGN_OR_RETURN(api::StorePtr st, slot_->Open(ctx));
    return st->Put(ctx, key, data);
  }
  Error ListEach(const Context& ctx, const std::string& prefix, const store::ListBatchFn& fn) override {
    VEL_ASSIGN_OR_RETURN(api::StorePtr st, slot_->Open(ctx));
    return st->ListEach(ctx, prefix, fn);
  }
  Result<bool> AnyWithPrefix(const Context& ctx, const std::string& prefix) override {
    VEL_ASSIGN_OR_RETURN(api::StorePtr st, slot_->Open(ctx));
    return st->AnyWithPrefix(ctx, prefix);
  }
  // Answered without opening anything, so it is non-null even for a store that cannot read
  // versions; FindVersion finds that out and answers not found.
  api::VersionReader* AsVersionReader() override { return this; }
  Result<std::string> FindVersion(const Context& ctx, const std::string& key, const std::function<bool(Bytes)>& take,
                                  bool skip_newest) override {
    VEL_ASSIGN_OR_RETURN(api::StorePtr st, slot_->Open(ctx));
    api::VersionReader* versions = st->AsVersionReader();
    if (versions == nullptr) return api::kErrNotFound;
    return versions->FindVersion(ctx, key, take, skip_newest);
  }

 private:
  std::shared_ptr<Slot> slot_;
};

JobStores::JobStores(const std::vector<jobs::DestConfig>& dests) {
  for (const jobs::DestConfig& d : dests) slots_.push_back(std::make_shared<Slot>(d));
}

std::string JobStores::shown(size_t i) const { return jobs::ShownID(config(i)); }

Result<api::StorePtr> JobStores::Open(const Context& ctx, size_t i) { return slots_[i]->Open(ctx); }

api::StorePtr JobStores::OnUse(size_t i) { return std::make_shared<OpenOnUse>(slots_[i]); }

void JobStores::MarkDown(size_t i, const Error& why) {
  Slot& s = *slots_[i];
  MutexLock lock(s.mu);
  s.tried = true;
  // The first reason stays; a later one does not replace it.
  if (!s.err) s.err = why;
}

bool JobStores::Down(size_t i) const {
  Slot& s = *slots_[i];
  MutexLock lock(s.mu);
  return s.tried && s.err;
}

}  // namespace vel::daemon

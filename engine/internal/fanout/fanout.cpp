#include "engine/internal/fanout/fanout.h"

#include <algorithm>
#include <set>

#include "base/mutex.h"
#include "engine/internal/store/syncer.h"

namespace vel::fanout {
namespace {

// Records marks only once their objects are durable: a destination that batches its syncs
// could otherwise lose, in a power cut, a chunk the index already vouches for.
Error WriteMarks(const Context& ctx, const Dest& d, const std::vector<chunkindex::Entry>& marks) {
  if (store::Syncer* s = store::AsSyncer(*d.Store)) VEL_TRY(s->Sync());
  return d.Index->Mark(ctx, d.ID, marks);
}

bool KnownDamaged(const Dest& d, const std::string& id) { return d.Damaged && d.Damaged->contains(id); }

using json::Field;

constexpr auto kDestReportFields =
    json::Fields(Field("id", &DestReport::id), Field("uploadedBytes", &DestReport::uploadedBytes),
                 Field("chunksUploaded", &DestReport::chunksUploaded), Field("degraded", &DestReport::degraded),
                 Field("error", &DestReport::error, json::IfEmpty::kOmit));

}  // namespace

void to_json(json::Value& out, const DestReport& r) { out = kDestReportFields.Write(r); }

Error Decode(const json::Value& v, DestReport& out) { return kDestReportFields.Decode(v, out); }

Result<std::shared_ptr<Sink>> Sink::New(cryptobox::BoxPtr box, Policy policy, std::vector<Dest> dests) {
  if (dests.empty()) return Error::New("fanout: hace falta al menos un destino", ErrKind::kInvalid);
  std::set<std::string> seen;
  std::vector<DestState> states;
  states.reserve(dests.size());
  for (Dest& d : dests) {
    if (d.ID.empty() || !d.Store) return Error::New("fanout: destino sin ID o sin Store", ErrKind::kInvalid);
    if (!seen.insert(d.ID).second) {
      return Error::New(fmt::format("fanout: destino duplicado {}", Quote(d.ID)), ErrKind::kInvalid);
    }
    states.push_back(DestState{std::move(d)});
  }
  return std::shared_ptr<Sink>(new Sink(std::move(box), policy, std::move(states)));
}

Sink::~Sink() { WaitMarks(); }

void Sink::WaitMarks() {
  MutexLock lock(bg_mu_);
  bg_cv_.Wait(bg_mu_, [&]() VEL_REQUIRES(bg_mu_) { return inflight_ == 0; });
}

bool Sink::Failed(size_t p) const {
  MutexLock lock(mu_);
  return dests_[p].failed;
}

Result<int64_t> Sink::Put(const Context& ctx, const std::string& id, ByteView plaintext) {
  {
    MutexLock lock(mu_);
    if (bg_abort_) return bg_abort_;
  }
  std::optional<cryptobox::SealedBuffer> sealed;  // made on the first destination that lacks the chunk
  int64_t stored = 0;
  bool held = false;
  for (size_t p = 0; p < DestCount(); ++p) {
    if (Failed(p)) continue;
    Result<int64_t> n = PutOne(ctx, p, id, plaintext, sealed);
    if (n.ok()) {
      stored += *n;
      held = true;
      continue;
    }
    if (Error abort = Fail(p, n.error())) return abort;
  }
  // With every destination failed the chunk is nowhere: reporting 0 bytes without an error would
  // let the run record the file as stored.
  if (!held) return Wrapf(kErrNoHealthyDest, "fanout: ningún destino sano para el chunk {}", id);
  return stored;
}

Result<int64_t> Sink::PutOne(const Context& ctx, size_t p, const std::string& id, ByteView plaintext,
                             std::optional<cryptobox::SealedBuffer>& sealed) {
  const Dest& d = DestAt(p);
  if (d.Index) {
    VEL_ASSIGN_OR_RETURN(bool known, d.Index->Has(ctx, d.ID, id));
    if (known) return int64_t{0};
  }
  std::string key = d.Layout.Key(id);
  bool exists = false;
  if ((!d.Index || !d.Authoritative) && !KnownDamaged(d, id)) {
    VEL_ASSIGN_OR_RETURN(exists, d.Store->Exists(ctx, key));
  }
  int64_t stored = 0;
  if (!exists) {
    if (!sealed) {
      VEL_ASSIGN_OR_RETURN(cryptobox::SealedBuffer s, box_->SealInPlace(plaintext, id));
      sealed = std::move(s);
    }
    VEL_TRY(d.Store->Put(ctx, key, sealed->view()));
    stored = static_cast<int64_t>(sealed->size());
  }
  return Record(ctx, p, id, stored);
}

Result<int64_t> Sink::Record(const Context& ctx, size_t p, const std::string& id, int64_t stored) {
  std::vector<chunkindex::Entry> batch;
  {
    MutexLock lock(mu_);
    DestState& s = dests_[p];
    if (stored > 0) {
      s.uploaded += stored;
      s.chunks++;
    }
    if (!s.dest.Index) return stored;
    s.marks.push_back(chunkindex::Entry{id, stored, {}, 0});
    if (s.marks.size() < s.markBatch) return stored;
    batch.swap(s.marks);
    s.markBatch = std::min(s.markBatch * 2, kMarkBatchMax);
  }
  // Outside the lock, so the other workers' uploads go on meanwhile. A failed write is this
  // destination's failure; its marks are not retried (a later run finds the chunks again).
  VEL_TRY(MarkWhenDurable(ctx, p, std::move(batch)));
  return stored;
}

Error Sink::MarkWhenDurable(const Context& ctx, size_t p, std::vector<chunkindex::Entry> batch) {
  const Dest& d = DestAt(p);
  store::Syncer* syncer = store::AsSyncer(*d.Store);
  if (syncer == nullptr) return d.Index->Mark(ctx, d.ID, batch);
  {
    MutexLock lock(bg_mu_);
    ++inflight_;
  }
  syncer->AfterSync([this, p, batch = std::move(batch)](const Error& synced) {
    const Dest& d = DestAt(p);
    // The objects are durable: their marks are written also when the run was cancelled.
    Error e = synced ? synced : d.Index->Mark(Context::Background(), d.ID, batch);
    if (e) {
      Error abort = Fail(p, e);
      MutexLock lock(mu_);
      if (abort && !bg_abort_) bg_abort_ = abort;
    }
    MutexLock lock(bg_mu_);
    --inflight_;
    bg_cv_.NotifyAll();
  });
  return {};
}

Error Sink::Fail(size_t p, const Error& e) {
  MutexLock lock(mu_);
  DestState& s = dests_[p];
  if (!s.failed) {
    s.failed = true;
    s.err = e;
  }
  switch (policy_) {
    case Policy::kPrimary:
      if (p == 0) return Wrap(e, "fanout: destino primario {}", s.dest.ID);
      return {};
    case Policy::kAll: return Wrap(e, "fanout: destino {}", s.dest.ID);
    case Policy::kAny:
      for (const DestState& other : dests_) {
        if (!other.failed) return {};
      }
      return Wrap(e, "fanout: todos los destinos han fallado; el último, {}", s.dest.ID);
  }
  return {};
}

Error Sink::Flush() {
  WaitMarks();
  MutexLock lock(mu_);
  if (bg_abort_) return bg_abort_;
  for (DestState& s : dests_) {
    if (!s.dest.Index || s.marks.empty()) continue;
    // The run's own context may have been cancelled; what was stored is recorded regardless.
    VEL_TRY(WriteMarks(Context::Background(), s.dest, s.marks));
    s.marks.clear();
  }
  return {};
}

Result<bool> Sink::HasChunk(const Context& ctx, const std::string& id) {
  bool any = false;
  for (size_t p = 0; p < DestCount(); ++p) {
    if (Failed(p)) continue;
    any = true;
    const Dest& d = DestAt(p);
    if (KnownDamaged(d, id)) return false;
    if (d.Index) {
      VEL_ASSIGN_OR_RETURN(bool known, d.Index->Has(ctx, d.ID, id));
      if (known) continue;
    }
    VEL_ASSIGN_OR_RETURN(bool exists, d.Store->Exists(ctx, d.Layout.Key(id)));
    if (!exists) return false;
  }
  return any;
}

std::vector<DestReport> Sink::Report() const {
  MutexLock lock(mu_);
  std::vector<DestReport> out;
  out.reserve(dests_.size());
  for (const DestState& s : dests_) {
    out.push_back(DestReport{s.dest.ID, s.uploaded, s.chunks, s.failed, s.err.text()});
  }
  return out;
}

const Dest* Sink::FirstHealthy() const {
  MutexLock lock(mu_);
  for (const DestState& s : dests_) {
    if (!s.failed) return &s.dest;
  }
  return nullptr;
}

// Writes go unchanged to every healthy destination (the callers seal manifests and shards
// themselves); reads go to the first healthy one and never fail a destination.
class Sink::multiStore final : public store::Store, public store::Syncer {
 public:
  explicit multiStore(std::shared_ptr<Sink> s) : s_(std::move(s)) {}

  Result<bool> Exists(const Context& ctx, const std::string& key) override {
    const Dest* d = s_->FirstHealthy();
    if (d == nullptr) return kErrNoHealthyDest;
    return d->Store->Exists(ctx, key);
  }
  Result<Bytes> Get(const Context& ctx, const std::string& key) override {
    const Dest* d = s_->FirstHealthy();
    if (d == nullptr) return kErrNoHealthyDest;
    return d->Store->Get(ctx, key);
  }
  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) override {
    const Dest* d = s_->FirstHealthy();
    if (d == nullptr) return kErrNoHealthyDest;
    return d->Store->List(ctx, prefix);
  }
  Error ListEach(const Context& ctx, const std::string& prefix, const store::ListBatchFn& fn) override {
    const Dest* d = s_->FirstHealthy();
    if (d == nullptr) return kErrNoHealthyDest;
    return d->Store->ListEach(ctx, prefix, fn);
  }
  Result<bool> AnyWithPrefix(const Context& ctx, const std::string& prefix) override {
    const Dest* d = s_->FirstHealthy();
    if (d == nullptr) return kErrNoHealthyDest;
    return d->Store->AnyWithPrefix(ctx, prefix);
  }
  Error Put(const Context& ctx, const std::string& key, ByteView data) override {
    bool wrote = false;
    for (size_t p = 0; p < s_->DestCount(); ++p) {
      if (s_->Failed(p)) continue;
      Error e = s_->DestAt(p).Store->Put(ctx, key, data);
      if (!e) {
        wrote = true;
        continue;
      }
      if (Error abort = s_->Fail(p, e)) return abort;
    }
    if (!wrote) return Wrapf(kErrNoHealthyDest, "fanout: ningún destino sano para escribir {}", key);
    return {};
  }
  // A destination that cannot make its writes durable fails like one whose write failed, so
  // that nothing written later (a manifest naming what was not made durable) reaches it.
  Error Sync() override {
    bool synced = false;
    for (size_t p = 0; p < s_->DestCount(); ++p) {
      if (s_->Failed(p)) continue;
      store::Syncer* syncer = store::AsSyncer(*s_->DestAt(p).Store);
      Error e = syncer ? syncer->Sync() : Error();
      if (!e) {
        synced = true;
        continue;
      }
      if (Error abort = s_->Fail(p, e)) return abort;
    }
    if (!synced) return Wrapf(kErrNoHealthyDest, "fanout: ningún destino sano que sincronizar");
    return {};
  }

 private:
  std::shared_ptr<Sink> s_;
};

store::StorePtr Sink::MultiStore() { return std::make_shared<multiStore>(shared_from_this()); }

namespace {

// Every destination records the same file (size, times, device, inode, mount) with the same
// content.
bool SameRecord(const layout::FileEntry& a, const layout::FileEntry& b) {
  return a.size == b.size && a.modTimeUnix == b.modTimeUnix && a.modTimeNsec == b.modTimeNsec &&
         a.changeTimeUnixNano == b.changeTimeUnixNano && a.dev == b.dev && a.ino == b.ino && a.mountId == b.mountId &&
         a.chunkIds == b.chunkIds;
}

// What every destination's previous point answers (`ask`) when all answer and agree (`same`):
// the first destination's answer; none otherwise, or when there is no destination.
template <class T, class Ask, class Same>
std::optional<T> Agreed(const std::vector<std::shared_ptr<filebackup::PrevLookup>>& prevs, Ask&& ask, Same&& same) {
  if (prevs.empty()) return std::nullopt;
  std::optional<T> first;
  for (const auto& prev : prevs) {
    if (!prev) return std::nullopt;
    std::optional<T> got = ask(*prev);
    if (!got) return std::nullopt;
    if (!first) {
      first = std::move(got);
    } else if (!same(*got, *first)) {
      return std::nullopt;
    }
  }
  return first;
}

}  // namespace

std::optional<layout::FileEntry> PrevAll::Lookup(std::string_view path) {
  return Agreed<layout::FileEntry>(
      Prevs, [&](filebackup::PrevLookup& prev) { return prev.Lookup(path); }, SameRecord);
}

std::optional<filebackup::PrevRecord> PrevAll::Recorded(std::string_view path) {
  return Agreed<filebackup::PrevRecord>(
      Prevs, [&](filebackup::PrevLookup& prev) { return prev.Recorded(path); },
      [](const filebackup::PrevRecord& a, const filebackup::PrevRecord& b) { return a.entry == b.entry; });
}

bool PrevWithout::NamesDamaged(const layout::FileEntry& e) const {
  for (const std::string& id : e.chunkIds) {
    if (damaged_->contains(id)) return true;
  }
  return false;
}

std::optional<layout::FileEntry> PrevWithout::Lookup(std::string_view path) {
  std::optional<layout::FileEntry> e = prev_->Lookup(path);
  if (!e || NamesDamaged(*e)) return std::nullopt;
  return e;
}

std::optional<filebackup::PrevRecord> PrevWithout::Recorded(std::string_view path) {
  std::optional<filebackup::PrevRecord> r = prev_->Recorded(path);
  if (!r || NamesDamaged(r->entry)) return std::nullopt;
  return r;
}

}  // namespace vel::fanout

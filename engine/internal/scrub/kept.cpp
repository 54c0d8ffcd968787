#include "engine/internal/scrub/kept.h"

#include <algorithm>
#include <map>
#include <optional>

#include "base/json.h"
#include "engine/internal/layout/manifest.h"
#include "engine/internal/layout/source.h"

namespace vel::scrub {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What tells a destination's holding of an object: it lacks it, or holds bytes that do not open.
bool IsDamage(const Error& e) { return e.Is(ErrKind::kNotFound) || e.Is(ErrKind::kCorrupt); }

const Error kErrOtherChunk = Error::New("el contenido no corresponde al id", ErrKind::kCorrupt);

// How one destination holds an object once checked.
enum class Holding { kWhole, kDamaged, kUnasked };

// One object (a manifest, a shard or a chunk) on every destination of `at` that should hold it.
struct Object {
  std::string key;
  std::string name;    // what it is sealed under: its key, or a chunk's identifier
  std::string point;   // the point it belongs to; none for a chunk, which any point may name
  bool chunk = false;  // a chunk's plaintext must also have the identifier it is stored under
};

class Checker {
 public:
  Checker(const Context& ctx, const std::vector<Held>& held, const cryptobox::Box& box,
          std::vector<HeldReport>& reports)
      : ctx_(ctx), held_(held), box_(box), reports_(reports) {}

  // The object's plaintext from the first destination of `at` where it opens, if any; every
  // other destination that lacks it or holds it damaged gets it stored again from there (only
  // at[0] with `first_only`, the others being read as sources alone). `held[n]` says how the
  // destination at[n] holds it afterwards.
  std::optional<Bytes> Check(const Object& o, const std::vector<size_t>& at, std::vector<Holding>& held,
                             bool first_only = false) {
    held.assign(at.size(), Holding::kDamaged);
    std::vector<Result<Bytes>> got;
    got.reserve(at.size());
    std::optional<size_t> good;
    for (size_t n = 0; n < at.size(); ++n) {
      got.push_back(Read(*held_[at[n]].store, o));
      if (got.back().ok() && !good) good = n;
    }
    for (size_t n = 0; n < at.size(); ++n) {
      HeldReport& r = reports_[at[n]];
      if (got[n].ok()) {
        held[n] = Holding::kWhole;
        continue;
      }
      if (first_only && n > 0) continue;
      const Error& e = got[n].error();
      if (!IsDamage(e)) {
        held[n] = Holding::kUnasked;
        if (!r.Unasked) r.Unasked = e;
        continue;
      }
      Damage d{o.key, e.text(), "", Error(), o.point, 0};
      if (good) {
        d.from = held_[at[*good]].name;
        Result<int64_t> stored = StoreAgain(*held_[at[n]].store, o, *got[*good]);
        if (stored.ok()) {
          d.stored = *stored;
          held[n] = Holding::kWhole;
        } else {
          d.not_stored = stored.error();
        }
      }
      r.Found.push_back(std::move(d));
    }
    if (!good) return std::nullopt;
    return std::move(*got[*good]);
  }

 private:
  Result<Bytes> Read(store::Store& st, const Object& o) {
    return store::GetOpened<Bytes>(ctx_, st, o.key, [&](Bytes sealed) -> Result<Bytes> {
      Result<Bytes> plain = box_.Open(std::move(sealed), o.name);
      if (o.chunk && plain.ok() && box_.ChunkID(*plain) != o.name) return kErrOtherChunk;
      return plain;
    });
  }

  // The size of the copy stored.
  Result<int64_t> StoreAgain(store::Store& st, const Object& o, const Bytes& plain) {
    VEL_ASSIGN_OR_RETURN(Bytes sealed, box_.Seal(plain, o.name));
    VEL_TRY(st.Put(ctx_, o.key, sealed));
    return static_cast<int64_t>(sealed.size());
  }

  const Context& ctx_;
  const std::vector<Held>& held_;
  const cryptobox::Box& box_;
  std::vector<HeldReport>& reports_;
};

// A chunk of the slice: its key and the destinations that hold a point naming it.
struct SliceChunk {
  std::string key;
  std::set<size_t> at;
};

}  // namespace

bool InSlice(std::string_view id, uint64_t turn) {
  // Identifiers are hexadecimal digests: their first two digits spread evenly.
  uint64_t value = 0;
  if (id.size() >= 2 && HexValue(id[0]) >= 0 && HexValue(id[1]) >= 0) {
    value = static_cast<uint64_t>(HexValue(id[0]) * 16 + HexValue(id[1]));
  } else {
    value = 1469598103934665603ull;  // FNV-1a, for any other form
    for (char c : id) value = (value ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return value % kChunkSlices == turn % kChunkSlices;
}

std::vector<HeldReport> CheckHeld(const Context& ctx, const std::vector<Held>& held, cryptobox::BoxPtr box,
                                  uint64_t turn) {
  std::vector<HeldReport> reports(held.size());
  Checker check(ctx, held, *box, reports);
  std::vector<std::set<std::string>> lists;
  std::set<std::string> points;
  for (const Held& h : held) {
    lists.emplace_back(h.points.begin(), h.points.end());
    points.insert(h.points.begin(), h.points.end());
  }

  std::map<std::string, SliceChunk> slice;
  for (const std::string& key : points) {
    if (ctx.Err()) return reports;
    std::vector<size_t> at;
    for (size_t i = 0; i < held.size(); ++i) {
      if (lists[i].contains(key)) at.push_back(i);
    }
    std::vector<Holding> point;
    std::optional<Bytes> plain = check.Check({key, key, key}, at, point);
    layout::Manifest m;
    if (plain) {
      if (Error e = json::Unmarshal(AsText(*plain), m)) {
        // Sealed by this machine, yet no manifest: the same everywhere, and nothing to copy.
        for (size_t n = 0; n < at.size(); ++n) {
          reports[at[n]].Found.push_back({key, WrapCorrupt(e, "manifiesto {} inválido", key).text(), "", {}});
          point[n] = Holding::kDamaged;
        }
        plain.reset();
      }
    }
    // Its shards, wherever the manifest is whole now.
    for (const layout::ShardInfo& s : plain ? m.shards : std::vector<layout::ShardInfo>{}) {
      std::vector<size_t> holding;
      for (size_t n = 0; n < at.size(); ++n) {
        if (point[n] == Holding::kWhole) holding.push_back(n);
      }
      std::vector<size_t> shard_at;
      for (size_t n : holding) shard_at.push_back(at[n]);
      std::vector<Holding> shard;
      check.Check({s.key, s.key, key}, shard_at, shard);
      for (size_t k = 0; k < holding.size(); ++k) point[holding[k]] = shard[k];
    }
    if (ctx.Err()) return reports;
    std::optional<size_t> walk_at;
    std::set<size_t> whole_at;
    for (size_t n = 0; n < at.size(); ++n) {
      HeldReport& r = reports[at[n]];
      if (point[n] == Holding::kDamaged) r.DamagedPoints.insert(key);
      if (point[n] != Holding::kWhole) continue;
      r.WholePoints.insert(key);
      whole_at.insert(at[n]);
      if (!walk_at) walk_at = at[n];
    }
    if (!walk_at) continue;
    // The chunks of the slice that the point names, each checked once wherever the point is whole.
    Error walked = layout::Entries(m, held[*walk_at].store, box)->Walk(ctx, "", [&](const layout::FileEntry& e) {
      for (const std::string& id : e.chunkIds) {
        if (!InSlice(id, turn)) continue;
        SliceChunk& c = slice[id];
        if (c.key.empty()) {
          Result<std::string> chunk_key = m.ChunkKey(id);
          if (!chunk_key.ok()) continue;
          c.key = std::move(*chunk_key);
        }
        c.at.insert(whole_at.begin(), whole_at.end());
      }
      return Error();
    });
    if (walked && !reports[*walk_at].Unasked) reports[*walk_at].Unasked = walked;
  }

  for (const auto& [id, c] : slice) {
    if (ctx.Err()) return reports;
    if (c.key.empty()) continue;
    std::vector<size_t> at(c.at.begin(), c.at.end());
    std::vector<size_t> found_before;
    for (size_t i : at) found_before.push_back(reports[i].Found.size());
    std::vector<Holding> chunk;
    check.Check({c.key, id, "", true}, at, chunk);
    for (size_t n = 0; n < at.size(); ++n) {
      HeldReport& r = reports[at[n]];
      const bool was_whole = r.Found.size() == found_before[n] && chunk[n] == Holding::kWhole;
      if (was_whole) ++r.ChunksChecked;
      if (chunk[n] == Holding::kDamaged) r.Damaged.insert(id);
    }
  }
  return reports;
}

HeldReport MendChunks(const Context& ctx, const std::vector<Held>& held, cryptobox::BoxPtr box, size_t at,
                      const std::map<std::string, std::string>& chunks) {
  std::vector<HeldReport> reports(held.size());
  Checker check(ctx, held, *box, reports);
  // The damaged copy first: it is read again, and is the only one stored again.
  std::vector<size_t> order{at};
  for (size_t i = 0; i < held.size(); ++i) {
    if (i != at) order.push_back(i);
  }
  for (const auto& [id, key] : chunks) {
    if (ctx.Err()) break;
    std::vector<Holding> holding;
    check.Check({key, id, "", true}, order, holding, true);
    if (holding.front() == Holding::kDamaged) reports[at].Damaged.insert(id);
  }
  return std::move(reports[at]);
}

}  // namespace vel::scrub

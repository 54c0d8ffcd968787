#include "engine/internal/scrub/scrub.h"

#include <random>

#include "engine/internal/layout/source.h"
#include "engine/internal/scrub/pcg.h"

namespace vel::scrub {

namespace {

constexpr auto kProblemFields =
    json::Fields(json::Field("key", &Problem::Key), json::Field("reason", &Problem::Reason));
constexpr auto kReportFields =
    json::Fields(json::Field("chunksChecked", &Report::ChunksChecked), json::Field("chunksBytes", &Report::ChunksBytes),
                 json::Field("filesChecked", &Report::FilesChecked), json::Field("filesBytes", &Report::FilesBytes),
                 json::Field("problems", &Report::Problems, json::IfEmpty::kOmit));

}  // namespace

void to_json(json::Value& out, const Problem& p) { out = kProblemFields.Write(p); }

void to_json(json::Value& out, const Report& r) { out = kReportFields.Write(r); }

namespace {

// The second word of the sampling generator's state: fixed, so that a seed alone says which
// sample a run draws.
constexpr uint64_t kStream = 0x56454c4154524131ull;  // "VELATRA1"

uint64_t FreshSeed() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

// Reservoir sampling (Algorithm R) of at most `bound` items out of a stream of unknown length.
template <class T>
class Reservoir {
 public:
  explicit Reservoir(int bound) : bound_(static_cast<uint64_t>(bound)) {}

  void Feed(Pcg& rng, const T& item) {
    ++seen_;
    if (items_.size() < bound_) {
      items_.push_back(item);
      return;
    }
    uint64_t j = rng.Below(seen_);
    if (j < bound_) items_[j] = item;
  }
  const std::vector<T>& items() const { return items_; }

 private:
  uint64_t bound_;
  uint64_t seen_ = 0;
  std::vector<T> items_;
};

bool IsFileWithContent(const layout::FileEntry& e) {
  return !e.isDir && e.symlink.empty() && e.special.empty() && e.linkTo.empty() && !e.chunkIds.empty();
}

// A chunk that opens under its identifier but holds other content (sealed with these keys under
// another name).
const Error kErrOtherContent = Error::New("el contenido no corresponde al id", ErrKind::kCorrupt);

class Checker {
 public:
  Checker(const Context& ctx, store::Store& st, const cryptobox::Box& box, const layout::Manifest& m)
      : ctx_(ctx), st_(st), box_(box), m_(m) {}

  void Chunk(const std::string& id, Report& r) {
    Result<std::string> key = m_.ChunkKey(id);
    if (!key.ok()) return r.Problems.push_back({id, "no se pudo descargar: " + key.error().text()});
    Fetched f = Fetch(*key, id, true);
    if (f.plain.ok()) {
      ++r.ChunksChecked;
      r.ChunksBytes += f.sealed_size;
      return;
    }
    const Error& err = f.plain.error();
    NoteDamaged(id, err, r);
    if (!f.downloaded) return r.Problems.push_back({*key, "no se pudo descargar: " + err.text()});
    if (err.Is(kErrOtherContent)) return r.Problems.push_back({*key, err.text()});
    r.Problems.push_back({*key, "corrupto o manipulado: " + err.text()});
  }

  void File(const layout::FileEntry& e, Report& r) {
    int64_t rebuilt = 0;
    for (const std::string& id : e.chunkIds) {
      Result<std::string> key = m_.ChunkKey(id);
      Fetched f = key.ok() ? Fetch(*key, id, false) : Fetched{key.error(), false, 0};
      if (!f.plain.ok()) {
        NoteDamaged(id, f.plain.error(), r);
        if (!f.downloaded) return r.Problems.push_back({e.path, fmt::format("chunk {}: {}", id, f.plain.error())});
        return r.Problems.push_back({e.path, fmt::format("chunk {} corrupto: {}", id, f.plain.error())});
      }
      rebuilt += static_cast<int64_t>(f.plain->size());
    }
    if (rebuilt != e.size) {
      return r.Problems.push_back(
          {e.path, fmt::format("reconstruye {} bytes, el manifiesto dice {}", rebuilt, e.size)});
    }
    ++r.FilesChecked;
    r.FilesBytes += rebuilt;
  }

 private:
  struct Fetched {
    Result<Bytes> plain;
    bool downloaded = false;  // the failure, if any, is of the bytes, not of the download
    int64_t sealed_size = 0;
  };

  // The chunk's plaintext, with `check_id` checked against its identifier; a chunk written over or
  // damaged is read from an earlier version where the store keeps them (and the store remembers it).
  Fetched Fetch(const std::string& key, const std::string& id, bool check_id) {
    Fetched f{Error(), true, 0};
    f.plain = store::GetOpened<Bytes>(
        ctx_, st_, key,
        [&](Bytes sealed) -> Result<Bytes> {
          f.sealed_size = static_cast<int64_t>(sealed.size());
          Result<Bytes> plain = box_.Open(std::move(sealed), id);
          if (check_id && plain.ok() && box_.ChunkID(*plain) != id) return kErrOtherContent;
          return plain;
        },
        [&](const Error& e) {
          f.downloaded = false;
          return e;
        });
    return f;
  }

  // A chunk that is not there, or is no chunk (too large, not a file, not opening); a download
  // that failed otherwise (the network, a cancellation) says nothing about what the
  // destination holds.
  static void NoteDamaged(const std::string& id, const Error& err, Report& r) {
    if (err.Is(store::kErrNotFound) || err.Is(ErrKind::kCorrupt)) r.Damaged.insert(id);
  }

  const Context& ctx_;
  store::Store& st_;
  const cryptobox::Box& box_;
  const layout::Manifest& m_;
};

}  // namespace

RunResult Run(const Context& ctx, store::StorePtr st, cryptobox::BoxPtr box, const layout::Manifest& m,
              const Options& opts) {
  int sample_chunks = opts.SampleChunks > 0 ? opts.SampleChunks : kDefaultSampleChunks;
  int sample_files = opts.SampleFiles > 0 ? opts.SampleFiles : kDefaultSampleFiles;
  Pcg rng(opts.Seed != 0 ? opts.Seed : FreshSeed(), kStream);

  // One pass over the entries; every draw comes from the one generator in walk order, so a
  // seed and a point always give the same two samples.
  Reservoir<std::string> chunks(sample_chunks);
  Reservoir<layout::FileEntry> files(sample_files);
  std::unique_ptr<layout::EntrySource> src = layout::Entries(m, st, box);
  Error walked = src->Walk(ctx, "", [&](const layout::FileEntry& e) -> Error {
    for (const std::string& id : e.chunkIds) chunks.Feed(rng, id);
    if (IsFileWithContent(e)) files.Feed(rng, e);
    return {};
  });
  if (walked) return {std::nullopt, Wrap(walked, "scrub: recorriendo el manifiesto")};

  Report report;
  Checker check(ctx, *st, *box, m);
  for (const std::string& id : chunks.items()) {
    if (Error err = ctx.Err()) return {std::move(report), err};
    check.Chunk(id, report);
  }
  for (const layout::FileEntry& e : files.items()) {
    if (Error err = ctx.Err()) return {std::move(report), err};
    check.File(e, report);
  }
  Logf(opts.Log, "scrub: {} chunks ({} bytes) y {} ficheros ({} bytes) verificados, {} problemas", report.ChunksChecked,
       report.ChunksBytes, report.FilesChecked, report.FilesBytes, report.Problems.size());
  return {std::move(report), Error()};
}

}  // namespace vel::scrub

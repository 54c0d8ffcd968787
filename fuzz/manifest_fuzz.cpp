// A backup point as restore, browsing and the previous-point index read it from a destination: a
// sealed manifest and its sealed shards (the box is the machine's, so only their texts are
// fuzzed). The input holds the manifest's JSON text, then, after each NUL byte, the text of its
// next shard. Every entry is walked, whole and below one folder, its chunks are named, and a
// manifest that reads is written again and must read back to the same writing. Both readers read
// alike, and an entry's text, written straight from its members, is its value's encoding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/layout/manifest.h"
#include "engine/internal/layout/memstore_test.h"
#include "engine/internal/layout/repo.h"
#include "engine/internal/layout/source.h"

namespace {

using namespace vel;

const cryptobox::BoxPtr& TheBox() {
  static const cryptobox::BoxPtr kBox = [] {
    auto b = cryptobox::Box::New(Bytes(32, 0x11), Bytes(32, 0x22));
    if (!b.ok()) std::abort();
    return *b;
  }();
  return kBox;
}

std::vector<std::string_view> SplitAtNul(std::string_view in) {
  std::vector<std::string_view> parts;
  for (size_t at; (at = in.find('\0')) != std::string_view::npos; in.remove_prefix(at + 1)) {
    parts.push_back(in.substr(0, at));
  }
  parts.push_back(in);
  return parts;
}

void Check(bool ok, const char* promise) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", promise);
    std::abort();
  }
}

// A manifest or a shard's entries read on the fast reader are what the full reader reads.
void FastAgainstFull(std::string_view manifest, const std::vector<std::string_view>& shards) {
  layout::Manifest quick;
  if (json::ReadFast(manifest, quick)) {
    auto v = json::Parse(manifest);
    layout::Manifest slow;
    Check(v.ok() && !layout::Decode(*v, slow) && slow == quick, "a manifest reads alike on both readers");
  }
  for (std::string_view text : shards) {
    std::vector<layout::FileEntry> fast, full;
    Error fast_err = json::ReadEach<layout::FileEntry>(text, "entries", [&](layout::FileEntry&& e) {
      fast.push_back(std::move(e));
      return Error();
    });
    Error full_err = json::ParseEach(text, "entries", [&](json::Value v) -> Error {
      layout::FileEntry e;
      VEL_TRY(layout::Decode(v, e));
      full.push_back(std::move(e));
      return {};
    });
    Check(fast_err.text() == full_err.text() && fast == full, "a shard reads alike on both readers");
  }
}

void Put(layout::testing::CountingStore& st, const std::string& key, std::string_view text) {
  auto sealed = TheBox()->Seal(AsBytes(text), key);
  if (!sealed.ok()) std::abort();
  st.Set(key, std::move(*sealed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Context ctx = Context::Background();
  std::vector<std::string_view> parts = SplitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));
  auto st = std::make_shared<layout::testing::CountingStore>();
  const std::string key = "equipo/manifests/1700000000.json";
  FastAgainstFull(parts[0], std::vector<std::string_view>(parts.begin() + 1, parts.end()));
  Put(*st, key, parts[0]);
  auto m = layout::LoadManifest(ctx, *st, *TheBox(), key);
  if (!m.ok()) return 0;
  for (size_t i = 0; i < m->shards.size() && i + 1 < parts.size(); ++i) Put(*st, m->shards[i].key, parts[i + 1]);

  auto src = layout::Entries(*m, st, TheBox());
  auto visit = [&](const layout::FileEntry& e) {
    for (const std::string& id : e.chunkIds) (void)m->ChunkKey(id);
    Check(layout::EncodeEntry(e) == json::Encode(json::Value(e)), "an entry's text is its value's encoding");
    return Error();
  };
  (void)src->Walk(ctx, "", visit);
  (void)src->Walk(ctx, "docs/sub", visit);
  (void)layout::Lookup(ctx, *src, "docs/a.txt");
  (void)m->FileCount();

  std::string once = json::Encode(json::Value(*m));
  layout::Manifest back;
  if (json::Unmarshal(once, back) || json::Encode(json::Value(back)) != once) {
    std::fprintf(stderr, "broken: a manifest's writing does not read back the same\n");
    std::abort();
  }
  return 0;
}

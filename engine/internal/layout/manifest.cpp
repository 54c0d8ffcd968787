#include "engine/internal/layout/manifest.h"

#include "engine/internal/layout/keys.h"
#include "engine/internal/store/keylayout.h"

namespace vel::layout {

int64_t Manifest::FileCount() const {
  if (version < 2) return static_cast<int64_t>(files.size());
  return filesTotal;
}

Result<std::string> Manifest::ChunkKey(std::string_view id) const {
  if (!looksLikeID(id)) return InvalidChunkID(id);
  store::KeyLayout layout{chunkPrefix.empty() ? std::string(kDefaultChunkPrefix) : chunkPrefix, chunkShard};
  return layout.Key(id);
}

Error InvalidChunkID(std::string_view id) {
  return Error::New(fmt::format("filebackup: id de chunk inválido {}", Quote(id)), ErrKind::Invalid);
}

namespace {

constexpr auto kFileEntryFields = json::Fields(
    json::Field("path", &FileEntry::path), json::Field("size", &FileEntry::size), json::Field("mode", &FileEntry::mode),
    json::Field("modTimeUnix", &FileEntry::modTimeUnix), json::Field("isDir", &FileEntry::isDir, json::IfEmpty::kOmit),
    json::Field("symlink", &FileEntry::symlink, json::IfEmpty::kOmit),
    json::Field("chunkIds", &FileEntry::chunkIds, json::IfEmpty::kOmit),
    json::Field("uid", &FileEntry::uid, json::IfEmpty::kOmit),
    json::Field("gid", &FileEntry::gid, json::IfEmpty::kOmit),
    json::Field("unixMode", &FileEntry::unixMode, json::IfEmpty::kOmit),
    json::Field("xattrs", &FileEntry::xattrs, json::IfEmpty::kOmit),
    json::Field("special", &FileEntry::special, json::IfEmpty::kOmit),
    json::Field("rdev", &FileEntry::rdev, json::IfEmpty::kOmit),
    json::Field("linkTo", &FileEntry::linkTo, json::IfEmpty::kOmit));

constexpr auto kShardInfoFields =
    json::Fields(json::Field("key", &ShardInfo::key), json::Field("first", &ShardInfo::first),
                 json::Field("last", &ShardInfo::last), json::Field("entries", &ShardInfo::entries));

// The manifest's members before and after "files", whose rule depends on the version.
constexpr auto kManifestHead = json::Fields(
    json::Field("version", &Manifest::version), json::Field("createdAtUnix", &Manifest::createdAtUnix),
    json::Field("chunkSize", &Manifest::chunkSize),
    json::Field("chunkPrefix", &Manifest::chunkPrefix, json::IfEmpty::kOmit),
    json::Field("chunkShard", &Manifest::chunkShard, json::IfEmpty::kOmit),
    json::Field("chunker", &Manifest::chunker, json::IfEmpty::kOmit), json::Field("totalBytes", &Manifest::totalBytes));
constexpr auto kManifestTail =
    json::Fields(json::Field("filesTotal", &Manifest::filesTotal, json::IfEmpty::kOmit),
                 json::Field("shards", &Manifest::shards, json::IfEmpty::kOmit),
                 json::Field("skipped", &Manifest::skipped, json::IfEmpty::kOmit),
                 json::Field("mixedInstants", &Manifest::mixedInstants, json::IfEmpty::kOmit));

}  // namespace

void to_json(json::Value& out, const FileEntry& e) { out = kFileEntryFields.Write(e); }

Error Decode(const json::Value& v, FileEntry& out) { return kFileEntryFields.Decode(v, out); }

void to_json(json::Value& out, const ShardInfo& s) { out = kShardInfoFields.Write(s); }

Error Decode(const json::Value& v, ShardInfo& out) { return kShardInfoFields.Decode(v, out); }

void to_json(json::Value& out, const Manifest& m) {
  out = json::Value::object();
  kManifestHead.Put(out, m);
  // Version 1 always carries its list ([] when empty); from version 2 the entries live in shards.
  if (m.version >= 2 && m.files.empty()) {
    out["files"] = nullptr;
  } else {
    out["files"] = json::Value::array();
    for (const FileEntry& e : m.files) out["files"].push_back(e);
  }
  kManifestTail.Put(out, m);
}

Error Decode(const json::Value& v, Manifest& out) {
  if (!v.is_object()) return json::TypeError(v, "object");
  Manifest m;
  VEL_TRY(kManifestHead.Get(v, m));
  VEL_TRY(json::Get(v, "files", m.files));
  VEL_TRY(kManifestTail.Get(v, m));
  out = std::move(m);
  return {};
}

std::string EncodeEntry(const FileEntry& e) { return json::Encode(json::Value(e)); }

Result<FileEntry> DecodeEntry(std::string_view text) {
  FileEntry e;
  VEL_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  VEL_TRY(Decode(v, e));
  return e;
}

}  // namespace vel::layout

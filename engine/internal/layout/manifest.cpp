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

void to_json(json::Value& out, const FileEntry& e) {
  out = json::Value::object();
  out["path"] = e.path;
  out["size"] = e.size;
  out["mode"] = e.mode;
  out["modTimeUnix"] = e.modTimeUnix;
  if (e.isDir) out["isDir"] = true;
  if (!e.symlink.empty()) out["symlink"] = e.symlink;
  if (!e.chunkIds.empty()) out["chunkIds"] = e.chunkIds;
  if (e.uid != 0) out["uid"] = e.uid;
  if (e.gid != 0) out["gid"] = e.gid;
  if (e.unixMode != 0) out["unixMode"] = e.unixMode;
  if (!e.xattrs.empty()) {
    json::Value xattrs = json::Value::object();
    for (const auto& [name, value] : e.xattrs) xattrs[name] = json::BytesValue(value);
    out["xattrs"] = std::move(xattrs);
  }
  if (!e.special.empty()) out["special"] = e.special;
  if (e.rdev != 0) out["rdev"] = e.rdev;
  if (!e.linkTo.empty()) out["linkTo"] = e.linkTo;
}

namespace {

Error DecodeXattrs(const json::Value& obj, std::map<std::string, Bytes>& out) {
  const json::Value* v = json::Find(obj, "xattrs");
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return json::FieldError("xattrs", json::TypeError(*v, "object"));
  std::map<std::string, Bytes> xattrs;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (Error e = json::Decode(it.value(), xattrs[it.key()])) return json::FieldError("xattrs", e);
  }
  out = std::move(xattrs);
  return {};
}

}  // namespace

Error Decode(const json::Value& v, FileEntry& out) {
  if (!v.is_object()) return json::TypeError(v, "object");
  FileEntry e;
  VEL_TRY(json::Get(v, "path", e.path));
  VEL_TRY(json::Get(v, "size", e.size));
  VEL_TRY(json::Get(v, "mode", e.mode));
  VEL_TRY(json::Get(v, "modTimeUnix", e.modTimeUnix));
  VEL_TRY(json::Get(v, "isDir", e.isDir));
  VEL_TRY(json::Get(v, "symlink", e.symlink));
  VEL_TRY(json::Get(v, "chunkIds", e.chunkIds));
  VEL_TRY(json::Get(v, "uid", e.uid));
  VEL_TRY(json::Get(v, "gid", e.gid));
  VEL_TRY(json::Get(v, "unixMode", e.unixMode));
  VEL_TRY(DecodeXattrs(v, e.xattrs));
  VEL_TRY(json::Get(v, "special", e.special));
  VEL_TRY(json::Get(v, "rdev", e.rdev));
  VEL_TRY(json::Get(v, "linkTo", e.linkTo));
  out = std::move(e);
  return {};
}

void to_json(json::Value& out, const ShardInfo& s) {
  out = json::Value::object();
  out["key"] = s.key;
  out["first"] = s.first;
  out["last"] = s.last;
  out["entries"] = s.entries;
}

Error Decode(const json::Value& v, ShardInfo& out) {
  if (!v.is_object()) return json::TypeError(v, "object");
  ShardInfo s;
  VEL_TRY(json::Get(v, "key", s.key));
  VEL_TRY(json::Get(v, "first", s.first));
  VEL_TRY(json::Get(v, "last", s.last));
  VEL_TRY(json::Get(v, "entries", s.entries));
  out = std::move(s);
  return {};
}

void to_json(json::Value& out, const Manifest& m) {
  out = json::Value::object();
  out["version"] = m.version;
  out["createdAtUnix"] = m.createdAtUnix;
  out["chunkSize"] = m.chunkSize;
  if (!m.chunkPrefix.empty()) out["chunkPrefix"] = m.chunkPrefix;
  if (m.chunkShard != 0) out["chunkShard"] = m.chunkShard;
  if (!m.chunker.empty()) out["chunker"] = m.chunker;
  out["totalBytes"] = m.totalBytes;
  // Version 1 always carries its list ([] when empty); from version 2 the entries live in shards.
  if (m.version >= 2 && m.files.empty()) {
    out["files"] = nullptr;
  } else {
    out["files"] = json::Value::array();
    for (const FileEntry& e : m.files) out["files"].push_back(e);
  }
  if (m.filesTotal != 0) out["filesTotal"] = m.filesTotal;
  if (!m.shards.empty()) out["shards"] = m.shards;
  if (!m.skipped.empty()) out["skipped"] = m.skipped;
  if (m.mixedInstants) out["mixedInstants"] = true;
}

Error Decode(const json::Value& v, Manifest& out) {
  if (!v.is_object()) return json::TypeError(v, "object");
  Manifest m;
  VEL_TRY(json::Get(v, "version", m.version));
  VEL_TRY(json::Get(v, "createdAtUnix", m.createdAtUnix));
  VEL_TRY(json::Get(v, "chunkSize", m.chunkSize));
  VEL_TRY(json::Get(v, "chunkPrefix", m.chunkPrefix));
  VEL_TRY(json::Get(v, "chunkShard", m.chunkShard));
  VEL_TRY(json::Get(v, "chunker", m.chunker));
  VEL_TRY(json::Get(v, "totalBytes", m.totalBytes));
  VEL_TRY(json::Get(v, "files", m.files));
  VEL_TRY(json::Get(v, "filesTotal", m.filesTotal));
  VEL_TRY(json::Get(v, "shards", m.shards));
  VEL_TRY(json::Get(v, "skipped", m.skipped));
  VEL_TRY(json::Get(v, "mixedInstants", m.mixedInstants));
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

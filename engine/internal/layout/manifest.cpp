/*
 * Turns manifests, shard descriptions and file entries into JSON and back, and builds chunk keys
 * from a manifest's own layout. Constant field tables tie each JSON name to a member, and the
 * writers and both kinds of reader go through the same tables, so a member added to a table is
 * written and read alike. Single entries also have a direct text form, with a reduced reading for
 * callers that need just the path and the bytes that count.
 */
#include "engine/internal/layout/manifest.h"

#include "engine/internal/layout/keys.h"
#include "engine/internal/store/keylayout.h"

namespace vel::layout {

int64_t Manifest::FileCount() const {
  // Version 0, the value of a manifest that never named one, is counted from the list as version 1
  // is.
  if (version < 2) return static_cast<int64_t>(files.size());
  return filesTotal;
}

Result<std::string> Manifest::ChunkKey(std::string_view id) const {
  // The check comes before the key is built, since the identifier becomes part of an object name.
  // Only the prefix has a fallback: chunkShard is used as stored, so a manifest with neither
  // member gives "chunks/" followed by the identifier, with no folder levels.
  if (!LooksLikeId(id)) return InvalidChunkID(id);
  store::KeyLayout layout{chunkPrefix.empty() ? std::string(kDefaultChunkPrefix) : chunkPrefix, chunkShard};
  return layout.Key(id);
}

Error InvalidChunkID(std::string_view id) {
  return Error::New(fmt::format("filebackup: id de chunk inválido {}", Quote(id)), ErrKind::kInvalid);
}

namespace {

using json::Field;
using json::IfEmpty;

// The order here is the order of members in the written text, and the names are the stored format:
// changing either changes the bytes of new entries, and a renamed member is no longer found in
// stored ones. Fields without kOmit are written even when zero.
constexpr auto kFileEntryFields = json::Fields(
    Field("path", &FileEntry::path), Field("size", &FileEntry::size), Field("mode", &FileEntry::mode),
    Field("modTimeUnix", &FileEntry::modTimeUnix), Field("isDir", &FileEntry::isDir, IfEmpty::kOmit),
    Field("symlink", &FileEntry::symlink, IfEmpty::kOmit), Field("chunkIds", &FileEntry::chunkIds, IfEmpty::kOmit),
    Field("uid", &FileEntry::uid, IfEmpty::kOmit), Field("gid", &FileEntry::gid, IfEmpty::kOmit),
    Field("unixMode", &FileEntry::unixMode, IfEmpty::kOmit), Field("xattrs", &FileEntry::xattrs, IfEmpty::kOmit),
    Field("special", &FileEntry::special, IfEmpty::kOmit), Field("rdev", &FileEntry::rdev, IfEmpty::kOmit),
    Field("linkTo", &FileEntry::linkTo, IfEmpty::kOmit), Field("modTimeNsec", &FileEntry::modTimeNsec, IfEmpty::kOmit),
    Field("changeTimeUnixNano", &FileEntry::changeTimeUnixNano, IfEmpty::kOmit),
    Field("dev", &FileEntry::dev, IfEmpty::kOmit), Field("ino", &FileEntry::ino, IfEmpty::kOmit),
    Field("mountId", &FileEntry::mountId, IfEmpty::kOmit), Field("rawPath", &FileEntry::rawPath, IfEmpty::kOmit),
    Field("rawSymlink", &FileEntry::rawSymlink, IfEmpty::kOmit),
    Field("rawXattrNames", &FileEntry::rawXattrNames, IfEmpty::kOmit));

// The members of an entry that its EntryBasics come from.
struct BasicMembers {
  std::string path;
  int64_t size = 0;
  bool is_dir = false;
  std::string symlink;
  std::string special;
  std::string link_to;
};

// These names must stay equal to those in kFileEntryFields, or DecodeBasics would disagree with
// DecodeEntry about the same text. No field needs kOmit because this table is only read with.
constexpr auto kBasicMemberFields =
    json::Fields(Field("path", &BasicMembers::path), Field("size", &BasicMembers::size),
                 Field("isDir", &BasicMembers::is_dir), Field("symlink", &BasicMembers::symlink),
                 Field("special", &BasicMembers::special), Field("linkTo", &BasicMembers::link_to));

Error Decode(const json::Value& v, BasicMembers& out) { return kBasicMemberFields.Decode(v, out); }

bool Read(const json::Node& v, BasicMembers& out) { return kBasicMemberFields.Decode(v, out); }

constexpr auto kShardInfoFields = json::Fields(Field("key", &ShardInfo::key), Field("first", &ShardInfo::first),
                                               Field("last", &ShardInfo::last), Field("entries", &ShardInfo::entries));

// The manifest's members before and after "files", whose rule depends on the version.
constexpr auto kManifestHead =
    json::Fields(Field("version", &Manifest::version), Field("createdAtUnix", &Manifest::createdAtUnix),
                 Field("chunkSize", &Manifest::chunkSize), Field("chunkPrefix", &Manifest::chunkPrefix, IfEmpty::kOmit),
                 Field("chunkShard", &Manifest::chunkShard, IfEmpty::kOmit),
                 Field("chunker", &Manifest::chunker, IfEmpty::kOmit), Field("totalBytes", &Manifest::totalBytes));
constexpr auto kManifestTail = json::Fields(Field("filesTotal", &Manifest::filesTotal, IfEmpty::kOmit),
                                            Field("shards", &Manifest::shards, IfEmpty::kOmit),
                                            Field("skipped", &Manifest::skipped, IfEmpty::kOmit),
                                            Field("mixedInstants", &Manifest::mixedInstants, IfEmpty::kOmit),
                                            Field("runStartUnixNano", &Manifest::runStartUnixNano, IfEmpty::kOmit));

}  // namespace

void to_json(json::Value& out, const FileEntry& e) { out = kFileEntryFields.Write(e); }

Error Decode(const json::Value& v, FileEntry& out) { return kFileEntryFields.Decode(v, out); }

bool Read(const json::Node& v, FileEntry& out) { return kFileEntryFields.Decode(v, out); }

void to_json(json::Value& out, const ShardInfo& s) { out = kShardInfoFields.Write(s); }

Error Decode(const json::Value& v, ShardInfo& out) { return kShardInfoFields.Decode(v, out); }

bool Read(const json::Node& v, ShardInfo& out) { return kShardInfoFields.Decode(v, out); }

void to_json(json::Value& out, const Manifest& m) {
  out = json::Value::object();
  kManifestHead.Put(out, m);
  // Version 1 always carries its list ([] when empty); from version 2 the entries live in shards.
  if (m.version >= 2 && m.files.empty()) {
    // Null needs both conditions: a version 2 manifest that does hold inline entries still writes
    // them through the branch below.
    out["files"] = nullptr;
  } else {
    // The array is set before the loop so that an empty list is still written as [].
    out["files"] = json::Value::array();
    for (const FileEntry& e : m.files) out["files"].push_back(e);
  }
  kManifestTail.Put(out, m);
}

Error Decode(const json::Value& v, Manifest& out) {
  if (!v.is_object()) return json::TypeError(v, "object");
  // Decoding fills a fresh manifest and moves it to `out` only after the last step succeeds. A
  // failure leaves `out` as it was, and members absent from the text get their defaults, not
  // values left from an earlier use of `out`.
  Manifest m;
  VEL_TRY(kManifestHead.Get(v, m));
  VEL_TRY(json::Get(v, "files", m.files));
  VEL_TRY(kManifestTail.Get(v, m));
  out = std::move(m);
  return {};
}

bool Read(const json::Node& v, Manifest& out) {
  if (v.kind() != json::Node::Kind::kObject) return false;
  Manifest m;
  // Stops at the first part that fails. As in Decode above, `out` is not touched then, but the
  // caller learns only that reading failed, not why.
  if (!kManifestHead.Get(v, m) || !json::Read(v, "files", m.files) || !kManifestTail.Get(v, m)) return false;
  out = std::move(m);
  return true;
}

std::string EncodeEntry(const FileEntry& e) {
  std::string text;
  // Appends straight to the text without building a json::Value. The bytes must equal the encoding
  // of the value that to_json makes.
  kFileEntryFields.AppendText(text, e);
  return text;
}

Result<FileEntry> DecodeEntry(std::string_view text) {
  FileEntry e;
  VEL_TRY(json::Unmarshal(text, e));
  return e;
}

Result<EntryBasics> DecodeBasics(std::string_view text) {
  BasicMembers m;
  VEL_TRY(json::Unmarshal(text, m));
  // A size counts only when all four marks are absent. A plain file of 7 bytes gives 7, a folder
  // with size 4096 gives 0, and a later name of a hard link gives 0, so shared content is added to
  // the total once.
  const bool own_content = !m.is_dir && m.symlink.empty() && m.special.empty() && m.link_to.empty();
  return EntryBasics{std::move(m.path), own_content ? m.size : 0};
}

}  // namespace vel::layout

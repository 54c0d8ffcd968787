// Backup points crafted for the tests of this folder: chunks sealed with a fixed machine key onto
// a folder store, entries written with the manifest writers, the manifest saved and loaded back
// as the service would. Hostile points are made the same way.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/testutil/testutil.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/layout/keys.h"
#include "engine/internal/layout/manifest.h"
#include "engine/internal/layout/repo.h"
#include "engine/internal/layout/writer.h"
#include "engine/internal/store/fs.h"
#include "engine/internal/store/keylayout.h"

namespace vel::restore::testing {

inline constexpr char kMachine[] = "m1";
inline constexpr int64_t kTime = 1700000000;

class PointBuilder {
 public:
  explicit PointBuilder(const std::string& store_dir) {
    Bytes data_key(32, 0x11), id_key(32, 0x22);
    box_ = *cryptobox::Box::New(data_key, id_key);
    // One sync per point rather than one per object keeps the tests quick.
    fs_ = *store::NewFS(store_dir, store::FSOptions{.deferSync = true});
    store_ = fs_;
  }

  const store::StorePtr& store() const { return store_; }
  const cryptobox::BoxPtr& box() const { return box_; }

  // A regular file whose content is cut into chunks of at most `chunk` bytes.
  layout::FileEntry File(std::string path, std::string_view content, uint32_t mode = 0644, int64_t mtime = kTime,
                         size_t chunk = 4096) {
    layout::FileEntry e = Base(std::move(path), mode, mtime);
    e.size = static_cast<int64_t>(content.size());
    for (size_t off = 0; off < content.size(); off += chunk) {
      std::string_view piece = content.substr(off, chunk);
      std::string id = box_->ChunkID(AsBytes(piece));
      std::string key = ChunkKey(id);
      EXPECT_FALSE(store_->Put(ctx_, key, *box_->Seal(AsBytes(piece), id)));
      e.chunkIds.push_back(id);
    }
    return e;
  }
  layout::FileEntry Dir(std::string path, uint32_t mode = 0755, int64_t mtime = kTime) {
    layout::FileEntry e = Base(std::move(path), mode, mtime);
    e.isDir = true;
    return e;
  }
  layout::FileEntry Link(std::string path, std::string target) {
    layout::FileEntry e = Base(std::move(path), 0777, kTime);
    e.symlink = std::move(target);
    e.size = static_cast<int64_t>(e.symlink.size());
    return e;
  }
  layout::FileEntry HardLink(std::string path, std::string link_to, int64_t size = 0) {
    layout::FileEntry e = Base(std::move(path), 0644, kTime);
    e.linkTo = std::move(link_to);
    e.size = size;
    return e;
  }
  layout::FileEntry Special(std::string path, std::string kind, uint32_t mode = 0640) {
    layout::FileEntry e = Base(std::move(path), mode, kTime);
    e.special = std::move(kind);
    return e;
  }

  // The point of `entries` (in the order given), saved and loaded back. `shard_size` 0 keeps
  // the entries inline (version 1); otherwise they go to shards of that many entries (the
  // entries must then be in DFS order).
  layout::Manifest Save(const std::vector<layout::FileEntry>& entries, int shard_size = 0, int64_t when = kTime) {
    layout::Manifest m;
    m.createdAtUnix = when;
    m.chunkSize = 4096;
    m.chunkPrefix = layout::ChunkPrefix(kMachine);
    m.chunkShard = layout::kChunkShard;
    m.chunker = std::string(layout::kChunker);
    for (const layout::FileEntry& e : entries) {
      if (!e.isDir && e.symlink.empty() && e.special.empty() && e.linkTo.empty()) m.totalBytes += e.size;
    }
    std::unique_ptr<layout::ManifestWriter> w;
    if (shard_size == 0) {
      w = std::make_unique<layout::MemWriter>();
    } else {
      w = std::make_unique<layout::ShardWriter>(
          store_, box_, [when](int64_t i) { return layout::ShardKey(kMachine, when, i); }, shard_size);
    }
    for (const layout::FileEntry& e : entries) EXPECT_FALSE(w->Add(ctx_, e)) << e.path;
    EXPECT_FALSE(w->Finish(ctx_, m));
    Result<std::string> key = layout::SaveManifest(ctx_, *store_, *box_, kMachine, m);
    EXPECT_TRUE(key.ok());
    EXPECT_FALSE(fs_->Sync());
    return *layout::LoadManifest(ctx_, *store_, *box_, *key);
  }

  std::string ChunkKey(const std::string& id) const {
    return store::KeyLayout{layout::ChunkPrefix(kMachine), layout::kChunkShard}.Key(id);
  }

 private:
  static layout::FileEntry Base(std::string path, uint32_t mode, int64_t mtime) {
    layout::FileEntry e;
    e.path = std::move(path);
    e.mode = mode;
    e.modTimeUnix = mtime;
    return e;
  }

  Context ctx_ = Context::Background();
  cryptobox::BoxPtr box_;
  store::FSPtr fs_;
  store::StorePtr store_;
};

inline struct stat LStat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}
inline bool Missing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0;
}

}  // namespace vel::restore::testing

// How the engine sees a destination: a flat space of objects named by "/"-separated keys,
// written whole and read whole. Every store is safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace vel::store {

// Returned by Get of every store for a missing object.
inline const Error kErrNotFound = Error::New("store: objeto no encontrado", ErrKind::kNotFound);

// One object of a listing with sizes.
struct ObjectInfo {
  std::string Key;      // relative, like the keys of List
  int64_t Size = 0;     // bytes as stored
  Time LastModified{};  // kZeroTime when the store does not know it
};

class InfoLister;
class FolderLister;

class Store {
 public:
  virtual ~Store() = default;
  // Whether an object exists under `key`; a missing object is false without error.
  virtual Result<bool> Exists(const Context& ctx, const std::string& key) = 0;
  // The object's bytes, or kErrNotFound when it is missing.
  virtual Result<Bytes> Get(const Context& ctx, const std::string& key) = 0;
  // The keys that begin with `prefix` (empty: all), in ascending byte order.
  virtual Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) = 0;
  // Stores `data` under `key`, replacing an existing object.
  virtual Error Put(const Context& ctx, const std::string& key, ByteView data) = 0;
  // The optional listing with sizes, or nullptr when this store does not offer it.
  virtual InfoLister* AsInfoLister() { return nullptr; }
  // The optional listing of the top folders, or nullptr when this store does not offer it.
  virtual FolderLister* AsFolderLister() { return nullptr; }
};

// Stores that can list objects with their sizes.
class InfoLister {
 public:
  virtual ~InfoLister() = default;
  // ObjectInfo records of the objects whose keys begin with `prefix`, in ascending key order.
  virtual Result<std::vector<ObjectInfo>> ListInfo(const Context& ctx, const std::string& prefix) = 0;
};

// Stores that can name the folders at the top of their key space without listing the objects
// inside them.
class FolderLister {
 public:
  virtual ~FolderLister() = default;
  // The distinct texts before the first "/" of the keys that have one, in ascending byte order;
  // none for a store that is not there yet (a folder destination before its first write).
  virtual Result<std::vector<std::string>> TopFolders(const Context& ctx) = 0;
};

// The top folders of any store: through its own listing when it has one, else from every key
// (slow on a large store, but the answer is the same).
Result<std::vector<std::string>> TopFolders(const Context& ctx, Store& st);

using StorePtr = std::shared_ptr<Store>;

}  // namespace vel::store

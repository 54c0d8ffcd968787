// How the engine sees a destination: a flat space of objects named by "/"-separated keys,
// written whole and read whole. Every store is safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
class VersionReader;

// Receives one batch of a listing; its error ends the listing.
using ListBatchFn = std::function<Error(std::vector<ObjectInfo>& batch)>;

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
  // Hands the objects whose keys begin with `prefix` to `fn` a batch at a time, with their sizes
  // where the store lists them with sizes (else 0). A store that lists in pages hands each page
  // as it comes, so that a listing of any length is read without being held whole; batches come
  // in the store's order, and an object still on its way may come twice.
  virtual Error ListEach(const Context& ctx, const std::string& prefix, const ListBatchFn& fn);
  // Whether any object's key begins with `prefix`. A store that lists in pages asks for one key.
  virtual Result<bool> AnyWithPrefix(const Context& ctx, const std::string& prefix);
  // The optional listing with sizes, or nullptr when this store does not offer it.
  virtual InfoLister* AsInfoLister() { return nullptr; }
  // The optional listing of the top folders, or nullptr when this store does not offer it.
  virtual FolderLister* AsFolderLister() { return nullptr; }
  // The optional reading of earlier versions, or nullptr when this store keeps none.
  virtual VersionReader* AsVersionReader() { return nullptr; }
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

// A store that keeps versions could not list those of a key (no such permission, a server that
// lists none): only the current version can be read.
inline const Error kErrVersionsUnlisted = Error::New("store: no se pudieron listar las versiones");

// Stores that keep the earlier versions of an object (an S3 bucket with versioning, where Object
// Lock lets a write or a deletion cover a locked version but never remove it).
class VersionReader {
 public:
  virtual ~VersionReader() = default;
  // Hands `take` the bytes of each stored version of `key`, newest first, past delete markers
  // (and past the newest stored one with `skip_newest`, when the caller read it already), until
  // `take` answers that it is the one. Gives that version's id, or kErrNotFound when none was
  // taken, or kErrVersionsUnlisted (with the listing's failure in its text) when they cannot be
  // listed. A version taken that a plain Get would not give (under a delete marker, or below a
  // newer version that `take` refused) is remembered by the store, for its owner to report.
  virtual Result<std::string> FindVersion(const Context& ctx, const std::string& key,
                                          const std::function<bool(Bytes)>& take, bool skip_newest) = 0;
};

// What `open` makes of the object under `key`: of its current bytes, or, where `open` refuses
// them (damaged, cut short, not the object the key names) or the object is not there, of the
// newest earlier version that `open` accepts, on a store that keeps versions. When none is
// accepted, the failure of the current bytes (or of the Get); a Get that failed for another
// reason than a missing or damaged object (the network, access) is answered at once. A failure
// of the Get is passed through `wrap_get` when one is given.
template <class T>
Result<T> GetOpened(const Context& ctx, Store& st, const std::string& key, const std::function<Result<T>(Bytes)>& open,
                    const std::function<Error(const Error&)>& wrap_get = nullptr) {
  Result<Bytes> got = st.Get(ctx, key);
  Error first;
  if (got.ok()) {
    Result<T> value = open(std::move(*got));
    if (value.ok()) return value;
    first = value.error();
  } else {
    first = wrap_get ? wrap_get(got.error()) : got.error();
    if (!first.Is(ErrKind::kNotFound) && !first.Is(ErrKind::kCorrupt)) return first;
  }
  VersionReader* versions = st.AsVersionReader();
  if (versions == nullptr) return first;
  std::optional<T> taken;
  Result<std::string> found = versions->FindVersion(
      ctx, key,
      [&](Bytes b) {
        Result<T> value = open(std::move(b));
        if (!value.ok()) return false;
        taken = std::move(*value);
        return true;
      },
      got.ok());
  if (found.ok() && taken) return std::move(*taken);
  // Ended meanwhile: the end is the answer, not what the current bytes were.
  if (Error ended = ctx.Err()) return ended;
  return first;
}

// The top folders of any store: through its own listing when it has one, else from every key
// (slow on a large store, but the answer is the same).
Result<std::vector<std::string>> TopFolders(const Context& ctx, Store& st);

using StorePtr = std::shared_ptr<Store>;

}  // namespace vel::store

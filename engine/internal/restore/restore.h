// Restoring a backup point, or one folder of it, into an output folder on this computer.
//
// Every write stays inside the output folder: paths that are absolute or hold empty, ".", ".."
// or NUL elements are refused (hard links' targets too), and folders are entered one at a time
// without following links, so neither a link made by this restore nor one already in the
// output folder can lead outside it. Regular files are written under a temporary name and
// renamed into place when whole. Folders stay owner-writable while their content is written and
// get their recorded mode and time at the end, deepest first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/layout/manifest.h"
#include "engine/internal/restore/shortfall.h"
#include "engine/internal/store/store.h"

namespace vel::restore {

// A point entry (or a hard link's target) whose path would leave the output folder: absolute,
// with an empty, ".", ".." or NUL-holding element, or below a link. The restore stops there.
inline const Error kErrOutside = Error::New("restore: la ruta sale de la carpeta de salida", ErrKind::kInvalid);

// The folder asked for is not in the point: nothing of it can be restored.
inline const Error kErrNotInPoint = Error::New("restore: la carpeta no está en el punto", ErrKind::kNotFound);

struct RestoreProgress {
  int64_t FilesDone = 0;   // regular files restored so far
  int64_t FilesTotal = 0;  // whole point: its entry count (folders and links too); else 0
  int64_t BytesDone = 0;   // recorded sizes of the regular files restored so far
  int64_t BytesTotal = 0;  // whole point: its totalBytes; else 0

  friend bool operator==(const RestoreProgress&, const RestoreProgress&) = default;
};
void to_json(json::Value& out, const RestoreProgress& p);

// Told, from any restore thread, each chunk found missing or not opening at one of the stores a
// restore reads: `source` is 0 for the store the point is read from, i + 1 for Copies[i].
using DamagedFn = std::function<void(size_t source, const std::string& id)>;

struct RestoreOptions {
  // The folder of the point to restore, root-relative with "/" separators; "" or "/" for all.
  std::string Folder;
  // Called on the caller's thread after each regular file, with no lock held.
  std::function<void(const RestoreProgress&)> OnProgress;
  // Threads that fetch, open and write chunks ahead of the walk: 0 picks one per processor
  // (at least 2, at most 4); 1 restores one chunk at a time on the caller's thread.
  int Workers = 0;
  // Other stores that may hold the point's chunks (the job's other destinations), asked in
  // order for a chunk that the point's own store lacks or holds damaged.
  std::vector<store::StorePtr> Copies;
  // Told each chunk found missing or not opening, so that the caller can stop trusting the
  // store to hold it.
  DamagedFn OnDamagedChunk;
  // When given, filled at the end (also of a failed restore) with the entries of the point that
  // were not made and the attributes that the made ones did not get, each with why.
  RestoreResult* Result = nullptr;
};

// The restore went through the whole range, but some files could not be written because their
// data cannot be read; each is in the result's notRestored with the reason kDamaged. The text
// counts them and gives the first one's failure.
inline const Error kErrIncomplete = Error::New("restore: hay ficheros sin restaurar", ErrKind::kCorrupt);

// Writes the entries of opts.Folder's range of the point `m` (chunks and shards read from `st`,
// opened with `box`) below the output folder `out`, created when missing. Existing content is
// merged: folders stay, entries of the point replace what is at their paths, other files stay.
// Files whose data the stores lack or hold damaged are left out and the restore ends with
// kErrIncomplete; any other failure (a store that cannot be asked among them) stops it there.
Error RestoreWith(const Context& ctx, store::StorePtr st, cryptobox::BoxPtr box, const layout::Manifest& m,
                  const std::string& out, const RestoreOptions& opts);

}  // namespace vel::restore

// SQLite maps a write-ahead-logged database's wal-index (its "-shm" file) into memory and grows
// it by writing one byte at the end of each 4 KiB page. On a file system whose blocks are smaller
// (a small ext4 volume has 1 KiB blocks) and that has no room left, the rest of such a page has no
// block behind it, and the first store into it kills the process with SIGBUS: a service whose
// work folder was full died at every start. The VFS below is the operating system's own with one
// change: every region of the wal-index gets its blocks (posix_fallocate) before it is mapped, so
// a full disk is SQLITE_FULL, an error like any other.
#include "base/sqlite_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <string>

namespace vel::sqlite {
namespace {

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;

// Our file: the real VFS's file follows it in the same allocation.
struct File {
  sqlite3_file base;
  sqlite3_file* real;
  const char* db_path;  // for a main database file (SQLite keeps the text until xClose), else null
};
constexpr size_t kHeader = (sizeof(File) + 7) & ~size_t{7};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
const sqlite3_io_methods& Methods(sqlite3_file* f) { return *Real(f)->pMethods; }

// Gives the first `size` bytes of the wal-index of the database at `db_path` their blocks.
int AllocateShm(const char* db_path, off_t size) {
  std::string shm = std::string(db_path) + "-shm";
  int fd = ::open(shm.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return SQLITE_IOERR_SHMOPEN;
  int e = ::posix_fallocate(fd, 0, size);
  ::close(fd);
  if (e == ENOSPC || e == EDQUOT) return SQLITE_FULL;
  return e == 0 ? SQLITE_OK : SQLITE_IOERR_SHMSIZE;
}

int ShmMap(sqlite3_file* f, int region, int region_size, int extend, void volatile** out) {
  // A first look without growing the file: it opens the wal-index (and empties it when this is
  // the first connection), and maps the region when the file already holds it.
  int rc = Methods(f).xShmMap(Real(f), region, region_size, 0, out);
  const char* db_path = reinterpret_cast<File*>(f)->db_path;
  if (rc != SQLITE_OK || *out != nullptr || !extend || db_path == nullptr) return rc;
  rc = AllocateShm(db_path, static_cast<off_t>(region + 1) * region_size);
  if (rc != SQLITE_OK) return rc;
  return Methods(f).xShmMap(Real(f), region, region_size, extend, out);
}

int Close(sqlite3_file* f) { return Methods(f).xClose(Real(f)); }
int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) { return Methods(f).xRead(Real(f), buf, n, off); }
int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  return Methods(f).xWrite(Real(f), buf, n, off);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return Methods(f).xTruncate(Real(f), size); }
int Sync(sqlite3_file* f, int flags) { return Methods(f).xSync(Real(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Methods(f).xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return Methods(f).xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Methods(f).xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Methods(f).xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Methods(f).xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Methods(f).xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Methods(f).xDeviceCharacteristics(Real(f)); }
int ShmLock(sqlite3_file* f, int offset, int n, int flags) { return Methods(f).xShmLock(Real(f), offset, n, flags); }
void ShmBarrier(sqlite3_file* f) { Methods(f).xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int remove) { return Methods(f).xShmUnmap(Real(f), remove); }
int Fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) { return Methods(f).xFetch(Real(f), off, n, out); }
int Unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return Methods(f).xUnfetch(Real(f), off, p); }

const sqlite3_io_methods kMethods = {
    .iVersion = 3,
    .xClose = Close,
    .xRead = Read,
    .xWrite = Write,
    .xTruncate = Truncate,
    .xSync = Sync,
    .xFileSize = FileSize,
    .xLock = Lock,
    .xUnlock = Unlock,
    .xCheckReservedLock = CheckReservedLock,
    .xFileControl = FileControl,
    .xSectorSize = SectorSize,
    .xDeviceCharacteristics = DeviceCharacteristics,
    .xShmMap = ShmMap,
    .xShmLock = ShmLock,
    .xShmBarrier = ShmBarrier,
    .xShmUnmap = ShmUnmap,
    .xFetch = Fetch,
    .xUnfetch = Unfetch,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<File*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kHeader);
  file->db_path = (flags & SQLITE_OPEN_MAIN_DB) != 0 ? name : nullptr;
  int rc = g_real->xOpen(g_real, name, file->real, flags, out_flags);
  // SQLite closes a file whose methods are set, also after a failed open; so does the real one.
  // Every file of the Unix VFS has the methods of version 3, which the table above forwards.
  const sqlite3_io_methods* real = file->real->pMethods;
  file->base.pMethods = real != nullptr && real->iVersion >= 3 ? &kMethods : nullptr;
  if (real != nullptr && real->iVersion < 3) {
    real->xClose(file->real);
    return SQLITE_CANTOPEN;
  }
  return rc;
}

int Delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_real->xDelete(g_real, name, sync_dir); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void DlError(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*DlSym(sqlite3_vfs*, void* lib, const char* sym))(void) { return g_real->xDlSym(g_real, lib, sym); }
void DlClose(sqlite3_vfs*, void* lib) { g_real->xDlClose(g_real, lib); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int Sleep(sqlite3_vfs*, int micros) { return g_real->xSleep(g_real, micros); }
int CurrentTime(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

}  // namespace

void InstallShmAllocatingVfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_real = sqlite3_vfs_find(nullptr);
    // Only a VFS whose files have the methods forwarded above (the Unix one's) is wrapped.
    if (g_real == nullptr || g_real->iVersion < 2) return;
    g_vfs = sqlite3_vfs{};
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = static_cast<int>(kHeader) + g_real->szOsFile;
    g_vfs.mxPathname = g_real->mxPathname;
    g_vfs.zName = "vel-unix";
    g_vfs.xOpen = Open;
    g_vfs.xDelete = Delete;
    g_vfs.xAccess = Access;
    g_vfs.xFullPathname = FullPathname;
    g_vfs.xDlOpen = DlOpen;
    g_vfs.xDlError = DlError;
    g_vfs.xDlSym = DlSym;
    g_vfs.xDlClose = DlClose;
    g_vfs.xRandomness = Randomness;
    g_vfs.xSleep = Sleep;
    g_vfs.xCurrentTime = CurrentTime;
    g_vfs.xGetLastError = GetLastError;
    g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    (void)sqlite3_vfs_register(&g_vfs, 1);
  });
}

}  // namespace vel::sqlite

// The file layer under every database of the process.
#pragma once

namespace vel::sqlite {

// Makes the operating system's SQLite VFS, with the change described in sqlite_vfs.cpp, the
// default for every connection opened from now on. Safe to call any number of times.
void InstallShmAllocatingVfs();

}  // namespace vel::sqlite

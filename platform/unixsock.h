// Unix stream sockets: the desktop program's connection to the service's local socket, and a
// listener for test peers that stand in for the service.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fdio.h"

namespace vel::platform {

// Connects to the stream socket at `path` without ever waiting. The descriptor comes back
// non-blocking (use WaitFd before reading or writing). A listener whose queue of pending
// connections is full fails at once with EAGAIN (ErrKind::kBusy); nothing listening at the path
// fails with ECONNREFUSED or ENOENT. Errors carry the errno (sys_errno()).
Result<UniqueFd> DialUnix(std::string_view path);

// A stream socket, non-blocking and not yet connected, for a library that connects it to `path`
// itself (libcurl). The path gets DialUnix's checks first: an empty one fails with ENOENT, one
// too long for a socket address with ENAMETOOLONG.
Result<UniqueFd> UnixSocketFor(std::string_view path);

// Sends what the socket accepts now without raising SIGPIPE: 0 when it accepts nothing (a
// non-blocking socket that is full); a peer that has gone is EPIPE.
Result<size_t> SendSome(int fd, ByteView data);

// Binds and listens on `path` (which must not exist) with the given queue length.
Result<UniqueFd> ListenUnix(std::string_view path, int backlog);

// Waits for the next connection on a listener from ListenUnix; the new descriptor is blocking.
Result<UniqueFd> AcceptUnix(int listener);

// Binds and listens on `path` for the current user only. The socket file is made under a umask
// of 077 and then set to mode 0600, so it is never open to others, not even for an instant (the
// umask is the process's, changed for the bind alone: no other thread may create files that
// rely on it meanwhile). A socket file already at `path` is replaced only when nothing answers
// on it; a listener that answers fails with EADDRINUSE, and anything there that is not a socket
// is left alone and fails with EEXIST.
Result<UniqueFd> ListenUnixPrivate(const std::string& path, int backlog);

// The user id of the process at the other end of a connected Unix socket, as the kernel recorded
// it when the connection was made (it cannot be forged by the peer).
Result<uid_t> PeerUid(int fd);
// The real user id of this process.
uid_t OwnUid();

// Whether the peer of a connected socket has closed its side (or reset it), without reading:
// false while the socket is open with nothing to read or with bytes waiting to be read.
bool PeerHasClosed(int fd);

// Shuts a socket down both ways: a thread blocked reading it wakes with the end of the stream,
// and the peer sees the connection end. The descriptor itself stays open for its owner to close.
void ShutdownSocket(int fd);

}  // namespace vel::platform

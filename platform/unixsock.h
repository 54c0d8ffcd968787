// Unix stream sockets: the desktop program's connection to the service's local socket, and a
// listener for test peers that stand in for the service.
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/fdio.h"

namespace vel::platform {

// Connects to the stream socket at `path` without ever waiting. The descriptor comes back
// non-blocking (use WaitFd before reading or writing). A listener whose queue of pending
// connections is full fails at once with EAGAIN (ErrKind::Busy); nothing listening at the path
// fails with ECONNREFUSED or ENOENT. Errors carry the errno (sys_errno()).
Result<UniqueFd> DialUnix(std::string_view path);

// Sends what the socket accepts now without raising SIGPIPE: 0 when it accepts nothing (a
// non-blocking socket that is full); a peer that has gone is EPIPE.
Result<size_t> SendSome(int fd, ByteView data);

// Binds and listens on `path` (which must not exist) with the given queue length.
Result<UniqueFd> ListenUnix(std::string_view path, int backlog);

// Waits for the next connection on a listener from ListenUnix; the new descriptor is blocking.
Result<UniqueFd> AcceptUnix(int listener);

}  // namespace vel::platform

// The storage library's failures as the user reads them. A server that refuses the login, one
// that cannot be reached and a connection cut short are said in Spanish, with the library's own
// (English) text on the line below; other failures keep the library's text.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vel::sidecar {

// The server cannot be reached (refused or timed-out connection, unknown host, no route).
inline const Error kErrUnreachable = Error::New("no se pudo conectar con el servidor");
// The connection broke in the middle of an exchange.
inline const Error kErrConnectionCut = Error::New("se cortó la conexión con el servidor");

// `err` (a failure of the library on a destination of `backend`, "" when the back-end is not
// known) as the user reads it: a refused login wraps remoteproto::kErrAuthRefused, the other two
// cases the errors above. A missing object and anything else come back unchanged.
Error ExplainFailure(std::string_view backend, const Error& err);

// Whether ExplainFailure recognised `err` as one of its cases: the server, not the bridge or its
// settings, is what failed.
bool IsServerFailure(const Error& err);

}  // namespace vel::sidecar

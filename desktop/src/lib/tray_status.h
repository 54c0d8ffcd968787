// What the tray tells without the window: one Spanish line chosen from the service's status.
// "Copiar ahora" is copy_now.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "desktop/src/lib/pipe_client.h"

namespace vel::desktop {

// The tray's text before the first answer of the service.
inline constexpr std::string_view kTrayTextAtStart = "Velatra";

// One body-less request to the service (the pipe in the program, a recorder in tests).
using ServiceCall = std::function<Result<IpcResponse>(std::string_view method, std::string_view path)>;
ServiceCall PipeCall(const Context& ctx);

// The tray text for the answer to GET /v1/status (or its failure).
std::string TrayText(const Result<IpcResponse>& status_answer);

// Asks the service for its status and chooses the tray text.
std::string FetchTrayText(const ServiceCall& call);

// A job id as one path segment: ASCII letters, digits and "-._~" stay, every other byte is
// "%XX" in upper-case hexadecimal.
std::string PercentEncodeId(std::string_view id);

}  // namespace vel::desktop

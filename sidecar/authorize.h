// Account linking: `velatra-remote --authorize drive|onedrive|dropbox` runs the browser-based
// OAuth authorisation, finds a OneDrive account's default drive through Microsoft Graph, and
// answers one JSON object for the service to keep in the destination.
//
// Where an OAuth client is known (from the environment, or the built-in OneDrive client of the
// build) we run the flow ourselves so that the user sees our Spanish result page; otherwise
// rclone runs it with its own public client and its own page.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "sidecar/oauthflow.h"

namespace vel::sidecar {

// The answer, keys in this order: token, then driveId, driveType, clientId and clientSecret,
// each left out when empty.
struct AuthResult {
  std::string token;  // the storage library's token record as JSON text
  std::string drive_id;
  std::string drive_type;
  std::string client_id;
  std::string client_secret;
};

// One compact JSON line's content (without the line end); "<", ">" and "&" are escaped.
std::string EncodeAuthResult(const AuthResult& r);

// The OneDrive application (client) id built in by the build setting VELATRA_ONEDRIVE_CLIENT_ID;
// "" when the build sets none.
extern const std::string_view kBuiltinOneDriveClientId;

struct OAuthClient {
  std::string id;
  std::string secret;
};

// The client for `provider`: "VELATRA_OAUTH_<P>_CLIENT_ID" and, only when that is set,
// "VELATRA_OAUTH_<P>_CLIENT_SECRET"; else, for OneDrive, `builtin_onedrive` without a secret;
// else none (rclone's public client).
OAuthClient ClientOAuth(std::string_view provider, std::string_view builtin_onedrive = kBuiltinOneDriveClientId);

struct AuthorizeSettings {
  std::string builtin_onedrive_client_id = std::string(kBuiltinOneDriveClientId);
  std::map<std::string, OAuthEndpoints, std::less<>> endpoints;  // by provider
  std::string graph_url = "https://graph.microsoft.com";
  uint16_t port = 53682;  // our own flow's listener on 127.0.0.1
  std::string browser;    // the opener program
  std::string rclone_program;
  std::function<void(std::string_view line)> notice;  // the user's instructions (error stream)
};

// The providers' public endpoints and the desktop's opener, with the environment's overrides
// (used by tests): VELATRA_OAUTH_<P>_AUTH_URL, VELATRA_OAUTH_<P>_TOKEN_URL, VELATRA_GRAPH_URL,
// VELATRA_OAUTH_PORT (0: any free port) and VELATRA_BROWSER.
Result<AuthorizeSettings> SettingsFromEnvironment();

// Fills `r.drive_id` and `r.drive_type` from Graph's /v1.0/me/drive under the token's access
// token (30 seconds for the whole exchange, at most 1 MiB of the answer read).
Error ResolverDriveOneDrive(const Context& ctx, AuthResult& r, const std::string& graph_url);

// Runs the linking for `provider` ("drive", "onedrive" or "dropbox", compared exactly).
Result<AuthResult> Authorize(const Context& ctx, const std::string& provider, const AuthorizeSettings& s);

}  // namespace vel::sidecar

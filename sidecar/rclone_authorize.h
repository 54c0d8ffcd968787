// Account linking through `rclone authorize`, for providers where no OAuth client of our own is
// known: rclone's built-in public client, rclone's listener on 127.0.0.1:53682 and rclone's
// own result page. Where the provider sends the browser to "localhost", its other addresses
// (::1) are held by us for the flow's length and sent on to rclone's. rclone's instructions pass to our error stream;
// the token, which rclone prints on its standard output between two markers, goes nowhere but the answer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vel::sidecar {

struct RcloneAuthorizeOptions {
  std::string program;   // the rclone program
  std::string provider;  // "drive", "onedrive" or "dropbox"
  // Opens the address that rclone asks the user to visit.
  std::function<void(const std::string& url)> open_browser;
  // Receives each line of rclone's error stream.
  std::function<void(std::string_view line)> notice;
};

// Runs rclone's flow and answers the token text ("" when rclone printed none). The rclone child
// dies with us and with the context.
Result<std::string> RcloneAuthorize(const Context& ctx, const RcloneAuthorizeOptions& opts);

// The text between rclone's "Paste the following into your remote machine --->" and
// "<---End paste" lines, without surrounding blanks; "" when the markers are missing.
std::string TokenBetweenMarkers(std::string_view out);

}  // namespace vel::sidecar

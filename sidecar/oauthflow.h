// The OAuth 2.0 authorisation-code flow for a desktop program (RFC 8252): the user's browser
// goes to the provider's consent page, the provider sends it back to a listener of ours on the
// loopback interface with a code, and we exchange the code at the provider's token endpoint.
// PKCE (S256) binds the code to this run, and a random `state` that the callback must carry
// keeps requests from other pages from ending or steering the flow. The browser then gets our
// result page.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace vel::sidecar {

// What a provider's flow needs besides the client.
struct OAuthEndpoints {
  std::string auth_url;   // the consent page
  std::string token_url;  // where the code is exchanged
  std::string scope;      // space-separated
  // The host name of the redirect address: the one the provider's clients are registered for
  // ("127.0.0.1", or "localhost", which is listened on at every address it stands for).
  std::string redirect_host;
  std::vector<std::pair<std::string, std::string>> extra_params;  // added to the consent URL
};

struct FlowOptions {
  OAuthEndpoints endpoints;
  std::string client_id;
  std::string client_secret;  // "" for a public client
  uint16_t port = 53682;      // 0: any free port (tests)
  // The result page template (in memory: a file for it would be left behind when linking is
  // killed); "": a plain page.
  std::string_view page_template;
  // Opens the consent page; its failure only leaves the user with the printed address.
  std::function<void(const std::string& url)> open_browser;
  // Instructions for the user (the address to open by hand).
  std::function<void(std::string_view line)> notice;
  const Clock* clock = &SystemClock();
};

// Runs the flow until a callback with our `state` arrives (or the context ends) and answers the
// token as the storage library keeps it: {"access_token", "token_type", "refresh_token",
// "expiry"} (refresh_token and token_type left out when the provider gave none; expiry
// "0001-01-01T00:00:00Z" when the token has no lifetime).
Result<std::string> RunAuthCodeFlow(const Context& ctx, const FlowOptions& opts);

// The token text made from a token endpoint's JSON answer, or the error it reports.
Result<std::string> TokenFromAnswer(long status, std::string_view body, Time now);

}  // namespace vel::sidecar

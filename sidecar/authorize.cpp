/*
 * Links a storage account and turns the outcome into one JSON object. SettingsFromEnvironment
 * collects the endpoints, port, browser and rclone program; Authorize takes them, asks ClientOAuth
 * for a client and runs either our own code flow or rclone's. For OneDrive the new token is then
 * used once against Graph to find the drive. EncodeAuthResult writes the finished record, and a
 * failure at any step gives an error instead of a partial record.
 */
#include "sidecar/authorize.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "platform/browser.h"
#include "platform/env.h"
#include "sidecar/httpclient.h"
#include "sidecar/rclone.h"
#include "sidecar/rclone_authorize.h"
#include "sidecar/resultpage.h"

#ifndef VELATRA_ONEDRIVE_CLIENT_ID
// Whatever the build sets must be a string literal, since it initialises a string_view.
#define VELATRA_ONEDRIVE_CLIENT_ID ""
#endif

namespace vel::sidecar {

const std::string_view kBuiltinOneDriveClientId = VELATRA_ONEDRIVE_CLIENT_ID;

namespace {

// 1,048,576 bytes. A longer answer is cut there, and the cut JSON then fails as unreadable.
constexpr size_t kMaxGraphAnswer = 1 << 20;
constexpr auto kGraphLimit = std::chrono::seconds(30);

// The cast to unsigned char matters: toupper is undefined for negative values, which a plain char
// can hold. "onedrive" gives "ONEDRIVE".
std::string Upper(std::string_view s) {
  std::string out;
  for (char c : s) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The same clients, scopes and redirect addresses as rclone's back-ends, so a client registered
// for rclone works here and the token works with the back-end that later uses it.
std::map<std::string, OAuthEndpoints, std::less<>> DefaultEndpoints() {
  // The keys are the provider names that Authorize accepts, and its error text lists the same
  // three; change them together.
  return {
      {"drive",
       {.auth_url = "https://accounts.google.com/o/oauth2/auth",
        .token_url = "https://oauth2.googleapis.com/token",
        .scope = "https://www.googleapis.com/auth/drive",
        .redirect_host = "127.0.0.1",
        // A refresh token every time, also when the account had consented before.
        .extra_params = {{"access_type", "offline"}, {"prompt", "consent"}}}},
      {"onedrive",
       {.auth_url = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
        .token_url = "https://login.microsoftonline.com/common/oauth2/v2.0/token",
        .scope = "Files.Read Files.ReadWrite Files.Read.All Files.ReadWrite.All Sites.Read.All offline_access",
        .redirect_host = "localhost"}},
      {"dropbox",
       {.auth_url = "https://www.dropbox.com/oauth2/authorize",
        .token_url = "https://api.dropboxapi.com/oauth2/token",
        .scope = "files.metadata.write files.content.write files.content.read sharing.write account_info.read",
        .redirect_host = "localhost",
        .extra_params = {{"token_access_type", "offline"}}}},
  };
}

}  // namespace

std::string EncodeAuthResult(const AuthResult& r) {
  json::Value v = json::Value::object();
  // The order of these assignments is the order of the keys in the output.
  v["token"] = r.token;
  if (!r.drive_id.empty()) v["driveId"] = r.drive_id;
  if (!r.drive_type.empty()) v["driveType"] = r.drive_type;
  if (!r.client_id.empty()) v["clientId"] = r.client_id;
  if (!r.client_secret.empty()) v["clientSecret"] = r.client_secret;
  return json::Encode(v);
}

OAuthClient ClientOAuth(std::string_view provider, std::string_view builtin_onedrive) {
  std::string prefix = "VELATRA_OAUTH_" + Upper(provider);
  std::string id = platform::Getenv((prefix + "_CLIENT_ID").c_str());
  // The secret is read only beside an id from the environment, so a stray secret is never paired
  // with the built-in client.
  if (!id.empty()) return {.id = id, .secret = platform::Getenv((prefix + "_CLIENT_SECRET").c_str())};
  if (provider == "onedrive") return {.id = std::string(builtin_onedrive)};
  // An empty id is what makes Authorize hand the work to rclone.
  return {};
}

Result<AuthorizeSettings> SettingsFromEnvironment() {
  AuthorizeSettings s;
  s.endpoints = DefaultEndpoints();
  for (auto& [provider, ep] : s.endpoints) {
    // For "drive" the names become VELATRA_OAUTH_DRIVE_AUTH_URL and VELATRA_OAUTH_DRIVE_TOKEN_URL.
    // A variable set to nothing counts as unset.
    std::string prefix = "VELATRA_OAUTH_" + Upper(provider);
    if (auto v = platform::Getenv((prefix + "_AUTH_URL").c_str()); !v.empty()) ep.auth_url = v;
    if (auto v = platform::Getenv((prefix + "_TOKEN_URL").c_str()); !v.empty()) ep.token_url = v;
  }
  if (auto v = platform::Getenv("VELATRA_GRAPH_URL"); !v.empty()) s.graph_url = v;
  if (auto v = platform::Getenv("VELATRA_OAUTH_PORT"); !v.empty()) {
    char* end = nullptr;
    long port = std::strtol(v.c_str(), &end, 10);
    // The whole text must be a number: "80x" stops at the x and is refused, as are -1 and 65536. A
    // number too large for long is clamped by strtol and fails the range test too.
    if (*end != '\0' || port < 0 || port > 65535) return Errorf("VELATRA_OAUTH_PORT no es un puerto: {}", Quote(v));
    s.port = static_cast<uint16_t>(port);
  }
  s.browser = platform::Getenv("VELATRA_BROWSER");
  if (s.browser.empty()) s.browser = platform::kBrowserOpener;
  s.rclone_program = RcloneProgram();
  return s;
}

Error ResolverDriveOneDrive(const Context& ctx, AuthResult& r, const std::string& graph_url) {
  std::string access;
  auto token = json::Parse(r.token);
  // json::Get is true when it fails. The error text carries no part of the token.
  if (!token.ok() || !token->is_object() || json::Get(*token, "access_token", access) || access.empty()) {
    return Error::New("token ilegible");
  }
  std::string base = graph_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpRequest req{.url = base + "/v1.0/me/drive", .headers = {"Authorization: Bearer " + access}};
  auto answer = HttpExchange(ctx, req, kMaxGraphAnswer, kGraphLimit);
  // Wiped before the result is looked at, so the early returns below are covered too. Index 0 must
  // stay the Authorization header.
  Wipe(req.headers[0]);
  Wipe(access);
  if (!answer.ok()) return answer.error();
  // Error texts quote at most 200 bytes of the answer, cut without splitting a character.
  std::string_view head = CutUTF8(answer->body, 200);
  if (answer->status != 200) return Errorf("Graph respondió {}: {}", answer->status, head);
  std::string id, type;
  auto drive = json::Parse(answer->body);
  if (!drive.ok() || !drive->is_object() || json::Get(*drive, "id", id) || json::Get(*drive, "driveType", type) ||
      id.empty()) {
    return Errorf("respuesta de Graph ilegible: {}", head);
  }
  // Written only after every check has passed: a failure leaves `r` as it was.
  r.drive_id = id;
  r.drive_type = type;
  return {};
}

Result<AuthResult> Authorize(const Context& ctx, const std::string& provider, const AuthorizeSettings& s) {
  auto endpoints = s.endpoints.find(provider);
  if (endpoints == s.endpoints.end()) {
    return Errorf("backend {} sin flujo OAuth (onedrive|drive|dropbox)", Quote(provider));
  }
  OAuthClient client = ClientOAuth(provider, s.builtin_onedrive_client_id);
  // The client goes into the answer with the token. With rclone's own client both fields are empty
  // and EncodeAuthResult leaves them out.
  AuthResult r{.client_id = client.id, .client_secret = client.secret};

  // Openers that still run when linking ends are ended then; the browsers they started stay.
  std::vector<std::unique_ptr<platform::Process>> openers;
  // A browser that does not open is reported but does not end the linking. The lambda refers to
  // `openers` and `s`, so it must not be used after this call returns.
  auto open_browser = [&](const std::string& url) {
    auto opener = platform::OpenBrowser(url, s.browser);
    if (!opener.ok()) {
      if (s.notice) s.notice(fmt::format("no se pudo abrir el navegador: {}", opener.error()));
      return;
    }
    openers.push_back(std::move(opener).value());
  };

  // A placeholder value; both branches replace it.
  Result<std::string> token = std::string();
  if (client.id.empty()) {
    token = RcloneAuthorize(
        ctx, {.program = s.rclone_program, .provider = provider, .open_browser = open_browser, .notice = s.notice});
  } else {
    token = RunAuthCodeFlow(ctx, {.endpoints = endpoints->second,
                                  .client_id = client.id,
                                  .client_secret = client.secret,
                                  .port = s.port,
                                  .page_template = kResultPage,
                                  .open_browser = open_browser,
                                  .notice = s.notice});
  }
  if (!token.ok()) return token.error();
  r.token = std::move(token).value();
  // Without this check an empty token for drive or dropbox would be answered as a success.
  if (r.token.empty()) return Error::New("el flujo OAuth terminó sin token");
  if (provider == "onedrive") {
    if (Error e = ResolverDriveOneDrive(ctx, r, s.graph_url)) {
      return Wrap(e, "token OK pero no se pudo resolver el drive de OneDrive");
    }
  }
  return r;
}

}  // namespace vel::sidecar

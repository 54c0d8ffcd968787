// Test helpers for account linking (header only, for the tests beside it): a fake OAuth provider
// and Microsoft Graph on 127.0.0.1, a browser opener that hands the consent address to the test,
// a client that plays the browser, and the bridge run in the background.
#pragma once

#include <dirent.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/testutil/testutil.h"
#include "platform/fdio.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/net.h"
#include "platform/process.h"
#include "sidecar/testing.h"

namespace vel::sidecar::testing {

inline constexpr const char* kProviders[] = {"drive", "onedrive", "dropbox"};
// The token that the fake provider issues: characters that JSON escaping must carry.
inline constexpr const char* kAccessToken = "at-<&>-7c1f0a";
inline constexpr const char* kRefreshToken = "rt-9d2e4b";

inline std::string UpperName(std::string_view s) {
  std::string out;
  for (char c : s) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

inline std::string UrlDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

inline std::map<std::string, std::string> ParseForm(std::string_view q) {
  std::map<std::string, std::string> out;
  for (const auto& pair : Split(q, '&')) {
    size_t eq = pair.find('=');
    if (eq != std::string::npos) out[UrlDecode(pair.substr(0, eq))] = UrlDecode(std::string_view(pair).substr(eq + 1));
  }
  return out;
}

inline std::string Base64UrlSha256(std::string_view s) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(s.data()), s.size(), d);
  std::string b = Base64Encode(ByteView(d, sizeof d));
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

// A fake OAuth provider and Graph: GET /<provider>/auth sends the browser back with a code (or
// the configured refusal), POST /<provider>/token exchanges it (checking PKCE when the consent
// request carried a challenge), GET /v1.0/me/drive answers as configured.
class FakeProvider {
 public:
  enum class Graph { kOk, kUnauthorized, kNoId, kHuge };

  FakeProvider() {
    auto l = platform::TcpListener::Listen("127.0.0.1", 0);
    if (!l.ok()) std::abort();
    listener_ = std::move(l).value();
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeProvider() {
    listener_.Shutdown();
    thread_.join();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  std::string AuthUrl(std::string_view provider) const { return Base() + "/" + std::string(provider) + "/auth"; }
  std::string TokenUrl(std::string_view provider) const { return Base() + "/" + std::string(provider) + "/token"; }

  void SetGraph(Graph g) { graph_ = g; }
  void SetRefusal(bool refuse) { refuse_ = refuse; }

  std::map<std::string, std::string> auth_query() {
    MutexLock lock(mu_);
    return auth_query_;
  }
  std::map<std::string, std::string> token_form() {
    MutexLock lock(mu_);
    return token_form_;
  }
  std::string graph_authorization() {
    MutexLock lock(mu_);
    return graph_authorization_;
  }
  int token_calls() {
    MutexLock lock(mu_);
    return token_calls_;
  }

 private:
  struct Request {
    std::string method, path, query, body;
    std::map<std::string, std::string> headers;  // lower-case names
  };

  static bool ReadRequest(platform::TcpConn& c, Request& r) {
    std::string data;
    char buf[4096];
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      auto n = c.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return false;
      data.append(buf, *n);
    }
    auto lines = Split(data.substr(0, end), '\n');
    auto first = Split(lines[0], ' ');
    if (first.size() < 2) return false;
    r.method = first[0];
    size_t q = first[1].find('?');
    r.path = first[1].substr(0, q);
    r.query = q == std::string::npos ? "" : first[1].substr(q + 1);
    for (size_t i = 1; i < lines.size(); ++i) {
      std::string line = lines[i];
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    r.body = data.substr(end + 4);
    size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    while (r.body.size() < want) {
      auto n = c.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return false;
      r.body.append(buf, *n);
    }
    return true;
  }

  static std::string Answer(int status, std::string_view body, std::string_view extra = "") {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + std::string(extra) + "\r\n" + std::string(body);
  }

  std::string Handle(const Request& r) {
    MutexLock lock(mu_);
    if (r.method == "GET" && r.path.ends_with("/auth")) {
      auth_query_ = ParseForm(r.query);
      std::string back = auth_query_["redirect_uri"] + "?state=" + auth_query_["state"];
      back += refuse_ ? "&error=access_denied&error_description=el+usuario+dijo+que+no&error_code=AADSTS65004"
                      : "&code=code-" + std::to_string(++codes_);
      return Answer(302, "", "Location: " + back + "\r\n");
    }
    if (r.method == "POST" && r.path.ends_with("/token")) {
      ++token_calls_;
      token_form_ = ParseForm(r.body);
      bool code_ok = token_form_["code"] == "code-" + std::to_string(codes_);
      bool pkce_ok = !auth_query_.count("code_challenge") ||
                     Base64UrlSha256(token_form_["code_verifier"]) == auth_query_["code_challenge"];
      if (!code_ok || !pkce_ok) return Answer(400, R"({"error":"invalid_grant","error_description":"bad code"})");
      json::Value t = {{"access_token", kAccessToken},
                       {"token_type", "Bearer"},
                       {"refresh_token", kRefreshToken},
                       {"expires_in", 3600}};
      return Answer(200, json::Encode(t));
    }
    if (r.method == "GET" && r.path == "/v1.0/me/drive") {
      auto it = r.headers.find("authorization");
      graph_authorization_ = it == r.headers.end() ? "" : it->second;
      if (graph_ == Graph::kUnauthorized || graph_authorization_ != std::string("Bearer ") + kAccessToken) {
        return Answer(401, R"({"error":{"code":"InvalidAuthenticationToken","message":"Access token is empty."}})");
      }
      if (graph_ == Graph::kNoId) return Answer(200, R"({"driveType":"personal","owner":{}})");
      if (graph_ == Graph::kHuge) return Answer(200, R"({"id":"b!big","pad":")" + std::string(2 << 20, 'p') + "\"}");
      return Answer(200, R"({"id":"b!drive-42","driveType":"business","name":"OneDrive"})");
    }
    return Answer(404, "{}");
  }

  void Loop() {
    for (;;) {
      auto c = listener_.Accept();
      if (!c.ok()) return;
      Request r;
      if (ReadRequest(*c, r)) (void)c->Write(AsBytes(Handle(r)));
      c->Shutdown();
    }
  }

  platform::TcpListener listener_;
  std::thread thread_;
  Mutex mu_;
  std::atomic<Graph> graph_{Graph::kOk};
  std::atomic<bool> refuse_{false};
  int codes_ VEL_GUARDED_BY(mu_) = 0;
  int token_calls_ VEL_GUARDED_BY(mu_) = 0;
  std::map<std::string, std::string> auth_query_ VEL_GUARDED_BY(mu_);
  std::map<std::string, std::string> token_form_ VEL_GUARDED_BY(mu_);
  std::string graph_authorization_ VEL_GUARDED_BY(mu_);
};

// What the browser saw at the end of its redirects.
struct BrowserPage {
  long status = 0;
  std::string body;
  std::string url;
  std::string error;
};

inline size_t AppendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Plays the user's browser: opens `url` and follows every redirect.
inline BrowserPage Browse(const std::string& url) {
  BrowserPage p;
  auto handle = platform::HttpHandle::New();
  if (!handle.ok()) {
    p.error = handle.error().text();
    return p;
  }
  CURL* e = (*handle)->get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &p.body);
  CURLcode rc = (*handle)->Perform(Context::Background());
  if (rc != CURLE_OK) p.error = curl_easy_strerror(rc);
  p.status = (*handle)->Status();
  char* last = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &last);
  if (last != nullptr) p.url = last;
  return p;
}

// A browser opener that only writes the address it is given to `dir`/url, for the test to open.
inline std::string WriteOpener(const testutil::TempDir& dir) {
  std::string path = dir.Sub("opener");
  testutil::WriteFile(path, "#!/bin/sh\nprintf '%s' \"$1\" > '" + dir.Sub("url.tmp") + "' && mv '" +
                                dir.Sub("url.tmp") + "' '" + dir.Sub("url") + "'\n");
  ::chmod(path.c_str(), 0700);
  return path;
}

// The bridge running in the background with its streams collected.
class BridgeRun {
 public:
  // `env` edits this process's environment: "NAME=value" sets, "NAME=" removes.
  BridgeRun(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    platform::SpawnOptions so = BridgeSpawnOptions(args, env);
    so.in = platform::Stdio::kNull;
    auto p = platform::Process::Spawn(so);
    if (!p.ok()) std::abort();
    proc_ = std::move(p).value();
    out_fd_ = proc_->TakeStdout();
    err_fd_ = proc_->TakeStderr();
    out_thread_ = std::thread([this] { out_ = ReadAll(out_fd_.get()); });
    err_thread_ = std::thread([this] { err_ = ReadAll(err_fd_.get()); });
  }
  ~BridgeRun() {
    (void)proc_->Kill();
    Finish();
  }

  platform::Process& proc() { return *proc_; }

  // The address the bridge asked the opener to show, or "" when the bridge ended first.
  // The file is the opener's; tests remove it before starting another bridge.
  std::string WaitForConsentUrl(const testutil::TempDir& dir) {
    std::string file = dir.Sub("url");
    for (int i = 0; i < 6000; ++i) {
      if (platform::Exists(file)) return testutil::ReadFileOrDie(file);
      auto ended = proc_->WaitFor(std::chrono::milliseconds(10));
      if (!ended.ok() || ended->has_value()) return "";
    }
    return "";
  }

  // Waits for the end: exit status (-1 for a signal), standard output and error. A bridge that
  // is still waiting after a minute (a broken test) is killed rather than hanging the suite.
  int Finish() {
    auto ended = proc_->WaitFor(std::chrono::minutes(1));
    if (!ended.ok() || !ended->has_value()) (void)proc_->Kill();
    auto st = proc_->Wait();
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
    return st.ok() ? st->code : -1;
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  std::unique_ptr<platform::Process> proc_;
  platform::UniqueFd out_fd_, err_fd_;
  std::thread out_thread_, err_thread_;
  std::string out_, err_;
};

// The member names of a JSON object line (the bridge's answer, a token record), in order.
inline std::vector<std::string> Keys(const std::string& line) {
  std::vector<std::string> keys;
  auto v = json::Parse(line);
  if (!v.ok() || !v->is_object()) return {"<not an object: " + line + ">"};
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  return keys;
}

// One text member of a JSON object line, "" when it is missing.
inline std::string Member(const std::string& line, const char* key) {
  std::string out;
  auto v = json::Parse(line);
  if (v.ok() && v->is_object()) (void)json::Get(*v, key, out);
  return out;
}

// The environment edits that give the bridge no client of the environment for any provider.
inline std::vector<std::string> NoClientEnvironment() {
  std::vector<std::string> env;
  for (const char* p : kProviders) {
    env.push_back("VELATRA_OAUTH_" + UpperName(p) + "_CLIENT_ID=");
    env.push_back("VELATRA_OAUTH_" + UpperName(p) + "_CLIENT_SECRET=");
  }
  return env;
}

// Whether something listens on 127.0.0.1:`port`.
inline bool Listening(uint16_t port) {
  return platform::Dial(Context::Background(), "127.0.0.1:" + std::to_string(port), std::chrono::seconds(2)).ok();
}

// The names of the files in `dir` that begin with "velatra-oauth-".
inline std::vector<std::string> LeftPages(const std::string& dir) {
  std::vector<std::string> left;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return left;
  while (dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with("velatra-oauth-")) left.emplace_back(e->d_name);
  }
  ::closedir(d);
  return left;
}

}  // namespace vel::sidecar::testing

// A bridge program for the store's tests: serves the bridge protocol over a folder and
// misbehaves on request. Switches come from the environment (the store passes its own on):
//   TB_DIR              folder that holds the objects, unless VELATRA_REMOTE or --remote names one
//   TB_LOG              file that gets "start <pid> <args as JSON>" and "req <header>" lines
//   TB_STDERR_LINE      a line written to standard error at start
//   TB_FLOOD_STDERR     that many bytes of noise lines written to standard error at start
//   TB_DIE_BEFORE_PING  end with status 1 before reading anything
//   TB_VERSION          the version the ping answers (default 1)
//   TB_WRONG_ID=N       answer the Nth request of this process with a wrong id
//   TB_DIE_ON=N         end when the Nth request of this process arrives (the ping is the 1st)
//   TB_HANG_ON=N        stop answering (but stay alive) at the Nth request
//   TB_DIE_MID_PAYLOAD  end halfway through the payload of a put
//   TB_ONCE=PATH        the switches above fire once: only while PATH is missing, which firing creates
//   TB_REFUSE_LOGIN_IF=PATH  while PATH exists, answer every request as a server that refused the login
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "engine/api/remoteproto/remoteproto.h"

namespace fs = std::filesystem;
using namespace vel;
using namespace vel::remoteproto;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

long EnvNum(const char* name) {
  std::string v = Env(name);
  return v.empty() ? 0 : std::stol(v);
}

void Log(const std::string& line) {
  std::string path = Env("TB_LOG");
  if (path.empty()) return;
  std::ofstream(path, std::ios::app) << line << "\n";
}

// Whether a one-time switch may fire now; firing uses it up.
bool Fire() {
  std::string marker = Env("TB_ONCE");
  if (marker.empty()) return true;
  if (fs::exists(marker)) return false;
  std::ofstream(marker) << "fired\n";
  return true;
}

[[noreturn]] void HangForever() {
  for (;;) ::pause();
}

fs::path g_root;

const fs::path& Root() { return g_root; }

Response Get(const Request& r, Bytes& payload) {
  std::error_code ec;
  std::ifstream in(Root() / r.Key, std::ios::binary);
  if (!fs::is_regular_file(Root() / r.Key, ec) || !in) return Response{.Error = "no existe", .NotFound = true};
  payload.assign(std::istreambuf_iterator<char>(in), {});
  return Response{.Ok = true};
}

Response Put(const Request& r, const Bytes& payload) {
  fs::path p = Root() / r.Key;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
  return Response{.Ok = true};
}

Response List(const Request& r, bool infos) {
  std::vector<Info> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(Root(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string key = fs::relative(it->path(), Root()).generic_string();
    if (key.rfind(r.Prefix, 0) != 0 || key <= r.After) continue;
    found.push_back({key, static_cast<int64_t>(it->file_size()), 1700000000});
  }
  std::sort(found.begin(), found.end(), [](const Info& a, const Info& b) { return a.Key < b.Key; });
  size_t limit = r.Limit >= 1 && r.Limit <= kMaxListLimit ? r.Limit : kMaxListLimit;
  Response resp{.Ok = true, .More = found.size() > limit};
  if (found.size() > limit) found.resize(limit);
  for (auto& i : found) {
    if (infos) {
      resp.Infos.push_back(i);
    } else {
      resp.Keys.push_back(i.Key);
    }
  }
  return resp;
}

}  // namespace

int main(int argc, char** argv) {
  json::Value args = json::Value::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  Log("start " + std::to_string(::getpid()) + " " + json::Encode(args));
  g_root = Env(kRemoteEnv);
  if (g_root.empty()) g_root = Env("TB_DIR");
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--remote") g_root = argv[i + 1];
  }
  if (!Env("TB_STDERR_LINE").empty()) std::fprintf(stderr, "%s\n", Env("TB_STDERR_LINE").c_str());
  for (long left = EnvNum("TB_FLOOD_STDERR"); left > 0; left -= 100) {
    std::fprintf(stderr, "%s\n", std::string(99, 'n').c_str());
  }
  std::fflush(stderr);
  if (!Env("TB_DIE_BEFORE_PING").empty()) return 1;

  FdSource src(0);
  FdSink sink(1);
  BufferedReader in(src);
  BufferedWriter out(sink);
  for (long n = 1;; ++n) {
    Request req;
    if (Error e = ReadMsg(in, req)) return e.Is(kErrEof) ? 0 : 1;
    Log("req " + json::Encode(ToJson(req)));
    if (n == EnvNum("TB_DIE_ON") && Fire()) return 3;
    if (n == EnvNum("TB_HANG_ON") && Fire()) HangForever();
    Bytes payload;
    if (req.Op == "put" && req.Size > 0) {
      if (!Env("TB_DIE_MID_PAYLOAD").empty() && Fire()) {
        (void)ReadPayload(in, req.Size / 2);
        return 4;
      }
      auto got = ReadPayload(in, req.Size);
      if (!got.ok()) return 1;
      payload = std::move(got).value();
    }
    Response resp;
    Bytes answer;
    std::string refuse_if = Env("TB_REFUSE_LOGIN_IF");
    if (!refuse_if.empty() && fs::exists(refuse_if)) {
      resp = Response{.Error = kErrAuthRefused.text() + "\nssh: unable to authenticate", .AuthRefused = true};
    } else if (req.Op == "ping") {
      long v = EnvNum("TB_VERSION");
      resp = Response{.Ok = true, .Version = v != 0 ? static_cast<int>(v) : kVersion};
    } else if (req.Op == "get") {
      resp = Get(req, answer);
    } else if (req.Op == "put") {
      resp = Put(req, payload);
    } else if (req.Op == "head") {
      std::error_code ec;
      resp = Response{.Ok = true, .Exists = fs::is_regular_file(Root() / req.Key, ec)};
    } else if (req.Op == "list" || req.Op == "listinfo") {
      resp = List(req, req.Op == "listinfo");
    } else {
      resp = Response{.Error = "op desconocida o no soportada: " + req.Op};
    }
    resp.ID = n == EnvNum("TB_WRONG_ID") && Fire() ? req.ID + 1000 : req.ID;
    resp.Size = static_cast<int64_t>(answer.size());
    if (WriteMsg(out, resp, answer)) return 1;
  }
}

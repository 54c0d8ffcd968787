// The local API's transport as a local client may drive it: the input is everything the client
// sends on one connection (request lines, headers, bodies, several requests or half of one). The
// real server reads it and answers through a router with the service's kinds of routes: a JSON
// body read into a record, a path wildcard and query values.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/ipc/http.h"
#include "base/context.h"
#include "base/json.h"
#include "platform/fdio.h"
#include "platform/files.h"
#include "platform/unixsock.h"

namespace {

using namespace vel;

struct Part {
  std::string name;
  int64_t n = 0;
};
constexpr auto kPartFields = json::Fields(json::Field("name", &Part::name), json::Field("n", &Part::n));
Error FromJson(const json::Value& v, Part& p) { return kPartFields.Get(v, p); }

struct Body {
  std::string id;
  int days = 0;
  bool flag = false;
  std::vector<Part> parts;
  std::map<std::string, std::string> extra;
};
constexpr auto kBodyFields =
    json::Fields(json::Field("id", &Body::id), json::Field("days", &Body::days), json::Field("flag", &Body::flag),
                 json::Field("parts", &Body::parts), json::Field("extra", &Body::extra));

ipc::Router Routes() {
  ipc::Router r;
  r.Handle("POST", "/v1/jobs", [](const ipc::Call& c) {
    auto v = json::ParseFirst(c.req.body, c.ctx);
    if (!v.ok()) return ipc::ReplyError(v.error());
    Body b;
    if (Error e = kBodyFields.Decode(*v, b)) return ipc::ReplyError(e);
    return ipc::Reply(json::Value(b.id));
  });
  r.Handle("GET", "/v1/jobs/{id}", [](const ipc::Call& c) { return ipc::Reply(json::Value(c.PathValue("id"))); });
  r.Handle("GET", "/v1/runs", [](const ipc::Call& c) {
    return ipc::Reply(json::Value(ipc::ParseCount(c.Query("n")) + static_cast<int64_t>(c.query.size())));
  });
  return r;
}

// One server for the whole run, on a socket in a private folder.
class Server {
 public:
  Server() : router_(Routes()) {
    auto dir = platform::PrivateTempDir();
    if (!dir.ok()) std::abort();
    auto made = platform::MakeTempDir(*dir, "http-fuzz-");
    if (!made.ok()) std::abort();
    path_ = *made + "/s";
    auto listener = platform::ListenUnixPrivate(path_, ipc::kListenBacklog);
    if (!listener.ok()) std::abort();
    done_ = std::async(std::launch::async, [this, fd = std::move(listener).value()]() mutable {
      return ipc::Serve(stop_.first, std::move(fd), path_,
                        [this](const Context& c, const ipc::Request& r) { return router_.Serve(c, r); });
    });
  }
  // At the process's exit: the server stops and its threads are joined.
  ~Server() {
    stop_.second();
    done_.wait();
  }
  const std::string& path() const { return path_; }

 private:
  ipc::Router router_;
  std::string path_;
  std::pair<Context, CancelFunc> stop_ = WithCancel(Context::Background());
  std::future<Error> done_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server server;
  auto conn = platform::DialUnix(server.path());
  if (!conn.ok()) std::abort();
  if (platform::SetNonBlocking(conn->get(), false)) std::abort();
  auto sent = std::async(std::launch::async, [&] {
    ByteView rest(data, size);
    while (!rest.empty()) {
      auto n = platform::SendSome(conn->get(), rest);
      if (!n.ok()) break;  // the server answered and closed first
      rest = rest.subspan(*n);
    }
    ::shutdown(conn->get(), SHUT_WR);
  });
  char buf[4096];
  for (;;) {
    auto n = platform::ReadSome(conn->get(), buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
  }
  sent.wait();
  return 0;
}

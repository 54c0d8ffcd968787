#include "agent/internal/ipc/http.h"

#include <utility>  // before Asio (Boost 1.74 relies on it)

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <list>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/mutex.h"
#include "platform/fdio.h"
#include "platform/files.h"
#include "platform/unixsock.h"

namespace vel::ipc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Socket = asio::local::stream_protocol::socket;

// A request body as text, its nesting followed as it arrives: a body nested deeper than the
// JSON reader accepts is refused after its first bytes instead of being held whole (a megabyte of "["
// would otherwise be read in full before the reader refused it).
struct GuardedBody {
  struct value_type {
    std::string text;
    bool too_deep = false;
  };

  class reader {
   public:
    template <bool IsRequest, class Fields>
    reader(http::header<IsRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      // The parser has checked the length against the body limit already.
      if (length) body_.text.reserve(static_cast<size_t>(*length));
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t taken = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        std::string_view piece(static_cast<const char*>(b.data()), b.size());
        if (!guard_.Feed(piece)) {
          body_.too_deep = true;
          ec = beast::errc::make_error_code(beast::errc::value_too_large);
          return taken;
        }
        body_.text.append(piece);
        taken += piece.size();
      }
      ec = {};
      return taken;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    json::NestingGuard guard_;
  };
};

using BeastRequest = http::request<GuardedBody>;

// Only the user who runs the service, and root, may talk to it.
bool TrustedPeer(int fd) {
  auto uid = platform::PeerUid(fd);
  return uid.ok() && (*uid == platform::OwnUid() || *uid == 0);
}

// Accept failures that pass: the process or system ran out of descriptors or memory for a moment.
bool TemporaryAcceptError(const Error& err) {
  int e = err.sys_errno();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EAGAIN;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Watches a connection while its request is handled and cancels the request's context when the
// client closes its side. Bytes of a next request waiting on the socket end the watch: the
// client is then still there.
class PeerWatch {
 public:
  PeerWatch(int fd, CancelFunc cancel) {
    auto waker = platform::Waker::Make();
    if (!waker.ok()) return;  // no watch: the request then ends only with the server
    waker_.emplace(std::move(waker).value());
    thread_ = std::thread([this, fd, cancel = std::move(cancel)] {
      auto woke = platform::WaitFd(fd, platform::WaitFor::kRead, &*waker_, std::nullopt);
      if (woke.ok() && *woke == platform::WaitOutcome::kReady && platform::PeerHasClosed(fd)) cancel();
    });
  }
  ~PeerWatch() {
    if (!thread_.joinable()) return;
    waker_->Wake();
    thread_.join();
  }
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

 private:
  std::optional<platform::Waker> waker_;
  std::thread thread_;
};

// The answer to a request that could not be read, or none when the client simply went away.
std::optional<Response> ReadFailureAnswer(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return PlainText(431, "431 Request Header Fields Too Large");
  if (ec == http::error::body_limit) return PlainText(413, "413 Request Entity Too Large");
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec.category() == beast::error_code(http::error::bad_target).category()) {
    return PlainText(400, "400 Bad Request");
  }
  return std::nullopt;  // a broken or cut connection
}

http::response<http::string_body> ToBeast(const Response& r, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  for (const auto& [name, value] : r.headers) res.set(name, value);
  res.keep_alive(keep_alive);
  res.body() = r.body;
  res.prepare_payload();
  return res;
}

// Writes an answer; for HEAD the headers alone, with the length the body would have had.
bool WriteAnswer(Socket& sock, const Response& r, unsigned version, bool keep_alive, bool head) {
  auto res = ToBeast(r, version, keep_alive);
  beast::error_code ec;
  if (head) {
    http::response_serializer<http::string_body> sr{res};
    http::write_header(sock, sr, ec);
  } else {
    http::write(sock, res, ec);
  }
  return !ec;
}

// After an answer to a request that was not read whole: ends our side and reads what the client
// still sends, so that closing the socket with input left unread does not reset the connection
// (which makes clients lose the answer). Bounded in bytes and time: a client that never stops
// sending is cut off anyway.
void DrainBeforeClose(Socket& sock) {
  constexpr size_t kMaxDrain = 64 << 20;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  beast::error_code ec;
  sock.shutdown(asio::socket_base::shutdown_send, ec);
  int fd = sock.native_handle();
  char buf[64 << 10];
  for (size_t drained = 0; drained < kMaxDrain;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    auto ready = platform::WaitFd(fd, platform::WaitFor::kRead, nullptr, left);
    if (!ready.ok() || *ready != platform::WaitOutcome::kReady) return;
    auto n = platform::ReadSome(fd, buf, sizeof buf);
    if (!n.ok() || *n == 0) return;
    drained += *n;
  }
}

Request ToRequest(BeastRequest&& msg) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.has_host = msg.find(http::field::host) != msg.end();
  req.body = std::move(msg.body().text);
  return req;
}

bool WantsContinue(const BeastRequest& msg) {
  auto it = msg.find(http::field::expect);
  if (it == msg.end()) return false;
  return EqualFold(std::string_view(it->value().data(), it->value().size()), "100-continue");
}

using Parser = http::request_parser<GuardedBody>;

// Reads into `parser` until `done`, the socket set not to block, waiting for its bytes no later
// than `deadline`; asio::error::timed_out once that has passed.
template <class Done>
beast::error_code ReadUntil(Socket& sock, beast::flat_buffer& buffer, Parser& parser,
                            std::chrono::steady_clock::time_point deadline, Done done) {
  beast::error_code ec;
  while (!done()) {
    http::read_some(sock, buffer, parser, ec);
    if (ec != asio::error::would_block) {
      if (ec) return ec;
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return asio::error::timed_out;
    auto ready = platform::WaitFd(sock.native_handle(), platform::WaitFor::kRead, nullptr, left);
    if (!ready.ok()) return asio::error::broken_pipe;
    if (*ready != platform::WaitOutcome::kReady) return asio::error::timed_out;
  }
  return {};
}

// Reads the next request of a connection, which must come whole within the request time: a
// client that sends nothing, or trickles its request in, is not served and is closed, so that
// none keeps one of the server's connections for good.
beast::error_code ReadRequest(Socket& sock, beast::flat_buffer& buffer, Parser& parser, const HttpLimits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.request_time;
  beast::error_code ec;
  sock.non_blocking(true, ec);
  if (!ec) ec = ReadUntil(sock, buffer, parser, deadline, [&] { return parser.is_header_done(); });
  if (!ec && WantsContinue(parser.get()) && !parser.is_done()) {
    sock.non_blocking(false, ec);
    if (!ec) asio::write(sock, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
    if (!ec) sock.non_blocking(true, ec);
  }
  if (!ec) ec = ReadUntil(sock, buffer, parser, deadline, [&] { return parser.is_done(); });
  beast::error_code blocking;
  sock.non_blocking(false, blocking);  // answers are written whole
  return ec ? ec : blocking;
}

// Serves the requests of one connection until the client closes it, a request asks to close, a
// request cannot be read in time, or the server cuts the connection.
void ServeConnection(Socket& sock, const Context& stop, const ServeFn& serve, const HttpLimits& limits) {
  int fd = sock.native_handle();
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    parser.header_limit(limits.header_bytes);
    parser.body_limit(limits.body_bytes);
    beast::error_code ec = ReadRequest(sock, buffer, parser, limits);
    if (ec) {
      std::optional<Response> answer;
      if (parser.get().body().too_deep) {
        answer = ReplyError(json::NestingError(), 400);  // the client's request is malformed
      } else {
        answer = ReadFailureAnswer(ec);
      }
      if (answer && WriteAnswer(sock, *answer, 11, false, false)) DrainBeforeClose(sock);
      return;
    }
    BeastRequest msg = parser.release();
    unsigned version = msg.version();
    bool keep_alive = msg.keep_alive();
    Request req = ToRequest(std::move(msg));

    auto [ctx, cancel] = WithCancel(stop);
    Response answer;
    {
      PeerWatch watch(fd, cancel);
      answer = serve(ctx, req);
    }
    cancel();
    if (ctx.Done() && stop.Done()) return;  // cut off by the server's stop: no answer
    if (!WriteAnswer(sock, answer, version, keep_alive, req.method == "HEAD") || !keep_alive) return;
  }
}

// The live connections: each on its own thread, reaped once it has ended, all cut at stop.
class Connections {
 public:
  void Start(platform::UniqueFd fd, asio::io_context& ioc, const Context& stop, const ServeFn& serve,
             const HttpLimits& limits) {
    MutexLock lock(mu_);
    Reap();
    auto& conn = conns_.emplace_back();
    conn.fd = fd.get();
    ++open_;
    conn.thread = std::thread([this, &conn, &ioc, &stop, &serve, &limits, raw = fd.release()] {
      {
        Socket sock(ioc);
        beast::error_code ec;
        sock.assign(asio::local::stream_protocol(), raw, ec);
        if (ec) {
          platform::UniqueFd closer(raw);
        } else {
          ServeConnection(sock, stop, serve, limits);
        }
        MutexLock lock(mu_);
        conn.fd = -1;  // from here on nobody may shut the number down: it may be reused
      }                // the socket closes here, after it left the list
      {
        MutexLock lock(mu_);
        --open_;
        room_.NotifyAll();
      }
      conn.done = true;
    });
  }

  // Waits until fewer than `max` connections are open, or `stop` has ended (Wake wakes the wait).
  void WaitForRoom(size_t max, const Context& stop) {
    MutexLock lock(mu_);
    room_.Wait(mu_, [&]() VEL_REQUIRES(mu_) { return open_ < max || stop.Done(); });
  }
  void Wake() {
    MutexLock lock(mu_);
    room_.NotifyAll();
  }

  // Cuts every open connection and waits for all connection threads.
  void CloseAll() {
    std::list<Conn> all;  // spliced: each thread's element stays where it is
    {
      MutexLock lock(mu_);
      for (auto& c : conns_) {
        if (c.fd >= 0) platform::ShutdownSocket(c.fd);
      }
      all.splice(all.end(), conns_);
    }
    for (auto& c : all) c.thread.join();
  }

 private:
  struct Conn {
    std::thread thread;
    int fd = -1;  // guarded by mu_
    std::atomic<bool> done{false};
  };

  // Joins the threads that have ended.
  void Reap() VEL_REQUIRES(mu_) {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done) {
        it->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  Mutex mu_;
  CondVar room_;                               // a connection ended, or the stop
  std::list<Conn> conns_ VEL_GUARDED_BY(mu_);  // a list: a running thread keeps a reference to its element
  size_t open_ VEL_GUARDED_BY(mu_) = 0;        // connections whose thread has not ended
};

}  // namespace

Error Serve(const Context& stop, platform::UniqueFd listener, const std::string& path, const ServeFn& serve,
            HttpLimits limits) {
  VEL_ASSIGN_OR_RETURN(platform::Waker waker, platform::Waker::Make());
  auto wake_on_stop = stop.OnDone([&waker] { waker.Wake(); });

  asio::io_context ioc;
  Connections conns;
  auto wake_conns_on_stop = stop.OnDone([&conns] { conns.Wake(); });
  Error failure;
  while (!stop.Done()) {
    // At the cap, the next connection waits in the listen queue until one ends.
    conns.WaitForRoom(limits.connections, stop);
    if (stop.Done()) break;
    auto ready = platform::WaitFd(listener.get(), platform::WaitFor::kRead, &waker, std::nullopt);
    if (!ready.ok()) {
      failure = ready.error();
      break;
    }
    if (*ready != platform::WaitOutcome::kReady) continue;
    auto accepted = platform::AcceptUnix(listener.get());
    if (!accepted.ok()) {
      if (TemporaryAcceptError(accepted.error())) {
        (void)stop.Sleep(std::chrono::milliseconds(100));
        continue;
      }
      failure = accepted.error();
      break;
    }
    if (!TrustedPeer(accepted->get())) continue;  // closed at once, nothing read or written
    conns.Start(std::move(accepted).value(), ioc, stop, serve, limits);
  }
  listener.reset();
  (void)platform::RemoveFile(path);
  conns.CloseAll();
  return failure;
}

}  // namespace vel::ipc

// A loopback web server for the updater's tests: HTTPS with a certificate the test made, or
// plain HTTP, answering each path with what the test set and recording the paths asked for.
// Header-only, test use only.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <utility>  // before asio, which needs it

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"

namespace vel::updater::testing {

struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::string> headers;  // extra header lines, "Name: value"
  bool with_length = true;           // false: the body ends where the connection does
};

class WebServer {
 public:
  // HTTPS with this certificate chain and key (PEM files).
  WebServer(const std::string& cert_file, const std::string& key_file) : WebServer(true) {
    tls_->use_certificate_chain_file(cert_file);
    tls_->use_private_key_file(key_file, boost::asio::ssl::context::pem);
    thread_ = std::thread([this] { Serve(); });
  }
  // Plain HTTP.
  static std::unique_ptr<WebServer> Plain() {
    std::unique_ptr<WebServer> s(new WebServer(false));
    s->thread_ = std::thread([p = s.get()] { p->Serve(); });
    return s;
  }

  ~WebServer() {
    stopping_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);  // ends the blocked accept
    thread_.join();
  }
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  void Set(const std::string& path, Answer answer) {
    MutexLock lock(mu_);
    answers_[path] = std::move(answer);
  }

  std::string Url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", acceptor_.local_endpoint().port(), path);
  }

  // The paths of the requests that got past the handshake, in order.
  std::vector<std::string> requests() const {
    MutexLock lock(mu_);
    return requests_;
  }

 private:
  explicit WebServer(bool tls) : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    if (tls) tls_.emplace(boost::asio::ssl::context::tls_server);
  }

  void Serve() {
    for (;;) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_ || ec) return;
      if (tls_) {
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), *tls_);
        stream.handshake(boost::asio::ssl::stream_base::server, ec);
        if (ec) continue;  // a client that does not trust us ends here
        Exchange(stream);
        stream.shutdown(ec);
      } else {
        Exchange(socket);
      }
    }
  }

  template <class Stream>
  void Exchange(Stream& stream) {
    std::string head;
    boost::system::error_code ec;
    boost::asio::read_until(stream, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
    if (ec) return;
    // "GET /path HTTP/1.1"
    size_t from = head.find(' ') + 1;
    std::string path = head.substr(from, head.find(' ', from) - from);
    Answer answer{.status = 404, .body = "no existe"};
    {
      MutexLock lock(mu_);
      requests_.push_back(path);
      if (auto it = answers_.find(path); it != answers_.end()) answer = it->second;
    }
    std::string out = fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\n", answer.status);
    if (answer.with_length) out += fmt::format("Content-Length: {}\r\n", answer.body.size());
    for (const std::string& h : answer.headers) out += h + "\r\n";
    out += "\r\n" + answer.body;
    boost::asio::write(stream, boost::asio::buffer(out), ec);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::asio::ssl::context> tls_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable Mutex mu_;
  std::map<std::string, Answer> answers_ VEL_GUARDED_BY(mu_);
  std::vector<std::string> requests_ VEL_GUARDED_BY(mu_);
};

}  // namespace vel::updater::testing

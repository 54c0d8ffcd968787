#include "engine/internal/imap/transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>
#include <string>

#include "platform/net.h"

namespace vel::imap {
namespace {

// A connection whose reads and writes fail once the server has been silent for the stall
// timeout, with a text that says so.
class Conn {
 public:
  Conn(platform::TcpConn conn, std::chrono::milliseconds stall) : conn_(std::move(conn)), stall_(stall) {}

  Error Start() { return conn_.SetIdleTimeout(stall_); }
  Result<size_t> Read(void* buf, size_t n) {
    Result<size_t> got = conn_.Read(buf, n);
    if (!got.ok()) return Note(got.error());
    return got;
  }
  Error Write(ByteView data) { return Note(conn_.Write(data)); }
  void Shutdown() { conn_.Shutdown(); }
  // The silence that failed the last read or write, or no error.
  const Error& silence() const { return silence_; }

 private:
  Error Note(Error e) {
    if (e.Is(platform::kErrIdleTimeout)) {
      int64_t secs = (stall_.count() + 999) / 1000;
      silence_ = Error::Wrap(fmt::format("imap: el servidor no respondió en {} s", secs), e);
      return silence_;
    }
    return e;
  }

  platform::TcpConn conn_;
  std::chrono::milliseconds stall_;
  Error silence_;
};

class PlainTransport : public Transport {
 public:
  explicit PlainTransport(Conn conn) : conn_(std::move(conn)) {}
  Result<size_t> Read(void* buf, size_t n) override { return conn_.Read(buf, n); }
  Error Write(ByteView data) override { return conn_.Write(data); }
  void Shutdown() override { conn_.Shutdown(); }
  Error Start() override { return conn_.Start(); }

 private:
  Conn conn_;
};

// OpenSSL reads and writes through the platform's connection (not a raw descriptor), so that
// a peer that went away gives an error rather than a broken-pipe signal.
int BioWrite(BIO* bio, const char* data, int len) {
  auto* conn = static_cast<Conn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (conn->Write(AsBytes(std::string_view(data, static_cast<size_t>(len))))) return -1;
  return len;
}

int BioRead(BIO* bio, char* buf, int len) {
  auto* conn = static_cast<Conn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  Result<size_t> n = conn->Read(buf, static_cast<size_t>(len));
  if (!n.ok()) return -1;
  return static_cast<int>(*n);
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* ConnBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velatra-tcp");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    return m;
  }();
  return method;
}

// The oldest queued OpenSSL error as text (and the queue emptied).
std::string TakeSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "la conexión se cortó";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

class TlsTransport : public Transport {
 public:
  TlsTransport(Conn conn, std::string host, bool verify)
      : conn_(std::move(conn)), host_(std::move(host)), verify_(verify) {}

  Error Setup() {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) return Error::New("tls: " + TakeSslError());
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    // IMAP frames its own data, so a missing close_notify cannot truncate anything unnoticed.
    SSL_CTX_set_options(ctx_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (verify_) {
      if (SSL_CTX_set_default_verify_paths(ctx_.get()) != 1) return Error::New("tls: " + TakeSslError());
      SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    }
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) return Error::New("tls: " + TakeSslError());
    VEL_TRY(SetPeerName());
    BIO* bio = BIO_new(ConnBioMethod());
    if (bio == nullptr) return Error::New("tls: " + TakeSslError());
    BIO_set_data(bio, &conn_);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_.get(), bio, bio);
    return {};
  }

  Error Start() override {
    VEL_TRY(conn_.Start());
    if (SSL_connect(ssl_.get()) == 1) return {};
    if (conn_.silence()) return Silence();
    long verdict = SSL_get_verify_result(ssl_.get());
    if (verify_ && verdict != X509_V_OK) {
      ERR_clear_error();
      return Error::New(
          fmt::format("tls: certificado del servidor rechazado: {}", X509_verify_cert_error_string(verdict)),
          ErrKind::kPermission);
    }
    return Error::New("tls: negociación fallida: " + TakeSslError());
  }

  Result<size_t> Read(void* buf, size_t n) override {
    int want = static_cast<int>(std::min<size_t>(n, INT_MAX));
    int got = SSL_read(ssl_.get(), buf, want);
    if (got > 0) return static_cast<size_t>(got);
    if (SSL_get_error(ssl_.get(), got) == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (conn_.silence()) return Silence();
    return Error::New("tls: lectura fallida: " + TakeSslError());
  }

  Error Write(ByteView data) override {
    size_t done = 0;
    while (done < data.size()) {
      int want = static_cast<int>(std::min<size_t>(data.size() - done, INT_MAX));
      int n = SSL_write(ssl_.get(), data.data() + done, want);
      if (n <= 0) return conn_.silence() ? Silence() : Error::New("tls: escritura fallida: " + TakeSslError());
      done += static_cast<size_t>(n);
    }
    return {};
  }

  void Shutdown() override { conn_.Shutdown(); }

 private:
  // A read or write of the connection met the stall timeout: that is the failure, whatever
  // OpenSSL made of it.
  Error Silence() {
    ERR_clear_error();
    return conn_.silence();
  }

  // The name the certificate must carry: an address literal is checked against the
  // certificate's IP entries and never sent as SNI (which only carries host names).
  Error SetPeerName() {
    if (platform::IsIPLiteral(host_)) {
      if (verify_ && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host_.c_str()) != 1) {
        return Error::New("tls: " + TakeSslError());
      }
      return {};
    }
    if (SSL_set_tlsext_host_name(ssl_.get(), host_.c_str()) != 1) return Error::New("tls: " + TakeSslError());
    if (verify_ && SSL_set1_host(ssl_.get(), host_.c_str()) != 1) return Error::New("tls: " + TakeSslError());
    return {};
  }

  Conn conn_;  // outlives ssl_, whose BIO points at it
  std::string host_;
  bool verify_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

}  // namespace

Result<std::unique_ptr<Transport>> Connect(const Context& ctx, std::string_view address, const DialOptions& opts) {
  VEL_ASSIGN_OR_RETURN(platform::HostPort hp, platform::SplitHostPort(address));
  VEL_ASSIGN_OR_RETURN(platform::TcpConn tcp, platform::Dial(ctx, address, opts.connect_timeout));
  Conn conn(std::move(tcp), opts.stall_timeout);
  if (!opts.tls) return std::unique_ptr<Transport>(std::make_unique<PlainTransport>(std::move(conn)));
  auto tls = std::make_unique<TlsTransport>(std::move(conn), hp.host, !opts.insecure_skip_verify);
  VEL_TRY(tls->Setup());
  return std::unique_ptr<Transport>(std::move(tls));
}

}  // namespace vel::imap

// The byte stream under an IMAP session: a plain TCP connection or implicit TLS over one.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"

namespace vel::imap {

class Transport {
 public:
  virtual ~Transport() = default;
  // Reads at most `n` bytes; 0 means the peer closed the stream.
  virtual Result<size_t> Read(void* buf, size_t n) = 0;
  virtual Error Write(ByteView data) = 0;
  // Makes blocked and later reads and writes fail at once; safe from any thread.
  virtual void Shutdown() = 0;
  // Finishes setting the stream up (the TLS handshake); called once, after a cancellation
  // hook that calls Shutdown is in place, so a stalled handshake can be cancelled too.
  virtual Error Start() = 0;
};

// How long a connection may take to be made.
inline constexpr std::chrono::seconds kConnectTimeout{30};
// How long a server may stay silent at any point of a session (the greeting, an answer, the
// middle of a message) before it is taken as gone; our own writes get as long to go out. Far
// beyond the pause of a real server before it answers, even a FETCH of a large mailbox, while
// a slow server that keeps sending never meets it.
inline constexpr std::chrono::seconds kStallTimeout{120};

// How much the answer to one command may take, whatever the server sends: its untagged
// responses and the bytes outside message bodies are bounded, and the whole answer must arrive
// within a base time plus its bytes at a floor rate (so a server that keeps sending, however
// slowly, cannot keep a command going for ever). An UID FETCH may have two responses more for
// each message of the mailbox (its body, a flag change). The rate is far below any real link;
// the base covers the server's own work before it answers.
struct AnswerLimits {
  int64_t responses = 100'000;
  uint64_t bytes_per_response = 1024;  // outside message bodies, on average
  std::chrono::milliseconds base_time = std::chrono::seconds(120);
  int64_t floor_bytes_per_second = 1024;
};

// How to reach the server.
struct DialOptions {
  bool tls = false;                   // implicit TLS from the first byte
  bool insecure_skip_verify = false;  // with tls: accept any certificate
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds stall_timeout = kStallTimeout;
  AnswerLimits answer;
};

// Connects to `address` ("host:port") over TCP. With TLS the server's certificate must chain to
// the system's trusted roots and name the host (or, for an address literal, that address),
// unless `insecure_skip_verify`; a host name is also sent as SNI.
Result<std::unique_ptr<Transport>> Connect(const Context& ctx, std::string_view address, const DialOptions& opts);

}  // namespace vel::imap

// The wire format between the engine's bridge-backed store and the bridge program: one compact
// JSON header line, then the raw payload that the header's `size` announces. Requests travel on
// the bridge's standard input, answers on its standard output, one request in flight at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "engine/api/remoteproto/stream.h"

namespace vel::remoteproto {

inline constexpr int kVersion = 1;
// The longest header: the writer's bound on the JSON text, the reader's on the line with its
// line end (so the largest header that crosses has one byte less).
inline constexpr size_t kMaxHeader = 4'194'304;
// The largest payload either side accepts. Chunks are at most 8 MiB plus the seal; manifests and
// their shards are far below this. A peer's announced size is never trusted beyond it.
inline constexpr int64_t kMaxPayload = 256LL << 20;
// The page size of listings: the engine always asks for it, and the bridge uses it for any
// limit outside 1..kMaxListLimit.
inline constexpr int kMaxListLimit = 10'000;

// What the engine hands the bridge in its environment, never on its command line (other local
// users may read a process's arguments): the destination's own connection string, which may hold
// credentials, and the simple form's two secrets.
inline constexpr const char* kRemoteEnv = "VELATRA_REMOTE";
inline constexpr const char* kPassEnv = "VELATRA_REMOTE_PASS";
inline constexpr const char* kOAuthSecretEnv = "VELATRA_OAUTH_SECRET";

// A login that the destination's server refused. Its text is the sentence the user reads; the
// bridge puts the storage library's own text on the line below it.
inline const Error kErrAuthRefused = Error::New("el servidor rechazó el usuario o la contraseña", ErrKind::kPermission);

inline const Error kErrFrameTooLarge = Error::New("remoteproto: frame demasiado grande", ErrKind::kInvalid);

// One listed object.
struct Info {
  std::string Key;
  int64_t Size = 0;
  int64_t Mtime = 0;  // whole Unix seconds
};

// Engine to bridge.
struct Request {
  int64_t ID = 0;
  std::string Op;
  std::string Key;
  std::string Prefix;
  std::string After;
  int Limit = 0;
  int64_t Off = 0;
  int64_t Len = 0;
  int64_t Size = 0;  // length of the payload that follows
};

// Bridge to engine.
struct Response {
  int64_t ID = 0;
  bool Ok = false;
  std::string Error;
  bool NotFound = false;
  bool Exists = false;
  std::vector<std::string> Keys;
  std::vector<Info> Infos;
  bool More = false;
  int64_t Size = 0;  // length of the payload that follows
  int Version = 0;
  // A failure because the server refused the destination's user or password: trying again with
  // the same ones can only get the user's address banned.
  bool AuthRefused = false;
};

json::Value ToJson(const Info& v);
json::Value ToJson(const Request& v);
json::Value ToJson(const Response& v);
vel::Error FromJson(const json::Value& j, Info& v);
vel::Error FromJson(const json::Value& j, Request& v);
vel::Error FromJson(const json::Value& j, Response& v);

// Writes the header, its line end and the payload (when not empty), then flushes. A header
// whose JSON text is longer than kMaxHeader writes nothing and fails with kErrFrameTooLarge.
vel::Error WriteMsg(BufferedWriter& w, const Request& msg, ByteView payload = {});
vel::Error WriteMsg(BufferedWriter& w, const Response& msg, ByteView payload = {});

// Reads one header line and decodes it into `msg`. The reader's errors (the end of the stream
// included) come back unchanged; a line over kMaxHeader bytes with its line end is
// kErrFrameTooLarge; an undecodable line is "remoteproto: mensaje inválido %q: %w".
vel::Error ReadMsg(BufferedReader& r, Request& msg);
vel::Error ReadMsg(BufferedReader& r, Response& msg);

// Reads exactly `n` payload bytes (none for n = 0). A negative n, or one above kMaxPayload, is
// refused without reading.
Result<Bytes> ReadPayload(BufferedReader& r, int64_t n);

// The error for a payload above kMaxPayload, for writers that check before sending.
vel::Error PayloadTooLarge(int64_t n);

}  // namespace vel::remoteproto

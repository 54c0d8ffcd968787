// The bridge's request server: reads the engine's requests from standard input, carries each out
// on the one opened destination and writes the answer to standard output, one at a time, until
// the input ends.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "engine/api/remoteproto/remoteproto.h"
#include "sidecar/rclone.h"

namespace vel::sidecar {

// Hides secrets in a text that leaves the bridge.
using Redactor = std::function<std::string(std::string_view)>;

// The failure answer for an error of the storage library: a missing object or folder is
// "no existe" with notFound; anything else carries the error's (redacted) text, and a refused
// login says so in authRefused.
remoteproto::Response ErrResp(const Error& err, const Redactor& redact = {});

// Whether `key` names the same one object on every back-end, so that every operation on it
// means that object: no empty, "." or ".." element (rclone joins and cleans paths, so such a
// key reaches another object, or one outside the destination's root, and an upload's empty file
// name is taken as no file at all) and no control character (back-ends keep those differently:
// the local one turns a tab into "␉", FTP cannot find again what it wrote, a line break cannot
// cross an upload's header).
bool ValidKey(std::string_view key);
// A listing prefix holds no control character and no complete "." or ".." element (which
// would walk another folder, even one above the root). Its last element may be the start of a
// name, and an empty element only makes a prefix that no key has.
bool ValidPrefix(std::string_view prefix);

// The folder that a listing of `prefix` walks ("" = the root), or nullopt when the prefix lies
// above the root, where no key of the destination can begin.
std::optional<std::string> ListFolder(std::string_view prefix);

class Server {
 public:
  explicit Server(Destination& dest, Redactor redact = {}) : dest_(dest), redact_(std::move(redact)) {}

  // The request loop. The end of the input, also in the middle of a header line, ends it
  // without error; any other read or write failure is returned.
  Error Serve(remoteproto::BufferedReader& in, remoteproto::BufferedWriter& out);

  // One request and its answer with the answer's payload.
  std::pair<remoteproto::Response, Bytes> Handle(const remoteproto::Request& req, const Bytes& payload);

 private:
  remoteproto::Response Fail(const Error& e) const { return ErrResp(e, redact_); }
  std::pair<remoteproto::Response, Bytes> Get(const std::string& key, int64_t off, int64_t len);
  remoteproto::Response Put(const std::string& key, const Bytes& data);
  remoteproto::Response Head(const std::string& key);
  remoteproto::Response List(const remoteproto::Request& req, bool infos);

  Destination& dest_;
  Redactor redact_;
};

}  // namespace vel::sidecar

/*
 * Turns each decoded request into a few calls on the destination and one answer. Serve reads a
 * message, passes it to Handle and writes the result before it reads the next. Handle refuses a
 * bad key before Get, Put or Head runs, while List checks its own prefix. Failures of the
 * destination become answers through ErrResp, so they do not end the loop. Nothing is kept between
 * requests: each page of a listing walks its folder again.
 */
#include "sidecar/server.h"

#include <algorithm>
#include <vector>

namespace vel::sidecar {

using remoteproto::Request;
using remoteproto::Response;

namespace {

// Collapses repeated "/" and resolves "." and ".." like a path cleaner does; "" stays "".
std::string CleanPath(std::string_view p) {
  std::vector<std::string> parts;
  for (const auto& e : Split(p, '/')) {
    if (e.empty() || e == ".") continue;
    // A ".." cancels the element before it, but is kept when nothing is left to cancel: "a/../.."
    // becomes "..", which ListFolder then recognises as above the root.
    if (e == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else {
      parts.push_back(e);
    }
  }
  std::string out;
  for (const auto& e : parts) out += (out.empty() ? "" : "/") + e;
  return out;
}

bool HasControlCharacter(std::string_view s) {
  // Without the cast, bytes of UTF-8 text would be negative where char is signed and would count
  // as below 0x20.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

Response InvalidKey(std::string_view key) { return Response{.Error = "clave de objeto inválida " + Quote(key)}; }

}  // namespace

bool ValidKey(std::string_view key) {
  if (HasControlCharacter(key)) return false;
  for (const auto& part : Split(key, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

bool ValidPrefix(std::string_view prefix) {
  if (HasControlCharacter(prefix)) return false;
  std::vector<std::string> parts = Split(prefix, '/');
  // Split gives at least one element, also for "", so there is one to drop. Because of this ".."
  // passes as the start of a name, while "../" is refused.
  parts.pop_back();  // the partial last element
  return std::none_of(parts.begin(), parts.end(), [](const std::string& p) { return p == "." || p == ".."; });
}

Response ErrResp(const Error& err, const Redactor& redact) {
  if (err.Is(ErrKind::kNotFound)) return Response{.Error = "no existe", .NotFound = true};
  // An empty redactor tests false, and the text then goes out unchanged.
  return Response{.Error = redact ? redact(err.text()) : err.text(),
                  .AuthRefused = err.Is(remoteproto::kErrAuthRefused)};
}

std::optional<std::string> ListFolder(std::string_view prefix) {
  std::string dir;
  if (!prefix.empty() && prefix.back() == '/') {
    // Taken as written, not cleaned: "a//b/" gives "a//b", whereas "a//b/x" gives "a/b".
    dir = prefix;
  } else {
    size_t slash = prefix.rfind('/');
    dir = slash == std::string_view::npos ? "" : CleanPath(prefix.substr(0, slash));
  }
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (dir == ".." || dir.starts_with("../")) return std::nullopt;
  return dir;
}

Error Server::Serve(remoteproto::BufferedReader& in, remoteproto::BufferedWriter& out) {
  for (;;) {
    Request req;
    // Only an end of input here, while reading a header, is a clean end; one inside a payload is
    // returned as a failure.
    if (Error e = remoteproto::ReadMsg(in, req)) return e.Is(kErrEof) ? Error() : e;
    Bytes payload;
    if (req.Op == "put" && req.Size > 0) {
      // The payload is read even if Handle will refuse the key; otherwise its bytes would be
      // parsed as the next header.
      VEL_ASSIGN_OR_RETURN(payload, remoteproto::ReadPayload(in, req.Size));
    }
    auto [resp, data] = Handle(req, payload);
    resp.ID = req.ID;
    resp.Size = static_cast<int64_t>(data.size());
    VEL_TRY(remoteproto::WriteMsg(out, resp, data));
  }
}

std::pair<Response, Bytes> Server::Handle(const Request& req, const Bytes& payload) {
  const std::string& op = req.Op;
  if (op == "ping") return {Response{.Ok = true, .Version = remoteproto::kVersion}, {}};
  const bool keyed = op == "get" || op == "getrange" || op == "put" || op == "head";
  if (keyed && !ValidKey(req.Key)) return {InvalidKey(req.Key), {}};
  if (op == "get") return Get(req.Key, -1, -1);
  if (op == "getrange") return Get(req.Key, req.Off, req.Len);
  if (op == "put") return {Put(req.Key, payload), {}};
  if (op == "head") return {Head(req.Key), {}};
  if (op == "list") return {List(req, false), {}};
  if (op == "listinfo") return {List(req, true), {}};
  return {Response{.Error = "op desconocida o no soportada: " + op}, {}};
}

std::pair<Response, Bytes> Server::Get(const std::string& key, int64_t off, int64_t len) {
  auto size = dest_.Stat(key);
  if (!size.ok()) return {Fail(size.error()), {}};
  std::optional<std::pair<int64_t, int64_t>> range;
  // A negative offset or a length below 1 asks for the whole object, which is how "get" comes here
  // with -1, -1.
  if (off >= 0 && len > 0) {
    // A range past the end holds nothing; one that runs over it stops at the end.
    if (off >= *size) return {Response{.Ok = true}, {}};
    // With 20 bytes, offset 18 and length 5 this reads 2 bytes. Subtracting also avoids the
    // overflow that off + len could have.
    range = {off, std::min(len, *size - off)};
  } else if (*size > remoteproto::kMaxPayload) {
    return {Fail(remoteproto::PayloadTooLarge(*size)), {}};
  }
  auto data = dest_.Read(key, range);
  if (!data.ok()) return {Fail(data.error()), {}};
  return {Response{.Ok = true}, std::move(data).value()};
}

Response Server::Put(const std::string& key, const Bytes& data) {
  Error e = dest_.Upload(key, data);
  return e ? Fail(e) : Response{.Ok = true};
}

Response Server::Head(const std::string& key) {
  auto size = dest_.Stat(key);
  if (size.ok()) return Response{.Ok = true, .Exists = true};
  // Absence is a valid answer to "head": Ok is true and Exists stays false.
  if (size.error().Is(ErrKind::kNotFound)) return Response{.Ok = true};
  return Fail(size.error());
}

Response Server::List(const Request& req, bool infos) {
  if (!ValidPrefix(req.Prefix)) return Response{.Error = "prefijo inválido " + Quote(req.Prefix)};
  std::optional<std::string> dir = ListFolder(req.Prefix);
  std::vector<RcloneEntry> found;
  if (dir) {
    auto walked = dest_.List(*dir);
    // A missing folder gives an empty listing, just like a prefix above the root.
    if (!walked.ok() && !walked.error().Is(ErrKind::kNotFound)) return Fail(walked.error());
    if (walked.ok()) found = std::move(walked).value();
  }
  // The walk covers the whole folder, so the literal prefix is applied here. After is exclusive:
  // the last key of one page starts the next without being repeated.
  std::erase_if(found, [&](const RcloneEntry& e) { return !e.path.starts_with(req.Prefix) || e.path <= req.After; });
  // Sorting has to come before the cut, or a page could skip keys that After then hides for good.
  std::sort(found.begin(), found.end(), [](const RcloneEntry& a, const RcloneEntry& b) { return a.path < b.path; });
  size_t page = req.Limit >= 1 && req.Limit <= remoteproto::kMaxListLimit ? req.Limit : remoteproto::kMaxListLimit;
  Response resp{.Ok = true, .More = found.size() > page};
  if (resp.More) found.resize(page);
  for (auto& e : found) {
    if (infos) {
      resp.Infos.push_back({std::move(e.path), e.size, e.mtime});
    } else {
      resp.Keys.push_back(std::move(e.path));
    }
  }
  return resp;
}

}  // namespace vel::sidecar

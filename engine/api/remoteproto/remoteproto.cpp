#include "engine/api/remoteproto/remoteproto.h"

#include <fmt/format.h>

namespace vel::remoteproto {
namespace {

// How much of an undecodable line an error shows.
constexpr size_t kShownLine = 120;

vel::Error WriteHeader(BufferedWriter& w, const json::Value& header, ByteView payload) {
  std::string text = json::Encode(header);
  if (text.size() > kMaxHeader) return ErrFrameTooLarge;
  text += '\n';
  VEL_TRY(w.Write(AsBytes(text)));
  if (!payload.empty()) VEL_TRY(w.Write(payload));
  return w.Flush();
}

template <class T>
vel::Error ReadHeader(BufferedReader& r, T& msg) {
  VEL_ASSIGN_OR_RETURN(std::string line, r.ReadLine(kMaxHeader, ErrFrameTooLarge));
  auto parsed = json::Parse(std::string_view(line).substr(0, line.size() - 1));
  vel::Error err = parsed.ok() ? json::Decode(*parsed, msg) : parsed.error();
  if (!err) return {};
  std::string shown = line.size() > kShownLine ? line.substr(0, kShownLine) + "…" : line;
  return Wrapf(err, "remoteproto: mensaje inválido {}: {}", Quote(shown), err);
}

}  // namespace

json::Value ToJson(const Info& v) {
  json::Value j = json::Value::object();
  j["key"] = v.Key;
  j["size"] = v.Size;
  j["mtime"] = v.Mtime;
  return j;
}

json::Value ToJson(const Request& v) {
  json::Value j = json::Value::object();
  j["id"] = v.ID;
  j["op"] = v.Op;
  if (!v.Key.empty()) j["key"] = v.Key;
  if (!v.Prefix.empty()) j["prefix"] = v.Prefix;
  if (!v.After.empty()) j["after"] = v.After;
  if (v.Limit != 0) j["limit"] = v.Limit;
  if (v.Off != 0) j["off"] = v.Off;
  if (v.Len != 0) j["len"] = v.Len;
  if (v.Size != 0) j["size"] = v.Size;
  return j;
}

json::Value ToJson(const Response& v) {
  json::Value j = json::Value::object();
  j["id"] = v.ID;
  j["ok"] = v.Ok;
  if (!v.Error.empty()) j["error"] = v.Error;
  if (v.NotFound) j["notFound"] = true;
  if (v.Exists) j["exists"] = true;
  if (!v.Keys.empty()) j["keys"] = v.Keys;
  if (!v.Infos.empty()) {
    json::Value infos = json::Value::array();
    for (const auto& i : v.Infos) infos.push_back(ToJson(i));
    j["infos"] = std::move(infos);
  }
  if (v.More) j["more"] = true;
  if (v.Size != 0) j["size"] = v.Size;
  if (v.Version != 0) j["version"] = v.Version;
  return j;
}

vel::Error FromJson(const json::Value& j, Info& v) {
  VEL_TRY(json::Get(j, "key", v.Key));
  VEL_TRY(json::Get(j, "size", v.Size));
  return json::Get(j, "mtime", v.Mtime);
}

vel::Error FromJson(const json::Value& j, Request& v) {
  VEL_TRY(json::Get(j, "id", v.ID));
  VEL_TRY(json::Get(j, "op", v.Op));
  VEL_TRY(json::Get(j, "key", v.Key));
  VEL_TRY(json::Get(j, "prefix", v.Prefix));
  VEL_TRY(json::Get(j, "after", v.After));
  VEL_TRY(json::Get(j, "limit", v.Limit));
  VEL_TRY(json::Get(j, "off", v.Off));
  VEL_TRY(json::Get(j, "len", v.Len));
  return json::Get(j, "size", v.Size);
}

vel::Error FromJson(const json::Value& j, Response& v) {
  VEL_TRY(json::Get(j, "id", v.ID));
  VEL_TRY(json::Get(j, "ok", v.Ok));
  VEL_TRY(json::Get(j, "error", v.Error));
  VEL_TRY(json::Get(j, "notFound", v.NotFound));
  VEL_TRY(json::Get(j, "exists", v.Exists));
  VEL_TRY(json::Get(j, "keys", v.Keys));
  VEL_TRY(json::Get(j, "infos", v.Infos));
  VEL_TRY(json::Get(j, "more", v.More));
  VEL_TRY(json::Get(j, "size", v.Size));
  return json::Get(j, "version", v.Version);
}

vel::Error WriteMsg(BufferedWriter& w, const Request& msg, ByteView payload) {
  return WriteHeader(w, ToJson(msg), payload);
}

vel::Error WriteMsg(BufferedWriter& w, const Response& msg, ByteView payload) {
  return WriteHeader(w, ToJson(msg), payload);
}

vel::Error ReadMsg(BufferedReader& r, Request& msg) {
  msg = Request{};
  return ReadHeader(r, msg);
}

vel::Error ReadMsg(BufferedReader& r, Response& msg) {
  msg = Response{};
  return ReadHeader(r, msg);
}

vel::Error PayloadTooLarge(int64_t n) {
  return Error::New(fmt::format("remoteproto: carga de {} bytes, el máximo es {}", n, kMaxPayload),
                    ErrKind::Invalid);
}

Result<Bytes> ReadPayload(BufferedReader& r, int64_t n) {
  if (n < 0) return Error::New("remoteproto: tamaño negativo", ErrKind::Invalid);
  if (n > kMaxPayload) return PayloadTooLarge(n);
  // Grow with what arrives rather than trusting the announced size up front.
  constexpr size_t kStep = 16 << 20;
  Bytes data;
  size_t want = static_cast<size_t>(n);
  while (data.size() < want) {
    size_t have = data.size();
    data.resize(std::min(want, have + kStep));
    if (vel::Error e = r.ReadFull(data.data() + have, data.size() - have)) {
      return have > 0 && e.Is(ErrEOF) ? ErrUnexpectedEOF : e;
    }
  }
  return data;
}

}  // namespace vel::remoteproto

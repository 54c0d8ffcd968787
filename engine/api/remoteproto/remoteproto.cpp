/*
 * Turns requests and responses into a JSON header line plus raw payload bytes, and back. One field
 * table per struct ties members to JSON keys, and the ToJson and FromJson overloads run through
 * these tables in either direction. Reading a message takes two calls in order, ReadMsg and then
 * ReadPayload with the size the header announced; payload bytes left in the reader would be taken
 * for the next header.
 */
#include "engine/api/remoteproto/remoteproto.h"

#include <fmt/format.h>

namespace vel::remoteproto {
namespace {

// How much of an undecodable line an error shows.
constexpr size_t kShownLine = 120;

vel::Error WriteHeader(BufferedWriter& w, const json::Value& header, ByteView payload) {
  std::string text = json::Encode(header);
  // Checked before the first Write, so a refused message leaves no partial header in the buffer to
  // corrupt the next one.
  if (text.size() > kMaxHeader) return kErrFrameTooLarge;
  text += '\n';
  VEL_TRY(w.Write(AsBytes(text)));
  // The caller must have set Size to the payload's length: it is not compared here, and the reader
  // finds the next header by Size alone.
  if (!payload.empty()) VEL_TRY(w.Write(payload));
  return w.Flush();
}

template <class T>
vel::Error ReadHeader(BufferedReader& r, T& msg) {
  VEL_ASSIGN_OR_RETURN(std::string line, r.ReadLine(kMaxHeader, kErrFrameTooLarge));
  // ReadLine returns a line only with its line feed, so size() is at least 1 and the subtraction
  // cannot wrap.
  auto parsed = json::Parse(std::string_view(line).substr(0, line.size() - 1));
  vel::Error err = parsed.ok() ? json::Decode(*parsed, msg) : parsed.error();
  if (!err) return {};
  std::string shown = line.size() > kShownLine ? line.substr(0, kShownLine) + "…" : line;
  return Wrap(err, "remoteproto: mensaje inválido {}", Quote(shown));
}

using json::Field;
using json::IfEmpty;

constexpr auto kInfoFields =
    json::Fields(Field("key", &Info::Key), Field("size", &Info::Size), Field("mtime", &Info::Mtime));

// The order here is the order on the wire. `id` and `op` are written even when empty; the other
// keys are left out at zero or empty.
constexpr auto kRequestFields =
    json::Fields(Field("id", &Request::ID), Field("op", &Request::Op), Field("key", &Request::Key, IfEmpty::kOmit),
                 Field("prefix", &Request::Prefix, IfEmpty::kOmit), Field("after", &Request::After, IfEmpty::kOmit),
                 Field("limit", &Request::Limit, IfEmpty::kOmit), Field("off", &Request::Off, IfEmpty::kOmit),
                 Field("len", &Request::Len, IfEmpty::kOmit), Field("size", &Request::Size, IfEmpty::kOmit));

constexpr auto kResponseFields = json::Fields(
    Field("id", &Response::ID), Field("ok", &Response::Ok), Field("error", &Response::Error, IfEmpty::kOmit),
    Field("notFound", &Response::NotFound, IfEmpty::kOmit), Field("exists", &Response::Exists, IfEmpty::kOmit),
    Field("keys", &Response::Keys, IfEmpty::kOmit), Field("infos", &Response::Infos, IfEmpty::kOmit),
    Field("more", &Response::More, IfEmpty::kOmit), Field("size", &Response::Size, IfEmpty::kOmit),
    Field("version", &Response::Version, IfEmpty::kOmit), Field("authRefused", &Response::AuthRefused, IfEmpty::kOmit));

}  // namespace

json::Value ToJson(const Info& v) { return kInfoFields.Write(v); }

json::Value ToJson(const Request& v) { return kRequestFields.Write(v); }

json::Value ToJson(const Response& v) { return kResponseFields.Write(v); }

vel::Error FromJson(const json::Value& j, Info& v) { return kInfoFields.Get(j, v); }

vel::Error FromJson(const json::Value& j, Request& v) { return kRequestFields.Get(j, v); }

vel::Error FromJson(const json::Value& j, Response& v) { return kResponseFields.Get(j, v); }

vel::Error WriteMsg(BufferedWriter& w, const Request& msg, ByteView payload) {
  return WriteHeader(w, ToJson(msg), payload);
}

vel::Error WriteMsg(BufferedWriter& w, const Response& msg, ByteView payload) {
  return WriteHeader(w, ToJson(msg), payload);
}

vel::Error ReadMsg(BufferedReader& r, Request& msg) {
  // A reused msg must start from defaults: an omitted key means zero or empty, not the previous
  // message's value.
  msg = Request{};
  return ReadHeader(r, msg);
}

vel::Error ReadMsg(BufferedReader& r, Response& msg) {
  msg = Response{};
  return ReadHeader(r, msg);
}

vel::Error PayloadTooLarge(int64_t n) {
  return Error::New(fmt::format("remoteproto: carga de {} bytes, el máximo es {}", n, kMaxPayload), ErrKind::kInvalid);
}

Result<Bytes> ReadPayload(BufferedReader& r, int64_t n) {
  if (n < 0) return Error::New("remoteproto: tamaño negativo", ErrKind::kInvalid);
  if (n > kMaxPayload) return PayloadTooLarge(n);
  // Grow with what arrives rather than trusting the announced size up front.
  constexpr size_t kStep = 16 << 20;
  Bytes data;
  size_t want = static_cast<size_t>(n);
  while (data.size() < want) {
    size_t have = data.size();
    // For n = 40 MiB the buffer grows to 16, 32 and then 40 MiB, each step only after the one
    // before has arrived in full.
    data.resize(std::min(want, have + kStep));
    if (vel::Error e = r.ReadFull(data.data() + have, data.size() - have)) {
      // ReadFull knows only its own step. If 20 MiB are due and the stream ends after exactly 16,
      // the second step reports kErrEof, though the payload had already begun.
      return have > 0 && e.Is(kErrEof) ? kErrUnexpectedEof : e;
    }
  }
  return data;
}

}  // namespace vel::remoteproto

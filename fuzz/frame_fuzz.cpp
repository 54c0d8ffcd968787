// Bridge frames as either end reads them: a JSON header line, then the payload it announces. The
// bridge reads requests from the service, the service reads answers from a bridge child that may
// be broken or replaced. The first byte picks the direction; the rest is the stream, read frame
// by frame until it fails or ends. A header that reads is written again and must read back the
// same.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/api/remoteproto/remoteproto.h"

namespace {

using namespace vel::remoteproto;

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(vel::ByteView data) : data_(data) {}
  vel::Result<size_t> Read(uint8_t* buf, size_t n) override {
    size_t take = std::min(n, data_.size());
    std::memcpy(buf, data_.data(), take);
    data_ = data_.subspan(take);
    return take;
  }

 private:
  vel::ByteView data_;
};

class MemorySink final : public ByteSink {
 public:
  vel::Error Write(vel::ByteView data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  vel::Bytes bytes;
};

template <class Msg>
void RoundTrip(const Msg& msg) {
  MemorySink sink;
  BufferedWriter w(sink, 4096);
  if (WriteMsg(w, msg)) return;  // a header too large to write is refused, which is fine
  MemorySource src(sink.bytes);
  BufferedReader r(src, 4096);
  Msg back;
  if (ReadMsg(r, back) || vel::json::Encode(ToJson(back)) != vel::json::Encode(ToJson(msg))) {
    std::fprintf(stderr, "broken: a written header does not read back the same\n");
    std::abort();
  }
}

template <class Msg>
void ReadAll(vel::ByteView stream) {
  MemorySource src(stream);
  BufferedReader r(src, 4096);
  for (;;) {
    Msg msg;
    if (ReadMsg(r, msg)) return;
    RoundTrip(msg);
    if (!ReadPayload(r, msg.Size).ok()) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  vel::ByteView stream(data + 1, size - 1);
  if (data[0] & 1) {
    ReadAll<Response>(stream);
  } else {
    ReadAll<Request>(stream);
  }
  return 0;
}

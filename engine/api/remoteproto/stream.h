// Buffered byte streams for the bridge conversation: a reader that hands out lines and exact
// byte counts, and a writer that sends its buffer only when told, both over small source and
// sink interfaces so either side can put them on plain descriptors or on watched ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/strings.h"

namespace vel::remoteproto {

// The end of a stream before anything of the asked-for item was read is vel::kErrEof; this is
// its end in the middle of an exact-length read.
inline const Error kErrUnexpectedEof = Error::New("unexpected EOF", ErrKind::kEndOfStream);

// Where a reader gets its bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one and at most `n` bytes, or answers 0 at the end of the stream.
  virtual Result<size_t> Read(uint8_t* buf, size_t n) = 0;
};

// Where a writer puts its bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `data` or fails.
  virtual Error Write(ByteView data) = 0;
};

// A blocking descriptor as a source or a sink.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<size_t> Read(uint8_t* buf, size_t n) override;

 private:
  int fd_;
};

class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Error Write(ByteView data) override;

 private:
  int fd_;
};

inline constexpr size_t kBufferSize = 1 << 20;

class BufferedReader {
 public:
  explicit BufferedReader(ByteSource& src, size_t size = kBufferSize);

  // Reads through the next 0x0A and returns the line with it. At the end of the stream (also
  // after part of a line) the source's end is kErrEof and the partial line is dropped. A line
  // that grows past `max` bytes is refused with `too_long` once it does, without reading on.
  Result<std::string> ReadLine(size_t max, const Error& too_long);
  // Reads exactly `n` bytes into `out`: kErrEof when the stream ends before the first byte,
  // kErrUnexpectedEof when it ends after some.
  Error ReadFull(uint8_t* out, size_t n);

 private:
  Error Fill();
  size_t Available() const { return end_ - start_; }

  ByteSource& src_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
};

class BufferedWriter {
 public:
  explicit BufferedWriter(ByteSink& sink, size_t size = kBufferSize);

  // Buffers `data`, passing full buffers (and large pieces directly) to the sink.
  Error Write(ByteView data);
  // Passes whatever is buffered to the sink.
  Error Flush();

 private:
  ByteSink& sink_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
};

}  // namespace vel::remoteproto

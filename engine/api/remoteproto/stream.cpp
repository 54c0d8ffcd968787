/*
 * Implements the buffering between messages and raw byte streams. The reader's unread bytes lie
 * between start_ and end_; Fill adds behind them while ReadLine and ReadFull take from the front,
 * so line reads and exact reads can alternate without losing a byte. The writer collects small
 * pieces and hands them on in order.
 */
#include "engine/api/remoteproto/stream.h"

#include <algorithm>
#include <cstring>

#include "platform/fdio.h"

namespace vel::remoteproto {

Result<size_t> FdSource::Read(uint8_t* buf, size_t n) { return platform::ReadSome(fd_, buf, n); }

Error FdSink::Write(ByteView data) { return platform::WriteAll(fd_, data); }

// The minimum keeps the buffer from being empty: a read into no room would return 0 and pass for
// the end of the stream.
BufferedReader::BufferedReader(ByteSource& src, size_t size) : src_(src), buf_(std::max<size_t>(size, 16)) {}

Error BufferedReader::Fill() {
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + start_, Available());
    end_ -= start_;
    start_ = 0;
  }
  VEL_ASSIGN_OR_RETURN(size_t n, src_.Read(buf_.data() + end_, buf_.size() - end_));
  if (n == 0) return kErrEof;
  end_ += n;
  return {};
}

Result<std::string> BufferedReader::ReadLine(size_t max, const Error& too_long) {
  std::string line;
  for (;;) {
    const uint8_t* first = buf_.data() + start_;
    const void* nl = std::memchr(first, '\n', Available());
    size_t take = nl != nullptr ? static_cast<const uint8_t*>(nl) - first + 1 : Available();
    // Tested before appending, so `line` never holds more than `max` bytes.
    if (line.size() + take > max) return too_long;
    line.append(reinterpret_cast<const char*>(first), take);
    start_ += take;
    if (nl != nullptr) return line;
    VEL_TRY(Fill());
  }
}

Error BufferedReader::ReadFull(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (Available() == 0) {
      if (n - done >= buf_.size()) {
        // A large payload goes straight to its destination, skipping the buffer.
        VEL_ASSIGN_OR_RETURN(size_t got, src_.Read(out + done, n - done));
        if (got == 0) return done == 0 ? kErrEof : kErrUnexpectedEof;
        done += got;
        continue;
      }
      // Fill cannot tell a clean end from a cut one; `done` can.
      if (Error e = Fill()) return e.Is(kErrEof) && done > 0 ? kErrUnexpectedEof : e;
    }
    size_t take = std::min(Available(), n - done);
    std::memcpy(out + done, buf_.data() + start_, take);
    start_ += take;
    done += take;
  }
  return {};
}

BufferedWriter::BufferedWriter(ByteSink& sink, size_t size) : sink_(sink), buf_(std::max<size_t>(size, 16)) {}

Error BufferedWriter::Write(ByteView data) {
  if (used_ + data.size() <= buf_.size()) {
    std::memcpy(buf_.data() + used_, data.data(), data.size());
    used_ += data.size();
    return {};
  }
  // Earlier bytes must leave first, or a large piece sent directly would overtake them.
  VEL_TRY(Flush());
  if (data.size() >= buf_.size()) return sink_.Write(data);
  std::memcpy(buf_.data(), data.data(), data.size());
  used_ = data.size();
  return {};
}

Error BufferedWriter::Flush() {
  if (used_ == 0) return {};
  Error e = sink_.Write(ByteView(buf_.data(), used_));
  // Cleared on failure too, so a later Flush does not send the same bytes again.
  used_ = 0;
  return e;
}

}  // namespace vel::remoteproto

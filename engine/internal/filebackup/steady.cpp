/*
 * Compares two looks at a file's metadata and works out how much longer the file must rest,
 * counting in Unix nanoseconds.
 */
#include "engine/internal/filebackup/steady.h"

#include <algorithm>

namespace vel::filebackup {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

int64_t ModifiedNano(const platform::FileMeta& m) {
  return m.mtimeUnix * kNanosPerSecond + static_cast<int64_t>(m.mtimeNsec);
}

}  // namespace

bool SameState(const platform::FileMeta& a, const platform::FileMeta& b) {
  return a.size == b.size && ModifiedNano(a) == ModifiedNano(b) && a.ctimeUnixNano == b.ctimeUnixNano &&
         a.ino == b.ino && a.dev == b.dev;
}

std::chrono::nanoseconds QuietIn(const platform::FileMeta& m, int64_t now_nano) {
  // The later of the two times: a file system without change times has the modification time.
  const int64_t changed = std::max(m.ctimeUnixNano, ModifiedNano(m));
  // A fraction in either time shows a finer clock; a change time of 0 counts as whole.
  const bool whole_seconds = m.ctimeUnixNano % kNanosPerSecond == 0 && m.mtimeNsec == 0;
  const std::chrono::nanoseconds most =
      kQuietFor + (whole_seconds ? std::chrono::nanoseconds(kCoarseTimeGrain) : std::chrono::nanoseconds(0));
  // Changed at 10 s and seen at 10.4 s, 0.6 s remain, or 2.6 s with whole-second times.
  const int64_t left = changed + most.count() - now_nano;
  return std::chrono::nanoseconds(std::clamp<int64_t>(left, 0, most.count()));
}

}  // namespace vel::filebackup

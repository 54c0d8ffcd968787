// Times as the system keeps and writes them, and the one clock.
//
// A time is a system_clock time point. The Unix epoch stands for "never set": the databases,
// manifests and file entries keep whole Unix seconds with 0 meaning never, and the API writes
// such a time as "0001-01-01T00:00:00Z".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vel {

using Time = std::chrono::system_clock::time_point;
inline constexpr Time kZeroTime{};
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// The clock every component reads, so that tests can move time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};
const Clock& SystemClock();

// A clock for tests: it stays where it is set.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time t) : now_(t) {}
  Time Now() const override { return now_; }
  void Set(Time t) { now_ = t; }
  void Advance(std::chrono::nanoseconds d) { now_ += std::chrono::duration_cast<Time::duration>(d); }

 private:
  Time now_;
};

int64_t UnixSeconds(Time t);
Time FromUnix(int64_t seconds, int64_t nanos = 0);

// RFC 3339 with the computer's local offset ("Z" when the offset is zero). Whole seconds only,
// or with the fraction of the second (up to nine digits, trailing zeros dropped) when
// `with_fraction` is set. The zero time is written as "0001-01-01T00:00:00Z".
std::string FormatRFC3339(Time t, bool with_fraction = false);
// Parses RFC 3339 (any offset, optional fraction); "0001-01-01T00:00:00Z" gives the zero time.
Result<Time> ParseRFC3339(std::string_view text);

// Local broken-down time through the C library (time zone from the environment).
struct LocalTime {
  int year, month, day, hour, minute, second;
  int weekday;  // 0 = Sunday
  long utc_offset_seconds;
};
LocalTime ToLocal(Time t);
// The instant of a local date and time of day through the C library (mktime): fields out of
// range carry over (day 32 of January is the 1st of February, so adding to `day` steps whole
// calendar days), and a time of day that a daylight-saving change skips or repeats resolves as
// the C library resolves it.
Time FromLocal(int year, int month, int day, int hour, int minute, int second);
// Local "YYYY-MM-DD HH:MM".
std::string FormatLocalMinute(Time t);
// Local "YYYY/MM/DD HH:MM:SS", as log lines carry it.
std::string FormatLogStamp(Time t);

}  // namespace vel

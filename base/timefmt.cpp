/*
 * Converts between time points, Unix seconds, local calendar fields and text. Writing goes from
 * the time point through whole seconds and the C library's local time to printed fields, so it
 * depends on the process's time zone. Parsing RFC 3339 does not: the text carries its own offset,
 * and the date is turned into days by plain arithmetic.
 */
#include "base/timefmt.h"

#include <ctime>

namespace vel {
namespace {

class RealClock : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
};

// Days since 1970-01-01 of a proleptic Gregorian civil date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives era -1, where plain division would give 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 becomes year 1969, era 4, doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Takes exactly `n` ASCII digits, with no sign or space; after a failure `out` may hold a partial
// number.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

const Clock& SystemClock() {
  static const RealClock kClock;
  return kClock;
}

// Floor, not truncation, so half a second before the epoch is -1 and the fraction left over is
// never negative.
int64_t UnixSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

Time FromUnix(int64_t seconds, int64_t nanos) {
  return Time(
      std::chrono::duration_cast<Time::duration>(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

LocalTime ToLocal(Time t) {
  time_t secs = static_cast<time_t>(UnixSeconds(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     tm.tm_wday, tm.tm_gmtoff};
}

Time FromLocal(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // let the zone's rules say whether summer time applies
  return FromUnix(static_cast<int64_t>(mktime(&tm)));
}

std::string FormatRFC3339(Time t, bool with_fraction) {
  if (t == kZeroTime) return std::string(kZeroTimeText);
  LocalTime lt = ToLocal(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", lt.year, lt.month, lt.day, lt.hour,
                                lt.minute, lt.second);
  if (with_fraction) {
    auto since = t.time_since_epoch();
    int64_t nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - std::chrono::floor<std::chrono::seconds>(since))
            .count();
    if (nanos != 0) {
      // Padding to nine digits keeps leading zeros: 120000000 ends as "12", 5 as "000000005".
      std::string frac = fmt::format("{:09d}", nanos);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += '.';
      out += frac;
    }
  }
  if (lt.utc_offset_seconds == 0) {
    out += 'Z';
  } else {
    long off = lt.utc_offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  if (s == kZeroTimeText) return kZeroTime;
  auto bad = [&] { return Error::New(fmt::format("hora RFC 3339 inválida: {}", s), ErrKind::kInvalid); };
  int y, mo, d, h, mi, sec;
  // The length test comes before any direct indexing; 20 is the 19 characters of date and time
  // plus at least one for the zone.
  if (!ParseDigits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !ParseDigits(s, 5, 2, mo) || s[7] != '-' ||
      !ParseDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !ParseDigits(s, 11, 2, h) || s[13] != ':' ||
      !ParseDigits(s, 14, 2, mi) || s[16] != ':' || !ParseDigits(s, 17, 2, sec)) {
    return bad();
  }
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, so a long fraction cannot overflow `nanos`.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales short fractions to nanoseconds: ".12" gives 12, then 120000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    offset = 0;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!ParseDigits(s, pos + 1, 2, oh) || !ParseDigits(s, pos + 4, 2, om)) return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Local time minus its offset is UTC: 23:13:20+01:00 is 22:13:20Z.
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  return FromUnix(secs, nanos);
}

// The epoch gets no special text here, unlike in FormatRFC3339.
std::string FormatLocalMinute(Time t) {
  LocalTime lt = ToLocal(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", lt.year, lt.month, lt.day, lt.hour, lt.minute);
}

std::string FormatLogStamp(Time t) {
  LocalTime lt = ToLocal(t);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", lt.year, lt.month, lt.day, lt.hour, lt.minute,
                     lt.second);
}

}  // namespace vel

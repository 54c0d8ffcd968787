/*
 * Checks time formatting, parsing and calendar-day stepping against fixed texts in several time
 * zones. Each case sets TZ for one pass of its loop and calls tzset before converting, because the
 * C library's zone is state shared by the whole process.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>
#include <time.h>

#include "base/testutil/testutil.h"

namespace vel {
namespace {

TEST(Time, RFC3339WithLocalOffset) {
  struct Case {
    const char* tz;
    int64_t unix;
    int64_t nanos;
    bool frac;
    const char* want;
  } cases[] = {
      {"UTC", 0, 0, false, "0001-01-01T00:00:00Z"},
      {"UTC", 1700000000, 0, false, "2023-11-14T22:13:20Z"},
      {"Europe/Madrid", 1700000000, 0, false, "2023-11-14T23:13:20+01:00"},
      {"Europe/Madrid", 1690000000, 0, false, "2023-07-22T06:26:40+02:00"},
      {"UTC", 1700000000, 120000000, true, "2023-11-14T22:13:20.12Z"},
      {"UTC", 1700000000, 0, true, "2023-11-14T22:13:20Z"},
      {"America/New_York", 1700000000, 5, true, "2023-11-14T17:13:20.000000005-05:00"},
  };
  for (const auto& c : cases) {
    testutil::ScopedEnv tz("TZ", c.tz);
    tzset();
    Time t = FromUnix(c.unix, c.nanos);
    std::string text = FormatRFC3339(t, c.frac);
    EXPECT_EQ(text, c.want);
    auto back = ParseRFC3339(text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    // The text must give back the same instant; cases without a fraction therefore have zero
    // nanos.
    EXPECT_EQ(*back, t) << text;
  }
  // The last ScopedEnv is gone by now, but the C library keeps its zone until tzset reads TZ
  // again.
  tzset();
  EXPECT_FALSE(ParseRFC3339("2023-11-14 22:13:20Z").ok());
  EXPECT_FALSE(ParseRFC3339("2023-13-14T22:13:20Z").ok());
}

TEST(Time, FromLocalStepsCalendarDays) {
  struct Case {
    const char* tz;
    int y, mo, d, h, mi;
    const char* want;
  } cases[] = {
      {"UTC", 2024, 1, 31, 10, 0, "2024-01-31T10:00:00Z"},
      {"UTC", 2024, 1, 32, 10, 0, "2024-02-01T10:00:00Z"},
      {"UTC", 2024, 12, 32, 0, 0, "2025-01-01T00:00:00Z"},
      // Across both summer-time changes the wall-clock time stays.
      {"Europe/Madrid", 2024, 3, 30, 2, 0, "2024-03-30T02:00:00+01:00"},
      {"Europe/Madrid", 2024, 3, 32, 2, 0, "2024-04-01T02:00:00+02:00"},
      {"Europe/Madrid", 2024, 10, 26, 0, 0, "2024-10-26T00:00:00+02:00"},
      {"Europe/Madrid", 2024, 10, 28, 0, 0, "2024-10-28T00:00:00+01:00"},
  };
  for (const auto& c : cases) {
    testutil::ScopedEnv tz("TZ", c.tz);
    tzset();
    // Madrid's day 32 of March at 02:00 is 1 April 02:00+02:00; adding 48 hours to 30 March
    // 02:00+01:00 would give 03:00 instead.
    EXPECT_EQ(FormatRFC3339(FromLocal(c.y, c.mo, c.d, c.h, c.mi, 0)), c.want) << c.tz;
  }
  tzset();
}

}  // namespace
}  // namespace vel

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
    EXPECT_EQ(*back, t) << text;
  }
  tzset();
  EXPECT_FALSE(ParseRFC3339("2023-11-14 22:13:20Z").ok());
  EXPECT_FALSE(ParseRFC3339("2023-13-14T22:13:20Z").ok());
}

}  // namespace
}  // namespace vel

/*
 * Pins the schedule rules with literal inputs and expected answers: parsing times of day, the day
 * filter and daily window, the next occurrence, the delay per machine, the decision of a pass and
 * the JSON form. Most instants are built from local wall-clock values, so a ScopedZone has to be
 * alive before Local or Wall is called. Tables that run in both UTC and Madrid expect the same
 * wall-clock answers in each, while cases with explicit offsets cover the days on which the Madrid
 * clock changes. The decision tests take their held instants from Jitter itself, whose values are
 * pinned separately.
 */
#include "agent/internal/scheduler/scheduler.h"

#include <gtest/gtest.h>
#include <time.h>

#include <memory>

#include "base/testutil/testutil.h"

namespace vel::scheduler {
namespace {

using Hrs = std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// UTC has no clock changes and Madrid has two a year, so a rule that mixes up local and universal
// time gives different answers in the two zones.
constexpr const char* kZones[] = {"UTC", "Europe/Madrid"};
constexpr int64_t kHour = 3'600'000'000'000;

// Sets the process time zone for the object's lifetime; the C library rereads it at once.
class ScopedZone {
 public:
  // The member is initialised before the constructor body runs, so TZ already holds the new name
  // when tzset reads it.
  explicit ScopedZone(const char* tz) : env_(std::make_unique<testutil::ScopedEnv>("TZ", tz)) { tzset(); }
  // The variable has to be put back before tzset runs. Left to the member's own destructor, that
  // would happen after this body, and the C library would keep the test's zone for the tests that
  // follow.
  ~ScopedZone() {
    env_.reset();
    tzset();
  }

 private:
  std::unique_ptr<testutil::ScopedEnv> env_;
};

// The result depends on the process zone at the moment of the call, so the same arguments give
// different instants under different ScopedZone objects.
Time Local(int y, int mo, int d, int h, int mi, int s = 0) { return FromLocal(y, mo, d, h, mi, s); }

// A text that does not parse marks the test as failed but does not stop it; the caller goes on
// with kZeroTime.
Time At(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : kZeroTime;
}

// Local "YYYY-MM-DD HH:MM", or "zero".
std::string Wall(Time t) { return t == kZeroTime ? "zero" : FormatLocalMinute(t); }

Schedule Daily(std::vector<std::string> times) {
  Schedule s;
  s.Hours = std::move(times);
  return s;
}

// The accepted form is two digits, a colon and two digits, with no trimming, signs or seconds. The
// value is hours times 60 plus minutes: 07:30 gives 7 * 60 + 30 = 450, and the largest is 23 * 60
// + 59 = 1439.
TEST(ParseHM, AcceptsOnlyExactHoursAndMinutes) {
  struct Case {
    const char* text;
    std::optional<int> want;
  } cases[] = {
      {"00:00", 0},
      {"23:59", 1439},
      {"07:30", 450},
      {"12:00", 720},
      {"9:30", std::nullopt},
      {"24:00", std::nullopt},
      {"12:60", std::nullopt},
      {" 12:00", std::nullopt},
      {"12:00 ", std::nullopt},
      {"12.00", std::nullopt},
      {"", std::nullopt},
      {"1a:00", std::nullopt},
      {"+1:00", std::nullopt},
      {"12:0", std::nullopt},
      {"012:00", std::nullopt},
      {"12:00:00", std::nullopt},
      {"-1:00", std::nullopt},
      {"99:99", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHm(c.text), c.want) << '"' << c.text << '"';
}

TEST(Times, DailyTimesAreValidEntriesSortedWithDuplicates) {
  // Order comes from the minute values, not from the input, and "7:30am" is dropped without
  // spoiling its neighbours. Both 07:30 entries stay, hence 450 twice before 1320.
  EXPECT_EQ(DailyMinutes(Daily({"22:00", "07:30", "7:30am", "07:30"})), (std::vector<int>{450, 450, 1320}));

  // At steps in when Hours has entries but none of them is valid, not just when the list is empty:
  // 06:15 gives 6 * 60 + 15 = 375.
  Schedule at_only = Daily({"bad", "25:00"});
  at_only.At = "06:15";
  EXPECT_EQ(DailyMinutes(at_only), std::vector<int>{375});
  EXPECT_FALSE(at_only.Manual());

  // One valid entry in Hours is enough to shut out At; the two are not merged.
  Schedule hours_win = Daily({"10:00"});
  hours_win.At = "06:00";
  EXPECT_EQ(DailyMinutes(hours_win), std::vector<int>{600});

  Schedule nothing = Daily({"bad"});
  EXPECT_TRUE(DailyMinutes(nothing).empty());
  EXPECT_TRUE(nothing.Manual());
}

TEST(Times, SlotsMergePerWeekdayAndSkipOtherNumbers) {
  Schedule s;
  // The two entries for weekday 1 are merged and sorted together: 08:00, 12:00 and 18:00 become
  // 480, 720 and 1080. Weekdays 7 and -1 must be skipped before they index the array of seven
  // lists.
  s.Slots = {{7, {"10:00"}}, {-1, {"11:00"}}, {1, {"18:00", "08:00"}}, {1, {"12:00", "bad"}}, {3, {}}};
  auto slots = SlotHours(s);
  EXPECT_EQ(slots[1], (std::vector<int>{480, 720, 1080}));
  for (size_t wd : {0, 2, 3, 4, 5, 6}) EXPECT_TRUE(slots[wd].empty()) << wd;
  EXPECT_FALSE(s.Manual());

  // A valid time on a weekday that does not exist and an invalid time on a real weekday both yield
  // nothing, so the schedule counts as manual although Slots is not empty.
  Schedule ignored;
  ignored.Slots = {{7, {"10:00"}}, {-1, {"11:00"}}, {2, {"bad"}}};
  EXPECT_TRUE(ignored.Manual());
}

TEST(Times, ManualNeedsNoIntervalNoDailyAndNoSlotTime) {
  Schedule s;
  EXPECT_TRUE(s.Manual());
  s.Every = -kHour;
  EXPECT_TRUE(s.Manual());
  // A single nanosecond is already an interval; the rule tests only for a value above zero.
  s.Every = 1;
  EXPECT_FALSE(s.Manual());
}

// Numbers outside the calendar are not an error and do not switch the filter off. A filter holding
// just 7 or 32 is still a filter, and it rejects the day.
TEST(DayFilter, MonthDaysFirstThenWeekdaysOutOfCalendarNeverMatches) {
  LocalTime monday31{2024, 7, 1, 0, 0, 0, 1, 0};
  // Day 31 with weekday 1 is no real date in July 2024. The filter must take both fields as given,
  // which lets one value exercise month days and weekdays together.
  monday31.day = 31;
  struct Case {
    std::vector<int> weekdays, month_days;
    bool want;
  } cases[] = {
      {{}, {}, true},
      {{1}, {}, true},
      {{0, 2}, {}, false},
      // Month days win; weekdays are not looked at.
      {{2}, {31}, true},
      {{1}, {30}, false},
      {{7}, {}, false},
      {{-1}, {}, false},
      {{}, {0}, false},
      {{}, {32}, false},
      {{}, {-31}, false},
  };
  for (const auto& c : cases) {
    Schedule s;
    s.Weekdays = c.weekdays;
    s.MonthDays = c.month_days;
    EXPECT_EQ(DayAllowed(s, monday31), c.want)
        << testing::PrintToString(c.weekdays) << testing::PrintToString(c.month_days);
  }
}

// The start is inside and the end outside. When the start is later than the end the window spans
// midnight, so 23:59 and 05:59:59 both lie in 22:00 to 06:00. Equal bounds, or a bound that is not
// an exact "HH:MM", mean no window, and then each instant is inside.
TEST(Window, InsideOutsideAcrossMidnightAndSwitchedOff) {
  struct Case {
    const char* start;
    const char* end;
    int h, mi, s;
    bool want;
  } cases[] = {
      {"22:00", "06:00", 23, 59, 0, true},  {"22:00", "06:00", 5, 59, 59, true},
      {"22:00", "06:00", 6, 0, 0, false},   {"22:00", "06:00", 21, 59, 59, false},
      {"22:00", "06:00", 22, 0, 0, true},   {"22:00", "06:00", 0, 0, 0, true},
      {"08:00", "18:00", 7, 59, 59, false}, {"08:00", "18:00", 8, 0, 0, true},
      {"08:00", "18:00", 17, 59, 59, true}, {"08:00", "18:00", 18, 0, 0, false},
      {"08:00", "08:00", 3, 0, 0, true},    {"08:00", "08:00", 8, 0, 0, true},
      {"22:00", "6:00", 12, 0, 0, true},    {"", "06:00", 12, 0, 0, true},
      {"24:00", "06:00", 12, 0, 0, true},   {"", "", 12, 0, 0, true},
  };
  for (const char* zone : kZones) {
    ScopedZone tz(zone);
    for (const auto& c : cases) {
      Schedule s;
      s.WindowStart = c.start;
      s.WindowEnd = c.end;
      // In Madrid this date has a clock change, from 02:00 to 03:00. The answers still match UTC
      // because the window is judged by the wall-clock time, not by the time elapsed since
      // midnight.
      EXPECT_EQ(s.InWindow(Local(2024, 3, 31, c.h, c.mi, c.s)), c.want)
          << zone << " " << c.start << "-" << c.end << " at " << c.h << ":" << c.mi;
    }
  }
}

TEST(Window, NextOpening) {
  for (const char* zone : kZones) {
    ScopedZone tz(zone);
    Schedule s;
    s.WindowStart = "22:00";
    s.WindowEnd = "06:00";
    EXPECT_EQ(Wall(NextWindowOpen(s, Local(2024, 5, 6, 21, 0))), "2024-05-06 22:00") << zone;
    // At the opening itself the answer is the following one, since the result must be later than
    // the given instant. No clock change falls on these days, so 24 elapsed hours land on 22:00
    // again.
    EXPECT_EQ(NextWindowOpen(s, Local(2024, 5, 6, 22, 0)), Local(2024, 5, 6, 22, 0) + Hrs(24)) << zone;
    EXPECT_EQ(Wall(NextWindowOpen(s, Local(2024, 5, 6, 23, 30))), "2024-05-07 22:00") << zone;
    // Seconds 0: an instant a few seconds before the opening still gets the same day.
    EXPECT_EQ(Wall(NextWindowOpen(s, Local(2024, 5, 6, 21, 59, 59))), "2024-05-06 22:00") << zone;
    // An invalid start leaves no opening to look for, so the instant comes back untouched, down to
    // its 7 nanoseconds.
    s.WindowStart = "22h";
    Time t = Local(2024, 5, 6, 21, 0) + nanoseconds(7);
    EXPECT_EQ(NextWindowOpen(s, t), t) << zone;
  }
}

TEST(Window, NextOpeningOnSummerTimeDays) {
  ScopedZone tz("Europe/Madrid");
  Schedule s;
  s.WindowStart = "22:00";
  s.WindowEnd = "06:00";
  // The opening of the same day is a wall-clock time; the next day's is 24 elapsed hours on.
  EXPECT_EQ(FormatRFC3339(NextWindowOpen(s, At("2024-03-31T21:00:00+02:00"))), "2024-03-31T22:00:00+02:00");
  // The opening of 30 March is not later than the given instant, so 24 hours are added to it:
  // 22:00 at +01:00 becomes 23:00 at +02:00. The autumn case below moves the other way, from 22:00
  // to 21:00.
  EXPECT_EQ(FormatRFC3339(NextWindowOpen(s, At("2024-03-30T22:00:00+01:00"))), "2024-03-31T23:00:00+02:00");
  EXPECT_EQ(FormatRFC3339(NextWindowOpen(s, At("2024-10-26T22:30:00+02:00"))), "2024-10-27T21:00:00+01:00");
  // Only 4 hours 59 minutes have passed since midnight here, yet the wall clock shows 05:59 and
  // that decides; one minute later the window is closed.
  EXPECT_TRUE(s.InWindow(At("2024-03-31T05:59:00+02:00")));
  EXPECT_FALSE(s.InWindow(At("2024-03-31T06:00:00+02:00")));
}

struct DueCase {
  const char* name;
  Schedule s;
  // A function rather than a value, because the table is built before the zone is set. Calling it
  // inside the loop makes Local use the zone under test.
  Time (*after)();
  const char* want;  // local "YYYY-MM-DD HH:MM" or "zero"
};

// Replaces both day lists of the copy it is given, so an empty argument clears that filter.
Schedule WithFilter(Schedule s, std::vector<int> weekdays, std::vector<int> month_days) {
  s.Weekdays = std::move(weekdays);
  s.MonthDays = std::move(month_days);
  return s;
}

Schedule Every(int64_t every) {
  Schedule s;
  s.Every = every;
  return s;
}

Schedule Slots(std::vector<DaySlot> slots) {
  Schedule s;
  s.Slots = std::move(slots);
  return s;
}

// Daily and slot times must be strictly later than the given instant; at 10:00 exactly the 10:00
// run moves to the next day. A day filter that admits nothing gives no occurrence for daily times,
// but an interval still gets one: 6 May 20:00 plus 6 hours is 7 May 02:00, and 62 day steps from
// there end at 8 July 02:00.
TEST(Due, WallClockCasesInBothZones) {
  // 2024-05-06 is a Monday.
  const DueCase cases[] = {
      {"zero after", Daily({"10:00"}), [] { return kZeroTime; }, "zero"},
      {"same time is not later", Daily({"10:00"}), [] { return Local(2024, 5, 6, 10, 0); }, "2024-05-07 10:00"},
      {"a second before", Daily({"10:00"}), [] { return Local(2024, 5, 6, 9, 59, 59); }, "2024-05-06 10:00"},
      {"later time same day", Daily({"22:00", "07:30"}), [] { return Local(2024, 5, 6, 12, 0); }, "2024-05-06 22:00"},
      {"weekday filter", WithFilter(Daily({"08:00"}), {1}, {}), [] { return Local(2024, 5, 7, 0, 0); },
       "2024-05-13 08:00"},
      {"month days win over weekdays", WithFilter(Daily({"08:00"}), {1}, {15}), [] { return Local(2024, 5, 6, 9, 0); },
       "2024-05-15 08:00"},
      {"31st within 62 days", WithFilter(Daily({"10:00"}), {}, {31}), [] { return Local(2024, 6, 1, 0, 0); },
       "2024-07-31 10:00"},
      {"31st after a 31st", WithFilter(Daily({"10:00"}), {}, {31}), [] { return Local(2024, 5, 31, 10, 0); },
       "2024-07-31 10:00"},
      {"month day 32 never", WithFilter(Daily({"10:00"}), {}, {32}), [] { return Local(2024, 5, 6, 9, 0); }, "zero"},
      {"month day 0 never", WithFilter(Daily({"10:00"}), {}, {0}), [] { return Local(2024, 5, 6, 9, 0); }, "zero"},
      {"weekday 7 never", WithFilter(Daily({"10:00"}), {7}, {}), [] { return Local(2024, 5, 6, 9, 0); }, "zero"},
      {"At alone",
       [] {
         Schedule s;
         s.At = "06:15";
         return s;
       }(),
       [] { return Local(2024, 5, 6, 7, 0); }, "2024-05-07 06:15"},
      {"every keeps elapsed time", Every(6 * kHour), [] { return Local(2024, 5, 6, 20, 0); }, "2024-05-07 02:00"},
      {"every Mondays only", WithFilter(Every(6 * kHour), {1}, {}), [] { return Local(2024, 5, 6, 20, 0); },
       "2024-05-13 02:00"},
      {"every with day 32", WithFilter(Every(6 * kHour), {}, {32}), [] { return Local(2024, 5, 6, 20, 0); },
       "2024-07-08 02:00"},
      {"every with weekday 7", WithFilter(Every(6 * kHour), {7}, {}), [] { return Local(2024, 5, 6, 20, 0); },
       "2024-07-08 02:00"},
      {"every ignored beside daily times",
       [] {
         Schedule s = Daily({"10:00"});
         s.Every = kHour;
         return s;
       }(),
       [] { return Local(2024, 5, 6, 10, 30); }, "2024-05-07 10:00"},
      {"slot next weekday", Slots({{1, {"08:00"}}, {3, {"18:00"}}}), [] { return Local(2024, 5, 6, 8, 0); },
       "2024-05-08 18:00"},
      {"slot wraps the week", Slots({{1, {"08:00"}}, {3, {"18:00"}}}), [] { return Local(2024, 5, 8, 18, 0); },
       "2024-05-13 08:00"},
      {"slot same weekday a week on", Slots({{1, {"08:00"}}}), [] { return Local(2024, 5, 6, 8, 0); },
       "2024-05-13 08:00"},
      {"slot earlier the same day", Slots({{1, {"18:00", "08:00"}}}), [] { return Local(2024, 5, 6, 7, 0); },
       "2024-05-06 08:00"},
      {"slots ignore filters and daily times",
       [] {
         Schedule s = WithFilter(Daily({"09:00"}), {7}, {32});
         s.Every = kHour;
         s.Slots = {{2, {"07:00"}}};
         return s;
       }(),
       [] { return Local(2024, 5, 6, 12, 0); }, "2024-05-07 07:00"},
      {"invalid slots fall back to daily",
       [] {
         Schedule s = Daily({"09:00"});
         s.Slots = {{7, {"07:00"}}, {2, {"7:00"}}};
         return s;
       }(),
       [] { return Local(2024, 5, 6, 12, 0); }, "2024-05-07 09:00"},
      {"manual", Schedule{}, [] { return Local(2024, 5, 6, 12, 0); }, "zero"},
  };
  for (const char* zone : kZones) {
    ScopedZone tz(zone);
    // Due is called while the loop's zone is active, and the result is compared as local text, so
    // one expected value serves both zones.
    for (const auto& c : cases) EXPECT_EQ(Wall(c.s.Due(c.after())), c.want) << zone << ": " << c.name;
  }
}

TEST(Due, EveryAddsElapsedTimeKeepingFractions) {
  for (const char* zone : kZones) {
    ScopedZone tz(zone);
    Time after = Local(2024, 5, 6, 20, 0) + nanoseconds(123);
    // 90,000,000,000 nanoseconds are 90 seconds, and the 123 nanoseconds of the start must survive
    // the addition.
    EXPECT_EQ(Every(90'000'000'000).Due(after), after + seconds(90)) << zone;
    // A filtered day step keeps the time of day and its fraction.
    EXPECT_EQ(WithFilter(Every(6 * kHour), {1}, {}).Due(after), Local(2024, 5, 13, 2, 0) + nanoseconds(123)) << zone;
    // An interval past the end of representable time has no occurrence.
    EXPECT_EQ(Every(INT64_MAX).Due(after), kZeroTime) << zone;
  }
}

// On 31 March 10:00 is 600 minutes after a midnight at +01:00, which the clock shows as 11:00 at
// +02:00; on 27 October the same sum gives 09:00 at +01:00. An interval adds elapsed time first,
// and the day steps of its filter then keep the wall-clock time: 25 March 20:00 plus 6 hours is
// 02:00 on Tuesday, moved on to Monday 1 April at 02:00.
TEST(Due, SummerTimeDaysInMadrid) {
  ScopedZone tz("Europe/Madrid");
  struct Case {
    const char* name;
    Schedule s;
    const char* after;
    const char* want;
  } cases[] = {
      // Candidates are midnight plus elapsed minutes: after the change they lie an hour off.
      {"spring, time after the change", Daily({"10:00"}), "2024-03-31T00:30:00+01:00", "2024-03-31T11:00:00+02:00"},
      {"spring, from the day before", Daily({"10:00"}), "2024-03-30T10:00:00+01:00", "2024-03-31T11:00:00+02:00"},
      {"spring, time before the change", Daily({"01:30"}), "2024-03-31T00:30:00+01:00", "2024-03-31T01:30:00+01:00"},
      {"spring, next day is calendar arithmetic", Daily({"10:00"}), "2024-03-31T11:00:00+02:00",
       "2024-04-01T10:00:00+02:00"},
      {"autumn, time after the change", Daily({"10:00"}), "2024-10-27T00:30:00+02:00", "2024-10-27T09:00:00+01:00"},
      {"autumn, candidate not later", Daily({"10:00"}), "2024-10-27T09:00:00+01:00", "2024-10-28T10:00:00+01:00"},
      {"slot on the spring day", Slots({{0, {"10:00"}}}), "2024-03-30T12:00:00+01:00", "2024-03-31T11:00:00+02:00"},
      {"every keeps wall clock over day steps (spring)", WithFilter(Every(6 * kHour), {1}, {}),
       "2024-03-25T20:00:00+01:00", "2024-04-01T02:00:00+02:00"},
      {"every keeps wall clock over day steps (autumn)", WithFilter(Every(6 * kHour), {1}, {}),
       "2024-10-21T20:00:00+02:00", "2024-10-28T02:00:00+01:00"},
      {"every unfiltered is elapsed time", Every(24 * kHour), "2024-03-30T12:00:00+01:00", "2024-03-31T13:00:00+02:00"},
      {"31st on the spring day", WithFilter(Daily({"10:00"}), {}, {31}), "2024-02-01T00:00:00+01:00",
       "2024-03-31T11:00:00+02:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.s.Due(At(c.after))), c.want) << c.name;
}

// The days run from Monday 25 March to Sunday 31 March, the day of the clock change. A 00:00 slot
// on the weekday of the given instant has already passed by 23:59, so the search must reach the
// same weekday one week on and not stop after six days.
TEST(Due, SlotTimesAlwaysFindAnOccurrence) {
  ScopedZone tz("Europe/Madrid");
  for (int wd = 0; wd < 7; ++wd) {
    Schedule s = Slots({{wd, {"00:00"}}});
    for (int day = 0; day < 7; ++day) {
      Time after = Local(2024, 3, 25 + day, 23, 59);
      Time due = s.Due(after);
      ASSERT_NE(due, kZeroTime) << wd << " " << day;
      EXPECT_GT(due, after);
      // The furthest slot is six days and one minute of wall-clock time away, so the bound leaves
      // room for a clock change.
      EXPECT_LE(due - after, Hrs(7 * 24 + 1));
    }
  }
}

// The delay is the remainder of the digest number divided by the bound: the last three digits,
// 979, for a bound of 1000, and 0 for a bound of 1. Bounds of zero or less fall back to
// 600,000,000,000 nanoseconds. A change in any of these values would move the delays of machines
// already running.
TEST(Jitter, GoldenValueAndBounds) {
  EXPECT_EQ(kJitterLabel, "velatra-jitter-v1");
  // SHA-256 of the label, a zero byte and "machine-1": first 8 bytes 7192169975434346979.
  EXPECT_EQ(Jitter("machine-1", 0).count(), 575'434'346'979);
  EXPECT_EQ(Jitter("machine-1", -5).count(), 575'434'346'979);
  // With an hour as the bound the same number leaves 59 minutes 35.43 seconds, so raising the
  // bound can change the delay of a machine, not just its limit.
  EXPECT_EQ(Jitter("machine-1", kHour).count(), 3'575'434'346'979);
  EXPECT_EQ(Jitter("machine-1", 1000).count(), 979);
  EXPECT_EQ(Jitter("machine-1", 1).count(), 0);
  EXPECT_EQ(Jitter("m1", 0).count(), 91'292'258'798);
  EXPECT_EQ(Jitter("", 0).count(), 496'302'929'592);
  EXPECT_EQ(Jitter("machine-1", 0), Jitter("machine-1", 0));
}

// Decide, with the service started on Monday 2024-05-06 at 12:00 and the delay of "machine-1"
// (9 min 35.43 s with the default bound).
class DecideTest : public testing::TestWithParam<const char*> {
 protected:
  // The zone has to be set before the test body, because S and Held convert local times each time
  // they are called.
  void SetUp() override { zone_ = std::make_unique<ScopedZone>(GetParam()); }
  void TearDown() override { zone_.reset(); }

  static constexpr const char* kMachine = "machine-1";
  Time S() const { return Local(2024, 5, 6, 12, 0); }
  // The bound of 0 matches the schedules in the table, which leave JitterMax at 0. A case with
  // another bound must work out its own held instant.
  nanoseconds Delay() const { return Jitter(kMachine, 0); }
  // The cast is needed in case the clock's own duration is coarser than nanoseconds; the sum would
  // then not convert to Time by itself.
  Time Held() const { return S() + std::chrono::duration_cast<Time::duration>(Delay()); }

 private:
  std::unique_ptr<ScopedZone> zone_;
};

struct Want {
  bool run;
  std::string_view reason;
  Time next;
};

// Wall shows a readable minute when a check fails but hides seconds. The exact comparison after it
// catches a held instant that is off by less than a minute.
void ExpectDecision(const Decision& got, const Want& want, const std::string& what) {
  EXPECT_EQ(got.run, want.run) << what;
  EXPECT_EQ(got.reason, want.reason) << what;
  EXPECT_EQ(Wall(got.next), Wall(want.next)) << what;
  EXPECT_EQ(got.next, want.next) << what;
}

// A run is missed when the job never fired or its next due lies before the start of the service;
// only then does the delay apply. The delay is checked before the window, and the window before
// the run. Ties count as reached: now equal to the held instant or the next due runs, and a next
// due equal to the start is not missed.
TEST_P(DecideTest, EveryBranchWithTies) {
  const Time s = S();
  const Time held = Held();
  // After a run, next is reckoned from the pass time, not from the missed occurrence. Passes on 6
  // May after 10:00 therefore give 7 May 10:00.
  const Schedule daily = Daily({"10:00"});
  // The window has no effect on the occurrences themselves: 10:00 lies outside it, so a due job is
  // put off to the 22:00 opening while the next occurrence stays at 10:00.
  Schedule windowed = daily;
  windowed.WindowStart = "22:00";
  windowed.WindowEnd = "06:00";
  struct Case {
    const char* name;
    Schedule sched;
    // Either stored instant may be kZeroTime. Without a next due it is worked out from the last
    // firing: fired on 4 May at 10:00, the job was due on 5 May, before the start, and so counts
    // as missed.
    Time last, next_due, now;
    Want want;
  } cases[] = {
      {"manual", Schedule{}, kZeroTime, kZeroTime, s + Hrs(1), {false, "manual", kZeroTime}},
      {"manual keeps a stored next due", Schedule{}, s - Hrs(30), s - Hrs(2), s + Hrs(1), {false, "manual", kZeroTime}},
      {"never ran, before the delay", daily, kZeroTime, kZeroTime, s, {false, "missed+jitter", held}},
      {"never ran, a second before the delay",
       daily,
       kZeroTime,
       kZeroTime,
       held - seconds(1),
       {false, "missed+jitter", held}},
      {"never ran, at the delay", daily, kZeroTime, kZeroTime, held, {true, "missed-run", Local(2024, 5, 7, 10, 0)}},
      {"never ran, outside the window",
       windowed,
       kZeroTime,
       kZeroTime,
       held,
       {false, "out-of-window", Local(2024, 5, 6, 22, 0)}},
      {"never ran, inside the window",
       windowed,
       kZeroTime,
       kZeroTime,
       Local(2024, 5, 6, 23, 0),
       {true, "missed-run", Local(2024, 5, 7, 10, 0)}},
      {"next due passed while stopped, before the delay",
       daily,
       s - Hrs(26),
       s - Hrs(2),
       s + minutes(1),
       {false, "missed+jitter", held}},
      {"stored held instant, before it", daily, s - Hrs(26), held, s + minutes(2), {false, "not-due", held}},
      {"stored held instant, at it", daily, s - Hrs(26), held, held, {true, "due", Local(2024, 5, 7, 10, 0)}},
      {"old next due still stored after the delay",
       daily,
       s - Hrs(26),
       s - Hrs(2),
       held,
       {true, "missed-run", Local(2024, 5, 7, 10, 0)}},
      {"next due equal to the start is not missed", daily, s - Hrs(26), s, s, {true, "due", Local(2024, 5, 7, 10, 0)}},
      {"not due, a second early",
       daily,
       s - Hrs(2),
       s + Hrs(3),
       s + Hrs(3) - seconds(1),
       {false, "not-due", s + Hrs(3)}},
      {"due at the stored instant", daily, s - Hrs(2), s + Hrs(3), s + Hrs(3), {true, "due", Local(2024, 5, 7, 10, 0)}},
      {"due but outside the window",
       windowed,
       s - Hrs(2),
       s + Hrs(1),
       s + Hrs(2),
       {false, "out-of-window", Local(2024, 5, 6, 22, 0)}},
      {"no next due: from the last fired",
       daily,
       Local(2024, 5, 6, 10, 0),
       kZeroTime,
       Local(2024, 5, 7, 9, 59),
       {false, "not-due", Local(2024, 5, 7, 10, 0)}},
      {"no next due: reached",
       daily,
       Local(2024, 5, 6, 10, 0),
       kZeroTime,
       Local(2024, 5, 7, 10, 0),
       {true, "due", Local(2024, 5, 8, 10, 0)}},
      {"no next due: missed while stopped",
       daily,
       Local(2024, 5, 4, 10, 0),
       kZeroTime,
       s,
       {false, "missed+jitter", held}},
      // The day filter admits no day: a job that ran once must not run at every pass.
      {"no occurrence after a run",
       WithFilter(daily, {7}, {}),
       s - Hrs(1),
       kZeroTime,
       s + Hrs(1),
       {false, "manual", kZeroTime}},
      {"no occurrence, never ran",
       WithFilter(daily, {}, {32}),
       kZeroTime,
       kZeroTime,
       s + Hrs(1),
       {false, "manual", kZeroTime}},
      {"no occurrence, stale next due",
       WithFilter(daily, {}, {0}),
       s - Hrs(30),
       s - Hrs(5),
       s + Hrs(1),
       {false, "manual", kZeroTime}},
  };
  for (const auto& c : cases) {
    // The last argument is the start of the service, the one instant shared by the whole table.
    ExpectDecision(Decide(kMachine, c.last, c.next_due, c.sched, c.now, s), c.want, c.name);
  }
}

TEST_P(DecideTest, MissedJobLifecycle) {
  // The scheduling pass stores what the rules answer; the job runs once the delay is over.
  const Schedule daily = Daily({"10:00"});
  // The last run was on 5 May at 10:00 and the next was due on 6 May at 10:00, two hours before
  // the service started.
  Time last = S() - Hrs(26), next_due = S() - Hrs(2);
  Decision d = Decide(kMachine, last, next_due, daily, S() + seconds(5), S());
  ASSERT_EQ(d.reason, "missed+jitter");
  // Storing the held instant is what ends the missed state. It lies after the start, so later
  // passes treat it as an ordinary next due: "not-due" until it is reached, then "due" instead of
  // "missed-run".
  next_due = d.next;
  d = Decide(kMachine, last, next_due, daily, S() + seconds(35), S());
  EXPECT_EQ(d.reason, "not-due");
  EXPECT_EQ(d.next, Held());
  // Passes do not fall exactly on the held instant; one that comes 20 seconds late must still run
  // the job.
  d = Decide(kMachine, last, next_due, daily, Held() + seconds(20), S());
  EXPECT_TRUE(d.run);
  EXPECT_EQ(d.reason, "due");
}

TEST_P(DecideTest, DelayBoundsAndOnePassMode) {
  Schedule s = Daily({"10:00"});
  // Default bound: below 10 minutes.
  Decision d = Decide(kMachine, kZeroTime, kZeroTime, s, S(), S());
  EXPECT_EQ(d.reason, "missed+jitter");
  // The bound itself is excluded, since a remainder is smaller than its divisor.
  EXPECT_LT(d.next - S(), minutes(10));
  // With a bound of 1 ns the delay is 0, so even a pass right after the start runs.
  s.JitterMax = 1;
  d = Decide(kMachine, kZeroTime, kZeroTime, s, S() + nanoseconds(1000), S());
  EXPECT_TRUE(d.run);
  EXPECT_EQ(d.reason, "missed-run");
  // A job only started over the API so far (no last fired) counts as never run.
  s.JitterMax = kHour;
  // The delay for this bound is 59 minutes 35.43 seconds, so after 30 minutes the job is still
  // held; with the default bound it would have run by now.
  d = Decide(kMachine, kZeroTime, kZeroTime, s, S() + minutes(30), S());
  EXPECT_EQ(d.reason, "missed+jitter");
  EXPECT_EQ(d.next, S() + std::chrono::duration_cast<Time::duration>(Jitter(kMachine, kHour)));
}

INSTANTIATE_TEST_SUITE_P(Zones, DecideTest, testing::ValuesIn(kZones), [](const auto& info) {
  std::string name = info.param;
  for (char& c : name) {
    // GoogleTest allows only letters, digits and underscores in parameter names, so
    // "Europe/Madrid" has to become "Europe_Madrid".
    if (c == '/') c = '_';
  }
  return name;
});

// The exact text is compared, so the order of the keys, their spelling and null for an empty list
// are all part of the format.
TEST(ScheduleJson, WritesEveryFieldWithNullLists) {
  EXPECT_EQ(json::Encode(ToJson(Schedule{})),
            R"({"Every":0,"At":"","Hours":null,"Weekdays":null,"MonthDays":null,"Slots":null,)"
            R"("WindowStart":"","WindowEnd":"","RequireAC":false,"JitterMax":0})");
  Schedule s;
  s.Every = 12 * kHour;
  s.At = "06:15";
  // Writing does not validate: "bad" and the slot for weekday 7 appear in the output just as they
  // were set, although the schedule rules skip them.
  s.Hours = {"22:00", "bad"};
  s.Weekdays = {1, 3};
  s.MonthDays = {31};
  s.Slots = {{1, {"08:00"}}, {7, {}}};
  s.WindowStart = "22:00";
  s.WindowEnd = "06:00";
  s.RequireAC = true;
  s.JitterMax = 1;
  std::string text = json::Encode(ToJson(s));
  EXPECT_EQ(text, R"({"Every":43200000000000,"At":"06:15","Hours":["22:00","bad"],"Weekdays":[1,3],"MonthDays":[31],)"
                  R"("Slots":[{"Weekday":1,"Hours":["08:00"]},{"Weekday":7,"Hours":null}],"WindowStart":"22:00",)"
                  R"("WindowEnd":"06:00","RequireAC":true,"JitterMax":1})");
  Schedule back;
  // Unmarshal returns an Error that is true on failure, so a false value here means the text was
  // read.
  ASSERT_FALSE(json::Unmarshal(text, back));
  // The second text equals the first only if each field was read back, including the null Hours of
  // weekday 7, which has to return as an empty list.
  EXPECT_EQ(json::Encode(ToJson(back)), text);
}

// Keys match in lower, upper or mixed case, also inside a slot, and an unknown key is passed over
// without an error.
TEST(ScheduleJson, ReadsKeysWithoutRegardToCase) {
  Schedule s;
  ASSERT_FALSE(
      json::Unmarshal(R"({"every":3600000000000,"at":"07:00","hours":["10:00"],"weekdays":[1],"monthdays":[2],)"
                      R"("slots":[{"weekday":2,"hours":["08:00"]}],"windowstart":"01:00","WINDOWEND":"02:00",)"
                      R"("requireac":true,"jittermax":5,"unknown":1})",
                      s));
  EXPECT_EQ(s.Every, kHour);
  EXPECT_EQ(s.At, "07:00");
  EXPECT_EQ(s.Hours, std::vector<std::string>{"10:00"});
  EXPECT_EQ(s.Weekdays, std::vector<int>{1});
  EXPECT_EQ(s.MonthDays, std::vector<int>{2});
  ASSERT_EQ(s.Slots.size(), 1u);
  EXPECT_EQ(s.Slots[0].Weekday, 2);
  EXPECT_EQ(s.Slots[0].Hours, std::vector<std::string>{"08:00"});
  EXPECT_EQ(s.WindowStart, "01:00");
  EXPECT_EQ(s.WindowEnd, "02:00");
  EXPECT_TRUE(s.RequireAC);
  EXPECT_EQ(s.JitterMax, 5);

  Schedule partial;
  // Keys that are absent leave the defaults in place, and null for a list reads as an empty list,
  // so the output differs from a default schedule only in At.
  ASSERT_FALSE(json::Unmarshal(R"({"At":"06:15","Hours":null})", partial));
  EXPECT_EQ(json::Encode(ToJson(partial)),
            R"({"Every":0,"At":"06:15","Hours":null,"Weekdays":null,"MonthDays":null,"Slots":null,)"
            R"("WindowStart":"","WindowEnd":"","RequireAC":false,"JitterMax":0})");

  // A string is not converted to a list of numbers; reading fails, and the error text has to name
  // the field so that the bad entry can be found.
  Error e = json::Unmarshal(R"({"Weekdays":"1"})", partial);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("Weekdays"), std::string::npos) << e.text();
}

}  // namespace
}  // namespace vel::scheduler

// A job's schedule and the pure rules that say when the job runs. Nothing here reads a clock
// or keeps state: the scheduling pass supplies every instant and stores what the rules answer.
// Days, weekdays, days of the month and times of day are those of the local time zone.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace vel::scheduler {

// The times of day of one weekday.
struct DaySlot {
  int Weekday = 0;                 // 0 = Sunday .. 6 = Saturday; any other number is ignored
  std::vector<std::string> Hours;  // "HH:MM"
};

// When a job runs. Precedence: slot times, then daily times (Hours, else At) under the day
// filter, then the fixed interval Every; with none of them the job is manual.
struct Schedule {
  int64_t Every = 0;  // nanoseconds; 0 or negative: no interval
  std::string At;     // one daily time, used only when no entry of Hours is valid
  std::vector<std::string> Hours;
  std::vector<int> Weekdays;   // day filter, ignored when MonthDays is not empty
  std::vector<int> MonthDays;  // day filter by day of the month
  std::vector<DaySlot> Slots;
  std::string WindowStart;  // daily window in which runs may start...
  std::string WindowEnd;    // ...up to this minute, exclusive
  bool RequireAC = false;   // kept and returned; it does not change when a job runs
  int64_t JitterMax = 0;    // nanoseconds; 0 or negative: 10 minutes

  // True when the job never runs on its own: no positive Every, no valid daily or slot time.
  bool Manual() const;
  // Whether the instant lies in the daily window (always, when there is no window).
  bool InWindow(Time t) const;
  // The next occurrence strictly later than `after`, or kZeroTime when there is none.
  Time Due(Time after) const;
};

json::Value ToJson(const DaySlot& slot);
json::Value ToJson(const Schedule& s);
Error FromJson(const json::Value& v, DaySlot& slot);
Error FromJson(const json::Value& v, Schedule& s);

// Mixed into every machine's jitter digest; changing it moves every machine's delay.
inline constexpr std::string_view kJitterLabel = "velatra-jitter-v1";
static_assert(kJitterLabel.size() == 17);

// The delay of a missed run on this machine: the same at every pass, below `jitter_max`
// nanoseconds (10 minutes when that is not positive).
std::chrono::nanoseconds Jitter(std::string_view machine_id, int64_t jitter_max);

// The answer of one scheduling pass for one job.
struct Decision {
  bool run = false;
  std::string_view reason;  // "manual", "not-due", "missed+jitter", "out-of-window", "due", "missed-run"
  Time next{};              // kZeroTime for "manual"
};

// Judges a job with its last-fired and stored next-due instants (kZeroTime when never set) at
// the pass time `now`, for a service that started at `started`.
Decision Decide(std::string_view machine_id, Time last_fired, Time next_due, const Schedule& s, Time now, Time started);

// The building blocks of the rules, visible for tests.

// Minutes after midnight of an exact "HH:MM" (00:00 to 23:59); nullopt for any other text.
std::optional<int> ParseHm(std::string_view text);
// The valid daily times, ascending (duplicates kept).
std::vector<int> DailyMinutes(const Schedule& s);
// The valid slot times per weekday, each list ascending; all empty when no slot yields a time.
std::array<std::vector<int>, 7> SlotHours(const Schedule& s);
// The day filter for the local day of `t`.
bool DayAllowed(const Schedule& s, const LocalTime& day);
// The next opening of the window after `t` (`t` itself when the start is invalid).
Time NextWindowOpen(const Schedule& s, Time t);

}  // namespace vel::scheduler

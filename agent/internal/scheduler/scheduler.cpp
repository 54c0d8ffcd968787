#include "agent/internal/scheduler/scheduler.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>

namespace vel::scheduler {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;

constexpr int kSlotDaysSearched = 8;                    // a week and a day: every weekday, A's own twice
constexpr int kDailyDaysSearched = 62;                  // two months: long enough for any 31st
constexpr int64_t kDefaultJitterMax = 600'000'000'000;  // 10 minutes

constexpr std::string_view kManual = "manual";
constexpr std::string_view kNotDue = "not-due";
constexpr std::string_view kMissedJitter = "missed+jitter";
constexpr std::string_view kOutOfWindow = "out-of-window";
constexpr std::string_view kDue = "due";
constexpr std::string_view kMissedRun = "missed-run";

bool Contains(const std::vector<int>& list, int x) { return std::find(list.begin(), list.end(), x) != list.end(); }

// Midnight of the local calendar day `offset` days after the day of `t`.
Time DayStart(const LocalTime& day_of_t, int offset) {
  return FromLocal(day_of_t.year, day_of_t.month, day_of_t.day + offset, 0, 0, 0);
}

// `t` moved `days` calendar days later at the same local time of day (sub-second part kept).
Time AddCalendarDays(Time t, int days) {
  LocalTime lt = ToLocal(t);
  Time whole = FromLocal(lt.year, lt.month, lt.day + days, lt.hour, lt.minute, lt.second);
  return whole + (t - FromUnix(UnixSeconds(t)));
}

// The first of a day's times (minutes after its midnight, as elapsed time) strictly later
// than `after`, over `days` consecutive days from the day of `after`. `times_of` gives the
// ascending times of a day, or nullptr for a day without any.
template <class TimesOf>
Time SearchDays(Time after, int days, TimesOf times_of) {
  LocalTime first = ToLocal(after);
  for (int i = 0; i < days; ++i) {
    Time midnight = DayStart(first, i);
    const std::vector<int>* times = times_of(ToLocal(midnight));
    if (times == nullptr) continue;
    for (int m : *times) {
      Time candidate = midnight + minutes(m);
      if (candidate > after) return candidate;
    }
  }
  return kZeroTime;
}

bool HasSlotTimes(const std::array<std::vector<int>, 7>& slots) {
  return std::any_of(slots.begin(), slots.end(), [](const auto& l) { return !l.empty(); });
}

Time EveryNext(const Schedule& s, Time after) {
  // An interval that passes the end of representable time has no occurrence.
  int64_t since = std::chrono::duration_cast<nanoseconds>(after.time_since_epoch()).count();
  if (s.Every > std::numeric_limits<int64_t>::max() - since) return kZeroTime;
  Time first = after + std::chrono::duration_cast<Time::duration>(nanoseconds(s.Every));
  for (int i = 0; i < kDailyDaysSearched; ++i) {
    Time candidate = i == 0 ? first : AddCalendarDays(first, i);
    if (DayAllowed(s, ToLocal(candidate))) return candidate;
  }
  return AddCalendarDays(first, kDailyDaysSearched);
}

using json::Field;
using json::IfEmpty;

constexpr auto kDaySlotFields =
    json::Fields(Field("Weekday", &DaySlot::Weekday), Field("Hours", &DaySlot::Hours, IfEmpty::kNull));

constexpr auto kScheduleFields = json::Fields(
    Field("Every", &Schedule::Every), Field("At", &Schedule::At), Field("Hours", &Schedule::Hours, IfEmpty::kNull),
    Field("Weekdays", &Schedule::Weekdays, IfEmpty::kNull), Field("MonthDays", &Schedule::MonthDays, IfEmpty::kNull),
    Field("Slots", &Schedule::Slots, IfEmpty::kNull), Field("WindowStart", &Schedule::WindowStart),
    Field("WindowEnd", &Schedule::WindowEnd), Field("RequireAC", &Schedule::RequireAC),
    Field("JitterMax", &Schedule::JitterMax));

}  // namespace

std::optional<int> ParseHm(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  for (size_t i : {0, 1, 3, 4}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  int hour = (text[0] - '0') * 10 + (text[1] - '0');
  int minute = (text[3] - '0') * 10 + (text[4] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

std::vector<int> DailyMinutes(const Schedule& s) {
  std::vector<int> out;
  for (const auto& h : s.Hours) {
    if (auto m = ParseHm(h)) out.push_back(*m);
  }
  if (out.empty()) {
    if (auto m = ParseHm(s.At)) out.push_back(*m);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::array<std::vector<int>, 7> SlotHours(const Schedule& s) {
  std::array<std::vector<int>, 7> out;
  for (const auto& slot : s.Slots) {
    if (slot.Weekday < 0 || slot.Weekday > 6) continue;
    for (const auto& h : slot.Hours) {
      if (auto m = ParseHm(h)) out[static_cast<size_t>(slot.Weekday)].push_back(*m);
    }
  }
  // Sorting once after the merge gives the same lists as sorting each slot and again at the end.
  for (auto& list : out) std::sort(list.begin(), list.end());
  return out;
}

bool DayAllowed(const Schedule& s, const LocalTime& day) {
  if (!s.MonthDays.empty()) return Contains(s.MonthDays, day.day);
  if (!s.Weekdays.empty()) return Contains(s.Weekdays, day.weekday);
  return true;
}

Time NextWindowOpen(const Schedule& s, Time t) {
  auto start = ParseHm(s.WindowStart);
  if (!start) return t;
  LocalTime lt = ToLocal(t);
  Time open = FromLocal(lt.year, lt.month, lt.day, *start / 60, *start % 60, 0);
  if (open > t) return open;
  return open + std::chrono::hours(24);
}

bool Schedule::Manual() const { return Every <= 0 && DailyMinutes(*this).empty() && !HasSlotTimes(SlotHours(*this)); }

bool Schedule::InWindow(Time t) const {
  auto start = ParseHm(WindowStart);
  auto end = ParseHm(WindowEnd);
  if (!start || !end || *start == *end) return true;
  LocalTime lt = ToLocal(t);
  int m = lt.hour * 60 + lt.minute;
  if (*start < *end) return *start <= m && m < *end;
  return m >= *start || m < *end;  // across midnight
}

Time Schedule::Due(Time after) const {
  if (after == kZeroTime) return kZeroTime;
  auto slots = SlotHours(*this);
  if (HasSlotTimes(slots)) {
    // The day filter does not apply to slots.
    return SearchDays(after, kSlotDaysSearched, [&](const LocalTime& day) -> const std::vector<int>* {
      return &slots[static_cast<size_t>(day.weekday)];
    });
  }
  auto daily = DailyMinutes(*this);
  if (!daily.empty()) {
    return SearchDays(after, kDailyDaysSearched, [&](const LocalTime& day) -> const std::vector<int>* {
      return DayAllowed(*this, day) ? &daily : nullptr;
    });
  }
  if (Every > 0) return EveryNext(*this, after);
  return kZeroTime;
}

std::chrono::nanoseconds Jitter(std::string_view machine_id, int64_t jitter_max) {
  std::string input(kJitterLabel);
  input.push_back('\0');
  input.append(machine_id);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  uint64_t head = 0;
  for (int i = 0; i < 8; ++i) head = (head << 8) | digest[i];
  uint64_t bound = static_cast<uint64_t>(jitter_max > 0 ? jitter_max : kDefaultJitterMax);
  return nanoseconds(static_cast<int64_t>(head % bound));
}

Decision Decide(std::string_view machine_id, Time last_fired, Time next_due, const Schedule& s, Time now,
                Time started) {
  // A schedule that can never occur (its day filter admits no day) is manual too: otherwise
  // its zero next due would fall back to the start instant and run the job at every pass.
  if (s.Manual() || s.Due(now) == kZeroTime) return {false, kManual, kZeroTime};
  Time due = next_due != kZeroTime ? next_due : s.Due(last_fired);
  bool missed = due != kZeroTime ? due < started : last_fired == kZeroTime;
  if (due == kZeroTime) due = started;
  if (now < due) return {false, kNotDue, due};
  Time held_until = started + std::chrono::duration_cast<Time::duration>(Jitter(machine_id, s.JitterMax));
  if (missed && now < held_until) return {false, kMissedJitter, held_until};
  if (!s.InWindow(now)) return {false, kOutOfWindow, NextWindowOpen(s, now)};
  return {true, missed ? kMissedRun : kDue, s.Due(now)};
}

json::Value ToJson(const DaySlot& slot) { return kDaySlotFields.Write(slot); }

json::Value ToJson(const Schedule& s) { return kScheduleFields.Write(s); }

Error FromJson(const json::Value& v, DaySlot& slot) { return kDaySlotFields.Get(v, slot); }

Error FromJson(const json::Value& v, Schedule& s) { return kScheduleFields.Get(v, s); }

}  // namespace vel::scheduler

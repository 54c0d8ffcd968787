// Paths that a backup run wanted but could not back up, why, and their counts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vel::exclude {

// Why a path was skipped.
using SkipReason = std::string;
inline constexpr std::string_view kReasonPermission = "permission";
inline constexpr std::string_view kReasonMissing = "missing";
inline constexpr std::string_view kReasonBusy = "busy";
inline constexpr std::string_view kReasonOther = "other";
inline constexpr std::string_view kReasonUnknown = "unknown";

// Longest error text a skip keeps, in bytes (cut on a character boundary).
inline constexpr size_t kSkipErrMax = 120;

struct SkipEntry {
  std::string Path;  // root-relative, "/"-separated; "." for the backup root itself
  SkipReason Reason;
  std::string Err;  // the error's text, only for the reason "other"

  friend bool operator==(const SkipEntry&, const SkipEntry&) = default;
};

struct SkipSummary {
  int64_t Total = 0;
  int64_t Permission = 0;
  int64_t Missing = 0;
  int64_t Busy = 0;
  int64_t Other = 0;
  int64_t Unknown = 0;

  friend bool operator==(const SkipSummary&, const SkipSummary&) = default;
};

// The skip of `path` that failed with `err` (`err` may be no error).
SkipEntry NewSkip(std::string path, const Error& err);
// The reason for a failure, from the identity of its operating-system cause, never its text.
SkipReason ClassifySkip(const Error& err);
bool IsBusyErr(const Error& err);
SkipSummary SummarizeSkips(const std::vector<SkipEntry>& skips);

// JSON: {"path", "reason", "err" (omitted when empty)}. Reading is tolerant: a bare JSON text is
// a path with the reason "unknown", and an object without a reason gets "unknown".
void to_json(json::Value& out, const SkipEntry& s);
Error Decode(const json::Value& v, SkipEntry& out);
bool Read(const json::Node& v, SkipEntry& out);
// {"total", "permission", "missing", "busy", "other", "unknown"}, all always written.
void to_json(json::Value& out, const SkipSummary& s);
Error Decode(const json::Value& v, SkipSummary& out);

}  // namespace vel::exclude

#include "engine/internal/exclude/skip.h"

#include "base/strings.h"

namespace vel::exclude {

bool isBusyErr(const Error& err) { return err.Is(ErrKind::Busy); }

SkipReason classifySkip(const Error& err) {
  if (!err) return SkipReason(kReasonUnknown);
  if (err.Is(ErrKind::Permission)) return SkipReason(kReasonPermission);
  if (err.Is(ErrKind::NotFound)) return SkipReason(kReasonMissing);
  if (isBusyErr(err)) return SkipReason(kReasonBusy);
  return SkipReason(kReasonOther);
}

SkipEntry newSkip(std::string path, const Error& err) {
  SkipEntry s{std::move(path), classifySkip(err), {}};
  if (s.Reason == kReasonOther && err) s.Err = std::string(CutUTF8(err.text(), kSkipErrMax));
  return s;
}

SkipSummary SummarizeSkips(const std::vector<SkipEntry>& skips) {
  SkipSummary sum;
  sum.Total = static_cast<int64_t>(skips.size());
  for (const SkipEntry& s : skips) {
    if (s.Reason == kReasonPermission) {
      ++sum.Permission;
    } else if (s.Reason == kReasonMissing) {
      ++sum.Missing;
    } else if (s.Reason == kReasonBusy) {
      ++sum.Busy;
    } else if (s.Reason == kReasonOther) {
      ++sum.Other;
    } else {
      ++sum.Unknown;
    }
  }
  return sum;
}

void to_json(json::Value& out, const SkipEntry& s) {
  out = json::Value::object();
  out["path"] = s.Path;
  out["reason"] = s.Reason;
  if (!s.Err.empty()) out["err"] = s.Err;
}

Error Decode(const json::Value& v, SkipEntry& out) {
  SkipEntry s;
  if (v.is_string()) {
    s.Path = v.get<std::string>();
  } else if (v.is_object()) {
    VEL_TRY(json::Get(v, "path", s.Path));
    VEL_TRY(json::Get(v, "reason", s.Reason));
    VEL_TRY(json::Get(v, "err", s.Err));
  } else {
    return json::TypeError(v, "object");
  }
  if (s.Reason.empty()) s.Reason = kReasonUnknown;
  out = std::move(s);
  return {};
}

void to_json(json::Value& out, const SkipSummary& s) {
  out = json::Value::object();
  out["total"] = s.Total;
  out["permission"] = s.Permission;
  out["missing"] = s.Missing;
  out["busy"] = s.Busy;
  out["other"] = s.Other;
  out["unknown"] = s.Unknown;
}

Error Decode(const json::Value& v, SkipSummary& out) {
  if (!v.is_object()) return json::TypeError(v, "object");
  SkipSummary s;
  VEL_TRY(json::Get(v, "total", s.Total));
  VEL_TRY(json::Get(v, "permission", s.Permission));
  VEL_TRY(json::Get(v, "missing", s.Missing));
  VEL_TRY(json::Get(v, "busy", s.Busy));
  VEL_TRY(json::Get(v, "other", s.Other));
  VEL_TRY(json::Get(v, "unknown", s.Unknown));
  out = s;
  return {};
}

}  // namespace vel::exclude

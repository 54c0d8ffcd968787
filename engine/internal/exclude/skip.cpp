#include "engine/internal/exclude/skip.h"

#include "base/strings.h"

namespace vel::exclude {

bool IsBusyErr(const Error& err) { return err.Is(ErrKind::kBusy); }

SkipReason ClassifySkip(const Error& err) {
  if (!err) return SkipReason(kReasonUnknown);
  if (err.Is(ErrKind::kPermission)) return SkipReason(kReasonPermission);
  if (err.Is(ErrKind::kNotFound)) return SkipReason(kReasonMissing);
  if (IsBusyErr(err)) return SkipReason(kReasonBusy);
  return SkipReason(kReasonOther);
}

SkipEntry NewSkip(std::string path, const Error& err) {
  SkipEntry s{std::move(path), ClassifySkip(err), {}};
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

namespace {

using json::Field;
using json::IfEmpty;

constexpr auto kSkipEntryFields = json::Fields(Field("path", &SkipEntry::Path), Field("reason", &SkipEntry::Reason),
                                               Field("err", &SkipEntry::Err, IfEmpty::kOmit));

constexpr auto kSkipSummaryFields =
    json::Fields(Field("total", &SkipSummary::Total), Field("permission", &SkipSummary::Permission),
                 Field("missing", &SkipSummary::Missing), Field("busy", &SkipSummary::Busy),
                 Field("other", &SkipSummary::Other), Field("unknown", &SkipSummary::Unknown));

}  // namespace

void to_json(json::Value& out, const SkipEntry& s) { out = kSkipEntryFields.Write(s); }

Error Decode(const json::Value& v, SkipEntry& out) {
  SkipEntry s;
  if (v.is_string()) {
    s.Path = v.get<std::string>();
  } else if (v.is_object()) {
    VEL_TRY(kSkipEntryFields.Get(v, s));
  } else {
    return json::TypeError(v, "object");
  }
  if (s.Reason.empty()) s.Reason = kReasonUnknown;
  out = std::move(s);
  return {};
}

void to_json(json::Value& out, const SkipSummary& s) { out = kSkipSummaryFields.Write(s); }

bool Read(const json::Node& v, SkipEntry& out) {
  SkipEntry s;
  if (v.kind() == json::Node::Kind::kString) {
    s.Path = v.text();
  } else if (v.kind() != json::Node::Kind::kObject || !kSkipEntryFields.Get(v, s)) {
    return false;
  }
  if (s.Reason.empty()) s.Reason = kReasonUnknown;
  out = std::move(s);
  return true;
}

Error Decode(const json::Value& v, SkipSummary& out) { return kSkipSummaryFields.Decode(v, out); }

}  // namespace vel::exclude

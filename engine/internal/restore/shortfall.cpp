/*
 * Gathers, under one mutex, what a restore could not give back, and writes it as JSON. Entry adds
 * straight to the pending result, while Attr tallies in a map that Take flattens into that result
 * before clearing both for a fresh start.
 */
#include "engine/internal/restore/shortfall.h"

#include "base/mutex.h"

namespace vel::restore {

namespace {

constexpr auto kNotRestoredFields =
    json::Fields(json::Field("path", &NotRestored::path), json::Field("reason", &NotRestored::reason),
                 json::Field("detail", &NotRestored::detail, json::IfEmpty::kOmit));
constexpr auto kAttrNotRestoredFields =
    json::Fields(json::Field("attr", &AttrNotRestored::attr), json::Field("reason", &AttrNotRestored::reason),
                 json::Field("count", &AttrNotRestored::count), json::Field("first", &AttrNotRestored::first));

constexpr auto kRestoreResultFields =
    json::Fields(json::Field("notRestored", &RestoreResult::notRestored, json::IfEmpty::kOmit),
                 json::Field("notRestoredCounts", &RestoreResult::notRestoredCounts, json::IfEmpty::kOmit),
                 json::Field("attrsNotRestored", &RestoreResult::attrsNotRestored, json::IfEmpty::kOmit));

}  // namespace

json::Value ToJson(const NotRestored& n) { return kNotRestoredFields.Write(n); }
json::Value ToJson(const AttrNotRestored& a) { return kAttrNotRestoredFields.Write(a); }
void to_json(json::Value& out, const RestoreResult& r) { out = kRestoreResultFields.Write(r); }

void Shortfalls::Entry(std::string_view path, std::string_view reason, std::string_view detail) {
  MutexLock lock(mu_);
  // The cap bounds the list but not the tally: the 1001st entry only raises its reason's count.
  if (r_.notRestored.size() < kListedNotRestored) {
    r_.notRestored.push_back({std::string(path), std::string(reason), std::string(detail)});
  }
  r_.notRestoredCounts[std::string(reason)]++;
}

void Shortfalls::Attr(std::string_view attr, std::string_view reason, std::string_view path) {
  MutexLock lock(mu_);
  AttrNotRestored& a = attrs_[{std::string(attr), std::string(reason)}];
  // A zero count marks a pair the map has just created, so three calls for one pair leave count 3
  // and the first call's path.
  if (a.count++ == 0) {
    a.attr = attr;
    a.reason = reason;
    a.first = path;
  }
}

RestoreResult Shortfalls::Take() {
  MutexLock lock(mu_);
  RestoreResult out = std::move(r_);
  out.attrsNotRestored.clear();
  // Walking the map yields the order by attribute, then reason.
  for (auto& [key, a] : attrs_) out.attrsNotRestored.push_back(std::move(a));
  // A moved-from result has unspecified content, so it is reset before reuse.
  r_ = {};
  attrs_.clear();
  return out;
}

}  // namespace vel::restore

#include "engine/internal/restore/shortfall.h"

namespace vel::restore {

void to_json(json::Value& out, const RestoreResult& r) {
  out = json::Value::object();
  if (!r.notRestored.empty()) {
    json::Value list = json::Value::array();
    for (const NotRestored& n : r.notRestored) {
      json::Value one{{"path", n.path}, {"reason", n.reason}};
      if (!n.detail.empty()) one["detail"] = n.detail;
      list.push_back(std::move(one));
    }
    out["notRestored"] = std::move(list);
  }
  if (!r.notRestoredCounts.empty()) {
    json::Value counts = json::Value::object();
    for (const auto& [reason, n] : r.notRestoredCounts) counts[reason] = n;
    out["notRestoredCounts"] = std::move(counts);
  }
  if (!r.attrsNotRestored.empty()) {
    json::Value list = json::Value::array();
    for (const AttrNotRestored& a : r.attrsNotRestored) {
      list.push_back(json::Value{{"attr", a.attr}, {"reason", a.reason}, {"count", a.count}, {"first", a.first}});
    }
    out["attrsNotRestored"] = std::move(list);
  }
}

void Shortfalls::Entry(std::string_view path, std::string_view reason, std::string_view detail) {
  std::lock_guard lock(mu_);
  if (r_.notRestored.size() < kListedNotRestored) {
    r_.notRestored.push_back({std::string(path), std::string(reason), std::string(detail)});
  }
  r_.notRestoredCounts[std::string(reason)]++;
}

void Shortfalls::Attr(std::string_view attr, std::string_view reason, std::string_view path) {
  std::lock_guard lock(mu_);
  AttrNotRestored& a = attrs_[{std::string(attr), std::string(reason)}];
  if (a.count++ == 0) {
    a.attr = attr;
    a.reason = reason;
    a.first = path;
  }
}

RestoreResult Shortfalls::Take() {
  std::lock_guard lock(mu_);
  RestoreResult out = std::move(r_);
  out.attrsNotRestored.clear();
  for (auto& [key, a] : attrs_) out.attrsNotRestored.push_back(std::move(a));
  r_ = {};
  attrs_.clear();
  return out;
}

}  // namespace vel::restore

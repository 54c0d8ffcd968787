// What a run found out of sight on one destination that keeps versions: objects a delete marker
// hides, or whose current version does not open (damaged, or written over by someone holding the
// destination's keys), while the bucket kept a good version below. The run stores each good
// version again, and its report names them once.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/api/api.h"

namespace vel::jobs {

class Uncovered {
 public:
  // Whether `key` was met already; the first call for a key says no and remembers it.
  bool Seen(const std::string& key) { return !seen_.insert(key).second; }
  // The good version of `key` was found `under_marker` (else below a version that did not
  // open), and stored again unless `failed` says why not.
  void Add(const std::string& key, bool under_marker, const Error& failed = {});

  bool empty() const { return hidden_.empty() && covered_.empty(); }
  // The sentence of the destination's report: what was found, of which kinds (the objects of
  // the machine `machine_id`), which keys, what happened next. Empty when nothing was found.
  std::string Text(std::string_view machine_id) const;

 private:
  std::set<std::string> seen_;
  std::vector<std::string> hidden_;   // under a delete marker
  std::vector<std::string> covered_;  // below a version that did not open
  std::vector<std::string> failed_;   // not stored again
  Error failure_;                     // the first reason
};

// The sentence of a destination's report for what the check of every kept point found there:
// which objects were missing or damaged, which were stored again from another destination, and
// the points that stay damaged. Empty when it found nothing.
std::string CheckedText(std::string_view machine_id, const api::HeldReport& r);

// At most this many keys are named in a text; the rest are counted ("y N más").
inline constexpr size_t kKeysNamed = 5;
std::string NameKeys(const std::vector<std::string>& keys);

}  // namespace vel::jobs

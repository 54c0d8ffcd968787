// What a restore leaves out on purpose or cannot give back: entries it does not make, and
// attributes of the entries it makes (owner, special mode bits, extended attributes) that stay
// behind, each with why. Gathered from every restore thread; told in the restore's result.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"

namespace vel::restore {

// Why an entry of the point is not in the output folder.
inline constexpr std::string_view kDeviceNotMade = "device";  // character and block devices are never made
// A regular file some chunk of which no destination gives whole (missing, or damaged): the
// entry's detail is the failure of the first such chunk.
inline constexpr std::string_view kDamaged = "damaged";
// A regular file some chunk of which no destination gave whole while some destination did not
// answer for it (the network, a read error): it may be whole there, and a later restore may
// give it back.
inline constexpr std::string_view kUnreachable = "unreachable";

// Why an attribute of a restored entry is not the recorded one.
inline constexpr std::string_view kNeedsRoot = "needs-root";        // the restore does not run as root
inline constexpr std::string_view kOwnerDiffers = "owner-differs";  // the entry did not take its recorded owner
inline constexpr std::string_view kPrivileged = "privileged";       // security and trusted attributes
inline constexpr std::string_view kRefused = "refused";             // the output's file system refused it

// Names of the attributes that are not extended attributes.
inline constexpr std::string_view kOwnerAttr = "owner";
inline constexpr std::string_view kGroupAttr = "group";
inline constexpr std::string_view kSetuidAttr = "setuid";
inline constexpr std::string_view kSetgidAttr = "setgid";
inline constexpr std::string_view kCapabilityAttr = "security.capability";

// Entries listed by name; the counts go on past it.
inline constexpr size_t kListedNotRestored = 1000;

struct NotRestored {
  std::string path;
  std::string reason;
  std::string detail;  // what failed, where the reason alone does not say

  friend bool operator==(const NotRestored&, const NotRestored&) = default;
};

struct AttrNotRestored {
  std::string attr;    // kOwnerAttr and the others above, or an extended attribute's name
  std::string reason;  // kNeedsRoot and the others above
  int64_t count = 0;   // entries it applies to
  std::string first;   // the path of the first of them

  friend bool operator==(const AttrNotRestored&, const AttrNotRestored&) = default;
};

// JSON: {"notRestored": [{"path", "reason", "detail" (left out when empty)}...], "notRestoredCounts": {reason: n},
// "attrsNotRestored": [{"attr", "reason", "count", "first"}...]}, each left out when empty.
struct RestoreResult {
  std::vector<NotRestored> notRestored;  // the first kListedNotRestored met
  std::map<std::string, int64_t> notRestoredCounts;
  std::vector<AttrNotRestored> attrsNotRestored;  // by attribute, then reason

  bool empty() const { return notRestoredCounts.empty() && attrsNotRestored.empty(); }
  friend bool operator==(const RestoreResult&, const RestoreResult&) = default;
};
json::Value ToJson(const NotRestored& n);
json::Value ToJson(const AttrNotRestored& a);
void to_json(json::Value& out, const RestoreResult& r);

// Safe to tell from several threads. Nothing is locked unless something is told.
class Shortfalls {
 public:
  void Entry(std::string_view path, std::string_view reason, std::string_view detail = {});
  void Attr(std::string_view attr, std::string_view reason, std::string_view path);
  RestoreResult Take();

 private:
  Mutex mu_;
  RestoreResult r_ VEL_GUARDED_BY(mu_);
  std::map<std::pair<std::string, std::string>, AttrNotRestored> attrs_ VEL_GUARDED_BY(mu_);
};

}  // namespace vel::restore

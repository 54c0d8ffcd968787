// Finds the mail stores that desktop mail programs keep in a user's profile, so the job editor
// can offer them for backup. Only reads the file system and never fails: a place that is
// missing or unreadable is simply not reported.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vel::mailsync {

// Kinds of store.
inline constexpr std::string_view kOutlookClassic = "outlook-classic";  // data files of classic Outlook
inline constexpr std::string_view kOutlookNew = "outlook-new";          // the cache of the new Outlook
inline constexpr std::string_view kThunderbird = "thunderbird";         // Thunderbird profiles

// One detected store.
struct Source {
  std::string Kind;
  std::string Path;                   // the folder found, joined from the home folder
  bool Backup = false;                // copying its files gives a restorable copy
  std::vector<std::string> Excludes;  // exclusion patterns to apply under Path
  std::string Note;                   // a remark shown to the user
};

// Keys kind, path, backup, excludes (left out when empty), note (left out when empty).
json::Value ToJson(const Source& s);

// The exclusion patterns for a Thunderbird profiles folder: indexes, caches and locks that the
// program rebuilds.
const std::vector<std::string>& ThunderbirdExcludes();

// The stores under `home` for the layout of operating system `os`: "windows" (Outlook data
// folders, the new Outlook's cache, Thunderbird's roaming profiles) or "linux" (Thunderbird
// profiles, also of its snap and flatpak packages). Any other name finds nothing.
std::vector<Source> DetectSources(const std::string& home, std::string_view os);

// True when `dir` itself (not its subfolders) holds a file whose lower-cased name ends with one
// of `endings`.
bool HasMailFiles(const std::string& dir, const std::vector<std::string>& endings);

}  // namespace vel::mailsync

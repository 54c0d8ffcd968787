/*
 * Probes fixed places below a home folder and describes each mail store found as a Source.
 * DetectSources chooses the places by operating system name, and the result keeps the order in
 * which they are probed. Classic Outlook folders count only when HasMailFiles sees a data file in
 * them, while the new Outlook's cache and Thunderbird's folders count as soon as they exist.
 */
#include "engine/internal/mailsync/detect.h"

#include <filesystem>
#include <initializer_list>

#include "base/strings.h"
#include "platform/files.h"

namespace vel::mailsync {
namespace {

std::string Under(const std::string& home, std::initializer_list<std::string_view> names) {
  std::string path = home;
  for (std::string_view n : names) path = platform::JoinPath(path, n);
  return path;
}

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string AsciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

Source ThunderbirdSource(std::string path) {
  return Source{std::string(kThunderbird), std::move(path), true, ThunderbirdExcludes(), ""};
}

std::vector<Source> DetectWindows(const std::string& home) {
  std::vector<Source> found;
  // Documents is probed under its English and its Spanish name. Each folder that holds data files
  // becomes a Source of its own, so one home can give three.
  for (const std::string& dir :
       {Under(home, {"AppData", "Local", "Microsoft", "Outlook"}), Under(home, {"Documents", "Outlook Files"}),
        Under(home, {"Documentos", "Archivos de Outlook"})}) {
    if (HasMailFiles(dir, {".pst", ".ost"})) {
      found.push_back(Source{std::string(kOutlookClassic),
                             dir,
                             true,
                             {},
                             "PST/OST por snapshot + CDC; restaurado es crash-consistent (scanpst lo remata)"});
    }
  }
  std::string olk = Under(home, {"AppData", "Local", "Microsoft", "Olk"});
  // Existence is enough here, even for an empty folder: the entry is not for backup but carries
  // the note that points the user to the IMAP/Graph collector.
  if (platform::Exists(olk)) {
    found.push_back(Source{std::string(kOutlookNew),
                           olk,
                           false,
                           {},
                           "Nuevo Outlook detectado: su caché no es restaurable; configura el colector IMAP/Graph "
                           "para este buzón"});
  }
  std::string profiles = Under(home, {"AppData", "Roaming", "Thunderbird", "Profiles"});
  if (platform::Exists(profiles)) found.push_back(ThunderbirdSource(profiles));
  return found;
}

std::vector<Source> DetectLinux(const std::string& home) {
  std::vector<Source> found;
  for (const std::string& dir :
       {Under(home, {".thunderbird"}), Under(home, {"snap", "thunderbird", "common", ".thunderbird"}),
        Under(home, {".var", "app", "org.mozilla.Thunderbird", ".thunderbird"})}) {
    if (platform::Exists(dir)) found.push_back(ThunderbirdSource(dir));
  }
  return found;
}

}  // namespace

json::Value ToJson(const Source& s) {
  json::Value v = json::Value::object();
  v["kind"] = s.Kind;
  v["path"] = s.Path;
  v["backup"] = s.Backup;
  if (!s.Excludes.empty()) v["excludes"] = json::ListOrNull(s.Excludes);
  if (!s.Note.empty()) v["note"] = s.Note;
  return v;
}

const std::vector<std::string>& ThunderbirdExcludes() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; each Thunderbird Source takes its own copy.
  static const std::vector<std::string> kExcludes = {
      "global-messages-db.sqlite", "*.msf", "cache2", "lock", "parent.lock", "*.tmp"};
  return kExcludes;
}

std::vector<Source> DetectSources(const std::string& home, std::string_view os) {
  if (home.empty()) return {};
  if (os == "windows") return DetectWindows(home);
  if (os == "linux") return DetectLinux(home);
  return {};
}

// Only the file name is lowered, so `endings` must be given in lower case: ".pst" matches
// "Mail.PST", but ".PST" would match nothing.
bool HasMailFiles(const std::string& dir, const std::vector<std::string>& endings) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A folder that cannot be opened sets `ec` and the loop never starts; an error while advancing
  // ends the scan with what was seen so far.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A separate error code keeps one entry whose type cannot be read from ending the scan;
    // is_directory then gives false and the entry is judged by its name.
    std::error_code kind_ec;
    if (it->is_directory(kind_ec)) continue;
    std::string name = AsciiLower(it->path().filename().string());
    for (const std::string& ending : endings) {
      if (name.ends_with(ending)) return true;
    }
  }
  return false;
}

}  // namespace vel::mailsync

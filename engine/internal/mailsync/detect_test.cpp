/*
 * Checks detection against real folder trees built in temporary homes. The Windows cases compare
 * kinds, paths and order from a table, and a second test pins the exact JSON of each kind of
 * Windows store. The Linux test covers the three Thunderbird places and the inputs that must find
 * nothing, and the last test calls HasMailFiles directly on paths that cannot be listed.
 */
#include "engine/internal/mailsync/detect.h"

#include <gtest/gtest.h>

#include "base/testutil/testutil.h"
#include "platform/files.h"

namespace vel::mailsync {
namespace {

using testutil::TempDir;

// Flattens each Source to "kind path", so one vector comparison checks number, order and place,
// and a failure prints readable text. Backup, Excludes and Note are not compared this way.
std::vector<std::string> Kinds(const std::vector<Source>& found) {
  std::vector<std::string> kinds;
  for (const Source& s : found) kinds.push_back(s.Kind + " " + s.Path);
  return kinds;
}

TEST(DetectSources, WindowsLayout) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative to home; a trailing "/" makes a folder
    std::vector<std::string> want;   // kind and path relative to home
  };
  // The near misses matter most: a folder named archive.pst is no data file, and old.pst.bak
  // contains ".pst" but does not end with it. The last case lists the Thunderbird file first to
  // show that the result follows the probing order, not the order of creation.
  const Case cases[] = {
      {"nothing", {"Documents/notes.txt"}, {}},
      {"only subfolders", {"Documents/Outlook Files/archive.pst/"}, {}},
      {"backup copy only", {"Documents/Outlook Files/old.pst.bak"}, {}},
      {"capital ending", {"Documents/Outlook Files/Mail.PST"}, {"outlook-classic Documents/Outlook Files"}},
      {"all three Outlook folders",
       {"AppData/Local/Microsoft/Outlook/me@example.com.ost", "Documents/Outlook Files/a.pst",
        "Documentos/Archivos de Outlook/b.pst"},
       {"outlook-classic AppData/Local/Microsoft/Outlook", "outlook-classic Documents/Outlook Files",
        "outlook-classic Documentos/Archivos de Outlook"}},
      {"empty Olk folder", {"AppData/Local/Microsoft/Olk/"}, {"outlook-new AppData/Local/Microsoft/Olk"}},
      {"Outlook first, then Thunderbird",
       {"AppData/Roaming/Thunderbird/Profiles/x.default/prefs.js", "Documents/Outlook Files/a.pst"},
       {"outlook-classic Documents/Outlook Files", "thunderbird AppData/Roaming/Thunderbird/Profiles"}},
  };
  for (const Case& c : cases) {
    // A new home for each case, so that files of one case cannot show up as stores in the next.
    TempDir home;
    for (const std::string& f : c.files) {
      if (f.back() == '/') {
        // MkdirAll gives an error that tests true on failure, hence ASSERT_FALSE. The trailing
        // slash is only the table's marker and is cut off first.
        ASSERT_FALSE(platform::MkdirAll(home.Sub(f.substr(0, f.size() - 1))));
      } else {
        testutil::WriteFile(home.Sub(f), "x");
      }
    }
    std::vector<std::string> want;
    for (const std::string& w : c.want) {
      // Splits at the first space only, since paths contain spaces too while kinds do not. For
      // "outlook-classic Documents/Outlook Files" `sp` is 15: the first 16 characters, space
      // included, stay as they are, and the rest is placed under the home.
      size_t sp = w.find(' ');
      want.push_back(w.substr(0, sp + 1) + home.Sub(w.substr(sp + 1)));
    }
    EXPECT_EQ(Kinds(DetectSources(home.path(), "windows")), want) << c.name;
  }
}

TEST(DetectSources, SourceContentsAndJson) {
  TempDir home;
  testutil::WriteFile(home.Sub("Documents/Outlook Files/a.pst"), "x");
  // An empty folder is enough for this store and the next, whereas the Outlook folder above needs
  // a file in it.
  ASSERT_FALSE(platform::MkdirAll(home.Sub("AppData/Local/Microsoft/Olk")));
  ASSERT_FALSE(platform::MkdirAll(home.Sub("AppData/Roaming/Thunderbird/Profiles")));
  std::vector<Source> found = DetectSources(home.path(), "windows");
  // Must be an ASSERT: the lines below index up to found[2], which would be out of range in a
  // shorter result.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(json::Encode(ToJson(found[0])),
            "{\"kind\":\"outlook-classic\",\"path\":\"" + home.Sub("Documents/Outlook Files") +
                "\",\"backup\":true,\"note\":\"PST/OST por snapshot + CDC; restaurado es crash-consistent (scanpst lo "
                "remata)\"}");
  // Excludes is empty for this kind, so the key must be missing altogether rather than present as
  // an empty list.
  EXPECT_EQ(json::Encode(ToJson(found[1])),
            "{\"kind\":\"outlook-new\",\"path\":\"" + home.Sub("AppData/Local/Microsoft/Olk") +
                "\",\"backup\":false,\"note\":\"Nuevo Outlook detectado: su caché no es restaurable; configura el "
                "colector IMAP/Graph para este buzón\"}");
  EXPECT_EQ(json::Encode(ToJson(found[2])),
            "{\"kind\":\"thunderbird\",\"path\":\"" + home.Sub("AppData/Roaming/Thunderbird/Profiles") +
                "\",\"backup\":true,\"excludes\":[\"global-messages-db.sqlite\",\"*.msf\",\"cache2\",\"lock\","
                "\"parent.lock\",\"*.tmp\"]}");
}

TEST(DetectSources, LinuxLayoutFindsThunderbirdPackages) {
  TempDir home;
  // The profile folder inside is only there to be ignored: the expected path is .thunderbird
  // itself, not the profile.
  ASSERT_FALSE(platform::MkdirAll(home.Sub(".thunderbird/abcd.default-release")));
  ASSERT_FALSE(platform::MkdirAll(home.Sub("snap/thunderbird/common/.thunderbird")));
  ASSERT_FALSE(platform::MkdirAll(home.Sub(".var/app/org.mozilla.Thunderbird/.thunderbird")));
  std::vector<Source> found = DetectSources(home.path(), "linux");
  EXPECT_EQ(Kinds(found), (std::vector<std::string>{
                              "thunderbird " + home.Sub(".thunderbird"),
                              "thunderbird " + home.Sub("snap/thunderbird/common/.thunderbird"),
                              "thunderbird " + home.Sub(".var/app/org.mozilla.Thunderbird/.thunderbird"),
                          }));
  for (const Source& s : found) {
    EXPECT_TRUE(s.Backup);
    EXPECT_EQ(s.Excludes, ThunderbirdExcludes());
  }
  // Each layout looks only at its own places.
  EXPECT_TRUE(DetectSources(home.path(), "windows").empty());
  // The Linux folders still exist in this home, so the empty result comes from the unknown system
  // name alone.
  EXPECT_TRUE(DetectSources(home.path(), "plan9").empty());
  EXPECT_TRUE(DetectSources("", "linux").empty());
}

TEST(HasMailFiles, UnreadableOrMissingFolderHasNone) {
  TempDir home;
  EXPECT_FALSE(HasMailFiles(home.Sub("missing"), {".pst"}));
  testutil::WriteFile(home.Sub("file.pst"), "x");
  // The name would match, but a plain file cannot be opened as a folder, so no entry is ever
  // looked at.
  EXPECT_FALSE(HasMailFiles(home.Sub("file.pst"), {".pst"}));  // a file, not a folder
  // The same file does count when its parent is scanned, and it matches the second ending after
  // the first has failed.
  EXPECT_TRUE(HasMailFiles(home.path(), {".ost", ".pst"}));
}

}  // namespace
}  // namespace vel::mailsync

/*
 * Checks the entry point's helpers against real files, permissions and environment variables, each
 * test in temporary folders of its own. Flags and version texts are compared through tables of
 * cases, and many expected messages are spelled out whole, so rewording one in the service means
 * changing it here too. The configuration tests share a fixture that writes a file with an exact
 * mode and returns its path for LoadConfig. The log tests attach a writer, let it go out of scope
 * and then inspect what is on disk.
 */
#include "agent/cmd/velatrad/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testutil/testutil.h"
#include "platform/files.h"

namespace vel::velatrad {
namespace {

// Each row gives the arguments and the three flag values they must leave. A repeated flag keeps
// its last value, so "-once=true" then "-once=false" ends false.
TEST(Flags, OneOrTwoDashesValuesAndTheEndOfTheFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool once, version;
  } cases[] = {
      {{}, "", false, false},
      {{"-once"}, "", true, false},
      {{"--once"}, "", true, false},
      {{"-once=true", "-once=false"}, "", false, false},
      {{"--version=1"}, "", false, true},
      {{"-config", "/x/c.json"}, "/x/c.json", false, false},
      {{"--config=/x/c.json", "-once"}, "/x/c.json", true, false},
      {{"-config", "-once"}, "-once", false, false},  // a text flag takes the next argument whole
      {{"-config="}, "", false, false},
      {{"-once", "resto", "-bogus"}, "", true, false},  // the first non-flag ends the flags
      {{"--", "-bogus"}, "", false, false},
      {{"-", "-bogus"}, "", false, false},
  };
  for (const auto& c : cases) {
    ParsedFlags p = ParseFlags(c.args);
    std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    ASSERT_EQ(p.outcome, FlagOutcome::kRun) << shown << ": " << p.message;
    EXPECT_EQ(p.flags.config, c.config) << shown;
    EXPECT_EQ(p.flags.once, c.once) << shown;
    EXPECT_EQ(p.flags.version, c.version) << shown;
  }
}

// Messages name the flag with a single dash however it was typed: "--bogus=1" is reported as
// "-bogus".
TEST(Flags, HelpAndBadFlags) {
  for (std::string h : {"-h", "--h", "-help", "--help"}) EXPECT_EQ(ParseFlags({h}).outcome, FlagOutcome::kHelp) << h;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-once=quizá"}, "invalid boolean value \"quizá\" for -once: parse error"},
      {{"---once"}, "bad flag syntax: ---once"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    ParsedFlags p = ParseFlags(c.args);
    EXPECT_EQ(p.outcome, FlagOutcome::kBad) << c.args[0];
    EXPECT_EQ(p.message, c.message);
  }
  // The whole text is compared, so adding, reordering or rewording an entry of FlagTable shows up
  // here.
  EXPECT_EQ(Usage(),
            "Usage of velatrad:\n"
            "  -config string\n    \tconfig JSON del daemon\n"
            "  -once\n    \tun solo tick (ejecutar lo vencido) y salir — para cron o pruebas; sale con estado 1 si "
            "alguna copia termina en error\n"
            "  -version\n    \timprime la versión y sale\n");
}

// The revision is cut to 7 characters and the time to 10: "0123456789abcdef" shows as 0123456 and
// "2025-03-04T10:00:00+01:00" as 2025-03-04. "2025-03" has only 7 characters, so no date is shown.
TEST(Version, RevisionAndDateWhenRecorded) {
  struct Case {
    const char *rev, *time, *wantAfterVersion;
  } cases[] = {
      {"", "", ""},
      {"", "2025-03-04T10:00:00+01:00", ""},
      {"abc123", "2025-03-04T10:00:00+01:00", ""},  // too short to be a revision
      {"0123456789abcdef", "", " (0123456)"},
      {"0123456789abcdef", "2025-03", " (0123456)"},
      {"0123456789abcdef", "2025-03-04T10:00:00+01:00", " (0123456 \u00b7 2025-03-04)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VersionInfo("0.1.2", c.rev, c.time), std::string("0.1.2") + c.wantAfterVersion) << c.rev << " " << c.time;
  }
}

TEST(WorkDir, LocalAppDataElseTheUserDataFolder) {
  testutil::TempDir home;
  testutil::ScopedEnv h("HOME", home.path());
  // Keeps a value inherited from the tester's session from deciding the expected path.
  testutil::ScopedEnv xdg("XDG_DATA_HOME", "", true);
  {
    testutil::ScopedEnv local("LOCALAPPDATA", "/datos/locales");
    EXPECT_EQ(DefaultWorkDir(), "/datos/locales/Velatra");
  }
  // An empty LOCALAPPDATA counts as none, so the folder falls back to the one under the temporary
  // home.
  testutil::ScopedEnv local("LOCALAPPDATA", "");
  EXPECT_EQ(DefaultWorkDir(), home.path() + "/.local/share/Velatra");
}

class ConfigTest : public ::testing::Test {
 protected:
  // The explicit chmod makes the mode exact whatever the process umask; the default of 0600 lets a
  // file with keys pass the permission check.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    std::string path = dir_.Sub(name);
    testutil::WriteFile(path, text);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  testutil::TempDir dir_;
};

// The second argument is a folder that must not appear in any result: once a file is named, the
// default plays no part.
TEST_F(ConfigTest, NamedFileGivesItsWorkDirAndItsErrorsAreFatal) {
  // "WORKDIR" and "Socket" differ in case from the names the decoder asks for, and "extra" is
  // unknown to it; neither may cause an error.
  std::string path = Write("c.json", R"({"WORKDIR":"/w","Socket":"/s.sock","noOsKeychain":true,"extra":1,
    "jobs":{"<&>":{"root":"/r","destinations":[{"id":"d","type":"fs","path":"/p"}]}}})");
  auto loaded = LoadConfig(path, "/no/se/usa");
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->workDir, "/w");
  EXPECT_EQ(loaded->config.Socket, "/s.sock");
  EXPECT_TRUE(loaded->config.NoOSKeychain);
  // Counted before it is indexed, because operator[] on a map would insert an empty job for a
  // missing key.
  ASSERT_EQ(loaded->config.Jobs.count("<&>"), 1u);
  EXPECT_EQ(loaded->config.Jobs["<&>"].Root, "/r");
  ASSERT_EQ(loaded->config.Jobs["<&>"].Destinations.size(), 1u);

  auto no_workdir = LoadConfig(Write("v.json", "{}"), "/no/se/usa");
  ASSERT_TRUE(no_workdir.ok());
  EXPECT_EQ(no_workdir->workDir, "") << "the core then refuses to start";

  // The read error comes back with its kind intact; the same failure in the default folder gives
  // an empty configuration instead.
  auto missing = LoadConfig(dir_.Sub("no-existe.json"), "/x");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrKind::kNotFound)) << missing.error().text();

  auto invalid = LoadConfig(Write("bad.json", "{\"workDir\": "), "/x");
  ASSERT_FALSE(invalid.ok());
  EXPECT_TRUE(invalid.error().text().starts_with("config inválida: json: ")) << invalid.error().text();

  // Well-formed JSON with a number where text belongs fails in FromJson rather than in the parser,
  // yet carries the same prefix.
  auto wrong_type = LoadConfig(Write("t.json", "{\"workDir\": 5}"), "/x");
  ASSERT_FALSE(wrong_type.ok());
  EXPECT_TRUE(wrong_type.error().text().starts_with("config inválida: ")) << wrong_type.error().text();
}

TEST_F(ConfigTest, DefaultFolderFileIsOptional) {
  std::string d = dir_.Sub("Velatra");
  // Not even the folder exists yet: that is a success, with an empty path to tell that no file was
  // read.
  auto none = LoadConfig("", d);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->workDir, d);
  EXPECT_EQ(none->path, "");

  // MkdirAll returns an Error that is true on failure, so false means the folder was made; the
  // writes below need it.
  ASSERT_FALSE(platform::MkdirAll(d));
  Write("Velatra/config.json", R"({"workDir":""})");
  EXPECT_EQ(LoadConfig("", d)->workDir, d) << "an empty workDir keeps the default folder";
  Write("Velatra/config.json", R"({"workDir":"/otra"})");
  EXPECT_EQ(LoadConfig("", d)->workDir, "/otra");

  // Only an unreadable file is forgiven. One that can be read but not parsed is an error in the
  // default folder too, with the folder in its text.
  Write("Velatra/config.json", "no es json");
  auto invalid = LoadConfig("", d);
  ASSERT_FALSE(invalid.ok());
  EXPECT_TRUE(invalid.error().text().starts_with("config inválida en " + d + ": json: ")) << invalid.error().text();
}

TEST_F(ConfigTest, MachineKeysMustNotBeReadableByOthers) {
  std::string keys = R"({"workDir":"/w","machineId":"m","dataKeyHex":"00","idKeyHex":"11"})";
  EXPECT_TRUE(LoadConfig(Write("private.json", keys, 0600), "/x").ok());
  EXPECT_TRUE(LoadConfig(Write("no-keys.json", R"({"workDir":"/w"})", 0644), "/x").ok());
  // One mode opens the file to the group alone and the other to others alone, so each bit of the
  // mask is tested by itself.
  for (mode_t mode : {0640, 0604}) {
    std::string path = Write("open.json", keys, mode);
    auto open = LoadConfig(path, "/x");
    ASSERT_FALSE(open.ok()) << std::oct << mode;
    EXPECT_EQ(open.error().text(),
              fmt::format("config {}: tiene las claves del equipo y otros usuarios pueden leerla (permisos {:04o}); "
                          "protégela con chmod 600",
                          path, mode));
  }
}

TEST(LogFile, RotatedOnlyAboveTenMebibytes) {
  testutil::TempDir dir;
  std::string log_path = dir.Sub("velatrad.log");
  // Exactly at the limit, which rotation does not touch because the comparison is strict.
  testutil::WriteFile(log_path, std::string(kLogRotateBytes, 'a'));
  {
    LogWriter log("velatrad: ");
    AttachLogFile(log, dir.path());
    log.Write("en marcha");
  }
  // Kept for the second half: the line just written took the file past the limit, so the next
  // attach must rotate it.
  auto size = platform::StatFile(log_path);
  ASSERT_TRUE(size.ok());
  EXPECT_GT(size->size, kLogRotateBytes) << "a file of exactly 10 MiB is appended to";
  EXPECT_FALSE(platform::Exists(log_path + ".old"));

  testutil::WriteFile(log_path + ".old", "anterior");
  {
    LogWriter log("velatrad: ");
    AttachLogFile(log, dir.path());
    log.Write("otra vez");
  }
  // Equal sizes show that the grown log was moved whole over the short text "anterior".
  EXPECT_EQ(platform::StatFile(log_path + ".old")->size, size->size) << "the big file replaced the old one";
  std::string fresh = testutil::ReadFileOrDie(log_path);
  EXPECT_TRUE(fresh.starts_with("velatrad: ")) << fresh;
  EXPECT_TRUE(fresh.ends_with(" otra vez\n")) << fresh;
  EXPECT_EQ(platform::StatFile(log_path)->perm, 0600u);
}

TEST(LogFile, AFolderThatCannotBeMadeLeavesLoggingAlone) {
  testutil::TempDir dir;
  // A plain file as the parent makes creating the folder fail even for root, which a folder
  // without permissions would not.
  testutil::WriteFile(dir.Sub("archivo"), "x");
  LogWriter log("velatrad: ");
  AttachLogFile(log, dir.Sub("archivo/sub"));
  log.Write("sigue");  // no file attached, no crash
  EXPECT_FALSE(platform::Exists(dir.Sub("archivo/sub")));
}

}  // namespace
}  // namespace vel::velatrad

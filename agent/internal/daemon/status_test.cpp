// The status and the job configuration operations.
#include "agent/internal/daemon/daemon_testing.h"

namespace vel::daemon {
namespace {

using testing::HasSubstr;

class StatusTest : public CoreTest {};

// Compares the whole encoded text, so key order counts as well as values. With no jobs declared,
// `running` is an empty array while `jobs` is null, and a client has to accept both forms.
// `locked` is true because nothing unlocks the daemon after Start().
TEST_F(StatusTest, JsonWithoutJobs) {
  Daemon& d = Start();
  auto st = d.Status(kBg);
  ASSERT_TRUE(st.ok()) << st.error().text();
  json::Value v = ToJson(*st);
  const std::string boot = FormatRFC3339(clock_.Now(), true);
  EXPECT_THAT(boot, HasSubstr(".25"));  // the start time keeps its fraction
  EXPECT_EQ(json::Encode(v), R"({"machineId":"","version":")" + Version() +
                                 R"(","locked":true,"configured":false,"bootAt":")" + boot +
                                 R"(","running":[],"jobs":null})");
}

TEST_F(StatusTest, VersionIsLeftOutWhenEmpty) {
  Daemon& d = Start();
  const std::string was = Version();
  SetVersion("");
  auto st = d.Status(kBg);
  // Put back before the first assertion: a failing ASSERT returns from the test at once and would
  // leave the empty version in place for the tests that run after it.
  SetVersion(was);
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(ToJson(*st).contains("version"));
}

TEST_F(StatusTest, LateAfterHalfAnHour) {
  Daemon& d = Start();
  ASSERT_FALSE(d.UpsertJob(kBg, "a", FolderJob("/a", "/copias")));
  ASSERT_FALSE(d.UpsertJob(kBg, "b", FolderJob("/b", "/copias")));
  const Time due = FromLocal(2026, 3, 2, 10, 0, 0);
  {
    // The due time is written straight into the state database, and the handle is closed before
    // Status reads it. Only job a gets a schedule; b stays without one as the counterexample.
    auto db = OpenState();
    ASSERT_FALSE(db->SetSchedule(kBg, "a", kZeroTime, due));
    ASSERT_FALSE(db->Close());
  }
  struct Case {
    Time now;
    bool late;
  };
  // The limit is exclusive: at due + 30 min (1800 s) the job is still on time, and one second
  // more, 1801 s, makes it late.
  for (const Case& c : {Case{due + std::chrono::minutes(30), false}, Case{due + std::chrono::seconds(1801), true}}) {
    clock_.Set(c.now);
    auto st = d.Status(kBg);
    ASSERT_TRUE(st.ok());
    ASSERT_EQ(st->Jobs.size(), 2u);
    EXPECT_EQ(st->Jobs[0].Late, c.late) << FormatRFC3339(c.now);
    EXPECT_FALSE(st->Jobs[1].Late);  // no next-due time: never late
    json::Value v = ToJson(st->Jobs[0]);
    EXPECT_EQ(v["nextDue"], FormatRFC3339(due));
    // The schedule was stored with kZeroTime as its last firing, so a job that has never fired
    // shows the zero date instead of losing the key.
    EXPECT_EQ(v["lastFired"], "0001-01-01T00:00:00Z");
    // `late` is written only when true; its absence means on time.
    EXPECT_EQ(v.contains("late"), c.late);
  }
}

TEST_F(StatusTest, CorruptConfigurationShowsConfigError) {
  Daemon& d = Start();
  ASSERT_FALSE(d.UpsertJob(kBg, "roto", FolderJob("/a", "/copias")));
  ASSERT_FALSE(d.UpsertJob(kBg, "sano", FolderJob("/b", "/copias")));
  {
    // Raw SQL replaces the stored configuration of one job with text that is not JSON, leaving the
    // other row intact.
    auto db = sqlite::Db::Open(Work() + "/state.db");
    ASSERT_TRUE(db.ok());
    ASSERT_FALSE((*db)->Exec("UPDATE job SET config = 'esto no es json' WHERE id = 'roto'"));
  }
  // One unreadable row must not fail the whole status: both jobs are still listed, and the error
  // travels in the entry of the job it belongs to.
  auto st = d.Status(kBg);
  ASSERT_TRUE(st.ok()) << st.error().text();
  ASSERT_EQ(st->Jobs.size(), 2u);
  EXPECT_FALSE(st->Jobs[0].ConfigError.empty());
  EXPECT_TRUE(st->Jobs[1].ConfigError.empty());
  EXPECT_EQ(ToJson(st->Jobs[0])["configError"], st->Jobs[0].ConfigError);
  EXPECT_FALSE(ToJson(st->Jobs[1]).contains("configError"));

  // Asking for that job directly does fail, with the same text the status shows.
  auto cfg = d.JobConfig(kBg, "roto");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().text(), st->Jobs[0].ConfigError);
}

TEST_F(StatusTest, JobConfigurationOperations) {
  Daemon& d = Start();  // all of them work while locked
  // Each row lacks exactly one required part, in order the id, the root and the destinations, and
  // all three get the same message.
  for (const auto& [id, cfg] : std::vector<std::pair<std::string, jobs::Config>>{
           {"", FolderJob("/a", "/b")}, {"x", FolderJob("", "/b")}, {"x", jobs::Config{.Root = "/a"}}}) {
    EXPECT_EQ(d.UpsertJob(kBg, id, cfg).text(), "el job necesita id, root y al menos un destino");
  }
  ASSERT_FALSE(d.UpsertJob(kBg, "x", FolderJob("/a", "/b")));
  auto got = d.JobConfig(kBg, "x");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Root, "/a");
  auto missing = d.JobConfig(kBg, "otro");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "job \"otro\" no declarado");

  // Deleting an undeclared job is an error, not a silent success, and its wording differs from the
  // one JobConfig gives for the same id.
  EXPECT_EQ(d.DeleteJob(kBg, "otro").text(), "state: el job \"otro\" no existe");
  ASSERT_FALSE(d.DeleteJob(kBg, "x"));
  EXPECT_TRUE(logs_.Has("daemon: job x eliminado (su historial y sus copias en destino se conservan)"));
  EXPECT_FALSE(d.JobConfig(kBg, "x").ok());
}

// Words match only in lower case, while the mode returned is in upper case. Confirmation matters
// only for `compliance`; it does not rescue a misspelt word, so `COMPLIANCE` with true is still
// unknown.
TEST(Records, ParseModeTable) {
  struct Case {
    std::string word;
    bool confirmed;
    std::string want;  // mode, or the error text
  };
  const Case cases[] = {
      {"", false, "GOVERNANCE"},
      {"governance", false, "GOVERNANCE"},
      {"governance", true, "GOVERNANCE"},
      {"compliance", true, "COMPLIANCE"},
      {"compliance", false, "COMPLIANCE es irreversible: exige la confirmación explícita"},
      {"Governance", false, "modo desconocido \"Governance\""},
      {"COMPLIANCE", true, "modo desconocido \"COMPLIANCE\""},
      {"otro", true, "modo desconocido \"otro\""},
  };
  for (const auto& c : cases) {
    auto m = ParseMode(c.word, c.confirmed);
    // One expected column serves both outcomes: the mode on success, the error text otherwise.
    EXPECT_EQ(m.ok() ? *m : m.error().text(), c.want) << c.word;
  }
}

TEST(Records, NewUUIDIsVersion4) {
  std::string a = NewUuid(), b = NewUuid();
  // The fixed 4 is the version digit, and [89ab] holds the variant, whose top two bits are 10.
  EXPECT_THAT(a, testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_NE(a, b);
}

TEST(Records, AnswerRecordsKeepTheirKeyOrderAndOmissions) {
  EXPECT_EQ(json::Encode(ToJson(ProbeResult{false, false, "x"})), R"({"ok":false,"immutable":false,"detail":"x"})");
  // An empty mode and zero days are left out, yet `supported` is written even when false.
  EXPECT_EQ(json::Encode(ToJson(LockStatus{false, "", 0, "d"})), R"({"supported":false,"detail":"d"})");
  EXPECT_EQ(json::Encode(ToJson(LockStatus{true, "GOVERNANCE", 14, "d"})),
            R"({"supported":true,"mode":"GOVERNANCE","days":14,"detail":"d"})");
  // The empty region and the false path-style flag both disappear from the output.
  EXPECT_EQ(json::Encode(ToJson(S3Creds{"http://e", "", "k", "s", false})),
            R"({"endpoint":"http://e","accessKeyId":"k","secretAccessKey":"s"})");
  // Reading is more lenient than writing: `ENDPOINT` fills Endpoint despite its case, and the
  // unknown key `bucket` is ignored without an error.
  S3Creds c;
  ASSERT_FALSE(
      json::Unmarshal(R"({"ENDPOINT":"e","region":"r","accessKeyId":"k","usePathStyle":true,"bucket":"b"})", c));
  EXPECT_EQ(c.Endpoint, "e");
  EXPECT_EQ(c.Region, "r");
  EXPECT_TRUE(c.UsePathStyle);
  // `skipped` is written even at 0, whereas `destinations` appears only once the list has entries,
  // as the second half shows.
  Point p{"k", FromUnix(1'700'000'000), 3, 10, false, 0};
  EXPECT_EQ(json::Encode(ToJson(p)), R"({"key":"k","createdAt":")" + FormatRFC3339(FromUnix(1'700'000'000)) +
                                         R"(","files":3,"bytes":10,"skipped":0})");
  p.Destinations = {"usb", "nube"};
  EXPECT_EQ(json::Encode(ToJson(p)), R"({"key":"k","createdAt":")" + FormatRFC3339(FromUnix(1'700'000'000)) +
                                         R"(","files":3,"bytes":10,"skipped":0,"destinations":["usb","nube"]})");
}

}  // namespace
}  // namespace vel::daemon

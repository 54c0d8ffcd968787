/*
 * Exercises the service database through its public methods, mostly on a private in-memory one
 * from the fixture. Tests that need a reopening, file modes, raw bytes or a second connection open
 * a file in the temporary folder instead. They cover what survives an update, a deletion or a
 * restart, how runs are listed and closed, and how credentials are stored and read back. An Error
 * tests true when it holds a failure, so ASSERT_FALSE around a call means that it must succeed.
 */
#include "agent/internal/state/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <climits>
#include <memory>

#include "base/testutil/testutil.h"
#include "platform/files.h"

namespace vel::state {
namespace {

// A context that is not cancelled here, for the calls that are expected to do their work.
const Context kBg = Context::Background();

// The order of the members matters: `tmp_` is declared first and so destroyed last, after the
// database and the protector that use paths inside it.
class StateTest : public testing::Test {
 protected:
  void SetUp() override {
    // Given a key folder of its own, so the tests do not depend on the current user's protection
    // keys.
    protector_ = std::make_shared<platform::DataProtector>(tmp_.Sub("keys"));
    db_ = OpenAt(":memory:");
  }

  // Uses the fixture's one protector each time, so a database opened again can read the
  // credentials it stored. Answers null on failure, which is why callers assert the pointer before
  // using it.
  std::unique_ptr<DB> OpenAt(const std::string& path) {
    auto db = DB::Open(path, protector_);
    EXPECT_TRUE(db.ok()) << db.error().text();
    return db.ok() ? std::move(*db) : nullptr;
  }

  // Carries no credentials, so what is stored for it can be compared directly with its plain
  // encoding.
  static jobs::Config SimpleConfig(const std::string& root) {
    jobs::Config c;
    c.Root = root;
    jobs::DestConfig d;
    d.Type = "fs";
    d.Path = "/copias";
    c.Destinations = {d};
    c.Schedule.At = "22:00";
    return c;
  }

  // EXPECT and an empty list, because gtest's fatal assertions can only be used in functions that
  // return void. The callers' size checks then stop the test.
  std::vector<JobRow> AllJobs() {
    auto jobs = db_->Jobs(kBg);
    EXPECT_TRUE(jobs.ok()) << jobs.error().text();
    return jobs.ok() ? *jobs : std::vector<JobRow>{};
  }

  std::vector<RunRow> RunsOf(int64_t n) {
    auto runs = db_->Runs(kBg, n);
    EXPECT_TRUE(runs.ok()) << runs.error().text();
    return runs.ok() ? *runs : std::vector<RunRow>{};
  }

  testutil::TempDir tmp_;
  std::shared_ptr<platform::DataProtector> protector_;
  std::unique_ptr<DB> db_;
};

TEST_F(StateTest, UpsertReplacesConfigAndKeepsScheduleTimes) {
  EXPECT_TRUE(AllJobs().empty());
  ASSERT_FALSE(db_->UpsertJob(kBg, "job", SimpleConfig("/a")));
  auto jobs = AllJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].LastFired, kZeroTime);
  EXPECT_EQ(jobs[0].NextDue, kZeroTime);

  // The two times are 86,400 seconds apart, one day; they differ so that swapped columns would
  // show.
  Time fired = FromUnix(1'700'000'000), due = FromUnix(1'700'086'400);
  ASSERT_FALSE(db_->SetSchedule(kBg, "job", fired, due));
  // Same id, other root: the configuration must change while both times stay.
  ASSERT_FALSE(db_->UpsertJob(kBg, "job", SimpleConfig("/b")));
  jobs = AllJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].LastFired, fired);
  EXPECT_EQ(jobs[0].NextDue, due);
  jobs::Config back;
  ASSERT_FALSE(json::Unmarshal(jobs[0].Config, back));
  EXPECT_EQ(back.Root, "/b");
  // The record's own encoding, not the caller's text.
  EXPECT_EQ(jobs[0].Config, json::Encode(jobs::ToJson(SimpleConfig("/b"))));

  // Zero times are written like others and wipe the earlier schedule.
  ASSERT_FALSE(db_->SetSchedule(kBg, "job", kZeroTime, kZeroTime));
  EXPECT_EQ(AllJobs()[0].NextDue, kZeroTime);
  Error missing = db_->SetSchedule(kBg, "otro", fired, due);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.text(), R"(state: job "otro" no existe)");
}

TEST_F(StateTest, JobsAreListedInByteOrder) {
  // The last but one id is "á" in UTF-8, whose first byte 0xC3 comes after all ASCII. By bytes the
  // order is A (0x41), B (0x42), Z (0x5A), a (0x61), á, where an alphabetical order would put the
  // small letters next to their capitals.
  for (const char* id : {"B", "a", "A", "\xc3\xa1", "Z"}) ASSERT_FALSE(db_->UpsertJob(kBg, id, SimpleConfig("/r")));
  std::vector<std::string> ids;
  for (const auto& j : AllJobs()) ids.push_back(j.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "Z", "a", "\xc3\xa1"}));
}

TEST_F(StateTest, DeleteMissingJobQuotesItsIdAndKnownJobKeepsRuns) {
  // The quote and the line break in the id must come out escaped, so the message stays on one
  // line.
  Error e = db_->DeleteJob(kBg, "no\"pe\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), R"(state: el job "no\"pe\n" no existe)");
  EXPECT_TRUE(e.Is(ErrKind::kNotFound));

  ASSERT_FALSE(db_->UpsertJob(kBg, "job", SimpleConfig("/a")));
  // Its run is never finished, so this also shows that a job can be deleted while it has a running
  // run.
  ASSERT_TRUE(db_->StartRun(kBg, "job", FromUnix(100)).ok());
  ASSERT_FALSE(db_->DeleteJob(kBg, "job"));
  EXPECT_TRUE(AllJobs().empty());
  auto runs = RunsOf(10);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].JobID, "job");
}

TEST_F(StateTest, RunsAreNewestFirstWithDefaultAndCap) {
  // Runs get the ids 1 to 60 in a fresh database. The last has i = 59, which is odd, so run 60
  // belongs to "b".
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(db_->StartRun(kBg, i % 2 ? "b" : "a", FromUnix(1000 + i)).ok());
  // Zero, a negative count and the smallest int all fall back to the default of 50.
  for (int n : {0, -5, INT_MIN}) EXPECT_EQ(RunsOf(n).size(), 50u) << n;
  // Asking for more than there are gives the 60 that exist.
  auto all = RunsOf(1000);
  ASSERT_EQ(all.size(), 60u);
  EXPECT_EQ(all.front().ID, 60);
  EXPECT_EQ(all.front().JobID, "b");
  EXPECT_EQ(all.back().ID, 1);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.ID > y.ID; }));
  ASSERT_EQ(RunsOf(1).size(), 1u);
  EXPECT_EQ(RunsOf(1)[0].ID, 60);
}

// The points a job saved, newest run first: only finished runs that name a manifest, and only
// this job's.
TEST_F(StateTest, PointKeysAreTheJobsSavedPointsNewestFirst) {
  struct Run {
    const char* job;
    const char* status;
    json::Value detail;
  } runs[] = {
      {"a", "ok", json::Value{{"status", "ok"}, {"manifest", "m/manifests-files/1.json"}}},
      {"b", "ok", json::Value{{"status", "ok"}, {"manifest", "m/manifests-files/2.json"}}},
      {"a", "error", json::Value{{"error", "no"}}},
      {"a", "partial", json::Value{{"status", "partial"}, {"manifest", "m/manifests-files/3.json"}}},
      {"a", "cancelled", json::Value{{"error", "cancelado"}}},
  };
  // The runs get the ids 1 to 5 in this order, so "newest" below follows the order of the table
  // above.
  for (const Run& r : runs) {
    auto id = db_->StartRun(kBg, r.job, FromUnix(1000));
    ASSERT_TRUE(id.ok());
    ASSERT_FALSE(db_->FinishRun(kBg, *id, FromUnix(1001), r.status, r.detail));
  }
  ASSERT_TRUE(db_->StartRun(kBg, "a", FromUnix(2000)).ok());  // still running: no detail yet
  // Of the runs of "a", the first and the fourth saved a point, and the fourth comes first as the
  // newer one. The failed, cancelled and running ones add nothing.
  EXPECT_EQ(*db_->PointKeys(kBg, "a"),
            (std::vector<std::string>{"m/manifests-files/3.json", "m/manifests-files/1.json"}));
  EXPECT_EQ(*db_->PointKeys(kBg, "b"), std::vector<std::string>{"m/manifests-files/2.json"});
  EXPECT_TRUE(db_->PointKeys(kBg, "c")->empty());
}

// The destinations that hold a point of a job: those its saving runs reported without failure.
TEST_F(StateTest, PointDestinationsAreThoseThatReceivedAPointOfTheJob) {
  // One entry of a run's "destinations" list, with the two keys that PointDestinations reads.
  auto report = [](const char* id, bool degraded) { return json::Value{{"id", id}, {"degraded", degraded}}; };
  struct Run {
    const char* job;
    const char* status;
    json::Value detail;
  } runs[] = {
      {"a", "ok",
       json::Value{{"manifest", "m/manifests-files/1.json"},
                   {"destinations", json::Value::array({report("fs:/uno", false), report("fs:/dos", true)})}}},
      {"a", "partial",
       json::Value{{"manifest", "m/manifests-files/2.json"},
                   {"destinations", json::Value::array({report("fs:/tres", false)})}}},
      {"a", "error", json::Value{{"destinations", json::Value::array({report("fs:/cuatro", false)})}}},
      {"a", "ok", json::Value{{"destinations", json::Value::array({report("fs:/cinco", false)})}}},
      {"b", "ok",
       json::Value{{"manifest", "m/manifests-files/3.json"},
                   {"destinations", json::Value::array({report("fs:/seis", false)})}}},
  };
  for (const Run& r : runs) {
    auto id = db_->StartRun(kBg, r.job, FromUnix(1000));
    ASSERT_TRUE(id.ok());
    ASSERT_FALSE(db_->FinishRun(kBg, *id, FromUnix(1001), r.status, r.detail));
  }
  // Of the runs of "a", "dos" is out because it was degraded, "cuatro" because its run failed, and
  // "cinco" because its run names no manifest. "seis" belongs to the other job.
  EXPECT_EQ(*db_->PointDestinations(kBg, "a"), (std::set<std::string>{"fs:/tres", "fs:/uno"}));
  EXPECT_EQ(*db_->PointDestinations(kBg, "b"), std::set<std::string>{"fs:/seis"});
  EXPECT_TRUE(db_->PointDestinations(kBg, "c")->empty());
}

// The turn of a job's next check: its finished runs that saved a point and checked it, with one
// destination ("scrub") or several ("scrubs"); a failed run or another job's does not count.
TEST_F(StateTest, CheckingRunsAreTheJobsSavedRunsThatCheckedTheirPoint) {
  struct Run {
    const char* job;
    const char* status;
    json::Value detail;
  } runs[] = {
      {"a", "ok", json::Value{{"manifest", "m/1"}, {"scrub", json::Value::object()}}},
      {"a", "ok", json::Value{{"manifest", "m/2"}}},
      {"a", "partial", json::Value{{"manifest", "m/3"}, {"scrubs", json::Value::array()}}},
      {"a", "error", json::Value{{"scrub", json::Value::object()}}},
      {"b", "ok", json::Value{{"manifest", "m/4"}, {"scrub", json::Value::object()}}},
  };
  for (const Run& r : runs) {
    auto id = db_->StartRun(kBg, r.job, FromUnix(1000));
    ASSERT_TRUE(id.ok());
    ASSERT_FALSE(db_->FinishRun(kBg, *id, FromUnix(1001), r.status, r.detail));
  }
  // Counts the runs of m/1 and m/3, the latter with an empty "scrubs" list. The m/2 run checked
  // nothing and the fourth run failed.
  EXPECT_EQ(*db_->CheckingRuns(kBg, "a"), 2u);
  EXPECT_EQ(*db_->CheckingRuns(kBg, "b"), 1u);
  EXPECT_EQ(*db_->CheckingRuns(kBg, "c"), 0u);
}

// What the last check found of each point on each destination: a later check of a point on a
// destination replaces the earlier one, others' findings and other jobs' stay.
TEST_F(StateTest, PointChecksKeepTheLastFindingPerPointAndDestination) {
  // After this call "usb" has m/1 and m/2 whole and m/3 damaged.
  ASSERT_FALSE(db_->KeepCheck(kBg, "a", "usb", {"m/1", "m/2"}, {"m/3"}));
  ASSERT_FALSE(db_->KeepCheck(kBg, "a", "nube", {"m/3"}, {}));
  ASSERT_FALSE(db_->KeepCheck(kBg, "b", "usb", {}, {"m/1"}));
  ASSERT_FALSE(db_->KeepCheck(kBg, "a", "usb", {"m/3"}, {"m/2"}));  // m/3 mended, m/2 damaged since
  using Found = std::map<std::string, std::map<std::string, bool>>;
  // m/1 keeps its first finding because the last check did not read it. m/2 and m/3 have changed
  // places on "usb", and "nube" still has its own finding for m/3.
  EXPECT_EQ(*db_->PointChecks(kBg, "a"),
            (Found{{"m/1", {{"usb", true}}}, {"m/2", {{"usb", false}}}, {"m/3", {{"nube", true}, {"usb", true}}}}));
  EXPECT_EQ(*db_->PointChecks(kBg, "b"), (Found{{"m/1", {{"usb", false}}}}));
  EXPECT_TRUE(db_->PointChecks(kBg, "c")->empty());
}

// The listing has no upper bound: a long history is listed whole when asked for.
TEST_F(StateTest, LargeCountsListEveryRun) {
  // Enough rows that a cap of ten thousand or fewer would show.
  constexpr int kRuns = 10'050;
  for (int i = 0; i < kRuns; ++i) ASSERT_TRUE(db_->StartRun(kBg, "j", FromUnix(1000)).ok());
  // 2^40 has its low 32 bits all zero, so a count cut down to 32 bits would become 0 and list only
  // the default 50.
  for (int64_t n : {int64_t{INT_MAX}, int64_t{1} << 40, INT64_MAX}) {
    EXPECT_EQ(RunsOf(n).size(), static_cast<size_t>(kRuns)) << n;
  }
}

TEST_F(StateTest, RunRowsAsJson) {
  // The expected texts end in "Z", so the zone is fixed to UTC; tzset makes the C library take up
  // the changed variable.
  testutil::ScopedEnv tz("TZ", "UTC");
  tzset();
  auto id = db_->StartRun(kBg, "job", FromUnix(1'700'000'000));
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(json::Encode(ToJson(RunsOf(1)[0])),
            R"({"id":1,"jobId":"job","started":"2023-11-14T22:13:20Z","finished":"0001-01-01T00:00:00Z",)"
            R"("status":"running"})");

  // Ends 60 seconds after the start, 22:13:20 to 22:14:20. The characters <, > and & in the text
  // are there to show the encoder's escapes in the stored detail.
  ASSERT_FALSE(db_->FinishRun(kBg, *id, FromUnix(1'700'000'060), "error", json::Value{{"error", "a <b> & c"}}));
  ASSERT_FALSE(db_->FinishRun(kBg, 999, FromUnix(1), "ok", json::Value::object()));  // unknown id: no error
  RunRow row = RunsOf(1)[0];
  EXPECT_EQ(row.Status, "error");
  // The detail keeps its escapes both as stored text and once nested in the run's JSON below.
  EXPECT_EQ(row.Detail, R"({"error":"a \u003cb\u003e \u0026 c"})");
  EXPECT_EQ(json::Encode(ToJson(row)),
            R"({"id":1,"jobId":"job","started":"2023-11-14T22:13:20Z","finished":"2023-11-14T22:14:20Z",)"
            R"("status":"error","detail":{"error":"a \u003cb\u003e \u0026 c"}})");
  tzset();
}

// Four runs, one for each case: "a" left nothing, "b" had ended, "c" had noted a saved point, and
// "d" had noted a result without one.
TEST_F(StateTest, StaleRunningRunsAreClosedForWhatTheyLeft) {
  auto a = db_->StartRun(kBg, "a", FromUnix(100));
  auto b = db_->StartRun(kBg, "b", FromUnix(200));
  auto c = db_->StartRun(kBg, "c", FromUnix(300));
  auto d = db_->StartRun(kBg, "d", FromUnix(400));
  ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok());
  ASSERT_FALSE(db_->FinishRun(kBg, *b, FromUnix(250), "ok", json::Value{{"status", "ok"}}));
  // c saved its point before the process ended; d noted something that names no point.
  const json::Value saved{{"status", "ok"}, {"manifest", "m/manifests-files/300"}, {"files", 7}};
  ASSERT_FALSE(db_->NotePointSaved(kBg, *c, saved));
  ASSERT_FALSE(db_->NotePointSaved(kBg, *d, json::Value{{"status", "ok"}}));
  // A note never reaches a run that has ended, and a running run shows none.
  ASSERT_FALSE(db_->NotePointSaved(kBg, *b, saved));
  // The note is in the row already, but it must not be shown while the run is still running.
  for (const auto& r : RunsOf(10)) {
    if (r.ID == *c) {
      EXPECT_FALSE(ToJson(r).contains("detail"));
    }
  }

  auto changed = db_->MarkStaleRunning(kBg, FromUnix(5000));
  ASSERT_TRUE(changed.ok());
  // Three were open: a, c and d.
  EXPECT_EQ(*changed, 3);
  for (const auto& r : RunsOf(10)) {
    SCOPED_TRACE(r.JobID);
    // The run that had ended keeps its status, its time and its detail, in spite of the note tried
    // on it above.
    if (r.ID == *b) {
      EXPECT_EQ(r.Status, "ok");
      EXPECT_EQ(r.Finished, FromUnix(250));
      EXPECT_EQ(r.Detail, R"({"status":"ok"})");
      continue;
    }
    EXPECT_EQ(r.Finished, FromUnix(5000));
    if (r.ID == *c) {
      EXPECT_EQ(r.Status, "partial");
      // The noted result comes back with its other keys intact, such as "files"; only "status" is
      // replaced and "interrupted" added. Parsed values are compared, so the order of the keys
      // does not matter.
      json::Value want = saved;
      want["status"] = "partial";
      want["interrupted"] = kInterruptedAfterPoint;
      EXPECT_EQ(*json::Parse(r.Detail), want);
    } else {
      EXPECT_EQ(r.Status, "error");
      EXPECT_EQ(r.Detail, kStaleRunDetail);
    }
  }
  // Nothing is left running, so a second pass finds no run to close.
  EXPECT_EQ(*db_->MarkStaleRunning(kBg, FromUnix(6000)), 0);
}

TEST_F(StateTest, LastOutcomesAreEachJobsNewestEndedRun) {
  EXPECT_TRUE(db_->LastOutcomes(kBg)->empty());
  struct Step {
    std::string job, status;
  };
  // The runs are stored in this order, and a step marked "running" is started but not finished.
  for (const Step& s : {Step{"a", "ok"}, Step{"a", "error"}, Step{"b", "partial"}, Step{"b", "cancelled"},
                        Step{"c", "ok"}, Step{"c", "running"}, Step{"d", "running"}}) {
    auto id = db_->StartRun(kBg, s.job, FromUnix(100));
    ASSERT_TRUE(id.ok());
    if (s.status != "running") {
      ASSERT_FALSE(db_->FinishRun(kBg, *id, FromUnix(200), s.status, json::Value::object()));
    }
  }
  // "c" answers with its earlier "ok" because its newest run has not ended, and "d" is absent
  // because it has no ended run at all.
  EXPECT_EQ(*db_->LastOutcomes(kBg),
            (std::map<std::string, std::string>{{"a", "error"}, {"b", "cancelled"}, {"c", "ok"}}));
}

TEST_F(StateTest, EndedContextTouchesNothing) {
  ASSERT_FALSE(db_->UpsertJob(kBg, "job", SimpleConfig("/a")));
  auto run = db_->StartRun(kBg, "job", FromUnix(100));
  ASSERT_TRUE(run.ok());
  // Cancelled before the first call, so each operation must refuse at its start and not half-way.
  auto [ctx, cancel] = WithCancel(kBg);
  cancel();

  EXPECT_TRUE(db_->UpsertJob(ctx, "job", SimpleConfig("/changed")).Is(kErrCanceled));
  EXPECT_TRUE(db_->UpsertJob(ctx, "new", SimpleConfig("/n")).Is(kErrCanceled));
  EXPECT_TRUE(db_->DeleteJob(ctx, "job").Is(kErrCanceled));
  EXPECT_TRUE(db_->SetSchedule(ctx, "job", FromUnix(1), FromUnix(2)).Is(kErrCanceled));
  EXPECT_TRUE(db_->StartRun(ctx, "job", FromUnix(1)).error().Is(kErrCanceled));
  EXPECT_TRUE(db_->FinishRun(ctx, *run, FromUnix(2), "ok", json::Value::object()).Is(kErrCanceled));
  EXPECT_TRUE(db_->MarkStaleRunning(ctx, FromUnix(3)).error().Is(kErrCanceled));
  EXPECT_TRUE(db_->NotePointSaved(ctx, *run, json::Value::object()).Is(kErrCanceled));
  EXPECT_TRUE(db_->LastOutcomes(ctx).error().Is(kErrCanceled));
  EXPECT_TRUE(db_->Jobs(ctx).error().Is(kErrCanceled));
  EXPECT_TRUE(db_->Runs(ctx, 5).error().Is(kErrCanceled));

  // A single job with root "/a" and no times shows that neither upsert, nor the deletion, nor the
  // schedule got through.
  auto jobs = AllJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Config, json::Encode(jobs::ToJson(SimpleConfig("/a"))));
  EXPECT_EQ(jobs[0].LastFired, kZeroTime);
  // One run, still "running", shows that no run was added and that neither FinishRun nor
  // MarkStaleRunning closed this one.
  auto runs = RunsOf(10);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status, "running");
}

// Operations after Close must answer an error to the caller, for writing and for reading alike.
TEST_F(StateTest, ClosedHandleFails) {
  ASSERT_FALSE(db_->Close());
  EXPECT_TRUE(db_->UpsertJob(kBg, "job", SimpleConfig("/a")));
  EXPECT_FALSE(db_->Jobs(kBg).ok());
  EXPECT_FALSE(db_->Runs(kBg, 1).ok());
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
// comparing with 0600 also rules those three out.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A configuration that carries every protected credential, each a distinct marker.
jobs::Config ConfigWithSecrets() {
  jobs::Config c;
  c.Root = "/datos";
  jobs::DestConfig s3;
  s3.Type = "s3";
  s3.Bucket = "bucket";
  // Not one of the protected fields: it is stored readable, and the test below uses it to show
  // that it searches the right bytes.
  s3.AccessKeyID = "AKIAVISIBLE";
  s3.SecretAccessKey = "MARKER-secretAccessKey";
  s3.SessionToken = "MARKER-sessionToken";
  jobs::DestConfig bridge;
  bridge.Type = "bridge";
  // The remote carries its password inline, which is why the whole value is protected.
  bridge.Remote = ":sftp,pass=MARKER-remote:";
  bridge.BridgeConfig = "/home/ana/MARKER-bridgeConfig.conf";
  bridge.Pass = "MARKER-pass";
  bridge.OAuthClientSecret = "MARKER-oauthClientSecret";
  c.Destinations = {s3, bridge};
  jobs::Account mail;
  mail.Name = "trabajo";
  mail.Host = "imap.example.com:993";
  mail.Password = "MARKER-password";
  c.Mail = {mail};
  return c;
}

// Must match the values in ConfigWithSecrets: a credential added there without its marker here
// would not be searched for.
constexpr const char* kMarkers[] = {"MARKER-secretAccessKey", "MARKER-sessionToken", "MARKER-remote",
                                    "MARKER-bridgeConfig",    "MARKER-pass",         "MARKER-oauthClientSecret",
                                    "MARKER-password"};

TEST_F(StateTest, CredentialsAreProtectedAtRestAndFilesArePrivate) {
  std::string path = tmp_.Sub(std::string(kFileName));
  auto db = OpenAt(path);
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->UpsertJob(kBg, "job", ConfigWithSecrets()));
  ASSERT_FALSE(db->UpsertJob(kBg, "job", ConfigWithSecrets()));  // an update too

  // Looked at while the database is still open, with the write-ahead log and its shared-memory
  // file beside it. The markers must be absent from these two as well as from the main file.
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    ASSERT_TRUE(platform::Exists(file)) << file;
    EXPECT_EQ(ModeOf(file), 0600u) << file;
    std::string bytes = testutil::ReadFileOrDie(file);
    for (const char* marker : kMarkers) EXPECT_EQ(bytes.find(marker), std::string::npos) << marker << " in " << file;
  }
  // The rows may be in the log or already in the main file, so both are searched as one text.
  std::string wal = testutil::ReadFileOrDie(path + "-wal") + testutil::ReadFileOrDie(path);
  EXPECT_NE(wal.find("AKIAVISIBLE"), std::string::npos);  // the bytes searched do hold the config
  EXPECT_NE(wal.find(platform::kProtectedPrefix), std::string::npos);

  auto jobs = db->Jobs(kBg);
  ASSERT_TRUE(jobs.ok()) << jobs.error().text();
  ASSERT_EQ(jobs->size(), 1u);
  // Reading gives back the same text as encoding the plain configuration, so protection leaves no
  // trace for the caller.
  EXPECT_EQ((*jobs)[0].Config, json::Encode(jobs::ToJson(ConfigWithSecrets())));
  ASSERT_FALSE(db->Close());

  // Reopened, the credentials still read back.
  auto again = OpenAt(path);
  ASSERT_TRUE(again);
  jobs = again->Jobs(kBg);
  ASSERT_TRUE(jobs.ok());
  EXPECT_EQ((*jobs)[0].Config, json::Encode(jobs::ToJson(ConfigWithSecrets())));
}

// Writes a stored configuration directly, as an older or damaged database may hold it.
void StoreRaw(const std::string& path, const std::string& id, const std::string& config) {
  // A second connection to the file, past DB and its ProtectedJson, so the text lands in the table
  // exactly as given.
  auto raw = sqlite::Db::Open(path);
  ASSERT_TRUE(raw.ok());
  ASSERT_FALSE((*raw)->With([&](sqlite::Conn& c) -> Error {
    VEL_ASSIGN_OR_RETURN(sqlite::Stmt * st, c.Prepare("INSERT OR REPLACE INTO job (id, config) VALUES (?, ?)"));
    return st->BindAll(id, sqlite::AsBlob(config)).Run();
  }));
}

TEST_F(StateTest, StoredValuesWithoutProtectionOrUndecodableAreReadAsTheyAre) {
  std::string path = tmp_.Sub("plain.db");
  auto db = OpenAt(path);
  ASSERT_TRUE(db);
  // The credential is in the clear, so nothing needs opening and the text must come back byte for
  // byte.
  const std::string plain = R"({"root":"/r","destinations":[{"type":"s3","secretAccessKey":"clear"}],"schedule":null})";
  StoreRaw(path, "plain", plain);
  StoreRaw(path, "broken", "{not json");
  auto jobs = db->Jobs(kBg);
  ASSERT_TRUE(jobs.ok()) << jobs.error().text();
  // The undecodable row does not fail the listing; it comes first because "broken" sorts before
  // "plain".
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].Config, "{not json");
  EXPECT_EQ((*jobs)[1].Config, plain);
}

TEST_F(StateTest, ProtectedValueThatDoesNotOpenIsAnError) {
  std::string path = tmp_.Sub("other.db");
  auto db = OpenAt(path);
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->UpsertJob(kBg, "job", ConfigWithSecrets()));
  ASSERT_FALSE(db->Close());

  // Another user's key: the secret is never handed out as if it were the plain value.
  auto stranger = DB::Open(path, std::make_shared<platform::DataProtector>(tmp_.Sub("other-keys")));
  // Opening succeeds, since no credential is read until the jobs are listed.
  ASSERT_TRUE(stranger.ok());
  ASSERT_TRUE(platform::DataProtector(tmp_.Sub("other-keys")).Protect("make a key").ok());
  auto jobs = (*stranger)->Jobs(kBg);
  ASSERT_FALSE(jobs.ok());
  // The message must name the job, so the user knows whose credentials do not open.
  EXPECT_NE(jobs.error().text().find(R"(state: job "job")"), std::string::npos) << jobs.error().text();
}

// A reused id would let an old reference to a run point at a new one.
TEST_F(StateTest, RunIdsKeepIncreasingAfterNewestRowsAreGone) {
  std::string path = tmp_.Sub("ids.db");
  auto db = OpenAt(path);
  ASSERT_TRUE(db);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->StartRun(kBg, "j", FromUnix(100)).ok());
  {
    auto raw = sqlite::Db::Open(path);
    ASSERT_TRUE(raw.ok());
    // Leaves only run 1. An id taken from the highest remaining row would be 2; the database has
    // to remember that 3 was given out.
    ASSERT_FALSE((*raw)->Exec("DELETE FROM run WHERE id >= 2"));
  }
  auto next = db->StartRun(kBg, "j", FromUnix(100));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, 4);
}

TEST_F(StateTest, ReopeningKeepsEverything) {
  std::string path = tmp_.Sub("reopen.db");
  {
    // The handle goes away at the end of this block without a call to Close, and the data must be
    // there all the same.
    auto db = OpenAt(path);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->UpsertJob(kBg, "job", SimpleConfig("/a")));
    ASSERT_FALSE(db->SetSchedule(kBg, "job", FromUnix(10), FromUnix(20)));
    ASSERT_TRUE(db->StartRun(kBg, "job", FromUnix(30)).ok());
  }
  auto db = OpenAt(path);
  ASSERT_TRUE(db);
  auto jobs = db->Jobs(kBg);
  ASSERT_TRUE(jobs.ok());
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].NextDue, FromUnix(20));
  // The run was never finished, and opening the database does not drop it. The count 0 asks for
  // the default number of runs.
  EXPECT_EQ(db->Runs(kBg, 0)->size(), 1u);
}

// The identity kept per job and destination; declaring a new disk keeps the identity until a
// point is saved there, which clears the declaration; all of it survives a reopening.
TEST_F(StateTest, DestinationsKeepTheirIdentityAndANewDiskUntilAPointIsSaved) {
  std::string path = tmp_.Sub("destinos.db");
  {
    auto db = OpenAt(path);
    ASSERT_TRUE(db);
    // Three identities under two jobs: "usb" appears in both, to show that the job is part of the
    // key, and the empty text stands for one that was never read.
    ASSERT_FALSE(db->KeepIdentity(kBg, "job", "usb", "aaaa"));
    ASSERT_FALSE(db->KeepIdentity(kBg, "job", "fs:/mnt/nas", ""));
    ASSERT_FALSE(db->KeepIdentity(kBg, "otro", "usb", "bbbb"));
    ASSERT_FALSE(db->StartAnew(kBg, "job", "usb"));
    // Nothing is known of this destination yet, so the declaration itself has to create its row.
    ASSERT_FALSE(db->StartAnew(kBg, "job", "nuevo"));
  }
  auto db = OpenAt(path);
  ASSERT_TRUE(db);
  auto rows = db->Destinations(kBg, "job");
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  // Writes each row as "id=identity", with " nuevo" added when it is declared a new disk, so a
  // whole list can be compared at once.
  auto as_text = [](const std::vector<DestinationRow>& rs) {
    std::vector<std::string> out;
    for (const DestinationRow& r : rs) out.push_back(r.Dest + "=" + r.Identity + (r.StartAnew ? " nuevo" : ""));
    return out;
  };
  // "usb" is declared new and still shows its old identity, "aaaa"; the rows come in byte order of
  // their ids.
  EXPECT_EQ(as_text(*rows), (std::vector<std::string>{"fs:/mnt/nas=", "nuevo= nuevo", "usb=aaaa nuevo"}));
  // Keeping an identity replaces the old one and clears the declaration, while "nuevo", which was
  // not touched, keeps its own.
  ASSERT_FALSE(db->KeepIdentity(kBg, "job", "usb", "cccc"));
  EXPECT_EQ(as_text(*db->Destinations(kBg, "job")),
            (std::vector<std::string>{"fs:/mnt/nas=", "nuevo= nuevo", "usb=cccc"}));
  EXPECT_EQ(as_text(*db->Destinations(kBg, "otro")), std::vector<std::string>{"usb=bbbb"});
  EXPECT_TRUE(db->Destinations(kBg, "nadie")->empty());
}

TEST(StateOpen, FailsOnAPathThatIsNotADatabase) {
  testutil::TempDir tmp;
  // 4096 bytes of "x" do not begin with SQLite's file header, so the file is refused and not
  // overwritten with a new database.
  testutil::WriteFile(tmp.Sub("junk.db"), std::string(4096, 'x'));
  EXPECT_FALSE(DB::Open(tmp.Sub("junk.db"), std::make_shared<platform::DataProtector>(tmp.Sub("k"))).ok());
  // The folder "missing" does not exist, and opening a database creates the file but not the
  // folders above it.
  EXPECT_FALSE(DB::Open(tmp.Sub("missing/state.db"), std::make_shared<platform::DataProtector>(tmp.Sub("k"))).ok());
}

}  // namespace
}  // namespace vel::state

// The scheduling loop, runs with their rows, cancellation, progress and the scrub decision.
#include <condition_variable>
#include <thread>

#include "agent/internal/daemon/daemon_testing.h"
#include "agent/internal/daemon/ticker.h"
#include "agent/internal/scheduler/scheduler.h"
#include "base/sqlite.h"

namespace vel::daemon {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using namespace std::chrono_literals;

using BackupSig = Result<api::BackupResult>(const Context&, api::StorePtr, api::BoxPtr, const std::string&, Time,
                                            const api::Options&);
using ScrubSig = api::ScrubResult(const Context&, api::StorePtr, api::BoxPtr, const api::Manifest&,
                                  const api::ScrubOptions&);

constexpr std::string_view kCancelDetail =
    R"({"error":"cancelada por el usuario; lo copiado se conserva y la próxima ejecución reanuda donde iba"})";

class RunTest : public CoreTest {
 protected:
  RunTest() : real_backup_(api::Fn.Backup) { testutil::WriteFile(tmp_.Sub("root/hola.txt"), "hola, mundo"); }

  jobs::Config Job() { return FolderJob(tmp_.Sub("root"), tmp_.Sub("copias")); }
  jobs::Config HourlyJob() {
    jobs::Config c = Job();
    c.Schedule.Every = int64_t{3600} * 1'000'000'000;
    return c;
  }

  // Backups wait at the gate, after reporting `reported` when it is set.
  api::Override<BackupSig> GatedBackup(std::optional<api::Progress> reported = std::nullopt) {
    return api::Override<BackupSig>(
        &api::Table::Backup,
        [this, reported](const Context& ctx, api::StorePtr st, api::BoxPtr box, const std::string& root, Time start,
                         const api::Options& opts) -> Result<api::BackupResult> {
          if (reported && opts.OnProgress) opts.OnProgress(*reported);
          VEL_TRY(gate_.Pass(ctx));
          return real_backup_(ctx, std::move(st), std::move(box), root, start, opts);
        });
  }

  std::vector<state::RunRow> Runs() {
    auto runs = d_->Runs(kBg, 100);
    EXPECT_TRUE(runs.ok());
    return runs.ok() ? *runs : std::vector<state::RunRow>{};
  }

  state::JobRow JobRow(const std::string& id) {
    auto rows = OpenState()->Jobs(kBg);
    EXPECT_TRUE(rows.ok());
    for (auto& r : *rows) {
      if (r.ID == id) return r;
    }
    ADD_FAILURE() << "no job " << id;
    return {};
  }

  // A schedule due at the pass made two minutes after the start.
  void MakeDue(const std::string& id) {
    auto db = OpenState();
    ASSERT_FALSE(db->SetSchedule(kBg, id, kZeroTime, clock_.Now() + 1min));
  }

  std::function<BackupSig> real_backup_;
  Gate gate_;
};

TEST_F(RunTest, RunRecordsItsOutcome) {
  Daemon& d = StartUnlocked({{"casa", Job()}});
  const Time start = FromUnix(1'780'000'100);
  ASSERT_FALSE(d.RunJob(kBg, "casa", start));
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status, "ok");
  EXPECT_EQ(runs[0].Started, start);
  EXPECT_EQ(runs[0].Finished, FromUnix(UnixSeconds(clock_.Now())));
  EXPECT_THAT(runs[0].Detail, HasSubstr(R"("manifest":")"));
  EXPECT_TRUE(logs_.HasPrefix("daemon: job casa ok (")) << testing::PrintToString(logs_.All());
  auto st = d.Status(kBg);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->Running.empty());
  EXPECT_TRUE(st->Progress.empty());
  // The run left the job's schedule times alone.
  EXPECT_EQ(JobRow("casa").LastFired, kZeroTime);

  EXPECT_EQ(d.RunJob(kBg, "nadie", start).text(), "job \"nadie\" no declarado");
  EXPECT_EQ(d.CancelJob("casa").text(), "el job casa no está en ejecución");
}

// The run history tells a destination that holds the job's points: found missing, it is an
// unplugged disk, recorded as the run's failure, and not made anew.
TEST_F(RunTest, ADestinationThatHoldsTheJobsPointsIsNotMadeAnewWhenMissing) {
  Daemon& d = StartUnlocked({{"casa", Job()}});
  ASSERT_FALSE(d.RunJob(kBg, "casa", FromUnix(1'780'000'100)));
  const std::string dest = tmp_.Sub("copias");
  ASSERT_EQ(::rename(dest.c_str(), (dest + "-fuera").c_str()), 0);

  Error missing = d.RunJob(kBg, "casa", FromUnix(1'780'000'200));
  EXPECT_THAT(missing.text(), StartsWith("destino fs:" + dest + ": destino no disponible: "));
  EXPECT_FALSE(platform::Exists(dest));
  // Its points are not there to list: the listing fails rather than answer that there are none.
  EXPECT_FALSE(d.Points(kBg, "casa").ok());
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].Status, "error");
  EXPECT_THAT(runs[0].Detail, HasSubstr("destino no disponible"));

  ASSERT_EQ(::rename((dest + "-fuera").c_str(), dest.c_str()), 0);
  ASSERT_FALSE(d.RunJob(kBg, "casa", FromUnix(1'780'000'300)));
  EXPECT_EQ(Runs()[0].Status, "ok");
}

TEST_F(RunTest, TwoRunsOfOneJob) {
  Daemon& d = StartUnlocked({{"casa", HourlyJob()}, {"otro", Job()}});
  auto hold = GatedBackup();
  MakeDue("casa");
  const Time pass = clock_.Now() + 2min;
  // Long overdue, yet a running job is never late.
  clock_.Set(clock_.Now() + 10h);

  Error first;
  std::thread api([&] { first = d.RunJob(kBg, "casa", clock_.Now()); });
  gate_.WaitEntered();
  EXPECT_EQ(d.RunJob(kBg, "casa", clock_.Now()).text(), "el job casa ya está en ejecución");
  auto st = d.Status(kBg);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Running, std::vector<std::string>{"casa"});
  EXPECT_EQ(st->Progress.at("casa"), api::Progress{});  // no report yet: zero figures
  ASSERT_EQ(st->Jobs.size(), 2u);
  EXPECT_FALSE(st->Jobs[0].Late);
  EXPECT_EQ(json::Encode(ToJson(*st)["running"]), R"(["casa"])");

  // A scheduled pass that finds it running logs the refusal and still moves its times on.
  ASSERT_FALSE(d.TickOnce(kBg, pass));
  EXPECT_TRUE(logs_.HasPrefix("daemon: job casa vencido ("));
  EXPECT_TRUE(logs_.Has("daemon: job casa: el job casa ya está en ejecución"));
  EXPECT_EQ(UnixSeconds(JobRow("casa").LastFired), UnixSeconds(pass));
  EXPECT_NE(JobRow("casa").NextDue, kZeroTime);

  // Another job may run meanwhile.
  gate_.Open();
  api.join();
  EXPECT_FALSE(first) << first.text();
  ASSERT_FALSE(d.RunJob(kBg, "otro", clock_.Now()));
  EXPECT_EQ(Runs().size(), 2u);
}

TEST_F(RunTest, ProgressOfTheCurrentRunOnly) {
  Daemon& d = StartUnlocked({{"casa", Job()}});
  const api::Progress reported{3, 10, 500};
  {
    auto hold = GatedBackup(reported);
    std::thread run([&] { (void)d.RunJob(kBg, "casa", clock_.Now()); });
    gate_.WaitEntered();
    auto st = d.Status(kBg);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->Progress.at("casa"), reported);
    EXPECT_EQ(json::Encode(ToJson(*st)["progress"]),
              R"({"casa":{"chunksProcessed":3,"chunksTotal":10,"bytesUploaded":500}})");
    gate_.Open();
    run.join();
  }
  Gate second;
  api::Override<BackupSig> quiet(&api::Table::Backup,
                                 [&](const Context& ctx, api::StorePtr, api::BoxPtr, const std::string&, Time,
                                     const api::Options&) -> Result<api::BackupResult> {
                                   VEL_TRY(second.Pass(ctx));
                                   return Error::New("no hace falta terminar");
                                 });
  std::thread run([&] { (void)d.RunJob(kBg, "casa", clock_.Now()); });
  second.WaitEntered();
  auto st = d.Status(kBg);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Progress.at("casa"), api::Progress{});
  second.Open();
  run.join();
}

TEST_F(RunTest, CancelMarksTheRowCancelled) {
  Daemon& d = StartUnlocked({{"casa", Job()}});
  auto hold = GatedBackup();
  Error got;
  std::thread run([&] { got = d.RunJob(kBg, "casa", clock_.Now()); });
  gate_.WaitEntered();
  EXPECT_EQ(d.DeleteJob(kBg, "casa").text(), "el job casa tiene una copia en curso: cancélala antes de eliminarlo");
  ASSERT_FALSE(d.CancelJob("casa"));
  run.join();
  EXPECT_TRUE(got.Is(ErrKind::kCancelled)) << got.text();
  EXPECT_TRUE(logs_.Has("daemon: job casa cancelado por el usuario"));
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status, "cancelled");
  EXPECT_EQ(runs[0].Detail, kCancelDetail);
  EXPECT_EQ(d.CancelJob("casa").text(), "el job casa no está en ejecución");
  // Deleting the idle job keeps its history.
  ASSERT_FALSE(d.DeleteJob(kBg, "casa"));
  EXPECT_EQ(Runs().size(), 1u);
}

TEST_F(RunTest, DeadlineEndsAsError) {
  Daemon& d = StartUnlocked({{"casa", Job()}});
  auto hold = GatedBackup();
  Error got;
  // A slow build can reach a short limit before the run wrote its row (and then there is no
  // row, rightly): again with a longer limit, until the limit ends a run that has its row.
  for (std::chrono::milliseconds limit = 50ms; Runs().empty(); limit *= 2) {
    ASSERT_LT(limit, 1min);
    auto [ctx, cancel] = WithTimeout(kBg, limit);
    got = d.RunJob(ctx, "casa", clock_.Now());
    cancel();
    EXPECT_TRUE(got.Is(ErrKind::kDeadlineExceeded)) << got.text();
  }
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status, "error");
  EXPECT_EQ(runs[0].Detail, json::Encode(json::Value{{"error", got.text()}}));
}

// A run started through the API carries the API's run limit as its deadline; one that runs out
// of it is recorded as an error. The backup ends as if the limit had come, so the test waits for
// no clock (a short limit could also end a slow run before it wrote its row).
TEST_F(RunTest, ApiRunHasItsOwnLimit) {
  Options o = Opts();
  o.limits.RunLimit = 1h;
  Daemon& d = StartWith(UnlockedArgs({{"casa", Job()}}, "m"), o);
  std::optional<SteadyTime> deadline;
  api::Override<BackupSig> out_of_time(&api::Table::Backup,
                                       [&](const Context& ctx, api::StorePtr, api::BoxPtr, const std::string&, Time,
                                           const api::Options&) -> Result<api::BackupResult> {
                                         deadline = ctx.Deadline();
                                         return kErrDeadlineExceeded;
                                       });
  const SteadyTime before = std::chrono::steady_clock::now();
  d.StartRunJob("casa");
  d.StartRunJob("nadie");  // refused quietly: no row
  d.WaitBackground();
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GE(*deadline, before + 1h);
  EXPECT_LE(*deadline, std::chrono::steady_clock::now() + 1h);
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].JobID, "casa");
  EXPECT_EQ(runs[0].Status, "error");
}

TEST_F(RunTest, LockedPassDoesNothing) {
  StartArgs a;
  a.jobs["casa"] = Job();
  Daemon& d = Start(a);
  ASSERT_TRUE(d.Locked());
  MakeDue("casa");
  const Time stored_due = JobRow("casa").NextDue;
  ASSERT_FALSE(d.TickOnce(kBg, clock_.Now() + 2min));
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(JobRow("casa").NextDue, stored_due);
  EXPECT_FALSE(logs_.HasPrefix("daemon: job casa vencido"));
  EXPECT_EQ(d.RunJob(kBg, "casa", clock_.Now()).text(), kLockedText);
}

TEST_F(RunTest, PassJudgesEveryJob) {
  const jobs::Config hourly = HourlyJob();
  Daemon& d = StartUnlocked({{"a-roto", Job()}, {"b-hora", hourly}, {"c-manual", Job()}});
  {
    auto db = sqlite::Db::Open(Work() + "/state.db");
    ASSERT_TRUE(db.ok());
    ASSERT_FALSE((*db)->Exec("UPDATE job SET config = '[1]' WHERE id = 'a-roto'"));
  }
  const Time pass = clock_.Now() + 1s;
  ASSERT_FALSE(d.TickOnce(kBg, pass));
  EXPECT_TRUE(logs_.HasPrefix("daemon: job a-roto con config corrupta: "));
  // Not due: the decision's next time is stored, the last-fired time kept.
  scheduler::Decision want =
      scheduler::Decide("equipo-prueba", kZeroTime, kZeroTime, hourly.Schedule, pass, clock_.Now());
  ASSERT_FALSE(want.run);
  EXPECT_EQ(UnixSeconds(JobRow("b-hora").NextDue), UnixSeconds(want.next));
  EXPECT_EQ(JobRow("b-hora").LastFired, kZeroTime);
  EXPECT_EQ(JobRow("c-manual").NextDue, kZeroTime);
  EXPECT_TRUE(Runs().empty());

  // Due: it runs to its end within the pass, then its times move on.
  const Time later = JobRow("b-hora").NextDue + 1s;
  ASSERT_FALSE(d.TickOnce(kBg, later));
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status, "ok");
  EXPECT_EQ(runs[0].Started, FromUnix(UnixSeconds(later)));
  EXPECT_EQ(JobRow("b-hora").LastFired, FromUnix(UnixSeconds(later)));
  EXPECT_EQ(JobRow("b-hora").NextDue, FromUnix(UnixSeconds(hourly.Schedule.Due(later))));
}

TEST_F(RunTest, StopDuringScheduledRun) {
  Daemon& d = StartUnlocked({{"casa", HourlyJob()}, {"luego", HourlyJob()}});
  MakeDue("casa");
  {
    auto db = OpenState();
    ASSERT_FALSE(db->SetSchedule(kBg, "luego", kZeroTime, clock_.Now() + 1min));
  }
  // Both are due at the first pass, made at once with the clock's time.
  clock_.Set(clock_.Now() + 2min);
  const Time due_before = JobRow("casa").NextDue;

  auto hold = GatedBackup();
  auto [stop, cancel] = WithCancel(kBg);
  Error ended;
  std::thread loop([&, stop = stop] { ended = d.Loop(stop); });
  gate_.WaitEntered();
  cancel();
  loop.join();
  EXPECT_TRUE(ended.Is(kErrCanceled));
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);  // the later job was started with the ended context: no row
  EXPECT_EQ(runs[0].Status, "cancelled");
  EXPECT_EQ(runs[0].Detail, kCancelDetail);
  EXPECT_EQ(JobRow("casa").NextDue, due_before);  // times left as they were
  EXPECT_EQ(JobRow("casa").LastFired, kZeroTime);
  EXPECT_TRUE(logs_.Has("daemon: job luego: context canceled"));
  // The times not written because of the stop are what the stop means, not a failure to report.
  EXPECT_FALSE(logs_.HasPrefix("daemon: job casa: no se pudieron guardar")) << testing::PrintToString(logs_.All());
}

// The lines logged with this prefix, for a look at their causes.
std::vector<std::string> LinesStarting(LogLines& logs, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& l : logs.All()) {
    if (l.rfind(prefix, 0) == 0) found.push_back(l);
  }
  return found;
}

TEST_F(RunTest, FailedStateWritesAreLogged) {
  Daemon& d = StartUnlocked({{"casa", HourlyJob()}, {"luego", HourlyJob()}});
  MakeDue("casa");
  {
    // A database that refuses these writes, as a full or damaged disk would.
    auto db = sqlite::Db::Open(Work() + "/state.db");
    ASSERT_TRUE(db.ok());
    ASSERT_FALSE(
        (*db)->Exec("CREATE TRIGGER no_times BEFORE UPDATE OF next_due ON job "
                    "BEGIN SELECT RAISE(ABORT, 'disco lleno'); END"));
    ASSERT_FALSE(
        (*db)->Exec("CREATE TRIGGER no_finish BEFORE UPDATE OF finished ON run "
                    "BEGIN SELECT RAISE(ABORT, 'disco lleno'); END"));
  }
  api::Override<BackupSig> failing(
      &api::Table::Backup,
      [](const Context&, api::StorePtr, api::BoxPtr, const std::string&, Time,
         const api::Options&) -> Result<api::BackupResult> { return Error::New("lectura imposible"); });

  // A due job whose run fails and whose row and times cannot be written; a job that is not
  // due, whose next time cannot be written.
  ASSERT_FALSE(d.TickOnce(kBg, clock_.Now() + 2min));
  auto closing = LinesStarting(logs_, "daemon: job casa: no se pudo cerrar la ejecución 1 como error: ");
  ASSERT_EQ(closing.size(), 1u) << testing::PrintToString(logs_.All());
  EXPECT_THAT(closing[0], HasSubstr("disco lleno"));
  EXPECT_TRUE(logs_.Has("daemon: job casa: lectura imposible"));
  for (const std::string id : {"casa", "luego"}) {
    auto times = LinesStarting(logs_, "daemon: job " + id + ": no se pudieron guardar sus horas de programación: ");
    ASSERT_EQ(times.size(), 1u) << id << ": " << testing::PrintToString(logs_.All());
    EXPECT_THAT(times[0], HasSubstr("disco lleno"));
  }
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Runs()[0].Status, "running");  // closed as "error" at the next start

  // A run started over the API: nobody waits for it, so its failure is logged.
  logs_.Clear();
  d.StartRunJob("casa");
  d.StartRunJob("nadie");
  d.WaitBackground();
  EXPECT_TRUE(logs_.Has("daemon: job casa: lectura imposible")) << testing::PrintToString(logs_.All());
  EXPECT_TRUE(logs_.HasPrefix("daemon: job casa: no se pudo cerrar la ejecución 2 como error: "));
  EXPECT_TRUE(logs_.Has("daemon: job nadie: job \"nadie\" no declarado"));
}

TEST_F(RunTest, LoopPassesAtOnceEvenWhenStopped) {
  Daemon& d = StartUnlocked();
  d.Close();  // every pass fails on the closed database and says so
  auto [stop, cancel] = WithCancel(kBg);
  cancel();
  EXPECT_TRUE(d.Loop(stop).Is(kErrCanceled));
  EXPECT_TRUE(logs_.HasPrefix("daemon: tick: "));
}

TEST_F(RunTest, ScrubDecisionTable) {
  Daemon& d = StartUnlocked();
  int scrubs = 0;
  api::Override<ScrubSig> count(&api::Table::Scrub, [&](const Context&, api::StorePtr, api::BoxPtr,
                                                        const api::Manifest&, const api::ScrubOptions&) {
    ++scrubs;
    return api::ScrubResult{api::ScrubReport{}, {}};
  });
  struct Case {
    int scrubEvery;
    int64_t runId;
    bool scrub;
  };
  const Case cases[] = {{0, 6, false}, {0, 7, true},   {-3, 14, true}, {0, 15, false},
                        {1, 16, true}, {3, 17, false}, {3, 18, true},  {7, 21, true}};
  int64_t next_id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runId);
    auto db = OpenState();
    for (; next_id < c.runId; ++next_id) ASSERT_TRUE(db->StartRun(kBg, "relleno", FromUnix(1)).ok());
    jobs::Config cfg = Job();
    cfg.ScrubEvery = c.scrubEvery;
    ASSERT_FALSE(d.UpsertJob(kBg, "casa", cfg));
    const int before = scrubs;
    ASSERT_FALSE(d.RunJob(kBg, "casa", clock_.Now()));
    ++next_id;
    EXPECT_EQ(scrubs - before, c.scrub ? 1 : 0);
    EXPECT_EQ(Runs()[0].ID, c.runId);
  }
}

TEST(TickerTest, LateTickIsTakenOnceWithItsOwnTime) {
  const SteadyTime t0{};
  Ticker t(t0, 30s);
  EXPECT_EQ(t.Next(), t0 + 30s);
  // On time.
  EXPECT_EQ(t.Take(t0 + 30s), 0s);
  EXPECT_EQ(t.Next(), t0 + 60s);
  // A pass ran until 2 min 15 s: the tick of 60 s is taken late, those of 90 and 120 s dropped.
  EXPECT_EQ(t.Take(t0 + 135s), 75s);
  EXPECT_EQ(t.Next(), t0 + 150s);
  EXPECT_EQ(t.Take(t0 + 150s), 0s);
  EXPECT_EQ(t.Next(), t0 + 180s);
}

}  // namespace
}  // namespace vel::daemon

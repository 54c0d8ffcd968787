/*
 * Exercises CopyJobsInTurn from the outside: a pass runs against a service on a socket, and the
 * tests compare the requests that arrived, the news told and the count returned. SteppedService
 * plays the service, measuring the length of a run in status reads instead of time; its settings
 * are filled in before the pass starts, since the handler reads them while it serves. CopyNowTest
 * points VELATRA_PIPE at the socket, which is how PipeCall finds the fake. The last test starts
 * the real service program instead and also checks the runs it recorded.
 */
#include "desktop/src/lib/copy_now.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/mutex.h"
#include "base/testutil/testutil.h"
#include "desktop/src/lib/testing/fake_service.h"
#include "platform/files.h"
#include "platform/process.h"

namespace vel::desktop {
namespace {

using namespace testing;  // the fake service

// The grace spans about ten polls (200 ms over 20 ms), so a run lasting the default three reads is
// seen long before the pass would give up on it.
constexpr CopyPace kQuick{std::chrono::milliseconds(20), std::chrono::milliseconds(200)};

// A service whose jobs run for a few status reads after each run request, one record of
// every request and of which jobs were running at each read.
class SteppedService {
 public:
  SteppedService(std::string socket, std::vector<std::string> jobs) : jobs_(std::move(jobs)) {
    // Started in the body, once the other members exist, because the handler uses them through
    // `this`. The captured pointer also means that the object must stay where it was built.
    fake_.emplace(std::move(socket), [this](const FakeRequest& r) { return Answer(r); });
  }

  bool locked = false;
  // How many status reads list a job as running after its run request. Counting reads keeps the
  // result independent of how fast the machine is.
  int reads_per_run = 3;
  // Moved into the counters at the first status read and then cleared, so each job here gets one
  // run that nobody asked for.
  std::vector<std::string> already_running;  // running before any request
  std::vector<std::string> never_start;      // run requests taken but never run
  std::vector<std::string> restore_only;     // jobs only restored from

  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const FakeRequest& r : fake_->requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // The most jobs seen running at once.
  int MostAtOnce() {
    MutexLock lock(mu_);
    return most_;
  }
  // Destroys the fake in the middle of a test. Lines() reads through fake_, so it must not be
  // called after this.
  void Vanish() { fake_.reset(); }

 private:
  // A POST sets a job's counter; any other request is taken as a status read and uses up one read
  // of each running job. With reads_per_run at 3, the three reads after the POST list the job and
  // the fourth does not, which is how the pass learns that it ended.
  FakeAnswer Answer(const FakeRequest& r) {
    MutexLock lock(mu_);
    if (r.method == "POST") {
      for (const std::string& j : jobs_) {
        // The path is matched against the encoded id, so "mis docs" only starts if the request
        // says mis%20docs. A job in never_start matches nothing here but still gets the 200 below,
        // like a run accepted and never begun.
        if (r.path == "/v1/jobs/" + PercentEncodeId(j) + "/run" &&
            std::find(never_start.begin(), never_start.end(), j) == never_start.end()) {
          left_[j] = reads_per_run;
        }
      }
      return FakeAnswer{HttpAnswer(200, R"({"started":"x"})")};
    }
    // emplace leaves an existing counter alone, so a run already set by a POST is not made longer.
    for (const std::string& j : already_running) left_.emplace(j, reads_per_run);
    already_running.clear();
    json::Value running = json::Value::array();
    for (auto& [job, left] : left_) {
      // Listed first and counted down after, so a counter of 1 still shows the job once. At 0 the
      // entry stays in the map but is no longer reported.
      if (left > 0) {
        running.push_back(job);
        --left;
      }
    }
    // Keeps the highest count over all reads; a single read with two jobs listed is enough to fail
    // the tests that expect 1.
    most_ = std::max(most_, static_cast<int>(running.size()));
    json::Value jobs = json::Value::array();
    for (const std::string& j : jobs_) {
      json::Value job = {{"id", j}};
      // The key is written only for these jobs; for the others it is absent, not false.
      if (std::find(restore_only.begin(), restore_only.end(), j) != restore_only.end()) job["restoreOnly"] = true;
      jobs.push_back(std::move(job));
    }
    json::Value status = {{"locked", locked}, {"running", running}, {"jobs", jobs}};
    return FakeAnswer{HttpAnswer(200, status.dump())};
  }

  std::vector<std::string> jobs_;
  Mutex mu_;
  std::map<std::string, int> left_ VEL_GUARDED_BY(mu_);
  int most_ VEL_GUARDED_BY(mu_) = 0;
  // Declared last so that it is destroyed first, before the counters and the mutex that its
  // handler uses.
  std::optional<FakeService> fake_;
};

class CopyNowTest : public ::testing::Test {
 protected:
  // Runs a whole pass on the test's own thread and returns the news in the order told; the count
  // is left in ran_.
  std::vector<CopyNews> Pass(CopyPace pace = kQuick) {
    std::vector<CopyNews> news;
    ran_ = CopyJobsInTurn(
        Context::Background(), PipeCall(Context::Background()), [&](const CopyNews& n) { news.push_back(n); }, pace);
    return news;
  }
  // Starts at -1 because 0 is a real result, that of a pass that could not run anything.
  int ran_ = -1;
  testutil::TempDir dir_;
  // Built from dir_ and used in turn by env_, so the order of these declarations matters.
  std::string socket_ = dir_.Sub("s");
  testutil::ScopedEnv env_{"VELATRA_PIPE", socket_};
};

TEST_F(CopyNowTest, RunsEveryJobInTurnAndSaysHowItGoes) {
  SteppedService svc(socket_, {"fotos", "mis docs", "año"});
  auto news = Pass();
  EXPECT_EQ(ran_, 3);
  EXPECT_EQ(svc.MostAtOnce(), 1) << "one job at a time";
  // Each run request comes only once the job before has been seen running and then ended.
  std::vector<std::string> posts;
  for (const std::string& line : svc.Lines()) {
    if (line.starts_with("POST")) posts.push_back(line);
  }
  // The ids travel percent-encoded as UTF-8: the space becomes %20 and "ñ", two bytes long,
  // becomes %C3%B1. The news below keeps them as written.
  EXPECT_EQ(posts, (std::vector<std::string>{"POST /v1/jobs/fotos/run", "POST /v1/jobs/mis%20docs/run",
                                             "POST /v1/jobs/a%C3%B1o/run"}));
  EXPECT_EQ(news, (std::vector<CopyNews>{{"Copiar ahora: copiando «fotos» (1 de 3)…", false},
                                         {"Copiar ahora: copiando «mis docs» (2 de 3)…", false},
                                         {"Copiar ahora: copiando «año» (3 de 3)…", false},
                                         {"Copiar ahora: terminadas las 3 copias", false}}));
}

TEST_F(CopyNowTest, AJobAlreadyRunningIsWaitedForNotStartedAgain) {
  SteppedService svc(socket_, {"a", "b"});
  svc.already_running = {"a"};
  Pass();
  std::vector<std::string> posts;
  for (const std::string& line : svc.Lines()) {
    if (line.starts_with("POST")) posts.push_back(line);
  }
  // "a" is listed as running at the first read, so it gets no POST, and "b" gets its own only
  // after the reads of "a" are used up; otherwise both would be listed together and the next check
  // would see 2.
  EXPECT_EQ(posts, std::vector<std::string>{"POST /v1/jobs/b/run"});
  EXPECT_EQ(svc.MostAtOnce(), 1);
}

// A job kept only to restore from (a new computer's) has nothing to copy: it is never asked to
// run, which would only fail and say the last copy failed.
TEST_F(CopyNowTest, AJobOnlyRestoredFromIsNotRun) {
  {
    SteppedService svc(socket_, {"casa", "disco"});
    svc.restore_only = {"disco"};
    auto news = Pass();
    EXPECT_EQ(ran_, 1);
    std::vector<std::string> posts;
    for (const std::string& line : svc.Lines()) {
      if (line.starts_with("POST")) posts.push_back(line);
    }
    EXPECT_EQ(posts, std::vector<std::string>{"POST /v1/jobs/casa/run"});
    // With a single job to copy the closing line is in the singular and carries no number. The
    // restore-only job is not counted in it.
    EXPECT_EQ(news.back(), (CopyNews{"Copiar ahora: terminada la copia", false}));
  }
  // The service above lives in its own block so that it is gone before this one takes the same
  // socket path.
  SteppedService svc(socket_, {"disco"});
  svc.restore_only = {"disco"};
  EXPECT_EQ(Pass(), (std::vector<CopyNews>{{"Copiar ahora: todavía no has elegido qué copiar en este equipo", true}}));
  // One read is enough to know that there is nothing to copy, so the pass ends without polling.
  EXPECT_EQ(svc.Lines(), std::vector<std::string>{"GET /v1/status"});
}

TEST_F(CopyNowTest, ARunThatNeverShowsIsLeftAfterTheGrace) {
  SteppedService svc(socket_, {"roto", "b"});
  svc.never_start = {"roto"};
  auto news = Pass();
  // "roto" is accepted with a 200 but never listed as running, so the pass waits out the 200 ms
  // and goes on to "b". It still counts as one of the two.
  EXPECT_EQ(ran_, 2);
  EXPECT_EQ(news.back(), (CopyNews{"Copiar ahora: terminadas las 2 copias", false}));
}

TEST_F(CopyNowTest, SaysWhyWhenItCannot) {
  // No service has been created on the socket yet, so the very first read fails to connect.
  EXPECT_EQ(Pass(), (std::vector<CopyNews>{{"Copiar ahora: no se puede, no hay conexión con el servicio", true}}));
  EXPECT_EQ(ran_, 0);
  {
    SteppedService svc(socket_, {"a"});
    svc.locked = true;
    EXPECT_EQ(
        Pass(),
        (std::vector<CopyNews>{{"Copiar ahora: no se puede, Velatra está bloqueado (falta la passphrase)", true}}));
    EXPECT_EQ(svc.Lines(), std::vector<std::string>{"GET /v1/status"}) << "nothing is asked to run";
  }
  {
    SteppedService svc(socket_, {});
    // An empty job list has a text of its own, different from that of a list holding only
    // restore-only jobs.
    EXPECT_EQ(Pass(), (std::vector<CopyNews>{{"Copiar ahora: no hay copias configuradas", true}}));
  }
  {
    // Here the service does answer, so the news must speak of an error and not of a missing
    // connection.
    FakeService svc(socket_, [](const FakeRequest&) { return FakeAnswer{HttpAnswer(500, R"({"error":"x"})")}; });
    EXPECT_EQ(Pass(), (std::vector<CopyNews>{{"Copiar ahora: no se puede, el servicio responde con error", true}}));
  }
}

TEST_F(CopyNowTest, StopsAndSaysSoWhenTheServiceGoesAwayOrLocksMidway) {
  {
    SteppedService svc(socket_, {"a", "b"});
    // At one read every 20 ms, 1000 reads take at least 20 s, so "a" is still running when the
    // service vanishes.
    svc.reads_per_run = 1000;
    std::vector<CopyNews> news;
    std::thread pass([&] {
      CopyJobsInTurn(
          Context::Background(), PipeCall(Context::Background()), [&](const CopyNews& n) { news.push_back(n); },
          kQuick);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    svc.Vanish();
    // The other thread appends to news without a lock, so the list may be read only after the
    // join.
    pass.join();
    ASSERT_FALSE(news.empty());
    EXPECT_EQ(news.back(),
              (CopyNews{"Copiar ahora: se detuvo en «a» (1 de 2): no hay conexión con el servicio", true}));
  }
}

TEST_F(CopyNowTest, EndsWithItsContext) {
  SteppedService svc(socket_, {"a", "b"});
  svc.reads_per_run = 1000;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<CopyNews> news;  // read only once the pass has ended
  // Lets this thread see that the first news has come without touching news, which belongs to the
  // pass until the join.
  std::atomic<int> told{0};
  // ctx is a structured binding, which some compilers refuse to capture through a plain [&]; the
  // init-capture gives the lambda an ordinary reference.
  std::thread pass([&, &ctx = ctx] {
    // The requests themselves are not cut short here: the pass must end at its own waits.
    CopyJobsInTurn(
        ctx, PipeCall(Context::Background()),
        [&](const CopyNews& n) {
          news.push_back(n);
          ++told;
        },
        kQuick);
  });
  // Cancelled while the first job runs (it reads its status for much longer than this waits).
  for (int i = 0; i < 1000 && told.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Reached as soon as the first news is told, or after about 10 s at the latest (1000 waits of 10
  // ms), while the run of "a" needs 20 s or more.
  cancel();
  pass.join();
  // Cancelling adds no closing line: neither a "terminada" nor a problem is told, and "b" is never
  // announced.
  EXPECT_EQ(news, (std::vector<CopyNews>{{"Copiar ahora: copiando «a» (1 de 2)…", false}}));
}

// Against the real service: two jobs on one folder, which could never run at once, both copied.
TEST(CopyNowWithTheService, TwoJobsOnOneFolderBothCopy) {
  testutil::TempDir dir;
  const std::string socket = dir.Sub("velatrad.sock");
  testutil::WriteFile(dir.Sub("src/a.txt"), std::string(3 << 20, 'a'));
  testutil::WriteFile(dir.Sub("src/b.txt"), "b");
  // Both jobs share the root and differ only in the destination, which is what keeps them from
  // running at once.
  auto job = [&](const std::string& dest) {
    return json::Value{{"root", dir.Sub("src")},
                       {"destinations", json::Value::array({{{"id", dest}, {"type", "fs"}, {"path", dir.Sub(dest)}}})},
                       {"schedule", json::Value::object()}};  // manual: only runs when asked
  };
  json::Value config = {{"workDir", dir.Sub("trabajo")},
                        {"socket", socket},
                        {"noOsKeychain", true},
                        {"machineId", "equipo-prueba"},
                        {"dataKeyHex", std::string(64, '1')},
                        {"idKeyHex", std::string(64, '2')},
                        {"jobs", {{"uno", job("d1")}, {"dos", job("d2")}}}};
  const std::string text = config.dump();  // private: it holds the machine's keys
  ASSERT_FALSE(platform::WriteFileAtomic(dir.Sub("config.json"), AsBytes(text)));
  platform::SpawnOptions opts;
  opts.argv = {VELATRAD_BIN, "-config", dir.Sub("config.json")};
  // Taken before VELATRA_PIPE is set below, so the service gets its socket from the config file
  // and not from this test's variable.
  opts.env = platform::CurrentEnvironment();
  opts.in = opts.out = opts.err = platform::Stdio::kNull;
  auto service = platform::Process::Spawn(opts);
  ASSERT_TRUE(service.ok()) << service.error().text();
  testutil::ScopedEnv pipe("VELATRA_PIPE", socket);
  const auto call = PipeCall(Context::Background());
  // Waits until the service answers, for 300 pauses of 50 ms (15 s) at most. Running out of tries
  // does not fail here; the checks on the pass would then fail.
  for (int i = 0; i < 300 && !call("GET", "/v1/setup").ok(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  std::vector<CopyNews> news;
  // So small a copy may start and end between two reads 100 ms apart; the pass then waits out the
  // 5 s grace before the next job.
  int ran = CopyJobsInTurn(Context::Background(), call, [&](const CopyNews& n) { news.push_back(n); },
                           {std::chrono::milliseconds(100), std::chrono::seconds(5)});
  EXPECT_EQ(ran, 2);
  ASSERT_FALSE(news.empty());
  EXPECT_EQ(news.back(), (CopyNews{"Copiar ahora: terminadas las 2 copias", false}));
  auto runs = call("GET", "/v1/runs?n=10");
  ASSERT_TRUE(runs.ok()) << runs.error().text();
  auto rows = json::Parse(runs->body).value();
  ASSERT_EQ(rows.size(), 2u) << runs->body;
  // The pass only counts jobs; that the copies really succeeded is known from the service's own
  // records.
  for (const json::Value& row : rows) EXPECT_EQ(row["status"], "ok") << row.dump();
  EXPECT_EQ(FetchTrayText(call), "Velatra — al día");

  // The disk of "dos" unplugged: its next copy fails, and the tray says so.
  std::filesystem::remove_all(dir.Sub("d2"));
  ASSERT_TRUE(call("POST", "/v1/jobs/dos/run").ok());
  for (;;) {
    auto newest = call("GET", "/v1/runs?n=1");
    ASSERT_TRUE(newest.ok());
    auto row = json::Parse(newest->body).value();
    // The two runs of the pass came first, so the new one is number 3. Checking the id keeps the
    // loop from accepting the finished run 2 as the newest before run 3 is recorded.
    if (row.size() == 1 && row[0]["id"] == 3 && row[0]["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(FetchTrayText(call), "Velatra — la última copia falló");
}

}  // namespace
}  // namespace vel::desktop

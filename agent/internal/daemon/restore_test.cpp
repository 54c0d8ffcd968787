// Backup points, browsing and restores.
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "agent/internal/daemon/daemon_testing.h"
#include "engine/internal/store/limits.h"
#include "platform/fsmeta.h"

namespace vel::daemon {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using namespace std::chrono_literals;

using RestoreSig = Error(const Context&, api::StorePtr, api::BoxPtr, const api::Manifest&, const std::string&,
                         const api::RestoreOptions&);

// The chunk files of a folder destination.
std::vector<std::string> ChunkFiles(const std::string& dest) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dest)) {
    if (e.is_regular_file() && e.path().filename().string().size() == 64) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class RestoreTest : public CoreTest {
 protected:
  RestoreTest() : real_restore_(api::Fn.RestoreWith) {}

  // A small tree with nested folders, an empty folder, a link and an empty file.
  std::string MakeTree() {
    const std::string root = tmp_.Sub("root");
    testutil::WriteFile(root + "/hola.txt", "hola, mundo\n");
    testutil::WriteFile(root + "/vacio.txt", "");
    testutil::WriteFile(root + "/docs/informe.md", std::string(300000, 'x') + "fin");
    testutil::WriteFile(root + "/docs/2024/enero.csv", "a,b\n1,2\n");
    EXPECT_FALSE(platform::MkdirAll(root + "/sin-nada"));
    EXPECT_FALSE(platform::MakeSymlink("hola.txt", root + "/enlace"));
    return root;
  }

  jobs::Config Job() { return FolderJob(tmp_.Sub("root"), tmp_.Sub("copias")); }

  // A job of two folder destinations whose every run verifies its point.
  static jobs::Config TwoFolderJob(const std::string& root, const std::string& first, const std::string& second) {
    jobs::Config c = FolderJob(root, first);
    c.Destinations.push_back(c.Destinations.front());
    c.Destinations.back().Path = second;
    c.ScrubEvery = 1;
    return c;
  }

  api::Override<RestoreSig> GatedRestore() {
    return api::Override<RestoreSig>(
        &api::Table::RestoreWith,
        [this](const Context& ctx, api::StorePtr st, api::BoxPtr box, const api::Manifest& m, const std::string& out,
               const api::RestoreOptions& o) -> Error {
          VEL_TRY(gate_.Pass(ctx));
          return real_restore_(ctx, std::move(st), std::move(box), m, out, o);
        });
  }

  RestoreState StateOf(const std::string& job) {
    auto st = d_->Status(kBg);
    EXPECT_TRUE(st.ok());
    auto it = st->Restores.find(job);
    EXPECT_NE(it, st->Restores.end()) << job;
    return it != st->Restores.end() ? it->second : RestoreState{};
  }

  // Restores `point` (or its `folder`) of "casa" into `out` and waits for it to end: how it
  // ended, or a state with no status when the restore was refused.
  RestoreState Restored(Daemon& d, const std::string& point, const std::string& out, const std::string& folder = "") {
    Error refused = d.Restore(kBg, "casa", point, folder, out);
    EXPECT_FALSE(refused) << refused.text();
    if (refused) return {};
    d.WaitBackground();
    return StateOf("casa");
  }

  // Restores `point` of "casa" into `out`: it ends "ok", and `out` is the same as `root`.
  void ExpectRestoresAs(Daemon& d, const std::string& point, const std::string& root, const std::string& out) {
    RestoreState r = Restored(d, point, out);
    EXPECT_EQ(r.Status, "ok") << out << ": " << r.Error;
    EXPECT_EQ(Diff(root, out), 0) << out;
  }

  // Runs "casa" once at each of `times` (Unix seconds) and lists its points into `points`: one a
  // run. Call it within ASSERT_NO_FATAL_FAILURE.
  void RunAt(Daemon& d, std::initializer_list<int64_t> times, std::vector<Point>& points) {
    for (int64_t at : times) ASSERT_FALSE(d.RunJob(kBg, "casa", FromUnix(at)));
    auto listed = d.Points(kBg, "casa");
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    ASSERT_EQ(listed->size(), times.size());
    points = *listed;
  }

  // The line the core logs when a restore or a check drops `n` chunks of the folder destination
  // `dest` from its index.
  static std::string DroppedLine(int n, const std::string& dest) {
    return fmt::format(
        "jobs: {} chunks ausentes o dañados en fs:{} salen del índice: la próxima copia los vuelve a subir", n, dest);
  }

  // A job's only point after one run.
  std::string BackUp(Daemon& d, const std::string& job) {
    EXPECT_FALSE(d.RunJob(kBg, job, clock_.Now()));
    auto points = d.Points(kBg, job);
    EXPECT_TRUE(points.ok()) << points.error().text();
    return points.ok() && !points->empty() ? points->front().Key : "";
  }

  static int Diff(const std::string& a, const std::string& b) {
    return std::system(("diff -r --no-dereference " + a + " " + b + " >/dev/null 2>&1").c_str());
  }

  std::function<RestoreSig> real_restore_;
  Gate gate_;
};

TEST_F(RestoreTest, RoundTripThroughAFolderDestination) {
  const std::string root = MakeTree();
  Daemon& d = StartUnlocked({{"casa", Job()}});
  const std::string point = BackUp(d, "casa");
  ASSERT_FALSE(point.empty());

  auto points = d.Points(kBg, "casa");
  ASSERT_TRUE(points.ok());
  ASSERT_EQ(points->size(), 1u);
  const Point& p = points->front();
  EXPECT_GT(p.Files, 5);
  EXPECT_EQ(p.Bytes, 12 + 300003 + 8);
  EXPECT_EQ(p.Skipped, 0);
  EXPECT_FALSE(p.MixedInstants);

  auto top = d.Browse(kBg, "casa", point, "");
  ASSERT_TRUE(top.ok()) << top.error().text();
  std::vector<std::string> names;
  for (const auto& e : *top) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "sin-nada", "enlace", "hola.txt", "vacio.txt"}));
  auto docs = d.Browse(kBg, "casa", point, "docs");
  ASSERT_TRUE(docs.ok());
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].Name, "2024");

  const std::string out = tmp_.Sub("restaurado");
  RestoreState r = Restored(d, point, out);
  EXPECT_EQ(r.Status, "ok") << r.Error;
  EXPECT_EQ(r.Out, out);
  EXPECT_EQ(r.Started, clock_.Now());
  EXPECT_EQ(r.Finished, clock_.Now());
  EXPECT_GT(r.Progress.FilesDone, 0);
  json::Value v = ToJson(r);
  EXPECT_FALSE(v.contains("folder"));
  EXPECT_FALSE(v.contains("error"));
  EXPECT_FALSE(v.contains("notRestoredCounts"));
  EXPECT_FALSE(v.contains("attrsNotRestored"));
  EXPECT_EQ(v["started"], FormatRFC3339(clock_.Now(), true));
  EXPECT_TRUE(logs_.Has("restore casa: OK en " + out));
  EXPECT_EQ(Diff(root, out), 0);

  // One folder only: it lands under its own path in the output folder.
  const std::string out2 = tmp_.Sub("solo-docs");
  RestoreState docs_only = Restored(d, point, out2, "docs");
  EXPECT_EQ(docs_only.Status, "ok");
  EXPECT_EQ(ToJson(docs_only)["folder"], "docs");
  EXPECT_EQ(Diff(root + "/docs", out2 + "/docs"), 0);
  EXPECT_FALSE(platform::Exists(out2 + "/hola.txt"));
}

// A device node is never made again: the restore still ends "ok", and its state says what it
// left out and why, as the page shows it.
TEST_F(RestoreTest, EntriesNotMadeAreToldInTheRestoreState) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node to back up needs root";
  MakeTree();
  ASSERT_EQ(::mknod(tmp_.Sub("root/docs/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  Daemon& d = StartUnlocked({{"casa", Job()}});
  const std::string point = BackUp(d, "casa");
  const std::string out = tmp_.Sub("restaurado");
  json::Value v = ToJson(Restored(d, point, out));
  EXPECT_EQ(v["status"], "ok");
  EXPECT_EQ(json::Encode(v["notRestored"]), R"([{"path":"docs/null","reason":"device"}])");
  EXPECT_EQ(json::Encode(v["notRestoredCounts"]), R"({"device":1})");
  EXPECT_TRUE(logs_.Has("restore casa: OK en " + out + " (con entradas o atributos sin restaurar)"));
  EXPECT_FALSE(platform::Exists(out + "/docs/null"));
}

TEST_F(RestoreTest, SharedDestinationShowsOtherJobsPoints) {
  MakeTree();
  testutil::WriteFile(tmp_.Sub("otra/fichero"), "de otro job");
  Daemon& d = StartUnlocked({{"casa", Job()}, {"otra", FolderJob(tmp_.Sub("otra"), tmp_.Sub("copias"))}});
  ASSERT_FALSE(d.RunJob(kBg, "casa", FromUnix(1'780'000'000)));
  ASSERT_FALSE(d.RunJob(kBg, "otra", FromUnix(1'780'000'100)));
  auto points = d.Points(kBg, "casa");
  ASSERT_TRUE(points.ok()) << points.error().text();
  ASSERT_EQ(points->size(), 2u);
  // Newest first: the other job's point, of its one file.
  EXPECT_GT((*points)[0].CreatedAt, (*points)[1].CreatedAt);
  EXPECT_EQ((*points)[0].Files, 1);
  EXPECT_GT((*points)[1].Files, 5);

  // A destination without points answers an empty list.
  ASSERT_FALSE(d.UpsertJob(kBg, "nueva", FolderJob(tmp_.Sub("otra"), tmp_.Sub("vacia"))));
  auto none = d.Points(kBg, "nueva");
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_TRUE(none->empty());
}

// A damaged manifest is a damaged point, shown as such with what it means; the others list and
// restore as before. With every manifest damaged, each is still one point's notice, never the
// listing's failure.
TEST_F(RestoreTest, ADamagedManifestIsShownAsSuchAndHidesNoOtherPoint) {
  const std::string root = MakeTree();
  Daemon& d = StartUnlocked({{"casa", Job()}});
  std::vector<Point> all;
  ASSERT_NO_FATAL_FAILURE(RunAt(d, {1'780'000'000, 1'780'000'100, 1'780'000'200}, all));
  const std::string damaged = all[1].Key;
  testutil::FlipBit(tmp_.Sub("copias/") + damaged, 40);

  auto points = d.Points(kBg, "casa");
  ASSERT_TRUE(points.ok()) << points.error().text();
  ASSERT_EQ(points->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*points)[i].Key, all[i].Key);
  const Point& bad = (*points)[1];
  EXPECT_TRUE(bad.Unreadable);
  EXPECT_TRUE(bad.Destinations.empty());
  EXPECT_THAT(bad.Notice, StartsWith("punto dañado: no se puede leer en fs:" + tmp_.Sub("copias") + " ("));
  EXPECT_THAT(bad.Notice, HasSubstr("no se puede restaurar"));
  EXPECT_EQ(json::Encode(ToJson(bad)).find("\"unreadable\":true") != std::string::npos, true);

  for (const Point& p : {(*points)[0], (*points)[2]}) {
    EXPECT_FALSE(p.Unreadable);
    EXPECT_EQ(p.Notice, "");
    const std::string out = tmp_.Sub("de-" + std::to_string(UnixSeconds(p.CreatedAt)));
    ExpectRestoresAs(d, p.Key, root, out);
  }

  for (const Point& p : {(*points)[0], (*points)[2]}) testutil::FlipBit(tmp_.Sub("copias/") + p.Key, 40);
  auto none = d.Points(kBg, "casa");
  ASSERT_TRUE(none.ok()) << none.error().text();
  ASSERT_EQ(none->size(), 3u);
  for (const Point& p : *none) EXPECT_THAT(p.Notice, StartsWith("punto dañado: ")) << p.Key;
}

// A restore that cannot read a chunk drops it from the destination's chunk index: the next
// run stores it again, and the point it writes restores.
TEST_F(RestoreTest, AChunkARestoreCannotReadIsStoredAgainByTheNextRun) {
  const std::string root = MakeTree();
  Daemon& d = StartUnlocked({{"casa", Job()}});
  BackUp(d, "casa");
  const std::vector<std::string> chunks = ChunkFiles(tmp_.Sub("copias"));
  ASSERT_FALSE(chunks.empty());
  const std::string chunk = chunks.back();
  // Missing, or something planted in its place that is no chunk: a link to an endless device, a
  // FIFO that would block the reader for good, a huge sparse file. Each is damage.
  struct Plant {
    const char* what;
    std::function<void(const std::string&)> make;
  } plants[] = {
      {"ausente", [](const std::string& p) { ASSERT_FALSE(platform::RemoveFile(p)); }},
      {"enlace a /dev/zero",
       [](const std::string& p) {
         ASSERT_FALSE(platform::RemoveFile(p));
         ASSERT_FALSE(platform::MakeSymlink("/dev/zero", p));
       }},
      {"FIFO",
       [](const std::string& p) {
         ASSERT_FALSE(platform::RemoveFile(p));
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
      {"disperso de 64 GB", [](const std::string& p) { std::filesystem::resize_file(p, uintmax_t{64} << 30); }},
  };
  int dropped = 0;
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.what);
    auto points = d.Points(kBg, "casa");
    ASSERT_TRUE(points.ok()) << points.error().text();
    const std::string point = points->front().Key;
    plant.make(chunk);

    EXPECT_EQ(Restored(d, point, tmp_.Sub(fmt::format("fallida-{}", dropped))).Status, "error");
    int lines = 0;
    for (const std::string& l : logs_.All()) lines += l == DroppedLine(1, tmp_.Sub("copias"));
    EXPECT_EQ(lines, ++dropped);

    ASSERT_FALSE(d.RunJob(kBg, "casa", clock_.Now() + std::chrono::seconds(60 * dropped)));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(chunk)));
    EXPECT_LE(std::filesystem::file_size(chunk), uintmax_t{store::MaxChunkObjectBytes()});
    points = d.Points(kBg, "casa");
    ASSERT_TRUE(points.ok());
    const std::string out = tmp_.Sub(fmt::format("sana-{}", dropped));
    ExpectRestoresAs(d, points->front().Key, root, out);
  }
}

// A manifest planted beside the real ones that is no manifest (a huge sparse file, a link to an
// endless device, a FIFO, a file past the cap) is taken as damaged at once: the listing neither
// waits nor swells, and the real points are still listed and restore.
TEST_F(RestoreTest, APlantedManifestThatIsNoManifestHidesNoPoint) {
  const std::string root = MakeTree();
  Daemon& d = StartUnlocked({{"casa", Job()}});
  std::vector<Point> real;
  ASSERT_NO_FATAL_FAILURE(RunAt(d, {1'780'000'000, 1'780'000'200}, real));
  const std::string folder = tmp_.Sub("copias/") + platform::DirName(real.front().Key);
  const std::string sparse = folder + "/1780000100.json", zero = folder + "/1780000101.json",
                    fifo = folder + "/1780000102.json", big = folder + "/1780000103.json";
  testutil::WriteFile(sparse, "");
  std::filesystem::resize_file(sparse, uintmax_t{64} << 30);
  ASSERT_FALSE(platform::MakeSymlink("/dev/zero", zero));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testutil::WriteFile(big, "");
  std::filesystem::resize_file(big, uintmax_t{store::kMaxMetaObjectBytes} + 1);

  // The planted files that are files show as damaged points; the listing of the real ones is
  // as before.
  for (int i = 0; i < 3; ++i) {
    auto points = d.Points(kBg, "casa");
    ASSERT_TRUE(points.ok()) << points.error().text();
    std::vector<std::string> whole;
    for (const Point& p : *points) {
      if (!p.Unreadable) {
        whole.push_back(p.Key);
        continue;
      }
      EXPECT_THAT(p.Notice, StartsWith("punto dañado: ")) << p.Key;
      EXPECT_TRUE(p.Key.ends_with("/1780000100.json") || p.Key.ends_with("/1780000103.json")) << p.Key;
    }
    EXPECT_EQ(whole, (std::vector<std::string>{real[0].Key, real[1].Key}));
  }
  for (const Point& p : real) {
    const std::string out = tmp_.Sub("de-" + std::to_string(UnixSeconds(p.CreatedAt)));
    ExpectRestoresAs(d, p.Key, root, out);
  }
}

// The second destination is a copy like the first: damage there is found by a verifying run and
// stored again by the next; a restore reads past a chunk damaged at the first; and with the
// first destination gone, the points list from the second and restore byte for byte.
TEST_F(RestoreTest, TheSecondDestinationIsHealedAndRestoresAlone) {
  const std::string root = MakeTree();
  const std::string first = tmp_.Sub("copias"), second = tmp_.Sub("copias2");
  Daemon& d = StartUnlocked({{"casa", TwoFolderJob(root, first, second)}});
  Time t = clock_.Now();
  ASSERT_FALSE(d.RunJob(kBg, "casa", t));
  std::vector<std::string> chunks = ChunkFiles(second);
  ASSERT_GE(chunks.size(), 2u);
  const std::vector<std::string> flipped = {chunks.front(), chunks.back()};
  for (const std::string& c : flipped) testutil::FlipBit(c, 20);

  auto last_run = [&] {
    auto runs = d.Runs(kBg, 1);
    EXPECT_TRUE(runs.ok() && !runs->empty());
    return runs.ok() && !runs->empty() ? runs->front() : state::RunRow{};
  };
  // The verifying run finds the damage at the second destination and stores it again there
  // from the first.
  ASSERT_FALSE(d.RunJob(kBg, "casa", t + 60s));
  state::RunRow found = last_run();
  EXPECT_EQ(found.Status, "partial");
  json::Value detail;
  ASSERT_FALSE(json::Unmarshal(found.Detail, detail));
  ASSERT_EQ(detail["scrubs"].size(), 2u);
  EXPECT_FALSE(detail["scrubs"][0]["report"].contains("problems"));
  EXPECT_EQ(detail["scrubs"][1]["id"], "fs:" + second);
  EXPECT_GE(detail["scrubs"][1]["report"]["problems"].size(), 2u);
  size_t mended = 0;
  for (const json::Value& p : detail["scrubs"][1]["report"]["problems"]) {
    mended += p["reason"].get<std::string>().ends_with("; se ha vuelto a guardar desde fs:" + first);
  }
  EXPECT_EQ(mended, flipped.size());
  EXPECT_FALSE(logs_.Has(DroppedLine(2, second)));
  // The runs after find nothing wrong.
  ASSERT_FALSE(d.RunJob(kBg, "casa", t + 120s));
  ASSERT_FALSE(d.RunJob(kBg, "casa", t + 180s));
  EXPECT_EQ(last_run().Status, "ok") << last_run().Detail;

  // A chunk damaged at the first destination is read from the second, and leaves the first's index.
  auto points = d.Points(kBg, "casa");
  ASSERT_TRUE(points.ok()) << points.error().text();
  ASSERT_EQ(points->size(), 4u);
  const std::string first_chunk = ChunkFiles(first).front();
  testutil::FlipBit(first_chunk, 20);
  logs_.Clear();
  const std::string out = tmp_.Sub("desde-la-copia");
  ExpectRestoresAs(d, points->front().Key, root, out);
  EXPECT_TRUE(logs_.Has(DroppedLine(1, first)));

  // A manifest damaged at the first destination is read at the second: the point stays listed.
  testutil::FlipBit(first + "/" + points->back().Key, 40);
  auto still_all = d.Points(kBg, "casa");
  ASSERT_TRUE(still_all.ok()) << still_all.error().text();
  ASSERT_EQ(still_all->size(), 4u);
  const std::string old = tmp_.Sub("el-mas-antiguo");
  ExpectRestoresAs(d, points->back().Key, root, old);
  EXPECT_TRUE(logs_.Has("restore casa: el punto se lee de fs:" + second));

  // A shard damaged at the first destination: browsing and the restore read the point at the second.
  const Point& sharded = (*points)[1];
  const std::string shards = first + "/" + sharded.Key.substr(0, sharded.Key.size() - 5);
  ASSERT_TRUE(std::filesystem::is_directory(shards)) << shards;
  for (const auto& e : std::filesystem::directory_iterator(shards)) testutil::FlipBit(e.path().string(), 40);
  auto listed = d.Browse(kBg, "casa", sharded.Key, "docs");
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_EQ(listed->size(), 2u);
  const std::string from_shards = tmp_.Sub("con-el-indice-dañado");
  ExpectRestoresAs(d, sharded.Key, root, from_shards);
  EXPECT_TRUE(logs_.HasPrefix("restore casa: el punto no se pudo leer de fs:" + first));

  // The first destination is lost: every point is still listed, held by the second alone.
  testutil::RemoveAll(first);
  auto left = d.Points(kBg, "casa");
  ASSERT_TRUE(left.ok()) << left.error().text();
  ASSERT_EQ(left->size(), 4u);
  for (size_t i = 0; i < left->size(); ++i) {
    EXPECT_EQ((*left)[i].Key, (*points)[i].Key);
    EXPECT_EQ((*left)[i].Destinations, std::vector<std::string>{"fs:" + second});
  }
  EXPECT_EQ(ToJson((*points)[0])["destinations"],
            json::Value::parse(fmt::format(R"(["fs:{}","fs:{}"])", first, second)));
  for (const Point& p : {left->front(), left->back()}) {
    const std::string again = tmp_.Sub("sin-el-primero-" + std::to_string(UnixSeconds(p.CreatedAt)));
    ExpectRestoresAs(d, p.Key, root, again);
    EXPECT_TRUE(logs_.Has("restore casa: el punto se lee de fs:" + second));
  }
  auto entries = d.Browse(kBg, "casa", left->front().Key, "docs");
  ASSERT_TRUE(entries.ok()) << entries.error().text();
  EXPECT_EQ(entries->size(), 2u);
}

// Three damaged chunks in a point of a few hundred files: the restore writes every other file,
// ends "error" naming the three, and drops each bad chunk from the index.
// Which copies of an older point are damaged before a checking run.
struct HeldCase {
  const char* name;
  bool damageFirst, damageSecond;
  bool held;  // both destinations hold it once checked (the damaged copy mended from the other)
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class HeldByTest : public RestoreTest, public testing::WithParamInterface<HeldCase> {};

// A point is held where the last checking run read its manifest and shards whole, not wherever
// its manifest opens and its shards are listed: before, a point whose shards were damaged on
// every destination was said held by all of them until a restore failed.
TEST_P(HeldByTest, APointIsHeldWhereTheLastCheckReadItWhole) {
  const HeldCase& c = GetParam();
  const std::string root = MakeTree();
  const std::string first = tmp_.Sub("copias"), second = tmp_.Sub("copias2");
  const std::string shown_first = "fs:" + first, shown_second = "fs:" + second;
  jobs::Config job = TwoFolderJob(root, first, second);
  job.ScrubEvery = 3;  // runs 1 and 2 save a point only, run 3 checks every point
  Daemon& d = StartUnlocked({{"casa", job}});
  const Time t = clock_.Now();
  ASSERT_FALSE(d.RunJob(kBg, "casa", t));
  ASSERT_FALSE(d.RunJob(kBg, "casa", t + 60s));
  auto saved = d.Points(kBg, "casa");
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  ASSERT_EQ(saved->size(), 2u);
  const std::string older = saved->back().Key;
  for (const Point& p : *saved) {
    // No check has read them yet: said so, not assumed.
    EXPECT_TRUE(p.Destinations.empty()) << p.Key;
    EXPECT_EQ(p.Unverified, (std::vector<std::string>{shown_first, shown_second})) << p.Key;
    EXPECT_EQ(json::Encode(ToJson(p)["unverified"]), fmt::format(R"(["{}","{}"])", shown_first, shown_second));
  }

  for (const auto& [damage, folder] : {std::pair{c.damageFirst, first}, std::pair{c.damageSecond, second}}) {
    if (!damage) continue;
    const std::string shards = folder + "/" + older.substr(0, older.size() - 5);
    ASSERT_TRUE(std::filesystem::is_directory(shards)) << shards;
    for (const auto& e : std::filesystem::directory_iterator(shards)) testutil::FlipBit(e.path().string(), 40);
  }
  // The listing alone cannot tell: the manifest opens and the shards are there.
  auto unchecked = d.Points(kBg, "casa");
  ASSERT_TRUE(unchecked.ok()) << unchecked.error().text();
  ASSERT_EQ(unchecked->size(), 2u);
  EXPECT_EQ(unchecked->back().Unverified.size(), 2u);

  ASSERT_FALSE(d.RunJob(kBg, "casa", t + 120s));
  auto checked = d.Points(kBg, "casa");
  ASSERT_TRUE(checked.ok()) << checked.error().text();
  ASSERT_EQ(checked->size(), 3u);
  for (const Point& p : *checked) {
    SCOPED_TRACE(p.Key);
    EXPECT_TRUE(p.Unverified.empty());
    if (p.Key != older || c.held) {
      EXPECT_EQ(p.Destinations, (std::vector<std::string>{shown_first, shown_second}));
      EXPECT_EQ(p.Notice, "");
      continue;
    }
    EXPECT_TRUE(p.Destinations.empty());
    EXPECT_EQ(p.Notice, fmt::format("la última comprobación encontró dañada o incompleta la copia de este punto en "
                                    "{}, {}, y ningún otro destino la tiene: puede que no se restaure entero",
                                    shown_first, shown_second));
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, HeldByTest,
                         testing::Values(HeldCase{"second_damaged", false, true, true},
                                         HeldCase{"first_damaged", true, false, true},
                                         HeldCase{"both_damaged", true, true, false}),
                         [](const testing::TestParamInfo<HeldCase>& i) { return std::string(i.param.name); });

TEST_F(RestoreTest, ARestoreSavesEveryFileItCanAndNamesTheOthers) {
  const std::string root = tmp_.Sub("root");
  for (int i = 0; i < 300; ++i) {
    Bytes content = testutil::PseudoRandomBytes(100 + i * 7, i);
    testutil::WriteFile(fmt::format("{}/d{}/f{:03}.bin", root, i % 5, i), AsText(content));
  }
  Daemon& d = StartUnlocked({{"casa", Job()}});
  const std::string point = BackUp(d, "casa");
  std::vector<std::string> chunks = ChunkFiles(tmp_.Sub("copias"));
  ASSERT_EQ(chunks.size(), 300u);  // one small file, one chunk
  for (size_t i : {10, 150, 290}) testutil::FlipBit(chunks[i], 20);

  const std::string out = tmp_.Sub("restaurado");
  RestoreState r = Restored(d, point, out);
  EXPECT_EQ(r.Status, "error");
  EXPECT_THAT(r.Error, StartsWith("restore: 3 ficheros no se pudieron restaurar porque sus datos no se pueden leer "
                                  "de ningún destino (el primero: descifrar chunk "));
  EXPECT_EQ(r.Result.notRestoredCounts, (std::map<std::string, int64_t>{{"damaged", 3}}));
  const std::vector<api::NotRestored>& left = r.Result.notRestored;
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(r.Progress.FilesDone, 297);
  int restored = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = std::filesystem::relative(e.path(), root).string();
    if (std::any_of(left.begin(), left.end(), [&](const auto& n) { return n.path == rel; })) {
      EXPECT_FALSE(platform::Exists(out + "/" + rel)) << rel;
      continue;
    }
    EXPECT_EQ(testutil::ReadFileOrDie(out + "/" + rel), testutil::ReadFileOrDie(e.path().string())) << rel;
    ++restored;
  }
  EXPECT_EQ(restored, 297);
  for (const api::NotRestored& n : left) {
    EXPECT_EQ(n.reason, "damaged");
    EXPECT_THAT(n.detail, StartsWith("descifrar chunk "));
    EXPECT_THAT(n.detail, HasSubstr(" de " + n.path + ": cryptobox: "));
    EXPECT_TRUE(logs_.HasPrefix("restore casa: sin restaurar \"" + n.path + "\": descifrar chunk "));
  }
  json::Value v = ToJson(r);
  EXPECT_EQ(v["notRestoredCounts"]["damaged"], 3);
  EXPECT_EQ(v["notRestored"][0]["path"], left[0].path);
  EXPECT_EQ(v["notRestored"][0]["detail"], left[0].detail);
  EXPECT_TRUE(logs_.Has(DroppedLine(3, tmp_.Sub("copias"))));

  // The next run stores the three again, and the point it writes restores whole.
  ASSERT_FALSE(d.RunJob(kBg, "casa", clock_.Now() + 60s));
  auto points = d.Points(kBg, "casa");
  ASSERT_TRUE(points.ok());
  const std::string whole = tmp_.Sub("entero");
  ExpectRestoresAs(d, points->front().Key, root, whole);
  EXPECT_FALSE(ToJson(StateOf("casa")).contains("notRestored"));
}

TEST_F(RestoreTest, SecondRestoreRefusedThenCancel) {
  MakeTree();
  Daemon& d = StartUnlocked({{"casa", Job()}});
  const std::string point = BackUp(d, "casa");
  {
    auto hold = GatedRestore();
    ASSERT_FALSE(d.Restore(kBg, "casa", point, "", tmp_.Sub("out1")));
    gate_.WaitEntered();
    EXPECT_EQ(d.Restore(kBg, "casa", point, "", tmp_.Sub("out2")).text(),
              "ya hay una restauración en curso del job casa");
    RestoreState running = StateOf("casa");
    EXPECT_EQ(running.Status, "running");
    EXPECT_EQ(running.Finished, kZeroTime);
    EXPECT_EQ(ToJson(running)["finished"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(running.Progress, api::RestoreProgress{});
    ASSERT_FALSE(d.CancelRestore("casa"));
    d.WaitBackground();
  }
  RestoreState r = StateOf("casa");
  EXPECT_EQ(r.Status, "cancelled");
  EXPECT_EQ(r.Error, "cancelada; lo restaurado hasta ahora se queda en el destino");
  EXPECT_TRUE(logs_.Has("restore casa: cancelada por el usuario"));
  EXPECT_EQ(d.CancelRestore("casa").text(), "no hay ninguna restauración en curso del job casa");
  EXPECT_EQ(d.CancelRestore("otro").text(), "no hay ninguna restauración en curso del job otro");

  // Once ended, a new restore is accepted and replaces the state.
  RestoreState again = Restored(d, point, tmp_.Sub("out2"), "docs");
  EXPECT_EQ(again.Status, "ok");
  EXPECT_EQ(again.Out, tmp_.Sub("out2"));
}

TEST_F(RestoreTest, BadPointKeyEndsInError) {
  MakeTree();
  Daemon& d = StartUnlocked({{"casa", Job()}});
  BackUp(d, "casa");
  RestoreState r = Restored(d, "no/existe", tmp_.Sub("out"));
  EXPECT_EQ(r.Status, "error");
  EXPECT_THAT(r.Error, HasSubstr("store: objeto no encontrado"));
  EXPECT_TRUE(logs_.Has("restore casa: " + r.Error));
  auto browse = d.Browse(kBg, "casa", "no/existe", "");
  ASSERT_FALSE(browse.ok());
  EXPECT_EQ(browse.error().text(), r.Error);
}

TEST_F(RestoreTest, RestoreLimitEndsInError) {
  MakeTree();
  Options o = Opts();
  o.limits.RestoreLimit = 50ms;
  Daemon& d = StartWith(UnlockedArgs({{"casa", Job()}}, "m"), o);
  const std::string point = BackUp(d, "casa");
  auto hold = GatedRestore();
  RestoreState r = Restored(d, point, tmp_.Sub("out"));
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Error, kErrDeadlineExceeded.text());
}

TEST_F(RestoreTest, RequestsRefusedUpFront) {
  MakeTree();
  jobs::Config bare;
  bare.Root = "/x";
  Daemon& d = StartUnlocked({{"casa", Job()}, {"sin-destino", bare}});
  const std::string point = BackUp(d, "casa");
  struct Case {
    std::string job, out, want;
  };
  const std::string work = Work();
  const Case cases[] = {
      {"casa", "", "falta la carpeta de salida de la restauración"},
      {"casa", "relativa/salida", "la carpeta de salida debe ser una ruta absoluta: \"relativa/salida\""},
      {"casa", work, "la carpeta de salida no puede estar dentro de la carpeta de trabajo del servicio (" + work + ")"},
      {"casa", work + "/sub",
       "la carpeta de salida no puede estar dentro de la carpeta de trabajo del servicio (" + work + ")"},
      {"casa", tmp_.Sub("x/../work/./sub"),
       "la carpeta de salida no puede estar dentro de la carpeta de trabajo del servicio (" + work + ")"},
      {"nadie", tmp_.Sub("out"), "job \"nadie\" no declarado"},
      {"sin-destino", tmp_.Sub("out"), "jobs: el job necesita root y al menos un destino"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d.Restore(kBg, c.job, point, "", c.out).text(), c.want) << c.out;
  }
  // A link into the work folder is no way round it.
  ASSERT_FALSE(platform::MakeSymlink(work, tmp_.Sub("atajo")));
  EXPECT_THAT(d.Restore(kBg, "casa", point, "", tmp_.Sub("atajo/sub")).text(),
              StartsWith("la carpeta de salida no puede estar dentro"));
  // A sibling whose name only starts like the work folder's is fine.
  EXPECT_EQ(Restored(d, point, work + "-copia", "docs").Status, "ok");

  for (const char* job : {"sin-destino"}) {
    EXPECT_EQ(d.Points(kBg, job).error().text(), "jobs: el job necesita root y al menos un destino");
    EXPECT_EQ(d.Browse(kBg, job, point, "").error().text(), "jobs: el job necesita root y al menos un destino");
  }
  EXPECT_EQ(d.Points(kBg, "nadie").error().text(), "job \"nadie\" no declarado");
}

// Restoring a folder back where it came from: the check tells what would be replaced and which
// of it changed after the point, and names a new folder beside it to restore into instead.
TEST_F(RestoreTest, TheCheckBeforeARestoreTellsWhatItWouldReplace) {
  const std::string root = MakeTree();
  Daemon& d = StartUnlocked({{"casa", Job()}});
  const std::string point = BackUp(d, "casa");
  const int64_t recorded = platform::StatBeneath(platform::OpenDir(root)->get(), "docs/informe.md")->mtimeUnix;
  testutil::WriteFile(root + "/docs/informe.md", "editado después del punto");
  ASSERT_FALSE(platform::SetModTime(root + "/docs/informe.md", recorded + 60));
  const std::string parent = platform::DirName(root);
  const LocalTime at = ToLocal(d.Points(kBg, "casa")->front().CreatedAt);
  const std::string named =
      fmt::format("root (copia del {:02}-{:02}-{} {:02}.{:02})", at.day, at.month, at.year, at.hour, at.minute);

  Result<RestoreCheck> into_root = d.CheckRestore(kBg, "casa", point, "docs", root);
  ASSERT_TRUE(into_root.ok()) << into_root.error().text();
  EXPECT_EQ(into_root->Existing, 2);
  EXPECT_EQ(into_root->Newer, 1);
  EXPECT_EQ(into_root->Names, (std::vector<std::string>{"docs/informe.md", "docs/2024/enero.csv"}));
  // Named after the point's date and time.
  EXPECT_EQ(into_root->Fresh, parent + "/" + named);
  json::Value v = ToJson(*into_root);
  EXPECT_EQ(v["existing"], 2);
  EXPECT_EQ(v["newer"], 1);
  EXPECT_EQ(v["names"].size(), 2u);

  // A name taken gets a number; nothing is written by the check.
  ASSERT_FALSE(platform::MkdirAll(into_root->Fresh));
  EXPECT_EQ(d.CheckRestore(kBg, "casa", point, "docs", root + "/")->Fresh, parent + "/" + named + " 2");
  EXPECT_FALSE(platform::Exists(parent + "/" + named + " 2"));

  // An empty or new folder: nothing replaced, nothing offered.
  Result<RestoreCheck> fresh = d.CheckRestore(kBg, "casa", point, "", tmp_.Sub("nueva"));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->Existing, 0);
  EXPECT_TRUE(fresh->Fresh.empty());
  EXPECT_TRUE(ToJson(*fresh)["names"].is_null());
  EXPECT_FALSE(platform::Exists(tmp_.Sub("nueva")));

  // The new folder keeps the edit where it was; a restore over it replaces it, as asked.
  ASSERT_EQ(Restored(d, point, into_root->Fresh, "docs").Status, "ok");
  EXPECT_EQ(*platform::ReadFile(root + "/docs/informe.md"), "editado después del punto");
  Restored(d, point, root, "docs");
  EXPECT_EQ(platform::ReadFile(root + "/docs/informe.md")->size(), 300003u);

  // The same refusals as the restore itself.
  EXPECT_EQ(d.CheckRestore(kBg, "casa", point, "", Work()).error().text(),
            "la carpeta de salida no puede estar dentro de la carpeta de trabajo del servicio (" + Work() + ")");
  EXPECT_EQ(d.CheckRestore(kBg, "nadie", point, "", root).error().text(), "job \"nadie\" no declarado");
}

TEST_F(RestoreTest, LockedCoreRefusesTheRestoreSide) {
  StartArgs a;
  a.jobs["casa"] = Job();
  Daemon& d = Start(a);
  EXPECT_EQ(d.Points(kBg, "casa").error().text(), kLockedText);
  EXPECT_EQ(d.Browse(kBg, "casa", "p", "").error().text(), kLockedText);
  EXPECT_EQ(d.Restore(kBg, "casa", "p", "", tmp_.Sub("out")).text(), kLockedText);
  EXPECT_EQ(d.CheckRestore(kBg, "casa", "p", "", tmp_.Sub("out")).error().text(), kLockedText);
}

// The pids the test bridge logged at its starts.
std::vector<int> BridgePids(const std::string& log) {
  std::vector<int> pids;
  std::ifstream in(log);
  std::string word;
  int pid;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (ls >> word >> pid && word == "start") pids.push_back(pid);
  }
  return pids;
}

TEST_F(RestoreTest, BridgeFirstDestinationEndsItsChildBeforeAnswering) {
  MakeTree();
  const std::string log = tmp_.Sub("bridge.log");
  testutil::ScopedEnv tb_log("TB_LOG", log);
  Daemon& d = StartUnlocked({{"casa", Job()}});
  BackUp(d, "casa");
  for (double throttle : {0.0, 5.0}) {
    jobs::Config via_bridge = Job();
    jobs::DestConfig b;
    b.Type = "bridge";
    b.Sidecar = REMOTE_TESTBRIDGE;
    b.Remote = tmp_.Sub("copias");  // the same folder, served by the bridge
    b.ThrottleMbps = throttle;
    via_bridge.Destinations = {b};
    ASSERT_FALSE(d.UpsertJob(kBg, "puente", via_bridge));
    auto points = d.Points(kBg, "puente");
    ASSERT_TRUE(points.ok()) << points.error().text();
    EXPECT_EQ(points->size(), 1u);
  }
  auto pids = BridgePids(log);
  ASSERT_EQ(pids.size(), 2u);
  for (int pid : pids) EXPECT_FALSE(platform::Exists("/proc/" + std::to_string(pid))) << pid;
}

}  // namespace
}  // namespace vel::daemon

// A restore run as another user, in a fresh process of the test program (see RestoreAsUser).
#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testutil/testutil.h"
#include "engine/internal/restore/child_test.h"
#include "engine/internal/restore/restore.h"
#include "engine/internal/store/syncer.h"
#include "platform/files.h"
#include "platform/process.h"

namespace vel::restore::testing {
namespace {

// Names the folder of the request and its answer; set only in the child.
constexpr char kRequestEnv[] = "VEL_RESTORE_AS_USER";
// Must match the suite and name of the TEST below, since it becomes the child's --gtest_filter. If
// only one is renamed, the child runs no test and writes no answer file.
constexpr char kChildTest[] = "RestoreChild.RestoresAsTheUserAsked";

}  // namespace

// A failed ASSERT here leaves only this function; the caller carries on unless it checks for
// failures itself.
void SyncForAnotherProcess(PointBuilder& b) {
  store::Syncer* s = store::AsSyncer(*b.store());
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->Sync());
}

// Parent and child talk through files: the request goes into a folder beside `out`, the child is
// run to its end, and its answer is read back before the folder is removed.
UserRestore RestoreAsUser(const std::string& store_dir, const layout::Manifest& m, const std::string& out, uid_t uid,
                          gid_t gid, const std::vector<gid_t>& groups, int workers, int rounds) {
  UserRestore answer;
  // The name is fixed, so calls whose `out` folders share a parent must not overlap.
  const std::string dir = platform::DirName(out) + "/peticion-restauracion";
  EXPECT_FALSE(platform::MkdirAll(dir, 0700));
  json::Value request{{"store", store_dir}, {"manifest", json::Value(m)}, {"out", out},         {"uid", uid},
                      {"gid", gid},         {"groups", groups},           {"workers", workers}, {"rounds", rounds}};
  testutil::WriteFile(dir + "/peticion.json", json::Encode(request));
  // With mode 0700 only the owner or root can enter; without this change of owner the child could
  // not write its answer once it has switched user.
  EXPECT_EQ(::chown(dir.c_str(), uid, gid), 0);
  platform::SpawnOptions so;
  so.argv = {"/proc/self/exe", std::string("--gtest_filter=") + kChildTest};
  so.env = platform::CurrentEnvironment();
  platform::SetEnv(so.env, kRequestEnv, dir);
  so.in = platform::Stdio::kNull;
  so.out = platform::Stdio::kNull;
  so.err = platform::Stdio::kInherit;
  auto child = platform::Process::Spawn(so);
  if (!child.ok()) {
    ADD_FAILURE() << child.error().text();
    return answer;
  }
  auto status = (*child)->Wait();
  EXPECT_TRUE(status.ok() && status->Success()) << (status.ok() ? status->Text() : status.error().text());
  auto told = json::Parse(testutil::ReadFileOrDie(dir + "/respuesta.json"));
  EXPECT_TRUE(told.ok());
  if (told.ok()) {
    answer.error = (*told)["error"].get<std::string>();
    answer.result = (*told)["result"];
  }
  testutil::RemoveAll(dir);
  return answer;
}

// The child side of RestoreAsUser; skipped unless started by it.
TEST(RestoreChild, RestoresAsTheUserAsked) {
  const char* dir = std::getenv(kRequestEnv);
  if (dir == nullptr) GTEST_SKIP() << "started only by RestoreAsUser";
  auto request = json::Parse(testutil::ReadFileOrDie(std::string(dir) + "/peticion.json"));
  ASSERT_TRUE(request.ok());
  const json::Value& r = *request;
  // When the user is already the right one the whole switch is skipped, groups included, so an
  // unprivileged run can still restore as itself.
  if (const uid_t uid = r["uid"].get<uid_t>(); uid != ::geteuid()) {
    const std::vector<gid_t> groups = r["groups"].get<std::vector<gid_t>>();
    // The order is fixed: setting the groups and the gid needs root's privileges, which setuid()
    // gives up, so it comes last.
    ASSERT_EQ(::setgroups(groups.size(), groups.data()), 0);
    ASSERT_EQ(::setgid(r["gid"].get<gid_t>()), 0);
    ASSERT_EQ(::setuid(uid), 0);
  }
  layout::Manifest m;
  ASSERT_FALSE(layout::Decode(r["manifest"], m));
  // Built after the switch, so the store is opened with the target user's rights.
  PointBuilder b(r["store"].get<std::string>());
  RestoreResult result;
  RestoreOptions o;
  o.Workers = r["workers"].get<int>();
  o.Result = &result;
  std::string error;
  // Stops at the first failure: with 3 rounds and an error in the second, the third never runs and
  // the second's text is kept.
  for (int round = 0; round < r["rounds"].get<int>() && error.empty(); ++round) {
    Error e = RestoreWith(Context::Background(), b.store(), b.box(), m, r["out"].get<std::string>(), o);
    if (e) error = e.text();
  }
  // Reached after a failed restore too: the failure travels to the parent as text, and this test
  // itself still passes.
  testutil::WriteFile(std::string(dir) + "/respuesta.json",
                      json::Encode(json::Value{{"error", error}, {"result", json::Value(result)}}));
}

}  // namespace vel::restore::testing

// The engine's bridge-backed store over the real bridge and rclone's local back-end.
#include <gtest/gtest.h>
#include <signal.h>

#include "base/testutil/testutil.h"
#include "engine/internal/remote/remote.h"
#include "engine/internal/store/store_conformance.h"
#include "sidecar/rclone.h"
#include "sidecar/testing.h"

namespace vel::sidecar {
namespace {

// Looks up the program RcloneProgram names, so hosts without rclone skip these tests instead of
// failing them.
bool HaveRclone() { return platform::LookPath(RcloneProgram()).ok(); }

// Holds the directories behind the stores that MakeRealBridgeStore hands out. The vector is on the
// heap and never deleted, so each directory stays in place for as long as a store may still use
// it.
std::vector<std::unique_ptr<testutil::TempDir>>& SuiteDirs() {
  static auto* dirs = new std::vector<std::unique_ptr<testutil::TempDir>>();
  return *dirs;
}

// Each call adds a fresh directory, so no store sees keys left by an earlier one. Without a store,
// the second field carries the reason.
store::StoreUnderTest MakeRealBridgeStore() {
  if (!HaveRclone()) return {nullptr, "rclone is not installed"};
  SuiteDirs().push_back(std::make_unique<testutil::TempDir>());
  auto s = remote::New({.Sidecar = VELATRA_REMOTE_BIN, .Remote = ":local:" + SuiteDirs().back()->path()});
  if (!s.ok()) return {nullptr, s.error().text()};
  return {store::StorePtr(std::move(s).value()), ""};
}

TEST(RealBridge, KilledBridgeIsRestartedAndItsRcloneGoesWithIt) {
  if (!HaveRclone()) GTEST_SKIP() << "rclone is not installed";
  testutil::TempDir dir;
  auto s = remote::New({.Sidecar = VELATRA_REMOTE_BIN, .Remote = ":local:" + dir.path()});
  ASSERT_TRUE(s.ok()) << s.error().text();
  Context ctx = Context::Background();
  ASSERT_FALSE((*s)->Put(ctx, "a", AsBytes("1")));
  int bridge = (*s)->ChildPid();
  // The children must be listed before the kill: once the bridge is dead, its pid no longer leads
  // to the rclone process.
  std::vector<int> rclone = testing::ChildrenOf(bridge);
  ASSERT_EQ(rclone.size(), 1u);
  ASSERT_EQ(::kill(bridge, SIGKILL), 0);

  // This first call after the kill must succeed by itself. The value was written through the old
  // bridge, so reading "1" also shows that the data outlived it.
  auto got = (*s)->Get(ctx, "a");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(AsText(*got), "1");
  EXPECT_NE((*s)->ChildPid(), bridge);
  // rclone may end a little after its bridge, so this polls for up to 500 × 10 ms, about 5
  // seconds.
  for (int i = 0; i < 500 && testing::Running(rclone[0]); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(testing::Running(rclone[0]));
}

// User and password are both given, so BuildRemote accepts the mega destination and the failure
// comes later, when the remote is opened. The expected text needs an installed rclone without the
// mega backend.
TEST(RealBridge, UnopenableDestinationFailsWithTheBridgesFatalLine) {
  if (!HaveRclone()) GTEST_SKIP() << "rclone is not installed";
  auto s = remote::New({.Sidecar = VELATRA_REMOTE_BIN, .Protocol = "mega", .User = "a@b.c", .Pass = "pw"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "remote: el sidecar murió al arrancar: velatra-remote: abriendo el remote :mega,user=…,pass=…:…: el rclone "
            "instalado no incluye el backend \"mega\" (falta en esta compilación de rclone)");
  // Here BuildRemote itself refuses, because sftp has no host.
  auto missing_host = remote::New({.Sidecar = VELATRA_REMOTE_BIN, .Protocol = "sftp"});
  ASSERT_FALSE(missing_host.ok());
  EXPECT_EQ(missing_host.error().text(),
            "remote: el sidecar murió al arrancar: velatra-remote: destino: falta el host");
}

}  // namespace
}  // namespace vel::sidecar

namespace vel::store {
INSTANTIATE_TEST_SUITE_P(RealBridge, StoreConformance,
                         ::testing::Values(StoreFactory{"rclone_local", [] { return sidecar::MakeRealBridgeStore(); }}),
                         StoreFactoryName);
}  // namespace vel::store

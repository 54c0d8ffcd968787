// Account linking on the fixed port 127.0.0.1:53682, so these tests run one at a time
// (RUN_SERIAL): rclone's own flow (no client of ours known), which always listens there and is
// pointed at the fake provider through rclone's RCLONE_<P>_AUTH_URL / _TOKEN_URL settings, and
// our own flow on its default port.
#include <gtest/gtest.h>

#include <thread>

#include "base/testutil/testutil.h"
#include "sidecar/authorize.h"
#include "sidecar/oauth_testing.h"
#include "sidecar/rclone.h"
#include "sidecar/testing.h"

namespace vel::sidecar {
namespace {

using testing::BridgeRun, testing::FakeProvider, testing::Keys, testing::Member;

constexpr uint16_t kRclonePort = 53682;

bool HaveRclone() { return platform::LookPath(RcloneProgram()).ok(); }

// Waits a bounded time for `cond`, for processes that end after a kill.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class FixedPort : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(testing::Listening(kRclonePort)) << "something else holds 127.0.0.1:53682"; }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = testing::NoClientEnvironment();
    for (const char* p : testing::kProviders) {
      std::string up = testing::UpperName(p);
      env.push_back("RCLONE_" + up + "_AUTH_URL=" + fake_.AuthUrl(p));
      env.push_back("RCLONE_" + up + "_TOKEN_URL=" + fake_.TokenUrl(p));
      // Where this build has a OneDrive client of its own, our flow runs instead.
      env.push_back("VELATRA_OAUTH_" + up + "_AUTH_URL=" + fake_.AuthUrl(p));
      env.push_back("VELATRA_OAUTH_" + up + "_TOKEN_URL=" + fake_.TokenUrl(p));
    }
    env.push_back("VELATRA_GRAPH_URL=" + fake_.Base());
    env.push_back("VELATRA_BROWSER=" + opener_);
    env.push_back("TMPDIR=" + dir_.path());
    env.push_back("XDG_CONFIG_HOME=" + dir_.Sub("config"));
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  testutil::TempDir dir_;
  std::string opener_ = testing::WriteOpener(dir_);
  FakeProvider fake_;
};

class RcloneFlow : public FixedPort {
 protected:
  void SetUp() override {
    if (!HaveRclone()) GTEST_SKIP() << "rclone is not installed";
    FixedPort::SetUp();
  }
};

// Our own flow without a port setting listens where rclone's would, and a kill frees it.
TEST_F(FixedPort, OwnFlowOnTheDefaultPort) {
  BridgeRun run({"--authorize", "drive"}, Env({"VELATRA_OAUTH_DRIVE_CLIENT_ID=drive-app", "VELATRA_OAUTH_PORT="}));
  std::string url = run.WaitForConsentUrl(dir_);
  ASSERT_FALSE(url.empty()) << run.Finish() << run.err();
  EXPECT_EQ(testing::ParseForm(url.substr(url.find('?') + 1))["redirect_uri"], "http://127.0.0.1:53682/");
  EXPECT_TRUE(testing::Listening(kRclonePort));
  ASSERT_FALSE(run.proc().Kill());
  EXPECT_EQ(run.Finish(), -1);
  auto again = platform::TcpListener::Listen("127.0.0.1", kRclonePort);
  EXPECT_TRUE(again.ok()) << again.error().text();
}

TEST_F(RcloneFlow, EachProviderWithoutClientSettings) {
  const bool builtin = !kBuiltinOneDriveClientId.empty();
  struct Case {
    std::string provider;
    std::vector<std::string> extra;
    std::vector<std::string> keys;
  };
  std::vector<std::string> onedrive_keys = {"token", "driveId", "driveType"};
  if (builtin) onedrive_keys.push_back("clientId");
  for (const auto& c : std::vector<Case>{
           // A secret without a client id is not read; a client meant for rclone itself is not used.
           {"drive", {"VELATRA_OAUTH_DRIVE_CLIENT_SECRET=lonely", "RCLONE_DRIVE_CLIENT_ID=not-ours"}, {"token"}},
           {"dropbox", {}, {"token"}},
           {"onedrive", {}, onedrive_keys},
       }) {
    SCOPED_TRACE(c.provider);
    (void)platform::RemoveFile(dir_.Sub("url"));
    BridgeRun run({"--authorize", c.provider}, Env(c.extra));
    std::string url = run.WaitForConsentUrl(dir_);
    ASSERT_FALSE(url.empty()) << run.Finish() << run.err();
    auto page = testing::Browse(url);
    ASSERT_EQ(run.Finish(), 0) << run.err();

    EXPECT_EQ(run.out().find('\n'), run.out().size() - 1) << "one line: " << run.out();
    EXPECT_EQ(Keys(run.out()), c.keys);
    std::string token = Member(run.out(), "token");
    EXPECT_EQ(Member(token, "access_token"), testing::kAccessToken) << token;
    EXPECT_EQ(Member(token, "refresh_token"), testing::kRefreshToken) << token;
    if (c.provider == "onedrive") {
      EXPECT_EQ(Member(run.out(), "driveId"), "b!drive-42");
      EXPECT_EQ(Member(run.out(), "driveType"), "business");
      if (builtin) {
        EXPECT_EQ(Member(run.out(), "clientId"), kBuiltinOneDriveClientId);
      }
    }
    auto consent = fake_.auth_query();
    EXPECT_FALSE(consent["client_id"].empty());
    EXPECT_NE(consent["client_id"], "not-ours");
    if (c.provider == "drive") {
      EXPECT_EQ(consent["scope"], "https://www.googleapis.com/auth/drive");
    }
    if (c.provider != "onedrive" || !builtin) {
      EXPECT_TRUE(url.starts_with("http://127.0.0.1:53682/auth?state=")) << url;
      EXPECT_NE(run.err().find("go to the following link: " + url), std::string::npos) << run.err();
      // rclone's own page; rclone 1.60 sometimes closes the browser's connection before its page
      // has gone out, after it has taken the code.
      if (!page.body.empty()) {
        EXPECT_NE(page.body.find("Success"), std::string::npos) << page.body;
      }
    }
    for (const char* secret : {testing::kAccessToken, testing::kRefreshToken, "at-\\u003c"}) {
      EXPECT_EQ(run.err().find(secret), std::string::npos) << "stderr shows " << secret << ":\n" << run.err();
    }
    EXPECT_TRUE(testing::LeftPages(dir_.path()).empty());
    EXPECT_FALSE(platform::Exists(dir_.Sub("config/rclone/rclone.conf"))) << "rclone wrote a configuration file";
  }
}

TEST_F(RcloneFlow, KilledBridgeTakesRcloneAlongAndFreesThePort) {
  BridgeRun run({"--authorize", "dropbox"}, Env());
  ASSERT_FALSE(run.WaitForConsentUrl(dir_).empty()) << run.Finish() << run.err();
  EXPECT_TRUE(testing::Listening(kRclonePort));
  std::vector<int> kids;  // the opener may be there too, ended and not yet reaped
  for (int kid : sidecar::testing::ChildrenOf(run.proc().pid())) {
    if (sidecar::testing::ProcText(kid, "cmdline").find("authorize") != std::string::npos) kids.push_back(kid);
  }
  ASSERT_EQ(kids.size(), 1u) << "one rclone authorize child";
  ASSERT_FALSE(run.proc().Kill());
  EXPECT_EQ(run.Finish(), -1);
  EXPECT_TRUE(Eventually([&] { return !sidecar::testing::Running(kids[0]); })) << "rclone outlived the bridge";
  EXPECT_TRUE(Eventually([] { return platform::TcpListener::Listen("127.0.0.1", kRclonePort).ok(); }))
      << "127.0.0.1:53682 is still taken";
}

bool HaveIpv6Loopback() { return platform::TcpListener::Listen("::1", 0).ok(); }

// rclone listens on 127.0.0.1 only while Dropbox's and OneDrive's browser comes back to
// localhost: ::1 is held for the flow and sends each visit on to rclone, and a ::1 whose port
// another program already holds refuses the linking.
TEST_F(RcloneFlow, LocalhostOnIpv6IsHeldAndSentOn) {
  if (!HaveIpv6Loopback()) GTEST_SKIP() << "this machine has no ::1";
  {
    auto squatter = platform::TcpListener::Listen("::1", kRclonePort);
    ASSERT_TRUE(squatter.ok()) << squatter.error().text();
    BridgeRun run({"--authorize", "dropbox"}, Env());
    EXPECT_EQ(run.Finish(), 1);
    EXPECT_EQ(run.out(), "");
    EXPECT_NE(run.err().find("velatra-remote: authorize: no se puede escuchar en [::1]:53682: "), std::string::npos)
        << run.err();
    EXPECT_FALSE(testing::Listening(kRclonePort)) << "rclone was started";
  }
  BridgeRun run({"--authorize", "dropbox"}, Env());
  std::string url = run.WaitForConsentUrl(dir_);
  ASSERT_FALSE(url.empty()) << run.Finish() << run.err();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:53682/")) << url;
  auto page = testing::Browse("http://[::1]:53682/" + url.substr(23));
  ASSERT_EQ(run.Finish(), 0) << run.err() << page.error;
  EXPECT_EQ(Member(Member(run.out(), "token"), "access_token"), testing::kAccessToken);
  EXPECT_TRUE(Eventually([] { return platform::TcpListener::Listen("::1", kRclonePort).ok(); }))
      << "[::1]:53682 is still taken";
}

TEST_F(RcloneFlow, BusyPortEndsWithRclonesReason) {
  auto taken = platform::TcpListener::Listen("127.0.0.1", kRclonePort);
  ASSERT_TRUE(taken.ok()) << taken.error().text();
  BridgeRun run({"--authorize", "drive"}, Env());
  EXPECT_EQ(run.Finish(), 1);
  EXPECT_EQ(run.out(), "");
  size_t fatal = run.err().rfind("velatra-remote: authorize: ");
  ASSERT_NE(fatal, std::string::npos) << run.err();
  EXPECT_TRUE(run.err().substr(fatal).starts_with(
      "velatra-remote: authorize: rclone authorize terminó con exit status 1: Fatal error: "))
      << run.err();
  EXPECT_NE(run.err().find("address already in use\n", fatal), std::string::npos) << run.err();
}

}  // namespace
}  // namespace vel::sidecar

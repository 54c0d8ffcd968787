// Shared pieces of the core's tests: a work folder, a fake clock, a cheap key-file cost and the
// lines the core logged.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/daemon/daemon.h"
#include "base/mutex.h"
#include "base/testutil/loglines.h"
#include "base/testutil/testutil.h"
#include "platform/files.h"

namespace vel::daemon {

inline const Context kBg = Context::Background();

// Cheap Argon2id: the real cost runs in one test only.
inline const api::KeyFileOptions kFastKeyring{keyring::Argon2Cost{1, 64, 4}, {}};

inline const std::string kDataKeyHex(64, 'a');
inline const std::string kIdKeyHex(64, 'b');

using testutil::LogLines;

// Holds a replaced engine call (a backup, a restore) at its start until opened, or until its
// context ends.
class Gate {
 public:
  Error Pass(const Context& ctx) {
    MutexLock lock(mu_);
    ++entered_;
    cv_.NotifyAll();
    while (!open_) {
      if (Error e = ctx.Err()) return e;
      cv_.WaitFor(mu_, std::chrono::milliseconds(5));
    }
    return {};
  }
  void WaitEntered(int n = 1) {
    MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() VEL_REQUIRES(mu_) { return entered_ >= n; });
  }
  void Open() {
    MutexLock lock(mu_);
    open_ = true;
    cv_.NotifyAll();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int entered_ VEL_GUARDED_BY(mu_) = 0;
  bool open_ VEL_GUARDED_BY(mu_) = false;
};

// A work folder, a clock and a way to start (and restart) a core on them.
class CoreTest : public testing::Test {
 protected:
  CoreTest() : clock_(FromUnix(1'780'000'000, 250'000'000)) {
    protector_ = std::make_shared<platform::DataProtector>(tmp_.Sub("dataprotect"));
  }
  ~CoreTest() override {
    if (d_) {
      d_->WaitBackground();
      d_->Close();
    }
  }

  std::string Work() const { return work_.empty() ? tmp_.Sub("work") : work_; }

  Options Opts() {
    Options o;
    o.clock = &clock_;
    o.keyring = kFastKeyring;
    o.protector = protector_;
    o.limits.LoopPeriod = std::chrono::milliseconds(20);
    return o;
  }

  struct StartArgs {
    std::string machineId;
    std::string dataKeyHex;
    std::string idKeyHex;
    bool noOsKeychain = false;
    std::map<std::string, jobs::Config> jobs;
  };

  // Starts a core on the work folder (closing the one before, as a restart would).
  Result<std::shared_ptr<Daemon>> TryStart(const StartArgs& a, Options o) {
    if (d_) {
      d_->WaitBackground();
      d_->Close();
      d_.reset();
    }
    return Daemon::New(logs_.AsLogger(), a.machineId, a.dataKeyHex, a.idKeyHex, Work(), "", a.noOsKeychain, a.jobs,
                       std::move(o));
  }
  Daemon& Start() { return StartWith(StartArgs(), Opts()); }
  Daemon& Start(const StartArgs& a) { return StartWith(a, Opts()); }
  Daemon& StartWith(const StartArgs& a, Options o) {
    auto d = TryStart(a, std::move(o));
    EXPECT_TRUE(d.ok()) << d.error().text();
    if (d.ok()) d_ = *d;
    return *d_;
  }
  // Machine keys from the configuration: the core starts unlocked.
  static StartArgs UnlockedArgs(std::map<std::string, jobs::Config> jobs, std::string machine_id = "equipo-prueba") {
    StartArgs a;
    a.machineId = std::move(machine_id);
    a.dataKeyHex = kDataKeyHex;
    a.idKeyHex = kIdKeyHex;
    a.jobs = std::move(jobs);
    return a;
  }
  Daemon& StartUnlocked(std::map<std::string, jobs::Config> jobs = {}) { return Start(UnlockedArgs(std::move(jobs))); }

  // A job of one folder destination.
  static jobs::Config FolderJob(const std::string& root, const std::string& dest) {
    jobs::Config c;
    c.Root = root;
    jobs::DestConfig d;
    d.Type = "fs";
    d.Path = dest;
    c.Destinations = {d};
    return c;
  }

  // The state database of the work folder, opened beside the core (one more connection).
  std::unique_ptr<state::DB> OpenState() {
    EXPECT_FALSE(platform::MkdirAll(Work()));
    auto db = state::DB::Open(Work() + "/state.db", protector_);
    EXPECT_TRUE(db.ok()) << db.error().text();
    return db.ok() ? std::move(*db) : nullptr;
  }

  // The core's tests never reach the keychain of a desktop session the tests run in: without a
  // session bus the core is as on a computer without one (the keychain's own tests bring a
  // private one).
  testutil::ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", "", true};
  testutil::ScopedEnv no_runtime_{"XDG_RUNTIME_DIR", "", true};
  testutil::TempDir tmp_;
  std::string work_;  // the work folder, where a test puts it elsewhere than in tmp_
  FakeClock clock_;
  std::shared_ptr<platform::DataProtector> protector_;
  LogLines logs_;
  std::shared_ptr<Daemon> d_;
};

}  // namespace vel::daemon

/*
 * Checks upload pacing in two ways: the size-to-wait arithmetic on its own, and whole stores
 * wrapped around a file store in a temporary folder. The cancellation tests choose rates whose
 * waits far outlast the 50 ms before the cancel, so a Put can return early only by being woken.
 * The remaining tests use a zero or high rate, so that what they observe comes from forwarding to
 * the wrapped store, not from pacing.
 */
#include "engine/internal/store/throttled.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "base/testutil/testutil.h"
#include "engine/internal/store/fs.h"

namespace vel::store {
namespace {

using std::chrono::nanoseconds;

TEST(Throttled, WaitIsTheSizeAtTheRateInWholeNanoseconds) {
  // Must equal kMaxWait, which is private to throttled.cpp; change both together.
  constexpr auto kCap = std::chrono::hours(24 * 365 * 100);
  struct Case {
    size_t bytes;
    double mbps;
    nanoseconds want;
  };
  // For 1000000 bytes at 8, 1000000 * 1000 / 8 gives 125000000 ns, which is 125 ms.
  const Case cases[] = {
      {2000000, 1, std::chrono::seconds(2)},
      {1000000, 8, std::chrono::milliseconds(125)},
      {1, 3, nanoseconds(333)},  // 333.33... truncated
      {0, 1, nanoseconds(0)},
      {5000000, 0, nanoseconds(0)},
      {5000000, -2, nanoseconds(0)},
      {5000000, std::numeric_limits<double>::quiet_NaN(), nanoseconds(0)},
      {5000000, std::numeric_limits<double>::infinity(), nanoseconds(0)},
      // Tiny rates give waits beyond any run, never a wrapped (negative or short) one.
      {8 << 20, 1e-12, kCap},
      {8 << 20, std::numeric_limits<double>::denorm_min(), kCap},
      {1, 1e-300, kCap},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Throttled::WaitFor(c.bytes, c.mbps), c.want) << c.bytes << " bytes at " << c.mbps;
  }
}

class ThrottledTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NewFS(dir_.path());
    ASSERT_TRUE(made.ok());
    inner_ = *made;
  }
  testutil::TempDir dir_;
  FSPtr inner_;
  Context bg_ = Context::Background();
};

TEST_F(ThrottledTest, CancelDuringTheWaitWritesNothing) {
  // 2 s for the first object, and an absurd wait for the second: both must wake on cancel.
  for (double mbps : {1.0, 1e-300}) {
    Throttled t(inner_, mbps);
    auto [ctx, cancel] = WithCancel(bg_);
    std::thread canceller([&cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancel();
    });
    Error e = t.Put(ctx, "k", Bytes(2000000, 1));
    // Joined before the checks, since destroying a thread that is still joinable ends the process.
    canceller.join();
    EXPECT_TRUE(e.Is(kErrCanceled)) << mbps << ": " << e.text();
    EXPECT_FALSE(*inner_->Exists(bg_, "k"));
  }
}

TEST_F(ThrottledTest, QueuedWaitersAllWakeOnCancel) {
  Throttled t(inner_, 0.001);  // 1 KB/s: each 100 KB object waits 100 s in turn
  auto [ctx, cancel] = WithCancel(bg_);
  std::vector<std::thread> workers;
  // Sized before the threads start, so each worker writes its own element without a lock and
  // nothing reallocates.
  std::vector<Error> errs(4);
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&, &ctx = ctx, i] { errs[i] = t.Put(ctx, "w/" + std::to_string(i), Bytes(100000, 2)); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel();
  for (auto& w : workers) w.join();
  for (const Error& e : errs) EXPECT_TRUE(e.Is(kErrCanceled)) << e.text();
  EXPECT_TRUE(inner_->List(bg_, "")->empty());
}

TEST_F(ThrottledTest, PassesEverythingElseStraightThroughWithoutSizes) {
  Throttled t(inner_, 0);
  ASSERT_FALSE(t.Put(bg_, "a/b", AsBytes("xyz")));
  EXPECT_EQ(AsText(*t.Get(bg_, "a/b")), "xyz");
  EXPECT_TRUE(*t.Exists(bg_, "a/b"));
  EXPECT_EQ(*t.List(bg_, "a/"), std::vector<std::string>{"a/b"});
  EXPECT_TRUE(t.Get(bg_, "missing").error().Is(kErrNotFound));
  // The wrapped store does list sizes, so the null below comes from the wrapper.
  ASSERT_NE(inner_->AsInfoLister(), nullptr);
  EXPECT_EQ(t.AsInfoLister(), nullptr);
}

TEST_F(ThrottledTest, SyncReachesTheWrappedStore) {
  auto deferred = NewFS(dir_.Sub("deferred"), FSOptions{.deferSync = true});
  ASSERT_TRUE(deferred.ok());
  // One byte at 1000 waits 1 ns, so this Put still takes a turn before it reaches the wrapped
  // store.
  Throttled t(*deferred, 1000);
  ASSERT_FALSE(t.Put(bg_, "k", AsBytes("v")));
  // With deferSync the object has no file under its own name until Sync.
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("deferred/k")));
  ASSERT_FALSE(t.Sync());
  EXPECT_TRUE(std::filesystem::exists(dir_.Sub("deferred/k")));
}

}  // namespace
}  // namespace vel::store

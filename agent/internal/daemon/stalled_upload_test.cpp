// A run whose S3 server stops taking uploads (a full cluster): the user's cancellation ends it
// at once and the run is recorded as cancelled.
#include <atomic>
#include <thread>

#include "agent/internal/daemon/daemon_testing.h"
#include "agent/internal/jobs/fixture_test.h"
#include "engine/internal/s3client/fakes3_test.h"

namespace vel::daemon {
namespace {

using namespace std::chrono_literals;

TEST_F(CoreTest, CancellingARunWhoseUploadsHangEndsItAtOnce) {
  // The stalling handler shares this counter with the test, which reads it to learn that an upload
  // has reached the server.
  std::atomic<int> uploads{0};
  s3client::FakeS3 fake(jobs::StallChunkUploads(uploads));
  testutil::WriteFile(tmp_.Sub("root/datos.bin"), AsText(testutil::PseudoRandomBytes(100000, 7)));
  jobs::Config job;
  job.Root = tmp_.Sub("root");
  job.Destinations = {{.Type = "s3",
                       .Endpoint = fake.Endpoint(),
                       .Bucket = "bkt",
                       .AccessKeyID = "ak",
                       .SecretAccessKey = "sk",
                       .UsePathStyle = true}};
  Daemon& d = StartUnlocked({{"casa", job}});

  Error got;
  // RunJob keeps its caller until the run ends, so it gets its own thread; `got` is read only
  // after the join.
  std::thread run([&] { got = d.RunJob(kBg, "casa", clock_.Now()); });
  // Cancelling before an upload hangs would prove nothing, so this polls for up to 2000 x 5 ms,
  // about 10 s.
  for (int i = 0; i < 2000 && uploads == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GT(uploads, 0) << "no upload reached the server";
  const auto cancelled = std::chrono::steady_clock::now();
  ASSERT_FALSE(d.CancelJob("casa"));
  run.join();
  // The time includes the join, so it covers the whole unwinding of the run, not just CancelJob's
  // return.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 5s);
  EXPECT_TRUE(got.Is(ErrKind::kCancelled)) << got.text();
  auto runs = d.Runs(kBg, 10);
  ASSERT_TRUE(runs.ok());
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].Status, "cancelled");
  // Once the run has ended, a second cancellation is refused with an error.
  EXPECT_EQ(d.CancelJob("casa").text(), "el job casa no está en ejecución");
}

}  // namespace
}  // namespace vel::daemon

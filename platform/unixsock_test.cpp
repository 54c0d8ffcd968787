#include "platform/unixsock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/testutil/testutil.h"

namespace vel::platform {
namespace {

TEST(UnixSock, ConnectsAndCarriesBytesBothWays) {
  testutil::TempDir dir;
  std::string path = dir.Sub("s");
  auto listener = ListenUnix(path, 4);
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  auto client = DialUnix(path);
  ASSERT_TRUE(client.ok()) << client.error().text();
  auto server = AcceptUnix(listener->get());
  ASSERT_TRUE(server.ok()) << server.error().text();

  ASSERT_FALSE(WriteAll(server->get(), AsBytes("hola")));
  ASSERT_EQ(WaitFd(client->get(), WaitFor::kRead, nullptr, std::nullopt).value(), WaitOutcome::kReady);
  char buf[8];
  auto got = ReadSome(client->get(), buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, *got), "hola");
}

TEST(UnixSock, NothingListeningIsNotBusy) {
  testutil::TempDir dir;
  auto missing = DialUnix(dir.Sub("nada"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);

  std::string path = dir.Sub("s");
  { ASSERT_TRUE(ListenUnix(path, 1).ok()); }  // closed at once: the file stays, nobody listens
  auto refused = DialUnix(path);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().sys_errno(), ECONNREFUSED);
  EXPECT_FALSE(refused.error().Is(ErrKind::Busy));
}

TEST(UnixSock, FullQueueFailsAtOnceAsBusy) {
  testutil::TempDir dir;
  std::string path = dir.Sub("s");
  auto listener = ListenUnix(path, 0);
  ASSERT_TRUE(listener.ok());
  std::vector<UniqueFd> pending;  // never accepted
  for (int i = 0; i < 64; ++i) {
    auto c = DialUnix(path);
    if (!c.ok()) {
      EXPECT_EQ(c.error().sys_errno(), EAGAIN);
      EXPECT_TRUE(c.error().Is(ErrKind::Busy));
      return;
    }
    pending.push_back(std::move(c).value());
  }
  FAIL() << "the queue never filled";
}

TEST(UnixSock, SendToAGonePeerIsEpipeNotASignal) {
  testutil::TempDir dir;
  std::string path = dir.Sub("s");
  auto listener = ListenUnix(path, 1);
  ASSERT_TRUE(listener.ok());
  auto client = DialUnix(path);
  ASSERT_TRUE(client.ok());
  { auto server = AcceptUnix(listener->get()); }  // the peer closes at once
  auto sent = SendSome(client->get(), AsBytes("x"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().sys_errno(), EPIPE);
}

TEST(UnixSock, TooLongPathIsAnError) {
  auto c = DialUnix(std::string(200, 'x'));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().sys_errno(), ENAMETOOLONG);
}

}  // namespace
}  // namespace vel::platform

/*
 * Exercises the Unix socket helpers on real sockets in temporary directories, with both ends in
 * one thread. That works because the kernel puts a new connection in the listener's queue before
 * anyone accepts it, so a test can dial first and accept afterwards. The first group covers plain
 * listeners and the errno that a failed dial or send carries. The second covers the owner-only
 * listener, the peer's identity and what an ended connection looks like.
 */
#include "platform/unixsock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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

  // WriteAll gives an Error, which is true when something failed, so ASSERT_FALSE here means the
  // write succeeded.
  ASSERT_FALSE(WriteAll(server->get(), AsBytes("hola")));
  // The dialled end is non-blocking: a read before the bytes are there would fail instead of
  // waiting.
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
  // The file exists this time but has no listener, hence ECONNREFUSED where the missing path gave
  // ENOENT.
  auto refused = DialUnix(path);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().sys_errno(), ECONNREFUSED);
  EXPECT_FALSE(refused.error().Is(ErrKind::kBusy));
}

TEST(UnixSock, FullQueueFailsAtOnceAsBusy) {
  testutil::TempDir dir;
  std::string path = dir.Sub("s");
  auto listener = ListenUnix(path, 0);
  ASSERT_TRUE(listener.ok());
  std::vector<UniqueFd> pending;  // never accepted
  // The test does not rely on how many connections the kernel admits for a queue length of 0; it
  // only needs one of 64 dials to be turned away.
  for (int i = 0; i < 64; ++i) {
    auto c = DialUnix(path);
    if (!c.ok()) {
      EXPECT_EQ(c.error().sys_errno(), EAGAIN);
      EXPECT_TRUE(c.error().Is(ErrKind::kBusy));
      // The first refusal is the passing exit; 64 accepted dials fall through to FAIL.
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
  // A Unix socket learns of the peer's close immediately, so even the first send fails. A raised
  // SIGPIPE would by default end the whole test program here.
  auto sent = SendSome(client->get(), AsBytes("x"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().sys_errno(), EPIPE);
}

TEST(UnixSock, TooLongPathIsAnError) {
  // 200 characters do not fit the path field of a Unix socket address (108 bytes on Linux).
  auto c = DialUnix(std::string(200, 'x'));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().sys_errno(), ENAMETOOLONG);
}

TEST(UnixSockPrivate, SocketFileIsOwnerOnly) {
  testutil::TempDir dir;
  std::string path = dir.Sub("s");
  auto listener = ListenUnixPrivate(path, 4);
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(DialUnix(path).ok());
}

TEST(UnixSockPrivate, ReplacesOnlyASocketNobodyAnswers) {
  testutil::TempDir dir;
  std::string path = dir.Sub("s");
  { ASSERT_TRUE(ListenUnix(path, 1).ok()); }  // left behind by a listener that ended
  auto first = ListenUnixPrivate(path, 4);
  ASSERT_TRUE(first.ok()) << first.error().text();
  // Nobody accepts on `first`, so the dials in this test count on its queue of 4 having room.
  EXPECT_TRUE(DialUnix(path).ok());

  auto second = ListenUnixPrivate(path, 4);  // the first still answers
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().sys_errno(), EADDRINUSE);
  EXPECT_TRUE(DialUnix(path).ok()) << "the answering listener keeps its socket file";

  std::string file = dir.Sub("f");
  testutil::WriteFile(file, "datos");
  auto over_file = ListenUnixPrivate(file, 4);
  ASSERT_FALSE(over_file.ok());
  EXPECT_EQ(over_file.error().sys_errno(), EEXIST);
  EXPECT_EQ(testutil::ReadFileOrDie(file), "datos");
}

TEST(UnixSockPrivate, PeerIdentityAndClosing) {
  testutil::TempDir dir;
  std::string path = dir.Sub("s");
  auto listener = ListenUnixPrivate(path, 4);
  ASSERT_TRUE(listener.ok());
  auto client = DialUnix(path);
  ASSERT_TRUE(client.ok());
  auto server = AcceptUnix(listener->get());
  ASSERT_TRUE(server.ok());

  auto uid = PeerUid(server->get());
  ASSERT_TRUE(uid.ok()) << uid.error().text();
  EXPECT_EQ(*uid, OwnUid());

  EXPECT_FALSE(PeerHasClosed(server->get())) << "open and idle";
  ASSERT_FALSE(WriteAll(client->get(), AsBytes("GET")));
  EXPECT_FALSE(PeerHasClosed(server->get())) << "bytes waiting are not an end";
  char buf[3];
  // Takes all three waiting bytes, so that the later end of the stream is not hidden behind data.
  ASSERT_EQ(ReadSome(server->get(), buf, 3).value(), 3u);

  ShutdownSocket(server->get());  // the client sees the end, the server end stays open
  // The end of a stream counts as readable; the read after it returns 0 bytes.
  ASSERT_EQ(WaitFd(client->get(), WaitFor::kRead, nullptr, std::nullopt).value(), WaitOutcome::kReady);
  EXPECT_EQ(ReadSome(client->get(), buf, 3).value(), 0u);
  client->reset();
  EXPECT_TRUE(PeerHasClosed(server->get()));
}

}  // namespace
}  // namespace vel::platform

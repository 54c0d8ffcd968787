/*
 * Runs real shell children through Process and checks what the parent can observe of them: piped
 * bytes, exit status, signals and reaping. Sh does the spawning, the tests take the pipe ends they
 * need out of the Process, and ReadToEnd drains one until its writers are gone. The later tests
 * cover the environment list helpers, the PATH lookup, and the waits and partial writes on plain
 * pipes that the child streams are built on.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/fdio.h"

namespace vel::platform {
namespace {

// Blocks until every write end of the pipe is closed. A read error ends the loop just like end of
// input, so a failing read shows up as text that is too short.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = ReadSome(fd, buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Only the stream choices and flags of `base` count, since its argv and env are overwritten here.
// With the default empty `env` the script gets no PATH from us and relies on the shell's built-in
// default to find commands such as sleep.
std::unique_ptr<Process> Sh(const std::string& script, std::vector<std::string> env = {}, SpawnOptions base = {}) {
  base.argv = {"sh", "-c", script};
  base.env = std::move(env);
  auto p = Process::Spawn(base);
  // A failed spawn is recorded but does not stop the test, so callers must check for the null
  // result before using it.
  EXPECT_TRUE(p.ok()) << p.error().text();
  return p.ok() ? std::move(p).value() : nullptr;
}

// Signal 0 delivers nothing and only asks whether the pid could be signalled. A dead process that
// nobody has reaped yet still counts as alive.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(Process, PipesArgumentsEnvironmentAndExitStatus) {
  auto p = Sh("read line; echo \"got $line $FOO\"; echo oops >&2; exit 3", {"FOO=bar", "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(p);
  UniqueFd in = p->TakeStdin(), out = p->TakeStdout(), err = p->TakeStderr();
  // An Error tests true when something failed, so ASSERT_FALSE on a call means that it must
  // succeed.
  ASSERT_FALSE(WriteAll(in.get(), AsBytes("hello\n")));
  in.reset();
  // Reading stdout to its end before touching stderr works because the script writes just a few
  // bytes there. A child that filled the stderr pipe would block and never close its stdout.
  EXPECT_EQ(ReadToEnd(out.get()), "got hello bar\n");
  EXPECT_EQ(ReadToEnd(err.get()), "oops\n");
  auto st = p->Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(st->Text(), "exit status 3");
  EXPECT_EQ(p->Wait()->code, 3);  // the status stays
}

TEST(Process, ChildSeesOnlyTheStandardDescriptors) {
  // A descriptor opened without close-on-exec must not reach the child.
  int leaky = ::dup(1);
  ASSERT_GE(leaky, 0);
  auto p = Sh("ls /proc/self/fd");
  ::close(leaky);
  ASSERT_TRUE(p);
  UniqueFd out = p->TakeStdout();
  std::string listing = ReadToEnd(out.get());
  EXPECT_EQ(listing, "0\n1\n2\n3\n") << "ls itself holds one descriptor for the listing";
  EXPECT_TRUE(p->Wait().ok());
}

TEST(Process, MissingProgramFails) {
  SpawnOptions o;
  // The first name has no slash and fails in the PATH lookup, the second has one and is used as a
  // path; both must give the same error kind.
  o.argv = {"velatra-no-such-program"};
  auto p = Process::Spawn(o);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Is(ErrKind::kNotFound));
  o.argv = {"/nonexistent/prog"};
  p = Process::Spawn(o);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Is(ErrKind::kNotFound)) << p.error().text();
}

TEST(Process, KillEndsTheChildAndWaitReportsTheSignal) {
  auto p = Sh("sleep 100", {}, SpawnOptions{.in = Stdio::kNull, .out = Stdio::kNull, .err = Stdio::kNull});
  ASSERT_TRUE(p);
  // The child sleeps for 100 seconds, so 20 ms must run out and give an empty optional, which is a
  // success and not an error.
  auto early = p->WaitFor(std::chrono::milliseconds(20));
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(early->has_value());
  ASSERT_FALSE(p->Kill());
  auto st = p->Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(st->Text(), "signal: killed");
  EXPECT_FALSE(p->Kill());  // reaped: nothing to do, no error
}

TEST(Process, GroupKillTakesTheGrandchildrenAlong) {
  SpawnOptions o{.in = Stdio::kNull, .out = Stdio::kPipe, .err = Stdio::kNull, .new_process_group = true};
  // `$!` is the pid of the background sleep, printed so that the test can watch it. The final
  // `wait` keeps the shell itself running until the kill.
  auto p = Sh("sleep 100 & echo $!; wait", {}, o);
  ASSERT_TRUE(p);
  UniqueFd out = p->TakeStdout();
  char buf[64];
  auto n = ReadSome(out.get(), buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  // The number is followed by a newline, where stoi stops: "4711\n" gives 4711.
  pid_t grandchild = std::stoi(std::string(buf, *n));
  ASSERT_TRUE(Alive(grandchild));
  ASSERT_FALSE(p->Kill());
  ASSERT_TRUE(p->Wait().ok());
  // The grandchild was reparented; it dies from the signal and its new parent reaps it.
  for (int i = 0; i < 500 && Alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above gives up after 500 rounds of 10 ms, about five seconds, so a grandchild that
  // survives fails the test instead of hanging it.
  EXPECT_FALSE(Alive(grandchild));
}

TEST(Process, ChildOutlivesTheThreadThatSpawnedIt) {
  // The parent-death signal must follow the process, not the spawning thread.
  std::unique_ptr<Process> p;
  // The join ends the spawning thread before anything is checked, and also makes its write to `p`
  // visible here.
  std::thread([&] {
    p = Sh("sleep 100", {}, SpawnOptions{.in = Stdio::kNull, .out = Stdio::kNull, .err = Stdio::kNull});
  }).join();
  ASSERT_TRUE(p);
  // Leaves a wrongly tied death signal 200 ms to arrive; an empty optional means the child is
  // still sleeping.
  auto st = p->WaitFor(std::chrono::milliseconds(200));
  ASSERT_TRUE(st.ok());
  // The message is evaluated only when the expectation fails, which is just when there is a status
  // to dereference.
  EXPECT_FALSE(st->has_value()) << "killed with its spawning thread: " << (*st)->Text();
}

TEST(Process, DestructorReapsARunningChild) {
  pid_t pid;
  {
    auto p = Sh("sleep 100", {}, SpawnOptions{.in = Stdio::kNull, .out = Stdio::kNull, .err = Stdio::kNull});
    ASSERT_TRUE(p);
    // Copied out because the Process is destroyed at the end of this block.
    pid = p->pid();
  }
  int st;
  // WNOHANG keeps a child that is still running from blocking the test; the call would then return
  // 0 instead of -1.
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1);  // already reaped: not our child any more
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, WritingToAGoneChildFailsInsteadOfKillingUs) {
  auto p = Sh("exit 0");
  ASSERT_TRUE(p);
  UniqueFd in = p->TakeStdin();
  // Waiting first makes the result certain: the child held the read end, and once it has ended no
  // reader is left.
  ASSERT_TRUE(p->Wait().ok());
  Error e = WriteAll(in.get(), AsBytes("x"));
  EXPECT_EQ(e.sys_errno(), EPIPE);
}

TEST(Environment, SetReplacesEveryCopyAndUnsetRemovesThem) {
  // AB is there to catch matching by prefix: removing A must leave "AB=2" alone. The replaced
  // SECRET moves to the end of the list and does not keep its first position.
  std::vector<std::string> env = {"A=1", "SECRET=old", "AB=2", "SECRET=older"};
  SetEnv(env, "SECRET", "new");
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "AB=2", "SECRET=new"}));
  EXPECT_EQ(LookupEnv(env, "SECRET"), "new");
  UnsetEnv(env, "A");
  EXPECT_EQ(env, (std::vector<std::string>{"AB=2", "SECRET=new"}));
  EXPECT_FALSE(LookupEnv(env, "A").has_value());
}

TEST(Environment, LookPathSearchesPath) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.ok());
  // The folder differs between systems, so only the last letter of the path is checked.
  EXPECT_EQ(sh->back(), 'h');
  EXPECT_EQ(*LookPath("./relative/prog"), "./relative/prog");
}

TEST(FdIo, WakerInterruptsAWaitAndTimeoutEndsIt) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe.ok());
  EXPECT_GT(pipe->read.get(), 2);
  auto waker = Waker::Make();
  ASSERT_TRUE(waker.ok());
  auto w = WaitFd(pipe->read.get(), WaitFor::kRead, &*waker, std::chrono::milliseconds(10));
  EXPECT_EQ(*w, WaitOutcome::kTimeout);
  std::thread t([&] { waker->Wake(); });
  // With no timeout only the waker can end this wait. The wake may come before or during it, and
  // both must give kWoken.
  w = WaitFd(pipe->read.get(), WaitFor::kRead, &*waker, std::nullopt);
  t.join();
  EXPECT_EQ(*w, WaitOutcome::kWoken);
  // Takes back the wake, so that the next wait reports the pipe and not the old wake.
  waker->Clear();
  ASSERT_FALSE(WriteAll(pipe->write.get(), AsBytes("x")));
  w = WaitFd(pipe->read.get(), WaitFor::kRead, &*waker, std::nullopt);
  EXPECT_EQ(*w, WaitOutcome::kReady);
}

TEST(FdIo, NonBlockingWriteStopsWhenThePipeIsFull) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe.ok());
  ASSERT_FALSE(SetNonBlocking(pipe->write.get()));
  // 1 << 20 is 1048576 bytes, well above the 65536 a Linux pipe holds by default, so the first
  // write can take only part of it.
  std::vector<uint8_t> big(1 << 20, 'x');
  auto n = WriteSome(pipe->write.get(), big);
  ASSERT_TRUE(n.ok());
  EXPECT_GT(*n, 0u);
  EXPECT_LT(*n, big.size());
  // On a full pipe 0 means "nothing accepted now" and is not an error.
  EXPECT_EQ(*WriteSome(pipe->write.get(), big), 0u);
  // Nobody reads from the pipe, so it cannot become writable and the wait must time out.
  auto w = WaitFd(pipe->write.get(), WaitFor::kWrite, nullptr, std::chrono::milliseconds(10));
  EXPECT_EQ(*w, WaitOutcome::kTimeout);
}

}  // namespace
}  // namespace vel::platform

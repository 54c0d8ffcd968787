/*
 * Runs gtest cases over the error, context and string helpers, comparing them with literal
 * results. The error cases build chains and read back text, kind and identity; the context cases
 * end contexts by cancel or deadline and check what sleepers and hooks see. The cases share no
 * mutable state, so their order does not matter. Timing cases use real threads and clocks, with
 * hooks slowed to 100 ms so that a missing wait shows as a wrong count or flag.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"

namespace vel {
namespace {

const Error kFixed = Error::New("store: objeto no encontrado", ErrKind::kNotFound);

// Each wrap puts its text in front of the cause, while identity and kind pass through both layers.
// An error from a separate New is a different one even when the words match.
TEST(Error, IdentityHoldsThroughWrapsAndNotByText) {
  Error wrapped = Wrap(kFixed, "destino {}", "a");
  Error twice = Wrap(wrapped, "manifiesto {}", "k");
  EXPECT_EQ(twice.text(), "manifiesto k: destino a: store: objeto no encontrado");
  EXPECT_TRUE(twice.Is(kFixed));
  EXPECT_TRUE(twice.Is(ErrKind::kNotFound));
  EXPECT_EQ(twice.kind(), ErrKind::kNotFound);
  Error same_text = Error::New("store: objeto no encontrado");
  EXPECT_FALSE(same_text.Is(kFixed));
  EXPECT_FALSE(Error().Is(kFixed));
  EXPECT_TRUE(Error().ok());
}

TEST(Error, DamageIsItsOwnKindOverTheCausesKind) {
  Error parse = Error::New("json: fin inesperado", ErrKind::kInvalid);
  // The damage kind replaces the cause's kInvalid, yet the cause is still found by identity; a
  // plain Wrap on top keeps kCorrupt.
  Error damaged = WrapCorrupt(parse, "manifiesto {} inválido", "k");
  EXPECT_EQ(damaged.text(), "manifiesto k inválido: json: fin inesperado");
  EXPECT_EQ(damaged.kind(), ErrKind::kCorrupt);
  EXPECT_TRUE(damaged.Is(parse));
  EXPECT_EQ(Wrap(damaged, "punto {}", 7).kind(), ErrKind::kCorrupt);
}

TEST(Error, ErrnoKindsMapByNumber) {
  struct Case {
    int errnum;
    ErrKind kind;
  } cases[] = {{ENOENT, ErrKind::kNotFound},  {ENOTDIR, ErrKind::kNotFound}, {EACCES, ErrKind::kPermission},
               {EPERM, ErrKind::kPermission}, {EBUSY, ErrKind::kBusy},       {ETXTBSY, ErrKind::kBusy},
               {EIO, ErrKind::kOther}};
  for (const auto& c : cases) {
    Error e = Wrapf(Error::FromErrno(c.errnum, "open", "/x"), "leer: {}", "x");
    EXPECT_EQ(e.kind(), c.kind) << c.errnum;
    EXPECT_EQ(e.sys_errno(), c.errnum);
  }
  EXPECT_EQ(Error::FromErrno(ENOENT, "open", "/x").text(), "open /x: no such file or directory");
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Errorf("impar: {}", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  VEL_ASSIGN_OR_RETURN(int h, Half(v));
  VEL_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(Error, ResultMacrosPassErrorsUp) {
  EXPECT_EQ(*Quarter(8), 2);
  // Half(6) gives 3 and Half(3) fails, so the error comes from the second step, unchanged.
  EXPECT_EQ(Quarter(6).error().text(), "impar: 3");
}

TEST(Context, CancelReachesChildrenAndWakesSleepers) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  std::atomic<bool> woke{false};
  std::thread sleeper([&, c = child] {
    Error e = c.Sleep(std::chrono::hours(1));
    woke = e.Is(kErrCanceled);
  });
  // May come before or after the sleeper starts to wait; both give the same result, because the
  // wait tests the error first.
  cancel();
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(child.Err().Is(ErrKind::kCancelled));
  auto [late, late_cancel] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  child_cancel();
  late_cancel();
}

// What Sleep promises about hooks: when it reports the end, the end's hooks have returned, even
// a slow one running on the thread that ended the context (here the deadline's).
TEST(Context, DeadlineEndsWithItsOwnErrorAndSleepReturnsAfterItsHooks) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  std::atomic<int> calls{0};
  auto slow = ctx.OnDone([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ++calls;
  });
  // Registered second, so it runs after the slow one; a count of 2 needs both to have returned.
  auto quick = ctx.OnDone([&] { ++calls; });
  Error e = ctx.Sleep(std::chrono::seconds(30));
  EXPECT_TRUE(e.Is(kErrDeadlineExceeded));
  EXPECT_FALSE(e.Is(kErrCanceled));
  EXPECT_EQ(calls.load(), 2);
  cancel();  // after the deadline: keeps the first error
  EXPECT_TRUE(ctx.Err().Is(kErrDeadlineExceeded));
  auto after = ctx.OnDone([&] { ++calls; });  // registered after the end: runs at once
  EXPECT_EQ(calls.load(), 3);
  // A sleeper whose wait ran out while the hooks still run waits for them as well.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  std::atomic<bool> hook_done{false};
  auto hook2 = ctx2.OnDone([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    hook_done = true;
  });
  // Runs the hook on its own thread, so the test thread can reach Sleep while the hook is still
  // busy.
  std::thread ender([cancel2 = cancel2] { cancel2(); });
  while (!ctx2.Done()) std::this_thread::yield();
  EXPECT_TRUE(ctx2.Sleep(std::chrono::milliseconds(1)).Is(kErrCanceled));
  EXPECT_TRUE(hook_done);
  ender.join();
}

// Err() reports the end before the hooks run, so a thread woken by a hook sees it; a hook may
// sleep on its own context without waiting for itself.
TEST(Context, HooksSeeTheEndAndMaySleepOnTheirContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Plain variables suffice because the hook runs on the thread that calls cancel, which is this
  // one.
  bool seen_done = false;
  Error slept;
  auto hook = ctx.OnDone([&, c = ctx] {
    seen_done = c.Done();
    slept = c.Sleep(std::chrono::hours(1));
  });
  cancel();
  EXPECT_TRUE(seen_done);
  EXPECT_TRUE(slept.Is(kErrCanceled));
}

TEST(Context, RemovedHookNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    auto hook = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(Context::WithoutCancel(ctx).Err().ok());
}

// A lone 0xff is not valid UTF-8 and shows as a byte escape, while the no-break space is valid but
// unprintable and shows as a code point.
TEST(Strings, QuoteLikeErrorTextsShowNames) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a b", "\"a b\""},
      {"ñandú", "\"ñandú\""},
      {"x\"y\\z", "\"x\\\"y\\\\z\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
      {"l\nt\t", "\"l\\nt\\t\""},
      {"\xff", "\"\\xff\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(Strings, CountOfTakesTheSingularForOneOnly) {
  EXPECT_EQ(CountOf(1, "día", "días"), "1 día");
  EXPECT_EQ(CountOf(0, "objeto", "objetos"), "0 objetos");
  EXPECT_EQ(CountOf(14, "día", "días"), "14 días");
  EXPECT_EQ(CountOf(-1, "día", "días"), "-1 días");
}

TEST(Strings, HexBase64AndUTF8) {
  Bytes raw = {0x00, 0xff, 0x10, 0xab};
  EXPECT_EQ(HexEncode(raw), "00ff10ab");
  EXPECT_EQ(*HexDecode("00FF10ab"), raw);
  EXPECT_FALSE(HexDecode("0g").has_value());
  EXPECT_FALSE(HexDecode("abc").has_value());
  // Lengths 0 to 5 cover each remainder modulo 3, hence each padding form; the fifth byte is
  // filler, since raw has four.
  for (size_t n = 0; n < 6; ++n) {
    Bytes b(raw.begin(), raw.begin() + std::min(n, raw.size()));
    b.resize(n, 0x5a);
    EXPECT_EQ(*Base64Decode(Base64Encode(b)), b);
  }
  EXPECT_EQ(Base64Encode(AsBytes("hola")), "aG9sYQ==");
  EXPECT_FALSE(Base64Decode("aG9sYQ=").has_value());
  EXPECT_FALSE(Base64Decode("a=9s").has_value());
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_EQ(CountCodePoints("contraseña"), 10u);
  // ñ takes two bytes, so the string has four: a cut at 2 would split it and falls back to 1,
  // while 3 fits.
  EXPECT_EQ(CutUTF8("añb", 2), "a");
  EXPECT_EQ(CutUTF8("añb", 3), "añ");
}

}  // namespace
}  // namespace vel

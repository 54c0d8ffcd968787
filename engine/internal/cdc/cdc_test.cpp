/*
 * Checks chunk sizes, gear tables, single cuts and the splitter that runs over whole inputs. Two
 * kinds of table are used: one crafted so that a chosen byte forces or prevents a cut, which lets
 * exact lengths be asserted, and ones from pseudo-random or derived seeds, for properties such as
 * lossless joining and stable boundaries. Fake readers control how bytes arrive or fail, and a
 * fake seed source records what was asked of it. SplitAll drives a fresh splitter to the end of
 * its input and copies the chunks; the tests about reuse, errors and giving back drive a splitter
 * by hand.
 */
#include "engine/internal/cdc/cdc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "base/testutil/testutil.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/cryptobox/seed_source.h"

namespace vel::cdc {
namespace {

// Avg 1024 is 2^10, so the strict mask covers the top 12 bits (52 to 63) and the loose one the top
// 8 (56 to 63).
constexpr Params kSmall{256, 1024, 4096};  // b = 10

// Delivers a buffer at most `step` bytes per call.
class BytesReader : public Reader {
 public:
  // Holds a view, so the bytes must outlive the reader.
  explicit BytesReader(ByteView data, size_t step = SIZE_MAX) : data_(data), step_(step) {}
  Result<size_t> Read(uint8_t* buf, size_t n) override {
    // Once the data is used up k is 0, which is how a Reader reports the end of its input.
    size_t k = std::min({n, step_, data_.size()});
    std::copy_n(data_.begin(), k, buf);
    data_ = data_.subspan(k);
    return k;
  }

 private:
  ByteView data_;
  size_t step_;
};

// Delivers `good` bytes, then fails.
class FailingReader : public Reader {
 public:
  FailingReader(size_t good, Error err) : good_(good), err_(std::move(err)) {}
  Result<size_t> Read(uint8_t* buf, size_t n) override {
    // The error comes on a call of its own, after the last good byte: no call both delivers bytes
    // and fails.
    if (good_ == 0) return err_;
    size_t k = std::min(n, good_);
    // CraftedTable gives 7 no entry of its own, so it behaves like byte 1 there and never causes a
    // cut.
    std::fill_n(buf, k, 7);
    good_ -= k;
    return k;
  }

 private:
  size_t good_;
  Error err_;
};

// Gives the same answer to every request and keeps the latest request as "info/n", so a test can
// check both the label and the length asked for.
class FixedSeeds : public SeedSource {
 public:
  explicit FixedSeeds(Result<Bytes> answer) : answer_(std::move(answer)) {}
  Result<Bytes> Subkey(std::string_view info, int n) const override {
    asked_ = std::string(info) + "/" + std::to_string(n);
    return answer_;
  }
  mutable std::string asked_;

 private:
  Result<Bytes> answer_;
};

// A seed whose gear words are given per byte value.
Bytes SeedOf(const std::array<uint64_t, 256>& gear) {
  Bytes seed(kSeedSize);
  for (size_t i = 0; i < 256; ++i) {
    // Lowest byte first, the order in which NewTable reads a word back.
    for (size_t j = 0; j < 8; ++j) seed[8 * i + j] = static_cast<uint8_t>(gear[i] >> (8 * j));
  }
  return seed;
}

Table MustTable(ByteView seed, Params p = kSmall) {
  auto t = NewTable(seed, p);
  EXPECT_TRUE(t.ok()) << t.error().text();
  return *t;
}

// Byte 1 keeps the hash at the top bit alone (never a cut); byte 0 clears the hash (a cut under
// any mask); byte 2 leaves one bit inside the strict mask but outside the loose one, so it cuts
// only from the average size on; byte 3 right after a 2 brings the hash back to the top bit.
Table CraftedTable() {
  std::array<uint64_t, 256> gear;
  gear.fill(uint64_t{1} << 63);
  gear[0] = 0;
  // This is bit 55: inside the strict mask, whose lowest bit is 52, and just below the loose one,
  // which starts at 56.
  gear[2] = uint64_t{1} << (65 - 10);
  // The shift for the next byte moves the 2's bit from 55 to 56; adding 2^63 - 2^56 to it gives
  // exactly 2^63, the state that byte 1 keeps.
  gear[3] = (uint64_t{1} << 63) - (uint64_t{1} << (66 - 10));
  return MustTable(SeedOf(gear));
}

// Resets without an expected size, so the buffer is of Max bytes; other tests take this result as
// the reference. An error other than the end of input fails the test, and the chunks so far are
// still returned.
std::vector<Bytes> SplitAll(const Table& t, Reader& r) {
  Splitter s(t);
  s.Reset(r);
  std::vector<Bytes> chunks;
  for (;;) {
    auto c = s.Next();
    if (!c.ok()) {
      EXPECT_TRUE(c.error().Is(kErrEof)) << c.error().text();
      return chunks;
    }
    // Copied out, because the view is valid only until the following Next.
    chunks.emplace_back(c->begin(), c->end());
  }
}

std::vector<size_t> Sizes(const std::vector<Bytes>& chunks) {
  std::vector<size_t> out;
  for (const auto& c : chunks) out.push_back(c.size());
  return out;
}

// Some cases break two rules, which fixes the order of the checks: {1, 4 MiB, -1} also violates
// Avg < Max, yet the message about positive sizes must win. {64, 128, 512} is ordered and has a
// power of two, so only the lower limit on Avg rejects it.
TEST(Cdc, ValidateParams) {
  struct Case {
    Params p;
    std::string want;  // "" = valid
  } cases[] = {
      {kDefaultParams, ""},
      {kSmall, ""},
      {{1 << 20, 3 << 20, 8 << 20}, "cdc: Avg debe ser potencia de dos"},
      {{4 << 20, 4 << 20, 8 << 20}, "cdc: se exige Min < Avg < Max"},
      {{1 << 20, 4 << 20, 4 << 20}, "cdc: se exige Min < Avg < Max"},
      {{64, 128, 512}, "cdc: Avg demasiado pequeño"},
      {{0, 4 << 20, 8 << 20}, "cdc: tamaños deben ser > 0"},
      {{1, 4 << 20, -1}, "cdc: tamaños deben ser > 0"},
      {{1, 0, 8}, "cdc: tamaños deben ser > 0"},
  };
  for (const auto& c : cases) {
    Error e = c.p.Validate();
    EXPECT_EQ(e.text(), c.want) << c.p.Min << " " << c.p.Avg << " " << c.p.Max;
  }
}

TEST(Cdc, NewTableChecksSeedLengthFirstThenParams) {
  auto t = NewTable(Bytes(2047), kDefaultParams);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text(), "cdc: la semilla debe tener 2048 bytes, tiene 2047");
  // These sizes are all 0 and invalid too, so getting the length message shows that the seed is
  // checked first.
  t = NewTable(Bytes(2049), Params{});
  EXPECT_EQ(t.error().text(), "cdc: la semilla debe tener 2048 bytes, tiene 2049");
  t = NewTable(Bytes(2048), Params{64, 128, 512});
  EXPECT_EQ(t.error().text(), "cdc: Avg demasiado pequeño");
}

TEST(Cdc, TableLayoutAndDefaultMasks) {
  Bytes seed = testutil::PseudoRandomBytes(kSeedSize, 1);
  Table t = MustTable(seed, kDefaultParams);
  // Avg is 4 MiB, or 2^22, so the masks have 22 + 2 and 22 - 2 bits.
  EXPECT_EQ(t.maskS, 0xFFFFFF0000000000u);  // top 24 bits
  EXPECT_EQ(t.maskL, 0xFFFFF00000000000u);  // top 20 bits
  EXPECT_EQ(t.p, kDefaultParams);
  uint64_t want0 = 0, want255 = 0;
  // Going from byte 7 down to 0 leaves byte 0 in the lowest bits. Entries 0 and 255 cover both
  // ends of the seed, the latter from bytes 2040 to 2047.
  for (int j = 7; j >= 0; --j) {
    want0 = (want0 << 8) | seed[j];
    want255 = (want255 << 8) | seed[8 * 255 + j];
  }
  EXPECT_EQ(t.gear[0], want0);
  EXPECT_EQ(t.gear[255], want255);
}

TEST(Cdc, TableForDrawsTheSeedFirstAndWrapsItsFailure) {
  Error boom = Error::New("fallo");
  FixedSeeds failing{Result<Bytes>(boom)};
  auto t = TableFor(failing, Params{});  // the seed is drawn before the parameters are checked
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text(), "cdc: derivando la tabla gear: fallo");
  // The added prefix must not hide the cause: callers can still match the original error through
  // the wrapper.
  EXPECT_TRUE(t.error().Is(boom));
  EXPECT_EQ(failing.asked_, "velatra/v1/cdc-gear/2048");

  FixedSeeds good{Result<Bytes>(Bytes(kSeedSize, 1))};
  // A parameter error comes through without the derivation prefix, which belongs to seed failures
  // alone.
  EXPECT_EQ(TableFor(good, Params{}).error().text(), "cdc: tamaños deben ser > 0");
  EXPECT_TRUE(TableFor(good, kSmall).ok());
}

TEST(Cdc, CutRules) {
  Table t = CraftedTable();  // Min 256, Avg 1024, Max 4096
  auto ones_with = [](size_t n, size_t at, uint8_t b) {
    Bytes d(n, 1);
    d[at] = b;
    // Without the 3, the stray bit would climb one place per byte and, eight bytes on, carry the
    // top bit out: a 2 at offset 1000 would leave the hash at 0 at offset 1008 and cut at 1009,
    // not at 4096.
    if (b == 2) d[at + 1] = 3;
    return d;
  };
  struct Case {
    std::string what;
    Bytes data;
    size_t want;
  } cases[] = {
      {"empty", {}, 0},
      {"one byte", Bytes(1, 0), 1},
      {"exactly Min", Bytes(256, 0), 256},
      {"no hit, longer than Max", Bytes(5000, 1), 4096},
      {"no hit, between Min and Max", Bytes(3000, 1), 3000},
      {"hit inside the first Min bytes is not hashed", ones_with(5000, 255, 0), 4096},
      {"hit at the first hashed byte", ones_with(5000, 256, 0), 257},
      {"hit before the average", ones_with(5000, 700, 0), 701},
      {"hit after the average", ones_with(5000, 2000, 0), 2001},
      {"last byte before Max", ones_with(5000, 4095, 0), 4096},
      {"loose hit before the average does not cut", ones_with(5000, 1000, 2), 4096},
      {"loose hit at the average cuts", ones_with(5000, 1024, 2), 1025},
      {"loose hit after the average cuts", ones_with(5000, 3000, 2), 3001},
  };
  // The byte that hits belongs to the chunk it ends, so a hit at offset 700 gives length 701.
  // Hashing starts at offset Min: a 0 at 255 goes unseen, while one at 256 gives 257.
  for (const auto& c : cases) EXPECT_EQ(Cut(c.data, t), c.want) << c.what;
}

// Inputs of byte 1 never hit, so only Max and the end of the input make boundaries: 8492 is 4096 +
// 4096 + 300. An input of exactly Max must not be followed by an empty chunk.
TEST(Cdc, SplitterEdgeSizes) {
  Table t = CraftedTable();
  struct Case {
    std::string what;
    size_t n;
    std::vector<size_t> want;
  } cases[] = {
      {"empty input", 0, {}},       {"shorter than Min", 100, {100}},
      {"exactly Min", 256, {256}},  {"exactly Max without a hit", 4096, {4096}},
      {"Max + 1", 4097, {4096, 1}}, {"twice Max + 300", 8492, {4096, 4096, 300}},
  };
  for (const auto& c : cases) {
    Bytes data(c.n, 1);
    BytesReader r(data);
    EXPECT_EQ(Sizes(SplitAll(t, r)), c.want) << c.what;
  }
}

TEST(Cdc, EmptyInputReportsEndAtOnceAndKeepsReportingIt) {
  Table t = CraftedTable();
  Splitter s(t);
  BytesReader r({});
  s.Reset(r);
  EXPECT_TRUE(s.Next().error().Is(kErrEof));
  // Asks again, this time matching by kind instead of by the error value.
  EXPECT_TRUE(s.Next().error().Is(ErrKind::kEndOfStream));
}

TEST(Cdc, ChunksDoNotDependOnHowTheReaderDelivers) {
  Table t = MustTable(testutil::PseudoRandomBytes(kSeedSize, 2));
  Bytes data = testutil::PseudoRandomBytes(100000, 3);
  BytesReader whole(data);
  std::vector<Bytes> want = SplitAll(t, whole);
  ASSERT_GT(want.size(), 20u);
  Bytes joined;
  for (const auto& c : want) {
    EXPECT_LE(c.size(), 4096u);
    joined.insert(joined.end(), c.begin(), c.end());
  }
  EXPECT_EQ(joined, data);
  // Steps below Min and on either side of Max (4096). Short reads have to be gathered before
  // cutting, since Cut would take the end of a partly filled buffer for the end of the data.
  for (size_t step : {1, 7, 255, 4095, 4097}) {
    BytesReader r(data, step);
    EXPECT_EQ(SplitAll(t, r), want) << "step " << step;
  }
}

TEST(Cdc, SplitterIsReusableAcrossInputs) {
  Table t = MustTable(testutil::PseudoRandomBytes(kSeedSize, 2));
  Bytes a = testutil::PseudoRandomBytes(30000, 4), b = testutil::PseudoRandomBytes(20000, 5);
  BytesReader ra(a), rb(b), rb2(b);
  std::vector<Bytes> want_b = SplitAll(t, rb);
  Splitter s(t);
  s.Reset(ra);
  // Leaves bytes of the first input in the buffer; Reset has to discard them, or they would turn
  // up at the front of the second input's first chunk.
  ASSERT_TRUE(s.Next().ok());  // abandon the first input in the middle
  s.Reset(rb2);
  std::vector<Bytes> got;
  for (auto c = s.Next(); c.ok(); c = s.Next()) got.emplace_back(c->begin(), c->end());
  EXPECT_EQ(got, want_b);
}

// The buffer is sized for the size each input is expected to have: whatever that guess, and
// whatever came before on the same splitter, the chunks are those of a splitter of Max bytes.
TEST(Cdc, ChunksDoNotDependOnTheExpectedSize) {
  Table t = MustTable(testutil::PseudoRandomBytes(kSeedSize, 9), kDefaultParams);
  const Bytes large = testutil::PseudoRandomBytes(20u << 20, 11);
  const Bytes small = testutil::PseudoRandomBytes(300000, 12);
  BytesReader whole_large(large), whole_small(small);
  const std::vector<Bytes> want_large = SplitAll(t, whole_large), want_small = SplitAll(t, whole_small);
  ASSERT_GE(want_large.size(), 3u);
  struct Case {
    const char* what;
    const Bytes& data;
    size_t expected;
    const std::vector<Bytes>& want;
    bool give_back = false;
  } cases[] = {
      {"small, as expected", small, small.size(), want_small},
      {"large, as expected", large, large.size(), want_large},
      {"small after a large one", small, small.size(), want_small},
      {"large, expected empty", large, 0, want_large},
      {"large, expected just under the largest chunk", large, (8u << 20) - 1, want_large},
      {"small, expected larger", small, 5u << 20, want_small},
      {"large, no expectation", large, SIZE_MAX, want_large},
      {"small, expected empty", small, 0, want_small},
      {"large, then given back", large, large.size(), want_large, true},
      {"large after one given back", large, large.size(), want_large},
      {"small, then given back", small, small.size(), want_small, true},
      {"small after one given back", small, small.size(), want_small},
  };
  // One splitter serves all the cases, so each starts with the buffer the previous one left. The
  // order of the table is therefore part of the test: growing, shrinking and giving back all
  // depend on the neighbouring rows.
  Splitter s(t);
  for (const Case& c : cases) {
    BytesReader r(c.data, 1 << 20);
    s.Reset(r, c.expected);
    std::vector<Bytes> got;
    for (auto chunk = s.Next(); chunk.ok(); chunk = s.Next()) got.emplace_back(chunk->begin(), chunk->end());
    EXPECT_EQ(got, c.want) << c.what;
    if (c.give_back) {
      s.GiveBack();
      // After GiveBack there is no current input, so Next must report the end until another Reset.
      EXPECT_TRUE(s.Next().error().Is(kErrEof)) << c.what;
    }
  }
}

TEST(Cdc, BufferForAnInput) {
  Table t = MustTable(testutil::PseudoRandomBytes(kSeedSize, 9), kDefaultParams);
  const Splitter s(t);
  // The size is expected + 1, kept between kKeptBuffer and Max: 0 is raised to 1 MiB, 3 MiB gives
  // 3 MiB + 1, and 20 MiB is held at 8 MiB.
  EXPECT_EQ(s.BufferFor(0), kKeptBuffer);
  EXPECT_EQ(s.BufferFor(kKeptBuffer - 1), kKeptBuffer);
  EXPECT_EQ(s.BufferFor(kKeptBuffer), kKeptBuffer + 1);
  EXPECT_EQ(s.BufferFor(3u << 20), (3u << 20) + 1);
  EXPECT_EQ(s.BufferFor(20u << 20), 8u << 20);
  // SIZE_MAX + 1 would wrap to 0 and end up as the smallest buffer, so the limit of Max has to win
  // over the addition.
  EXPECT_EQ(s.BufferFor(SIZE_MAX), 8u << 20);
  Table small = MustTable(testutil::PseudoRandomBytes(kSeedSize, 9), Params{16 << 10, 64 << 10, 256 << 10});
  // With Max at 256 KiB, below kKeptBuffer, Max wins over the lower bound.
  EXPECT_EQ(Splitter(small).BufferFor(20u << 20), 256u << 10);
}

// A byte is shifted out of the 64-bit hash after 64 more bytes, so the hash soon depends on the
// same content as before, and boundaries fall back into step once a cut lands at the same place in
// both.
TEST(Cdc, InsertionMovesOnlyNearbyBoundaries) {
  Table t = MustTable(testutil::PseudoRandomBytes(kSeedSize, 2));
  Bytes data = testutil::PseudoRandomBytes(400000, 6);
  Bytes edited = data;
  edited.insert(edited.begin() + 100, 0x5a);
  BytesReader r1(data), r2(edited);
  std::vector<Bytes> before = SplitAll(t, r1), after = SplitAll(t, r2);
  ASSERT_GT(before.size(), 50u);
  // Every chunk but the first two comes back unchanged, in the same order.
  std::vector<Bytes> tail_before(before.begin() + 2, before.end());
  ASSERT_GE(after.size(), tail_before.size());
  // Aligned from the end, because the insertion may change how many chunks there are at the front.
  std::vector<Bytes> tail_after(after.end() - static_cast<long>(tail_before.size()), after.end());
  EXPECT_EQ(tail_after, tail_before);
  EXPECT_NE(after.front(), before.front());
}

TEST(Cdc, ReadErrorsPassThroughUnwrapped) {
  Table t = CraftedTable();
  Error failure = Error::FromErrno(EIO, "read", "/x");
  // 5000 is one full buffer of 4096 plus 904 bytes. Those 904 are not handed out as a short final
  // chunk: the second Next returns the error instead.
  FailingReader r(5000, failure);
  Splitter s(t);
  s.Reset(r);
  // The buffer fills to Max before the failing call, so the first chunk comes out...
  auto first = s.Next();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->size(), 4096u);
  // ...and the next refill meets the error.
  auto second = s.Next();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), failure);
}

TEST(Cdc, DefaultParamsKeepChunksWithinBounds) {
  Table t = MustTable(testutil::PseudoRandomBytes(kSeedSize, 9), kDefaultParams);
  Bytes data = testutil::PseudoRandomBytes(40u << 20, 10);
  BytesReader r(data, 1 << 20);
  std::vector<size_t> sizes = Sizes(SplitAll(t, r));
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), size_t{0}), data.size());
  // The last chunk is left out, as it ends with the input and may be shorter than Min.
  for (size_t i = 0; i + 1 < sizes.size(); ++i) {
    EXPECT_GE(sizes[i], size_t{1} << 20);
    EXPECT_LE(sizes[i], size_t{8} << 20);
  }
}

// The master key is the same on each call, so boxes differ only through the machine identifier.
cryptobox::BoxPtr BoxFor(std::string_view machine_id) {
  Bytes master(32, 0x42);
  auto keys = cryptobox::DeriveMachineKeys(master, machine_id);
  EXPECT_TRUE(keys.ok());
  auto box = cryptobox::Box::New(keys->dataKey, keys->idKey);
  EXPECT_TRUE(box.ok());
  return *box;
}

TEST(Cdc, GearTableComesFromTheIdentifierKey) {
  cryptobox::BoxPtr one = BoxFor("equipo-1"), two = BoxFor("equipo-2");
  auto t1 = TableFor(cryptobox::BoxSeedSource(*one), kSmall);
  auto t1again = TableFor(cryptobox::BoxSeedSource(*one), kSmall);
  auto t2 = TableFor(cryptobox::BoxSeedSource(*two), kSmall);
  ASSERT_TRUE(t1.ok() && t1again.ok() && t2.ok());
  EXPECT_EQ(t1->gear, t1again->gear);
  EXPECT_NE(t1->gear, t2->gear);

  auto seed = one->Subkey(kGearLabel, 2048);
  ASSERT_TRUE(seed.ok());
  // Drawing the sub-key by hand and building from it gives the same gear, which ties TableFor to
  // this label and length; changing either would move the boundaries of existing repositories.
  EXPECT_EQ(t1->gear, MustTable(*seed).gear);

  Bytes data = testutil::PseudoRandomBytes(200000, 8);
  BytesReader r1(data), r2(data);
  // Different gear has to show in the cuts themselves, so the same data is split under both tables
  // and the chunk lengths compared.
  EXPECT_NE(Sizes(SplitAll(*t1, r1)), Sizes(SplitAll(*t2, r2)));
}

}  // namespace
}  // namespace vel::cdc

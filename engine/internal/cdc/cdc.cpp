#include "engine/internal/cdc/cdc.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vel::cdc {
namespace {

// The 64-bit word whose k highest bits are set.
uint64_t TopMask(int k) {
  if (k <= 0) return 0;
  if (k >= 64) return ~uint64_t{0};
  return ~uint64_t{0} << (64 - k);
}

uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

Error Params::Validate() const {
  if (Min <= 0 || Avg <= 0 || Max <= 0) return Error::New("cdc: tamaños deben ser > 0", ErrKind::kInvalid);
  if (!std::has_single_bit(static_cast<uint64_t>(Avg))) {
    return Error::New("cdc: Avg debe ser potencia de dos", ErrKind::kInvalid);
  }
  if (!(Min < Avg && Avg < Max)) return Error::New("cdc: se exige Min < Avg < Max", ErrKind::kInvalid);
  if (Avg < 256) return Error::New("cdc: Avg demasiado pequeño", ErrKind::kInvalid);
  return {};
}

Result<Table> NewTable(ByteView seed, const Params& p) {
  if (seed.size() != kSeedSize) {
    return Error::New(fmt::format("cdc: la semilla debe tener {} bytes, tiene {}", kSeedSize, seed.size()),
                      ErrKind::kInvalid);
  }
  VEL_TRY(p.Validate());
  Table t;
  for (size_t i = 0; i < t.gear.size(); ++i) t.gear[i] = LoadLE64(seed.data() + 8 * i);
  int b = std::countr_zero(static_cast<uint64_t>(p.Avg));
  t.maskS = TopMask(b + 2);
  t.maskL = TopMask(b - 2);
  t.p = p;
  return t;
}

Result<Table> TableFor(const SeedSource& source, const Params& p) {
  auto seed = source.Subkey(kGearLabel, static_cast<int>(kSeedSize));
  if (!seed) return Wrap(seed.error(), "cdc: derivando la tabla gear");
  auto table = NewTable(*seed, p);
  Wipe(*seed);
  return table;
}

size_t Cut(ByteView buf, const Table& t) {
  const size_t n = buf.size();
  const auto min = static_cast<size_t>(t.p.Min);
  if (n <= min) return n;
  const size_t end = std::min(n, static_cast<size_t>(t.p.Max));
  const size_t normal = std::min(static_cast<size_t>(t.p.Avg), end);
  const uint8_t* data = buf.data();
  const uint64_t* gear = t.gear.data();
  const uint64_t mask_s = t.maskS, mask_l = t.maskL;
  // The first Min bytes never enter the hash: no chunk but the last is shorter than Min.
  uint64_t h = 0;
  size_t i = min;
  for (; i < normal; ++i) {
    h = (h << 1) + gear[data[i]];
    if ((h & mask_s) == 0) return i + 1;
  }
  for (; i < end; ++i) {
    h = (h << 1) + gear[data[i]];
    if ((h & mask_l) == 0) return i + 1;
  }
  return end;
}

Splitter::Splitter(const Table& table) : table_(table) {}

void Splitter::Reset(Reader& input, size_t expected) {
  input_ = &input;
  handed_ = 0;
  held_ = 0;
  eof_ = false;
  const size_t want = BufferFor(expected);
  if (cap_ < want || (cap_ > kKeptBuffer && want <= kKeptBuffer)) Resize(want);
}

size_t Splitter::BufferFor(size_t expected) const {
  const auto max = static_cast<size_t>(table_.p.Max);
  // One byte more than expected, so that the end of an input of the expected size is seen
  // without growing the buffer.
  return std::max(expected < max ? expected + 1 : max, std::min(kKeptBuffer, max));
}

void Splitter::GiveBack() {
  if (cap_ <= kKeptBuffer) return;
  buf_.reset();
  cap_ = 0;
  input_ = nullptr;
  handed_ = 0;
  held_ = 0;
  eof_ = true;
}

void Splitter::Resize(size_t cap) {
  std::unique_ptr<uint8_t[]> next = std::make_unique_for_overwrite<uint8_t[]>(cap);
  if (held_ > 0) std::memcpy(next.get(), buf_.get(), held_);
  buf_ = std::move(next);
  cap_ = cap;
}

// Reads until Max bytes are held or the input ends, so that boundaries depend only on the
// content, never on how the reader splits its deliveries nor on the size the buffer started with.
Error Splitter::Fill() {
  const auto max = static_cast<size_t>(table_.p.Max);
  while (!eof_ && held_ < max) {
    if (held_ == cap_) Resize(max);
    auto n = input_->Read(buf_.get() + held_, cap_ - held_);
    if (!n) return n.error();
    if (*n == 0) {
      eof_ = true;
    } else {
      held_ += std::min(*n, cap_ - held_);
    }
  }
  return {};
}

Result<ByteView> Splitter::Next() {
  if (handed_ > 0) {
    std::memmove(buf_.get(), buf_.get() + handed_, held_ - handed_);
    held_ -= handed_;
    handed_ = 0;
  }
  if (input_ != nullptr) VEL_TRY(Fill());
  if (held_ == 0) return kErrEof;
  handed_ = Cut(ByteView(buf_.get(), held_), table_);
  return ByteView(buf_.get(), handed_);
}

}  // namespace vel::cdc

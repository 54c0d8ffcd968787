// The content-defined chunker: a gear-hash chunker with normalised cutting (FastCDC) whose gear
// table comes from the machine's identifier key, so that an insertion in a file moves chunk
// boundaries only near the change, and two machines cut the same file at different places.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/strings.h"

namespace vel::cdc {

// The chunker's name as manifests record it.
inline constexpr std::string_view kName = "fastcdc-v1";
// The sub-key info under which the gear seed is drawn; fixed for all time, since it decides
// every chunk boundary of every repository.
inline constexpr std::string_view kGearLabel = "velatra/v1/cdc-gear";
static_assert(kGearLabel.size() == 19);
inline constexpr size_t kSeedSize = 2048;

// Chunk sizes in bytes.
struct Params {
  int64_t Min = 0;
  int64_t Avg = 0;
  int64_t Max = 0;

  Error Validate() const;
  friend bool operator==(const Params&, const Params&) = default;
};

inline constexpr Params kDefaultParams{1 << 20, 4 << 20, 8 << 20};

// Where the gear seed comes from: the sealing box, through its sub-keys.
class SeedSource {
 public:
  virtual ~SeedSource() = default;
  virtual Result<Bytes> Subkey(std::string_view info, int n) const = 0;
};

// The gear table and the two cut masks; read-only once built and shared by all workers.
struct Table {
  std::array<uint64_t, 256> gear{};
  uint64_t maskS = 0;  // before the average size: b + 2 top bits
  uint64_t maskL = 0;  // from the average size on: b - 2 top bits
  Params p;
};

// A table from a 2048-byte seed: gear[i] is the little-endian word at seed bytes 8i..8i+7.
Result<Table> NewTable(ByteView seed, const Params& p);
// A table whose seed is drawn from `source` under kGearLabel.
Result<Table> TableFor(const SeedSource& source, const Params& p);

// The length of the first chunk of `buf` (1 to buf.size() for a non-empty buffer).
size_t Cut(ByteView buf, const Table& t);

// The input of a Splitter.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf; 0 means the end of the input.
  virtual Result<size_t> Read(uint8_t* buf, size_t n) = 0;
};

// A buffer this small is kept from one input to the next: small inputs never allocate one.
inline constexpr size_t kKeptBuffer = size_t{1} << 20;

// Cuts one input after another into chunks with one buffer of up to Max bytes. One per worker;
// never shared between threads.
class Splitter {
 public:
  explicit Splitter(const Table& table);
  Splitter(Splitter&&) noexcept = default;
  Splitter& operator=(Splitter&&) noexcept = default;

  // Starts on the next input (not owned; it must outlive the calls to Next). `expected` is how
  // many bytes the input is likely to give: the buffer is sized for that, so a small file does
  // not keep a buffer of Max bytes in memory, and a buffer grown for a large file is given back
  // at the next small one. An input that gives more than expected is cut all the same.
  void Reset(Reader& input, size_t expected = SIZE_MAX);
  // The size of the buffer that Reset makes for an input of `expected` bytes.
  size_t BufferFor(size_t expected) const;
  // The next chunk, a view into the buffer valid until the next Next or Reset; kErrEof at the
  // end of the input, never together with a chunk; a read error of the input as it is.
  Result<ByteView> Next();
  // Lets go of a buffer grown beyond kKeptBuffer, ending the current input; the next Reset
  // sizes one for its own input.
  void GiveBack();

 private:
  Error Fill();
  void Resize(size_t cap);

  Table table_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  Reader* input_ = nullptr;
  size_t handed_ = 0;  // bytes at the front of the buffer handed out by the last Next
  size_t held_ = 0;    // bytes in the buffer, handed out or not
  bool eof_ = false;
};

inline Splitter NewSplitter(const Table& table) { return Splitter(table); }

}  // namespace vel::cdc

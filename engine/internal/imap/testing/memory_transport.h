// A Transport over fixed bytes, for parser tests: reads hand out the script in small pieces
// so that every token also crosses buffer refills; writes are recorded.
#pragma once

#include <algorithm>
#include <string>

#include "engine/internal/imap/transport.h"

namespace vel::imap::testing {

class MemoryTransport : public Transport {
 public:
  explicit MemoryTransport(std::string input, size_t piece = 3) : input_(std::move(input)), piece_(piece) {}
  Result<size_t> Read(void* buf, size_t n) override {
    size_t take = std::min({n, piece_, input_.size() - pos_});
    input_.copy(static_cast<char*>(buf), take, pos_);
    pos_ += take;
    return take;
  }
  Error Write(ByteView data) override {
    written_.append(AsText(data));
    return {};
  }
  void Shutdown() override {}
  Error Start() override { return {}; }
  const std::string& written() const { return written_; }

 private:
  std::string input_;
  size_t piece_;
  size_t pos_ = 0;
  std::string written_;
};

}  // namespace vel::imap::testing

// An IMAP server's answers as the mail download reads them: the input is everything the server
// says, from the greeting on, to one session of LOGIN, LIST, EXAMINE and UID FETCH of bodies
// (tags v1 to v4). A hostile or broken server may say anything; the client must fail cleanly.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/internal/imap/client.h"
#include "engine/internal/imap/testing/memory_transport.h"

namespace {

using namespace vel::imap;

class CountingSink final : public ByteSink {
 public:
  vel::Error Write(vel::ByteView data) override {
    bytes += data.size();
    return {};
  }
  uint64_t bytes = 0;
};

class Handler final : public FetchHandler {
 public:
  vel::Result<ByteSink*> BeginBody(std::optional<uint32_t>, uint64_t) override { return &sink_; }
  vel::Error EndMessage(std::optional<uint32_t>) override { return {}; }

 private:
  CountingSink sink_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string server(reinterpret_cast<const char*>(data), size);
  // Pieces of 7 bytes: tokens cross the reader's refills.
  auto c = Client::Start(vel::Context::Background(), std::make_unique<testing::MemoryTransport>(server, 7));
  if (!c.ok()) return 0;
  Client& client = **c;
  if (!client.preauthenticated()) (void)client.Login("usuario", "clave");
  (void)client.List();
  (void)client.Examine("INBOX");
  Handler handler;
  (void)client.FetchBodiesFrom(1, handler);
  client.Logout();
  return 0;
}

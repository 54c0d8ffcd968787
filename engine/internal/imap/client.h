// A small IMAP4rev1 client for reading a mailbox: greeting, LOGIN, LIST, EXAMINE, UID FETCH of
// whole message bodies (streamed, never held in memory) and LOGOUT. One command at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/internal/imap/reader.h"
#include "engine/internal/imap/transport.h"

namespace vel::imap {

// The identity of every error that comes from the server refusing a command (a tagged NO or
// BAD), as opposed to a broken connection or a malformed answer.
inline const Error kErrRefused = Error::New("imap: orden rechazada");

// What EXAMINE reported about a mailbox.
struct MailboxStatus {
  uint32_t exists = 0;
  uint32_t uid_validity = 0;
};

// Receives the answer to a UID FETCH of bodies, message by message, in the server's order.
class FetchHandler {
 public:
  virtual ~FetchHandler() = default;
  // A message body of `size` bytes begins. `uid` is known when the server sent it before the
  // body. Returns where the bytes go, or null to skip them.
  virtual Result<ByteSink*> BeginBody(std::optional<uint32_t> uid, uint64_t size) = 0;
  // The FETCH response that carried that body has ended; `uid` as finally known. Responses
  // without a body (a flag change the server reports on its own) never reach the handler.
  virtual Error EndMessage(std::optional<uint32_t> uid) = 0;
};

class Client {
 public:
  // Connects, reads the greeting (OK, PREAUTH or BYE) and stays ready for commands. While the
  // client lives, the end of `ctx` shuts the connection down, so a blocked command fails.
  static Result<std::unique_ptr<Client>> Dial(const Context& ctx, std::string_view address, const DialOptions& opts);
  // The same over a stream already connected (Dial's second half; fuzzing feeds server bytes
  // from memory this way).
  static Result<std::unique_ptr<Client>> Start(const Context& ctx, std::unique_ptr<Transport> t,
                                               const AnswerLimits& limits = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // True when the greeting was PREAUTH: the session is already logged in.
  bool preauthenticated() const { return preauth_; }

  // LOGIN. The password is never part of an error text.
  Error Login(std::string_view user, std::string_view password);
  // Every mailbox name that LIST "" "*" returns, in the server's order.
  Result<std::vector<std::string>> List();
  // Opens `mailbox` read-only. A mailbox without a UIDVALIDITY counts as refused.
  Result<MailboxStatus> Examine(std::string_view mailbox);
  // UID FETCH first_uid:* (UID BODY[]) on the examined mailbox.
  Error FetchBodiesFrom(uint32_t first_uid, FetchHandler& handler);
  // Sends LOGOUT without waiting for the answer.
  void Logout();

 private:
  struct Completion;
  class Command;
  class Budget;
  class Watching;
  Client(Context ctx, std::unique_ptr<Transport> t, const AnswerLimits& limits);
  Error ReadGreeting();
  Error Send(std::string_view text);
  // Reads responses up to the tagged completion of `tag`; untagged ones fill in `cmd`.
  Result<Completion> ReadUntilTagged(const std::string& tag, Command& cmd);
  Error HandleUntagged(Command& cmd);
  Error HandleFetch(Command& cmd);
  Error HandleStatusResponse(std::string_view status, Command& cmd);
  Error HandleList(Command& cmd);
  // Runs one command whose arguments are already encoded into parts (literals included).
  Result<Completion> Run(Command& cmd);
  // A failed transport or parse: the context's error when it ended, else `e` (with the text
  // of a BYE the server sent before closing).
  Error Failure(Error e) const;

  Context ctx_;
  std::unique_ptr<Transport> t_;
  Reader reader_;
  AnswerLimits limits_;
  Budget* budget_ = nullptr;      // of the command in progress
  uint32_t examined_exists_ = 0;  // messages of the mailbox last examined
  Context::Hook cancel_hook_;
  unsigned next_tag_ = 1;
  bool preauth_ = false;
  std::string bye_;  // text of a BYE the server sent
  // Set once a command failed other than by a refusal: the session is out of step with the
  // server and every later command fails with it.
  Error broken_;
};

}  // namespace vel::imap

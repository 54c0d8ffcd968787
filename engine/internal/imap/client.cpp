/*
 * Speaks the client side of IMAP over a transport, one command at a time. A public call fills a
 * Command with arguments and pointers to where results go; Run sends it, and ReadUntilTagged hands
 * untagged lines to HandleUntagged, which fills those places until the tagged line ends the
 * answer. A Budget, shared through budget_ and the reader's watch, bounds the answer in bytes,
 * lines and time. A NO or BAD leaves the connection usable, while a failure inside Run is kept in
 * broken_ and returned to later commands. Login comes first, and Examine before FetchBodiesFrom.
 */
#include "engine/internal/imap/client.h"

#include <algorithm>
#include <chrono>

namespace vel::imap {

// The tagged line that ends an answer. NO and BAD travel here as results, not errors; the public
// calls turn them into a Refusal.
struct Client::Completion {
  std::string status;  // OK, NO or BAD
  std::string text;
};

// One command in flight: its encoded arguments and what its untagged responses fill in.
class Client::Command {
 public:
  // A piece of the command line, or a literal the server must ask for first.
  struct Part {
    std::string bytes;
    bool literal = false;
  };

  // The first part exists from the start, so AddRaw has a part to append to.
  explicit Command(std::string name) : name_(std::move(name)) { parts_.push_back({name_}); }
  ~Command() {
    // Arguments may hold a password.
    for (Part& p : parts_) Wipe(p.bytes);
  }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& name() const { return name_; }

  // Appends with a leading space and no escaping, so the caller must pass valid IMAP syntax;
  // values from outside go through AddString.
  void AddRaw(std::string_view text) {
    parts_.back().bytes += ' ';
    parts_.back().bytes += text;
  }

  // A string argument: quoted when that is plainly safe, else a literal, so that quotes,
  // backslashes, line breaks and 8-bit text reach the server exactly as given.
  Error AddString(std::string_view arg) {
    // IMAP strings cannot carry a NUL. The refusal comes before anything is sent, so the
    // connection stays usable.
    if (arg.find('\0') != std::string_view::npos) {
      return Error::New(fmt::format("imap: {}: un argumento contiene un byte nulo", name_), ErrKind::kInvalid);
    }
    bool plain = arg.size() <= 1024;
    for (unsigned char c : arg) plain = plain && c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    if (plain) {
      AddRaw(fmt::format("\"{}\"", arg));
      return {};
    }
    // Announces the literal's size at the end of the current part. User ana and password p"q give
    // three parts: LOGIN "ana" {3}, then the literal p"q, then an empty one.
    AddRaw(fmt::format("{{{}}}", arg.size()));
    parts_.push_back({std::string(arg), true});
    // The empty part takes the arguments that follow, or just the closing line break. It also
    // keeps the last part from being a literal, so AddRaw cannot alter bytes whose size was
    // already announced.
    parts_.push_back({});
    return {};
  }

  std::vector<Part>& parts() { return parts_; }

  // What the untagged responses of this command fill in (null: not wanted).
  std::vector<std::string>* list_names = nullptr;
  MailboxStatus* status = nullptr;
  // Tells a UIDVALIDITY that never came from one that did; Examine refuses the mailbox without it.
  bool saw_uid_validity = false;
  FetchHandler* fetch = nullptr;

 private:
  std::string name_;
  std::vector<Part> parts_;
};

// What the answer to one command has taken so far, against the limits: told of every byte
// that arrives, of every untagged response and of every message body announced.
class Client::Budget final : public ReadWatch {
 public:
  using Clock = std::chrono::steady_clock;

  Budget(const AnswerLimits& limits, std::string what, int64_t extra_responses)
      : limits_(limits),
        what_(std::move(what)),
        max_responses_(limits.responses + extra_responses),
        start_(Clock::now()) {}

  // Checks the answer on arrival of bytes, first by volume and then by pace. With 100 responses of
  // 1,000 bytes allowed and a body of 5,000,000 announced, it may reach 5,100,000 bytes.
  Error Arrived(size_t n) override {
    bytes_ += n;
    const uint64_t max_text = static_cast<uint64_t>(max_responses_) * limits_.bytes_per_response;
    // A body is announced before its bytes come: what came may still be less than its size.
    if (bytes_ > body_ + max_text) return Over(fmt::format("pasa de {} bytes fuera de los mensajes", max_text));
    // The deadline grows with what has arrived: a base of 30 s and a floor of 1,000 bytes per
    // second give 90 s once 60,000 bytes are in. The minimum of 1 avoids a division by zero.
    const int64_t rate = std::max<int64_t>(1, limits_.floor_bytes_per_second);
    const auto allowed = limits_.base_time + std::chrono::milliseconds(static_cast<int64_t>(bytes_) * 1000 / rate);
    if (Clock::now() - start_ > allowed) {
      return Over(fmt::format("no terminó en {} s, el plazo que le dan los {} bytes que llegaron",
                              (allowed.count() + 999) / 1000, bytes_));
    }
    return {};
  }
  Error Response() {
    // Counts before comparing, so exactly max_responses_ lines pass and the next one fails.
    if (++responses_ > max_responses_) return Over(fmt::format("pasa de {} líneas", max_responses_));
    return {};
  }
  // A message body of `size` bytes comes next: bytes of the mail itself, not of the answer.
  void Body(uint64_t size) { body_ += size; }

 private:
  Error Over(const std::string& why) const {
    return Error::New(fmt::format("imap: la respuesta a {} {}", what_, why), ErrKind::kInvalid);
  }

  AnswerLimits limits_;
  std::string what_;
  int64_t max_responses_;
  Clock::time_point start_;
  uint64_t bytes_ = 0;
  uint64_t body_ = 0;
  int64_t responses_ = 0;
};

namespace {

// Wrapping kErrRefused lets callers tell a server that said no from a connection that failed.
Error Refusal(std::string_view command, std::string_view status, std::string_view text) {
  return Error::Wrap(fmt::format("imap: {} rechazado: {} {}", command, status, text), kErrRefused);
}

// A FETCH item that carries the whole message: BODY[] (with a partial origin, BODY[]<0>).
bool IsWholeBody(std::string_view item) {
  return EqualFold(item, "BODY[]") || (item.size() > 7 && EqualFold(item.substr(0, 7), "BODY[]<"));
}

// The response code at the front of a status text: "[UIDVALIDITY 42] ok" gives "UIDVALIDITY 42".
std::string_view ResponseCode(std::string_view text) {
  // The result is a view into `text`, which must outlive it. It is empty when there is no code or
  // its bracket is not closed.
  if (text.empty() || text.front() != '[') return {};
  size_t close = text.find(']');
  return close == std::string_view::npos ? std::string_view() : text.substr(1, close - 1);
}

// Replaces every occurrence of `secret` in `text`, so a server that echoes it cannot leak it.
std::string Redact(std::string text, std::string_view secret) {
  // An empty secret would match at every position and the loop would not end.
  if (secret.empty()) return text;
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), "***");
    // Goes on after the asterisks just written, so a secret that is itself made of asterisks is
    // not found again in its own replacement.
    pos += 3;
  }
  return text;
}

}  // namespace

// The reader is built on the member t_, because the parameter has been moved from by then.
Client::Client(Context ctx, std::unique_ptr<Transport> t, const AnswerLimits& limits)
    : ctx_(std::move(ctx)), t_(std::move(t)), reader_(*t_), limits_(limits) {}

// While it lives, the answer being read is held to `budget`.
class Client::Watching {
 public:
  // Sets both paths to the budget: the reader reports bytes, the handlers report responses and
  // bodies. Declare the Budget before the Watching, so that the pointers are cleared before the
  // budget goes.
  Watching(Client& c, Budget& budget) : c_(c) {
    c_.budget_ = &budget;
    c_.reader_.Watch(&budget);
  }
  ~Watching() {
    c_.reader_.Watch(nullptr);
    c_.budget_ = nullptr;
  }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;

 private:
  Client& c_;
};

Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Dial(const Context& ctx, std::string_view address, const DialOptions& opts) {
  VEL_ASSIGN_OR_RETURN(std::unique_ptr<Transport> t, Connect(ctx, address, opts));
  return Start(ctx, std::move(t), opts.answer);
}

Result<std::unique_ptr<Client>> Client::Start(const Context& ctx, std::unique_ptr<Transport> t,
                                              const AnswerLimits& limits) {
  std::unique_ptr<Client> c(new Client(ctx, std::move(t), limits));
  Transport* transport = c->t_.get();
  // Registered before the transport starts, so a cancellation also reaches the start and the
  // greeting. The hook holds the transport's own address, which does not change when the client's
  // pointer is moved to the caller.
  c->cancel_hook_ = ctx.OnDone([transport] { transport->Shutdown(); });
  VEL_TRY(c->Failure(c->t_->Start()));
  Budget budget(c->limits_, "el saludo", 0);
  Watching watching(*c, budget);
  VEL_TRY(c->Failure(c->ReadGreeting()));
  return c;
}

// Picks the error that explains most. After a cancellation the transport's own error is only a
// consequence, so the context's is returned; an end of stream after a BYE gets the server's
// parting text. No error passes through as none.
Error Client::Failure(Error e) const {
  if (e && ctx_.Err()) return ctx_.Err();
  if (e && e.Is(ErrKind::kEndOfStream) && !bye_.empty()) return Wrapf(e, "{} ({})", e, bye_);
  return e;
}

Error Client::ReadGreeting() {
  VEL_TRY(reader_.Expect('*'));
  VEL_TRY(reader_.SkipSpaces());
  VEL_ASSIGN_OR_RETURN(std::string status, reader_.ReadWord());
  VEL_TRY(reader_.SkipSpaces());
  VEL_ASSIGN_OR_RETURN(std::string text, reader_.ReadLine());
  if (EqualFold(status, "OK")) return {};
  if (EqualFold(status, "PREAUTH")) {
    // The server has already authenticated this connection, so Login returns without sending
    // anything.
    preauth_ = true;
    return {};
  }
  if (EqualFold(status, "BYE")) return Error::New(fmt::format("imap: el servidor rechazó la conexión: {}", text));
  return ProtocolError(fmt::format("saludo {}", Quote(status)));
}

Error Client::Send(std::string_view text) { return t_->Write(AsBytes(text)); }

Error Client::HandleStatusResponse(std::string_view status, Command& cmd) {
  VEL_TRY(reader_.SkipSpaces());
  VEL_ASSIGN_OR_RETURN(std::string text, reader_.ReadLine());
  // A BYE is kept, not treated as a failure: the tagged line may still follow, and Failure adds
  // the text if the stream ends instead.
  if (EqualFold(status, "BYE")) bye_ = text;
  std::string_view code = ResponseCode(text);
  // The prefix with its space is 12 characters, so a longer code has at least one character of
  // value: "UIDVALIDITY 42" leaves "42".
  if (cmd.status != nullptr && code.size() > 12 && EqualFold(code.substr(0, 12), "UIDVALIDITY ")) {
    std::optional<uint32_t> v = ParseUint32(code.substr(12));
    if (!v) return ProtocolError(fmt::format("UIDVALIDITY no válido {}", Quote(code.substr(12))));
    cmd.status->uid_validity = *v;
    cmd.saw_uid_validity = true;
  }
  return {};
}

// Reads a line such as (\HasNoChildren) "/" "INBOX" and keeps INBOX. HandleUntagged calls it only
// when list_names is set.
Error Client::HandleList(Command& cmd) {
  VEL_TRY(reader_.SkipSpaces());
  VEL_TRY(reader_.SkipValue());  // the name attributes
  VEL_TRY(reader_.SkipSpaces());
  VEL_TRY(reader_.ReadString(/*nil_ok=*/true).error());  // the hierarchy delimiter
  VEL_TRY(reader_.SkipSpaces());
  VEL_ASSIGN_OR_RETURN(std::optional<std::string> name, reader_.ReadString(/*nil_ok=*/false));
  VEL_TRY(reader_.SkipRestOfLine());
  cmd.list_names->push_back(std::move(*name));
  return {};
}

// Streams a message to the handler while parsing the items in whatever order the server sends
// them. If UID comes after the body, BeginBody gets no uid and EndMessage gets it.
Error Client::HandleFetch(Command& cmd) {
  VEL_TRY(reader_.SkipSpaces());
  VEL_TRY(reader_.Expect('('));
  std::optional<uint32_t> uid;
  bool has_body = false;
  for (;;) {
    VEL_TRY(reader_.SkipSpaces());
    VEL_ASSIGN_OR_RETURN(char c, reader_.Peek());
    if (c == ')') break;
    VEL_ASSIGN_OR_RETURN(std::string item, reader_.ReadWord());
    VEL_TRY(reader_.SkipSpaces());
    if (EqualFold(item, "UID")) {
      VEL_ASSIGN_OR_RETURN(uid, reader_.ReadNumber());
      continue;
    }
    VEL_ASSIGN_OR_RETURN(c, reader_.Peek());
    // Only the first whole body of a response is the message; anything else is skipped.
    if (!IsWholeBody(item) || has_body || cmd.fetch == nullptr || (c != '{' && c != '"')) {
      VEL_TRY(reader_.SkipValue());
      continue;
    }
    has_body = true;
    if (c == '{') {
      VEL_ASSIGN_OR_RETURN(uint64_t size, reader_.ReadLiteralSize());
      // Must come before the copy, or the message's bytes would be charged to the allowance for
      // text and a large mail would end the command.
      if (budget_ != nullptr) budget_->Body(size);
      VEL_ASSIGN_OR_RETURN(ByteSink * sink, cmd.fetch->BeginBody(uid, size));
      VEL_TRY(reader_.CopyBytes(size, sink));
    } else {
      // A quoted body is read whole into memory and not announced to the budget, so it counts as
      // text of the answer.
      VEL_ASSIGN_OR_RETURN(std::optional<std::string> body, reader_.ReadString(/*nil_ok=*/false));
      VEL_ASSIGN_OR_RETURN(ByteSink * sink, cmd.fetch->BeginBody(uid, body->size()));
      if (sink != nullptr) VEL_TRY(sink->Write(AsBytes(*body)));
    }
  }
  VEL_TRY(reader_.Expect(')'));
  VEL_TRY(reader_.SkipSpaces());
  VEL_TRY(reader_.ExpectEndOfLine());
  // Reached only once the whole response has parsed. A handler may therefore see BeginBody without
  // EndMessage when the read fails midway, and must not take that message as complete.
  if (has_body) VEL_TRY(cmd.fetch->EndMessage(uid));
  return {};
}

// Handles one response whose asterisk is already consumed. A leading number means a message
// response, as in "23 EXISTS" or "5 FETCH (...)"; lines this command did not ask for are read and
// dropped, to keep the stream aligned.
Error Client::HandleUntagged(Command& cmd) {
  if (budget_ != nullptr) VEL_TRY(budget_->Response());
  VEL_TRY(reader_.SkipSpaces());
  VEL_ASSIGN_OR_RETURN(std::string word, reader_.ReadWord());
  if (std::optional<uint32_t> n = ParseUint32(word)) {
    VEL_TRY(reader_.SkipSpaces());
    VEL_ASSIGN_OR_RETURN(std::string kind, reader_.ReadWord());
    if (EqualFold(kind, "FETCH")) return HandleFetch(cmd);
    if (EqualFold(kind, "EXISTS") && cmd.status != nullptr) cmd.status->exists = *n;
    return reader_.SkipRestOfLine();
  }
  for (std::string_view status : {"OK", "NO", "BAD", "BYE", "PREAUTH"}) {
    if (EqualFold(word, status)) return HandleStatusResponse(status, cmd);
  }
  if (EqualFold(word, "LIST") && cmd.list_names != nullptr) return HandleList(cmd);
  return reader_.SkipRestOfLine();
}

Result<Client::Completion> Client::ReadUntilTagged(const std::string& tag, Command& cmd) {
  for (;;) {
    VEL_ASSIGN_OR_RETURN(char c, reader_.Peek());
    if (c == '*') {
      VEL_TRY(reader_.Expect('*'));
      VEL_TRY(HandleUntagged(cmd));
      continue;
    }
    // Run consumes the continuation requests it waits for, so one seen here belongs to no literal.
    if (c == '+') return ProtocolError("petición de continuación inesperada");
    VEL_ASSIGN_OR_RETURN(std::string got_tag, reader_.ReadWord());
    if (got_tag != tag) return ProtocolError(fmt::format("etiqueta inesperada {}", Quote(got_tag)));
    VEL_TRY(reader_.SkipSpaces());
    Completion done;
    VEL_ASSIGN_OR_RETURN(done.status, reader_.ReadWord());
    if (!EqualFold(done.status, "OK") && !EqualFold(done.status, "NO") && !EqualFold(done.status, "BAD")) {
      return ProtocolError(fmt::format("estado {}", Quote(done.status)));
    }
    VEL_TRY(reader_.SkipSpaces());
    VEL_ASSIGN_OR_RETURN(done.text, reader_.ReadLine());
    return done;
  }
}

Result<Client::Completion> Client::Run(Command& cmd) {
  // After a failure the position in the stream is unknown, and a new command could read the rest
  // of an old answer.
  if (broken_) return broken_;
  // A FETCH of the mailbox's messages may have two responses for each of them.
  Budget budget(limits_, cmd.name(), cmd.fetch != nullptr ? 2 * int64_t{examined_exists_} : 0);
  Watching watching(*this, budget);
  std::string tag = fmt::format("v{}", next_tag_++);
  auto fail = [&](Error e) {
    broken_ = Failure(std::move(e));
    return broken_;
  };
  std::vector<Command::Part>& parts = cmd.parts();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].literal) {
      // Sent without a line break, since the server counts exactly the announced bytes.
      if (Error e = Send(parts[i].bytes)) return fail(e);
      continue;
    }
    // Only the first line carries the tag. The line break completes a literal's announcement or,
    // on the last part, the command.
    std::string line = (i == 0 ? tag + " " : std::string()) + parts[i].bytes + "\r\n";
    Error e = Send(line);
    // The line is a second copy of arguments that may be secret, so it is wiped before the send's
    // result is looked at.
    Wipe(line);
    if (e) return fail(e);
    if (i + 1 == parts.size()) break;
    // A literal follows: the server must ask for it first, or refuse the command.
    for (;;) {
      Result<char> c = reader_.Peek();
      if (!c.ok()) return fail(c.error());
      if (*c == '+') {
        if (Error le = reader_.ReadLine().error()) return fail(le);
        break;
      }
      if (*c != '*') {
        // Neither a continuation nor an untagged line: the server has ended the command early. The
        // remaining parts are not sent, so a password still waiting as a literal stays here.
        Result<Completion> done = ReadUntilTagged(tag, cmd);
        if (!done.ok()) return fail(done.error());
        return done;
      }
      if (Error ue = reader_.Expect('*')) return fail(ue);
      if (Error ue = HandleUntagged(cmd)) return fail(ue);
    }
  }
  Result<Completion> done = ReadUntilTagged(tag, cmd);
  if (!done.ok()) return fail(done.error());
  return done;
}

Error Client::Login(std::string_view user, std::string_view password) {
  if (preauth_) return {};
  Command cmd("LOGIN");
  VEL_TRY(cmd.AddString(user));
  VEL_TRY(cmd.AddString(password));
  VEL_ASSIGN_OR_RETURN(Completion done, Run(cmd));
  if (EqualFold(done.status, "OK")) return {};
  return Refusal(cmd.name(), done.status, Redact(done.text, password));
}

Result<std::vector<std::string>> Client::List() {
  Command cmd("LIST");
  cmd.AddRaw("\"\" \"*\"");
  std::vector<std::string> names;
  cmd.list_names = &names;
  VEL_ASSIGN_OR_RETURN(Completion done, Run(cmd));
  if (!EqualFold(done.status, "OK")) return Refusal(cmd.name(), done.status, done.text);
  return names;
}

Result<MailboxStatus> Client::Examine(std::string_view mailbox) {
  Command cmd("EXAMINE");
  VEL_TRY(cmd.AddString(mailbox));
  MailboxStatus status;
  cmd.status = &status;
  VEL_ASSIGN_OR_RETURN(Completion done, Run(cmd));
  if (!EqualFold(done.status, "OK")) return Refusal(cmd.name(), done.status, done.text);
  // UIDs can be compared between sessions only under the same UIDVALIDITY, so a mailbox without a
  // usable one is refused.
  if (!cmd.saw_uid_validity || status.uid_validity == 0) {
    return Error::Wrap("imap: EXAMINE no informó de UIDVALIDITY", kErrRefused);
  }
  examined_exists_ = status.exists;
  return status;
}

Error Client::FetchBodiesFrom(uint32_t first_uid, FetchHandler& handler) {
  Command cmd("UID FETCH");
  // The star stands for the highest UID, and IMAP ranges work in either order: asking from 101
  // when the highest is 100 still returns message 100. Handlers must expect a UID below first_uid.
  cmd.AddRaw(fmt::format("{}:* (UID BODY[])", first_uid));
  cmd.fetch = &handler;
  VEL_ASSIGN_OR_RETURN(Completion done, Run(cmd));
  if (!EqualFold(done.status, "OK")) return Refusal(cmd.name(), done.status, done.text);
  return {};
}

// Sent as a courtesy: a failure is ignored and the answer is not read, so this must be the last
// command on the client.
void Client::Logout() { (void)Send(fmt::format("v{} LOGOUT\r\n", next_tag_++)); }

}  // namespace vel::imap

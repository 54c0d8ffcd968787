/*
 * Runs the IMAP client against a real server named by the environment (the DovecotTest fixture),
 * against scripted servers that play fixed replies, and, for cancellation, against a listener that
 * never answers. Recorder is the receiving end of the fetches, handler and byte sink in one, so
 * tests can compare whole messages. In a scripted reply, $TAG stands where the tag of the client's
 * command belongs. An Error is true when it holds a failure, so ASSERT_FALSE on one demands
 * success, while a Result is asked with ok(). Many checks turn on one distinction: a refusal
 * leaves the session usable, any other failure ends it for later commands too.
 */
#include "engine/internal/imap/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "base/testutil/testutil.h"
#include "engine/internal/imap/testing/dovecot.h"
#include "engine/internal/imap/testing/scripted_server.h"
#include "platform/net.h"

namespace vel::imap {
namespace {

using testing::ScriptedServer;
using testing::Step;

// An OK greeting leaves the session not logged in, unlike PREAUTH, so Login really sends its
// command. Several scripted tests skip Login all the same, since the client sends other commands
// without insisting on it.
constexpr const char* kGreeting = "* OK [CAPABILITY IMAP4rev1] ready\r\n";

// Keeps what a UID FETCH hands over: each message's UID (0 when none) and body.
struct Recorder : FetchHandler, ByteSink {
  std::vector<std::pair<uint32_t, std::string>> messages;
  // What BeginBody was told, kept apart from messages because the UID may arrive after the body:
  // such a message has nullopt here and its real UID there.
  std::vector<std::optional<uint32_t>> uid_at_body_start;
  std::string current;
  Result<ByteSink*> BeginBody(std::optional<uint32_t> uid, uint64_t) override {
    uid_at_body_start.push_back(uid);
    // The buffer is shared by all messages, so it must start empty: without this, "second" after
    // "first" would be recorded as "firstsecond".
    current.clear();
    // The recorder is its own sink, so the bytes of this body come back through Write until
    // EndMessage closes the message.
    return static_cast<ByteSink*>(this);
  }
  Error Write(ByteView data) override {
    // Appends, because a streamed body may arrive in several pieces.
    current.append(AsText(data));
    return {};
  }
  Error EndMessage(std::optional<uint32_t> uid) override {
    // A message is stored only here, so a body cut off half-way leaves nothing in messages. IMAP
    // UIDs are never 0, so 0 cannot be mistaken for a real one.
    messages.emplace_back(uid.value_or(0), current);
    return {};
  }
};

DialOptions Plain() { return DialOptions{}; }

// Certificate checks stay on unless the caller asks otherwise, so a plain Tls() call exercises
// verification.
DialOptions Tls(bool skip_verify = false) {
  DialOptions o;
  o.tls = true;
  o.insecure_skip_verify = skip_verify;
  return o;
}

// Tests against a real server. Each one makes its own mail user, so mailboxes, UIDs and flags left
// by one test do not disturb the next.
class DovecotTest : public ::testing::Test {
 protected:
  // Skipping in SetUp also skips the test body, so imap_ is always filled in by the time a test
  // uses it.
  void SetUp() override {
    std::optional<testing::TestImap> env = testing::TestImapFromEnv();
    if (!env) GTEST_SKIP() << "no test IMAP server (VELATRA_TEST_IMAP_* unset)";
    imap_ = *env;
  }

  // Connects without TLS and logs in as `u`. It uses EXPECT because gtest's ASSERT macros cannot
  // be used in a function that returns a value. Null means the connection failed, which callers
  // must check before going on; a failed login marks the test as failed but still returns the
  // client.
  std::unique_ptr<Client> LoggedIn(const testing::MailUser& u) {
    Result<std::unique_ptr<Client>> c = Client::Dial(Context::Background(), imap_.plain_address(), Plain());
    EXPECT_TRUE(c.ok()) << c.error().text();
    if (!c.ok()) return nullptr;
    Error e = (*c)->Login(u.name, u.password);
    EXPECT_FALSE(e) << e.text();
    return std::move(*c);
  }

  testing::TestImap imap_;
};

TEST_F(DovecotTest, ReadsMailboxWithoutChangingIt) {
  testing::MailUser u = testing::NewMailUser(imap_);
  testing::CreateMailbox(imap_, u, "Archive");
  // In a mailbox no one else writes to, the three messages get UIDs 1 to 3 in this order, which
  // the loop over the fetched messages relies on.
  for (int i = 1; i <= 3; ++i) testing::SaveMessage(imap_, u, "INBOX", testing::Message("m" + std::to_string(i)));
  std::unique_ptr<Client> c = LoggedIn(u);
  ASSERT_TRUE(c);

  Result<std::vector<std::string>> names = c->List();
  ASSERT_TRUE(names.ok()) << names.error().text();
  // List keeps the server's order, which this test does not want to depend on.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"Archive", "INBOX"}));

  Result<MailboxStatus> st = c->Examine("INBOX");
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(st->exists, 3u);
  // The server's own admin tool gives a second opinion on the UIDVALIDITY the client parsed.
  std::string status = testing::Doveadm(imap_, "mailbox status -u " + u.name + " uidvalidity INBOX");
  EXPECT_NE(status.find("uidvalidity=" + std::to_string(st->uid_validity)), std::string::npos) << status;

  Recorder all;
  ASSERT_FALSE(c->FetchBodiesFrom(1, all));
  ASSERT_EQ(all.messages.size(), 3u);
  for (uint32_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(all.messages[i - 1].first, i);
    EXPECT_EQ(all.messages[i - 1].second, testing::Message("m" + std::to_string(i)));
  }
  // A range ending in "*" always includes the newest message, even past it.
  Recorder past;
  ASSERT_FALSE(c->FetchBodiesFrom(4, past));
  ASSERT_EQ(past.messages.size(), 1u);
  EXPECT_EQ(past.messages[0].first, 3u);

  c->Logout();
  // Fetching BODY[] sets \Seen in a mailbox opened for writing. Three bodies were fetched above,
  // so finding no such flag shows that the mailbox was opened read-only.
  std::string flags = testing::Doveadm(imap_, "fetch -u " + u.name + " flags mailbox INBOX");
  EXPECT_EQ(flags.find("Seen"), std::string::npos) << flags;
}

TEST_F(DovecotTest, EmptyAndMissingMailboxes) {
  testing::MailUser u = testing::NewMailUser(imap_);
  testing::CreateMailbox(imap_, u, "Empty");
  std::unique_ptr<Client> c = LoggedIn(u);
  ASSERT_TRUE(c);
  Result<MailboxStatus> empty = c->Examine("Empty");
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_EQ(empty->exists, 0u);
  EXPECT_NE(empty->uid_validity, 0u);

  // The server answers a missing mailbox with a tagged NO, which has to surface as kErrRefused and
  // not as a broken session.
  Result<MailboxStatus> missing = c->Examine("Nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kErrRefused)) << missing.error().text();
  // A refusal leaves the session usable.
  EXPECT_TRUE(c->Examine("INBOX").ok());
}

TEST_F(DovecotTest, WrongPasswordIsRefusedWithoutShowingIt) {
  testing::MailUser u = testing::NewMailUser(imap_);
  Result<std::unique_ptr<Client>> c = Client::Dial(Context::Background(), imap_.plain_address(), Plain());
  ASSERT_TRUE(c.ok()) << c.error().text();
  // A distinctive text, so that finding it in the error could only mean that the password leaked.
  const std::string wrong = "not-the-password-xyz";
  Error e = (*c)->Login(u.name, wrong);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(kErrRefused)) << e.text();
  EXPECT_EQ(e.text().find(wrong), std::string::npos) << e.text();
}

TEST_F(DovecotTest, PasswordWithQuotesBackslashesAndAccentsGoesAsLiteral) {
  // Quotes and backslashes would need escaping in a quoted string, and the accents are 8-bit bytes
  // that do not belong in one. The login inside LoggedIn is the real check; the EXAMINE after it
  // shows that client and server still agree on where the command ended.
  testing::MailUser u = testing::NewMailUser(imap_, "a\"b\\c ñandú 'x'");
  std::unique_ptr<Client> c = LoggedIn(u);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Examine("INBOX").ok());
}

TEST_F(DovecotTest, TlsVerifiesCertificateAndHostName) {
  testing::MailUser u = testing::NewMailUser(imap_);
  auto dial = [&](const std::string& host, const DialOptions& o) {
    return Client::Dial(Context::Background(), imap_.tls_address(host), o);
  };
  {
    // OpenSSL takes its trusted certificates from this variable. The inner block limits how long
    // the test CA is trusted, so the self-signed case below starts without it.
    testutil::ScopedEnv trust("SSL_CERT_FILE", imap_.ca);
    for (const char* host : {"localhost", "127.0.0.1"}) {
      Result<std::unique_ptr<Client>> c = dial(host, Tls());
      ASSERT_TRUE(c.ok()) << host << ": " << c.error().text();
      EXPECT_FALSE((*c)->Login(u.name, u.password)) << host;
    }
    // "127.1" reaches the same server, but the certificate does not carry that name.
    Result<std::unique_ptr<Client>> wrong_name = dial("127.1", Tls());
    ASSERT_FALSE(wrong_name.ok());
    // A failed verification is reported as a permission error, not as a failed connection.
    EXPECT_TRUE(wrong_name.error().Is(ErrKind::kPermission)) << wrong_name.error().text();
    EXPECT_NE(wrong_name.error().text().find("hostname mismatch"), std::string::npos) << wrong_name.error().text();
  }
  // Without trusting the test certificate it is just a self-signed one.
  testutil::ScopedEnv untrusted("SSL_CERT_FILE", "/nonexistent/velatra-test-ca.pem");
  Result<std::unique_ptr<Client>> self_signed = dial("localhost", Tls());
  ASSERT_FALSE(self_signed.ok());
  EXPECT_NE(self_signed.error().text().find("self-signed"), std::string::npos) << self_signed.error().text();

  // Both checks would fail here, since the CA is not trusted and the name does not match, so a
  // successful login shows that the option turns off the two of them.
  Result<std::unique_ptr<Client>> skipped = dial("127.1", Tls(/*skip_verify=*/true));
  ASSERT_TRUE(skipped.ok()) << skipped.error().text();
  EXPECT_FALSE((*skipped)->Login(u.name, u.password));
}

TEST(Client, GreetingForms) {
  ScriptedServer preauth("* PREAUTH welcome back\r\n",
                         {{"EXAMINE", "* 0 EXISTS\r\n* OK [UIDVALIDITY 9] x\r\n$TAG OK done\r\n"}});
  Result<std::unique_ptr<Client>> c = Client::Dial(Context::Background(), preauth.address(), Plain());
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_TRUE((*c)->preauthenticated());
  ASSERT_FALSE((*c)->Login("user", "secret"));  // nothing to send
  Result<MailboxStatus> st = (*c)->Examine("INBOX");
  // The mailbox is empty but has a UIDVALIDITY, so this is a success: zero messages is not a
  // refusal.
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(st->uid_validity, 9u);
  (*c)->Logout();
  c->reset();                                // the session ends, so the server can report
  EXPECT_EQ(preauth.commands().size(), 2u);  // EXAMINE and LOGOUT only
  EXPECT_TRUE(preauth.problems().empty());

  ScriptedServer bye("* BYE too many connections\r\n", {});
  // A BYE greeting makes Dial itself fail, and the server's reason must reach the caller, as it is
  // the only explanation there is.
  Result<std::unique_ptr<Client>> refused = Client::Dial(Context::Background(), bye.address(), Plain());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("too many connections"), std::string::npos) << refused.error().text();
}

TEST(Client, ServerThatEchoesThePasswordDoesNotLeakIt) {
  // The reply repeats the password inside the refusal text, so passing that text on unchanged
  // would reveal it.
  ScriptedServer s(kGreeting, {{"LOGIN", "$TAG NO unknown user or password s3cr\"et!\r\n"}});
  Result<std::unique_ptr<Client>> c = Client::Dial(Context::Background(), s.address(), Plain());
  ASSERT_TRUE(c.ok());
  Error e = (*c)->Login("bob", "s3cr\"et!");
  ASSERT_TRUE(e.Is(kErrRefused));
  EXPECT_EQ(e.text().find("s3cr"), std::string::npos) << e.text();
  c->reset();  // the session ends, so the server can report
  std::vector<std::string> sent = s.commands();
  // sent[0] is read below, so an empty list has to stop the test here.
  ASSERT_FALSE(sent.empty());
  // The quote forces a literal, so the password arrives byte for byte.
  EXPECT_NE(sent[0].find("LOGIN \"bob\" {8}\r\ns3cr\"et!"), std::string::npos) << sent[0];
}

TEST(Client, ParsesEveryListAndFetchForm) {
  // One session goes through the ways a string can arrive: atom, quoted with escapes, and literal,
  // where {11} counts the CRLF inside "line\r\nbreak" (4 + 2 + 5). Untagged responses that do not
  // belong to the command, such as CAPABILITY, EXISTS or EXPUNGE, are mixed in and must not
  // disturb the result.
  ScriptedServer s(
      kGreeting,
      {
          {"LIST \"\" \"*\"",
           "* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
           "* LIST (\\Noselect \\HasChildren) NIL \"With \\\"quotes\\\"\"\r\n"
           "* LIST () \".\" {11}\r\nline\r\nbreak\r\n"
           "* CAPABILITY IMAP4rev1\r\n"
           "$TAG OK LIST done\r\n"},
          {"EXAMINE \"INBOX\"",
           "* FLAGS (\\Seen)\r\n* 4 EXISTS\r\n* OK [UIDVALIDITY 4294967295] ok\r\n$TAG OK [READ-ONLY] done\r\n"},
          {"UID FETCH 7:* (UID BODY[])",
           "* 1 FETCH (UID 7 BODY[] {5}\r\nfirst)\r\n"
           "* 9 EXISTS\r\n"
           "* 3 FETCH (FLAGS (\\Seen) UID 8)\r\n"                  // no body: not a message
           "* 2 FETCH (BODY[] {6}\r\nsecond UID 10 FLAGS ())\r\n"  // UID after the body
           "* 1 EXPUNGE\r\n"
           "* 3 FETCH (UID 12 BODY[] \"quoted\")\r\n"
           "* 4 FETCH (UID 13 BODY[] NIL)\r\n"   // no body either
           "* 5 FETCH (BODY[] {4}\r\nanon)\r\n"  // a body without UID
           "$TAG OK fetched\r\n"},
      });
  Result<std::unique_ptr<Client>> c = Client::Dial(Context::Background(), s.address(), Plain());
  ASSERT_TRUE(c.ok());
  Result<std::vector<std::string>> names = (*c)->List();
  ASSERT_TRUE(names.ok()) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{"INBOX", "With \"quotes\"", "line\r\nbreak"}));
  Result<MailboxStatus> st = (*c)->Examine("INBOX");
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(st->exists, 4u);
  // 4294967295 is the largest 32-bit value, so it must still be accepted.
  EXPECT_EQ(st->uid_validity, 4294967295u);
  Recorder r;
  ASSERT_FALSE((*c)->FetchBodiesFrom(7, r));
  // Six FETCH responses yield four messages: the flag change for UID 8 and the NIL body of UID 13
  // leave no trace. The UID 10 that follows its body is known by EndMessage, and the body without
  // a UID is recorded under 0.
  EXPECT_EQ(r.messages,
            (std::vector<std::pair<uint32_t, std::string>>{{7, "first"}, {10, "second"}, {12, "quoted"}, {0, "anon"}}));
  // Only bodies whose UID came first have it at the start: 7 and 12 do, "second" and "anon" do
  // not.
  EXPECT_EQ(r.uid_at_body_start, (std::vector<std::optional<uint32_t>>{7, std::nullopt, 12, std::nullopt}));
  c->reset();
  EXPECT_TRUE(s.problems().empty());
}

TEST(Client, MalformedAnswersBreakTheSession) {
  struct Case {
    const char* name;
    std::string reply;
  };
  // 4294967296 is the first value that no longer fits in 32 bits. In the last case the literal
  // promises 10 bytes and the connection closes after 5.
  const Case cases[] = {
      {"literal beyond 32 bits", "* 1 FETCH (UID 1 BODY[] {99999999999}\r\n"},
      {"UID beyond 32 bits", "* 1 FETCH (UID 4294967296 BODY[] {1}\r\nx)\r\n$TAG OK\r\n"},
      {"negative UID", "* 1 FETCH (UID -1 BODY[] {1}\r\nx)\r\n$TAG OK\r\n"},
      {"foreign tag", "zz9 OK\r\n"},
      {"stream ends", "* 1 FETCH (UID 1 BODY[] {10}\r\nshort"},
  };
  for (const Case& c : cases) {
    // A new server and client for each case, because a broken session cannot be used again.
    ScriptedServer s(kGreeting, {{"UID FETCH", c.reply, /*hang_up=*/true}});
    Result<std::unique_ptr<Client>> client = Client::Dial(Context::Background(), s.address(), Plain());
    ASSERT_TRUE(client.ok()) << c.name;
    Recorder r;
    Error e = (*client)->FetchBodiesFrom(1, r);
    ASSERT_TRUE(e) << c.name;
    // These must not pass for refusals: a caller may go on after a refusal, but here the client no
    // longer knows where the next response begins.
    EXPECT_FALSE(e.Is(kErrRefused)) << c.name << ": " << e.text();
    EXPECT_TRUE(r.messages.empty()) << c.name;
    // Out of step with the server: nothing more is sent.
    EXPECT_TRUE((*client)->Examine("INBOX").error().text() == e.text()) << c.name;
  }
}

TEST(Client, InvalidUidValidityIsRefused) {
  // The order matters. The missing UIDVALIDITY counts as a refusal, so the same client can send
  // the second EXAMINE; the value beyond 32 bits in that one is a malformed answer, which would
  // have ended the session had it come first.
  ScriptedServer s(kGreeting, {{"EXAMINE", "* 1 EXISTS\r\n$TAG OK no uidvalidity here\r\n"},
                               {"EXAMINE", "* OK [UIDVALIDITY 99999999999] x\r\n$TAG OK\r\n"}});
  Result<std::unique_ptr<Client>> c = Client::Dial(Context::Background(), s.address(), Plain());
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE((*c)->Examine("A").error().Is(kErrRefused));
  Error overflow = (*c)->Examine("B").error();
  EXPECT_TRUE(overflow.Is(ErrKind::kInvalid)) << overflow.text();
}

// A server that goes silent anywhere in the session (before its greeting, after a command, in
// the middle of a message) fails the step it stopped in once the stall timeout has passed.
TEST(Client, ASilentServerFailsTheStepItStoppedIn) {
  using namespace std::chrono_literals;
  DialOptions quick;
  // Short, to keep the test quick. The expected error text below names this value, so the two
  // change together.
  quick.stall_timeout = 1s;
  // The EXAMINE reply carries a UIDVALIDITY because without one the client would count it as
  // refused and the fetch would never start.
  const std::vector<Step> logged_in = {{"LOGIN", "$TAG OK\r\n"}, {"EXAMINE", "* OK [UIDVALIDITY 3] ok\r\n$TAG OK\r\n"}};
  struct Case {
    std::string name;
    std::string greeting;
    std::vector<Step> steps;
    std::function<Error(Client&)> step;  // none: Dial itself
  } cases[] = {
      {"no greeting", "", {}, nullptr},
      {"no answer to LOGIN", kGreeting, {{"LOGIN", ""}}, [](Client& c) { return c.Login("u", "p"); }},
      {"a message that stops half-way",
       kGreeting,
       {logged_in[0], logged_in[1], {"UID FETCH", "* 1 FETCH (UID 7 BODY[] {100}\r\nsolo el comienzo"}},
       [](Client& c) {
         VEL_TRY(c.Login("u", "p"));
         VEL_TRY(c.Examine("INBOX").error());
         Recorder r;
         return c.FetchBodiesFrom(1, r);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedServer s(tc.greeting, tc.steps);
    const auto start = std::chrono::steady_clock::now();
    Result<std::unique_ptr<Client>> c = Client::Dial(Context::Background(), s.address(), quick);
    // Takes the error of whichever step failed. If Dial succeeds in the case with no step, the
    // error is empty and the text check below fails, as it should.
    Error e = !c.ok() ? c.error() : tc.step ? tc.step(**c) : Error();
    // Well above the 1 s limit, to allow for a loaded machine, yet enough to catch a wait that
    // never ends.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(e.text(), "imap: el servidor no respondió en 1 s");
    EXPECT_TRUE(e.Is(platform::kErrIdleTimeout));
  }
}

// A slow server that keeps sending is waited for, however long its answer takes in all.
TEST(Client, ASlowServerThatKeepsSendingIsWaitedFor) {
  using namespace std::chrono_literals;
  DialOptions quick;
  quick.stall_timeout = 2s;
  // At 8 ms a byte, 300 bytes take 2.4 s, longer than the 2 s stall limit. A much shorter body
  // would arrive within the limit and prove nothing.
  const std::string body(300, 'm');
  ScriptedServer s(
      kGreeting, {{"LOGIN", "$TAG OK\r\n"},
                  {"EXAMINE", "* OK [UIDVALIDITY 3] ok\r\n$TAG OK\r\n"},
                  {"UID FETCH", fmt::format("* 1 FETCH (UID 7 BODY[] {{{}}}\r\n{})\r\n$TAG OK\r\n", body.size(), body),
                   false, 8ms}});  // some 2.5 s in all, never 2 s silent
  Result<std::unique_ptr<Client>> c = Client::Dial(Context::Background(), s.address(), quick);
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_FALSE((*c)->Login("u", "p"));
  ASSERT_TRUE((*c)->Examine("INBOX").ok());
  Recorder r;
  const auto start = std::chrono::steady_clock::now();
  Error fetched = (*c)->FetchBodiesFrom(1, r);
  ASSERT_FALSE(fetched) << fetched.text();
  // Confirms that the fetch really outlasted the stall limit, so the limit must count silence and
  // not total time.
  EXPECT_GT(std::chrono::steady_clock::now() - start, quick.stall_timeout);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0], (std::pair<uint32_t, std::string>{7, body}));
}

// A server that keeps answering a command without ever ending it (endless untagged lines, one
// endless line, lines that trickle in) fails that command soon, whatever it sends: each answer
// is bounded in lines, in bytes outside the messages, and in time as a whole.
TEST(Client, AnEndlessAnswerFailsItsCommandSoon) {
  using namespace std::chrono_literals;
  DialOptions quick;
  // Low limits, so an endless answer reaches them quickly. The expected texts depend on them:
  // LOGIN stops at 1000 lines, while UID FETCH gets 1004 because the examined mailbox has two
  // messages.
  quick.answer.responses = 1000;
  // Needed for the server that trickles: its bytes keep coming, so the stall limit never applies,
  // and with 20 ms pauses it is nowhere near 1000 lines when its 2 s run out.
  quick.answer.base_time = 1s;
  const Step login{"LOGIN", "$TAG OK\r\n"};
  // The EXISTS count matters here, as it raises the line limit of the fetch that follows.
  const Step examine{"EXAMINE", "* 2 EXISTS\r\n* OK [UIDVALIDITY 3] ok\r\n$TAG OK\r\n"};
  auto fetch = [](Client& c) -> Error {
    VEL_TRY(c.Login("u", "p"));
    VEL_TRY(c.Examine("INBOX").error());
    Recorder r;
    return c.FetchBodiesFrom(1, r);
  };
  auto log_in = [](Client& c) { return c.Login("u", "p"); };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::function<Error(Client&)> step;
    // Only the beginning of the expected error, since the text about time goes on after this
    // point.
    std::string text;
  } cases[] = {
      {"endless untagged lines to UID FETCH",
       {login, examine, {.expect = "UID FETCH", .repeat = "* OK still here\r\n"}},
       fetch,
       "imap: la respuesta a UID FETCH pasa de 1004 líneas"},
      {"endless flag changes to UID FETCH",
       {login, examine, {.expect = "UID FETCH", .repeat = "* 1 FETCH (FLAGS (\\Seen))\r\n"}},
       fetch,
       "imap: la respuesta a UID FETCH pasa de 1004 líneas"},
      {"endless untagged lines to LOGIN",
       {{.expect = "LOGIN", .repeat = "* OK un momento\r\n"}},
       log_in,
       "imap: la respuesta a LOGIN pasa de 1000 líneas"},
      {"one endless line to LOGIN",
       {{.expect = "LOGIN", .reply = "* OK", .repeat = std::string(4096, 'x') + " "}},
       log_in,
       "imap: la respuesta a LOGIN pasa de 1024000 bytes fuera de los mensajes"},
      {"lines that trickle in to LOGIN",
       {{.expect = "LOGIN", .pause = 20ms, .repeat = "* OK\r\n"}},
       log_in,
       "imap: la respuesta a LOGIN no terminó en 2 s, el plazo que le dan los "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedServer s(kGreeting, tc.steps);
    const auto start = std::chrono::steady_clock::now();
    Result<std::unique_ptr<Client>> c = Client::Dial(Context::Background(), s.address(), quick);
    ASSERT_TRUE(c.ok()) << c.error().text();
    Error e = tc.step(**c);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(e.text().starts_with(tc.text)) << e.text();
    // The session is out of step with the server: what comes next fails the same way.
    EXPECT_EQ((*c)->List().error().text(), e.text());
  }
}

TEST(Client, CancelWakesBlockedGreeting) {
  // A listener that never accepts: the connection is made, the greeting never comes.
  Result<platform::TcpListener> silent = platform::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(silent.ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    // Gives Dial time to connect and block on the greeting, which is the state the cancellation
    // has to interrupt.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  Result<std::unique_ptr<Client>> c = Client::Dial(ctx, "127.0.0.1:" + std::to_string(silent->port()), Plain());
  // Joined before any ASSERT, because a failed one returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(kErrCanceled)) << c.error().text();
}

}  // namespace
}  // namespace vel::imap

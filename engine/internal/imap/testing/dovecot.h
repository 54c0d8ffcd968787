// The loopback dovecot that tools/testenv starts for the tests: its address from the
// environment, a fresh mailbox user per test, and doveadm to seed and inspect mailboxes.
// Test code only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/testutil/testutil.h"
#include "platform/env.h"

namespace vel::imap::testing {

struct TestImap {
  std::string host;
  std::string port;
  std::string tls_port;
  std::string ca;    // the server's self-signed certificate
  std::string conf;  // dovecot's configuration, for doveadm

  std::string plain_address() const { return host + ":" + port; }
  std::string tls_address(const std::string& name) const { return name + ":" + tls_port; }
};

// The test server, or nothing when the environment does not name one (tests then skip).
inline std::optional<TestImap> TestImapFromEnv() {
  TestImap t{platform::Getenv("VELATRA_TEST_IMAP_HOST"), platform::Getenv("VELATRA_TEST_IMAP_PORT"),
             platform::Getenv("VELATRA_TEST_IMAP_TLS_PORT"), platform::Getenv("VELATRA_TEST_IMAP_CA"),
             platform::Getenv("VELATRA_TEST_DOVECOT_CONF")};
  if (t.host.empty() || t.port.empty() || t.tls_port.empty() || t.ca.empty() || t.conf.empty()) return std::nullopt;
  return t;
}

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command and returns its standard output; a failing command fails the test.
inline std::string Shell(const std::string& cmd, const std::string& stdin_text = "") {
  testutil::TempDir io;
  testutil::WriteFile(io.Sub("in"), stdin_text);
  std::string full =
      cmd + " < " + ShellQuote(io.Sub("in")) + " > " + ShellQuote(io.Sub("out")) + " 2> " + ShellQuote(io.Sub("err"));
  int rc = std::system(full.c_str());
  std::string out = testutil::ReadFileOrDie(io.Sub("out"));
  EXPECT_EQ(rc, 0) << cmd << "\n" << testutil::ReadFileOrDie(io.Sub("err"));
  return out;
}

// A mailbox user of its own for one test, so tests never see each other's mail.
struct MailUser {
  std::string name;
  std::string password;
};

inline MailUser NewMailUser(const TestImap& t, const std::string& password = "") {
  static std::atomic<int> counter{0};
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string tag = info != nullptr ? info->name() : "t";
  std::string name = "u" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-";
  for (char c : tag) {
    // Lower case: dovecot folds login names to lower case before it looks them up.
    if (isalnum(static_cast<unsigned char>(c)) && name.size() < 60) name += static_cast<char>(tolower(c));
  }
  MailUser u{name, password.empty() ? "pw-" + name : password};
  Shell("VELATRA_TEST_DOVECOT_CONF=" + ShellQuote(t.conf) + " " +
        ShellQuote(testutil::SourceDir() + "/tools/testenv/imap-user.sh") + " " + ShellQuote(u.name) + " " +
        ShellQuote(u.password));
  // Dovecot re-reads its users file at most once a second: wait until it knows the new user.
  std::string lookup = "doveadm -c " + ShellQuote(t.conf) + " user " + ShellQuote(u.name) + " > /dev/null 2>&1";
  for (int i = 0; i < 40 && std::system(lookup.c_str()) != 0; ++i) ::usleep(100 * 1000);
  return u;
}

inline std::string Doveadm(const TestImap& t, const std::string& args, const std::string& stdin_text = "") {
  return Shell("doveadm -c " + ShellQuote(t.conf) + " " + args, stdin_text);
}

inline void CreateMailbox(const TestImap& t, const MailUser& u, const std::string& mailbox) {
  Doveadm(t, "mailbox create -u " + ShellQuote(u.name) + " " + ShellQuote(mailbox));
}

// Appends one message to a mailbox (as new, unseen mail).
inline void SaveMessage(const TestImap& t, const MailUser& u, const std::string& mailbox, const std::string& message) {
  Doveadm(t, "save -u " + ShellQuote(u.name) + " -m " + ShellQuote(mailbox), message);
}

// A small message with CRLF line ends whose subject is `subject`.
inline std::string Message(const std::string& subject, const std::string& body = "hello") {
  return "From: Alice <alice@example.com>\r\nTo: bob@example.com\r\nSubject: " + subject + "\r\nMessage-ID: <" +
         subject + "@example.com>\r\n\r\n" + body + "\r\n";
}

}  // namespace vel::imap::testing

/*
 * Checks the mail download from the outside: the files it leaves on disk, the counts in its
 * report, its log lines and the text of its errors. Name mapping, JSON and state writing are
 * tested directly, without a server. DovecotSync then runs real downloads against a test dovecot
 * and is skipped when none is configured, while ScriptedSync feeds answers written in the test, in
 * a fixed order, to reach cases a well-behaved server would not produce. A script must therefore
 * list the commands in the order the download sends them, and a test that cares about the exact
 * commands checks that problems() is empty. Both fixtures write below a temporary folder of their
 * own.
 */
#include "engine/internal/mailsync/mailsync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include "base/testutil/testutil.h"
#include "engine/internal/imap/testing/dovecot.h"
#include "engine/internal/imap/testing/scripted_server.h"
#include "platform/files.h"
#include "platform/powercutfs_test.h"

namespace vel::mailsync {
namespace {

namespace fs = std::filesystem;
using imap::testing::ScriptedServer;
using imap::testing::Step;
using testutil::ReadFileOrDie;

// Every regular file below `dir`, as paths relative to it.
std::set<std::string> FilesUnder(const std::string& dir) {
  // Errors end the walk without failing the test, so a directory that was never created gives an
  // empty set; several tests rely on this to show that nothing was written. Directories are left
  // out, so an empty UIDVALIDITY folder has to be checked separately.
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

// Log lines kept for checks.
struct Lines {
  std::vector<std::string> lines;
  // The returned logger holds a pointer to this object, so the Lines must outlive the download and
  // stay where it is. Each line is copied because a string_view may not outlive the call.
  Logger logger() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  bool Has(std::string_view part) const {
    for (const std::string& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

std::string Dot() { return "\xC2\xB7"; }

// The scan takes ".." in pairs from the left, so "..." becomes one dot sign plus the "." left
// over, and "...." becomes two. "../../etc" gives four signs in a row: "..", "/", "..", "/". A
// lone "." and an empty name pass through unchanged here; it is TreeName that replaces them.
TEST(SafeName, ReplacesSeparatorsAndDoubleDots) {
  const std::pair<std::string, std::string> cases[] = {
      {"INBOX", "INBOX"},
      {"INBOX/Sub/Deep", "INBOX" + Dot() + "Sub" + Dot() + "Deep"},
      {"a\\b:c", "a" + Dot() + "b" + Dot() + "c"},
      {"..", Dot()},
      {"...", Dot() + "."},
      {"....", Dot() + Dot()},
      {"../../etc", Dot() + Dot() + Dot() + Dot() + "etc"},
      {"a.b", "a.b"},
      {".", "."},
      {"", ""},
      {"Entrada ñ", "Entrada ñ"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SafeName(in), want) << in;
}

TEST(TreeName, SafeDistinctFolderNames) {
  // Unchanged names stay as they are.
  EXPECT_EQ(*TreeName("INBOX"), "INBOX");
  // A name that already holds the dot sign needs no change and so gets no hash. That is why "a/b",
  // which SafeName turns into this same text, has to carry one.
  EXPECT_EQ(*TreeName("a" + Dot() + "b"), "a" + Dot() + "b");
  // Names that had to change carry a hash of the real name, so they never collide.
  std::set<std::string> seen;
  // The first four names all have the SafeName "a·b", and "", "." and ".." all end up as "·"
  // before the hash is added. The set insert below fails on the first two names that map to the
  // same folder.
  const std::vector<std::string> names = {"a/b", "a:b", "a\\b", "a" + Dot() + "b", "", ".", "..", "..."};
  for (const std::string& n : names) {
    Result<std::string> t = TreeName(n);
    ASSERT_TRUE(t.ok()) << n;
    EXPECT_TRUE(seen.insert(*t).second) << n << " -> " << *t;
    EXPECT_NE(*t, ".");
    EXPECT_NE(*t, "..");
    EXPECT_EQ(t->find('/'), std::string::npos);
  }
  // The eight digits are taken from the result itself, so this fixes the layout (safe name, "~",
  // eight characters) without tying the test to a hash value.
  EXPECT_EQ(*TreeName("a/b"), "a" + Dot() + "b~" + TreeName("a/b")->substr(TreeName("a/b")->size() - 8));
  // The explicit length 3 is needed for the NUL case: built from the literal alone, the string
  // would stop at the NUL and be just "a", a valid name.
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    EXPECT_TRUE(TreeName(bad).error().Is(ErrKind::kInvalid));
  }
}

TEST(WriteState, CompactJsonThroughRename) {
  testutil::TempDir dir;
  std::string path = dir.Sub(".state.json");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here.
  // 4294967295 is the largest uint32_t and would show up as -1 if it passed through a signed
  // 32-bit value on its way to the JSON.
  ASSERT_FALSE(WriteState(path, 4294967295u, 17));
  EXPECT_EQ(ReadFileOrDie(path), "{\"uidValidity\":4294967295,\"lastUid\":17}");
  EXPECT_FALSE(platform::Exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits. 0600 leaves
  // the state readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AccountJson, KeysInOrderWithOmissions) {
  Account a{"Trabajo", "imap.example.com:993", "ana", "pw", true, false, {}};
  EXPECT_EQ(
      json::Encode(ToJson(a)),
      "{\"name\":\"Trabajo\",\"host\":\"imap.example.com:993\",\"username\":\"ana\",\"password\":\"pw\",\"tls\":true}");
  a.InsecureSkipVerify = true;
  a.Folders = {"INBOX", "Sent"};
  std::string text = json::Encode(ToJson(a));
  EXPECT_EQ(
      text,
      "{\"name\":\"Trabajo\",\"host\":\"imap.example.com:993\",\"username\":\"ana\",\"password\":\"pw\",\"tls\":true,"
      "\"insecureSkipVerify\":true,\"folders\":[\"INBOX\",\"Sent\"]}");
  Account back;
  // Keys match whatever their case, and the keys left out here (username, password, tls) are no
  // error.
  ASSERT_FALSE(
      json::Unmarshal("{\"NAME\":\"Trabajo\",\"Host\":\"h:1\",\"insecureskipverify\":true,\"folders\":[\"A\"]}", back));
  EXPECT_EQ(back.Name, "Trabajo");
  EXPECT_EQ(back.Host, "h:1");
  EXPECT_TRUE(back.InsecureSkipVerify);
  EXPECT_EQ(back.Folders, std::vector<std::string>{"A"});

  // Filled by position, so the values follow the order in which the fields of SyncReport are
  // declared; moving a field there changes what this line means. 5000000000 does not fit in 32
  // bits, which shows that the byte count stays 64-bit through the JSON.
  SyncReport r{2, 3, 4, 5000000000, 1, 1};
  EXPECT_EQ(json::Encode(ToJson(r)),
            "{\"folders\":2,\"fetched\":3,\"known\":4,\"bytes\":5000000000,\"resynced\":1,\"unselected\":1}");
}

TEST(Sync, RefusesIncompleteAccounts) {
  testutil::TempDir root;
  SyncReport r;
  for (Account a : {Account{"", "h:1"}, Account{"n", ""}}) {
    Error e = Sync(Context::Background(), root.path(), nullptr, a, r);
    EXPECT_EQ(e.text(), "mailsync: la cuenta necesita name y host");
  }
  // Name and host are both present, so this gets past the first check and fails at the connection
  // instead, because a missing port is not filled in. The null logger is valid and drops the log
  // lines.
  Error no_port = Sync(Context::Background(), root.path(), nullptr, Account{"n", "127.0.0.1"}, r);
  EXPECT_TRUE(no_port.text().starts_with("mailsync: conectando a 127.0.0.1: ")) << no_port.text();
  EXPECT_TRUE(FilesUnder(root.path()).empty());
}

// Sync against the test dovecot, one mailbox user per test.
class DovecotSync : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so the bodies can take a configured
  // server for granted. Each test gets a new mail user, which is why they can expect UIDs to start
  // at 1 and the account to hold just what they saved.
  void SetUp() override {
    std::optional<imap::testing::TestImap> env = imap::testing::TestImapFromEnv();
    if (!env) GTEST_SKIP() << "no test IMAP server (VELATRA_TEST_IMAP_* unset)";
    imap_ = *env;
    user_ = imap::testing::NewMailUser(imap_);
    mail_dir_ = root_.Sub("_correo");
  }

  Account PlainAccount() const {
    return Account{"cuenta", imap_.plain_address(), user_.name, user_.password, false, false, {}};
  }
  void Save(const std::string& mailbox, const std::string& subject) {
    imap::testing::SaveMessage(imap_, user_, mailbox, imap::testing::Message(subject));
  }
  // Reads the value from the server instead of assuming one, since dovecot chooses it and it is
  // part of each message's path. The number is what follows the first "=" of the output; stoul
  // stops at the line end after it.
  uint32_t UidValidity(const std::string& mailbox) {
    std::string out = imap::testing::Doveadm(
        imap_, "mailbox status -u " + user_.name + " uidvalidity " + imap::testing::ShellQuote(mailbox));
    return static_cast<uint32_t>(std::stoul(out.substr(out.find('=') + 1)));
  }
  // The mailbox name goes into the path as it is, without TreeName, so this helper and the ones
  // built on it suit just the names that TreeName leaves unchanged. "cuenta" has to match the name
  // in PlainAccount.
  std::string FolderDir(const std::string& mailbox) const { return mail_dir_ + "/cuenta/" + mailbox; }
  std::string Eml(const std::string& mailbox, uint32_t uidv, uint32_t uid) const {
    return FolderDir(mailbox) + "/" + std::to_string(uidv) + "/" + std::to_string(uid) + ".eml";
  }
  std::string State(const std::string& mailbox) const { return ReadFileOrDie(FolderDir(mailbox) + "/.state.json"); }
  // Expects success and starts from a fresh report, so the counts are those of a single run. Tests
  // that expect a failure call Sync themselves.
  SyncReport Run(const Account& a, Lines* lines = nullptr) {
    SyncReport r;
    Error e = Sync(Context::Background(), mail_dir_, lines ? lines->logger() : Logger(), a, r);
    EXPECT_FALSE(e) << e.text();
    return r;
  }

  imap::testing::TestImap imap_;
  imap::testing::MailUser user_;
  testutil::TempDir root_;
  std::string mail_dir_;
};

TEST_F(DovecotSync, IncrementalRunsFetchOnlyNewMail) {
  imap::testing::CreateMailbox(imap_, user_, "Archive");
  Save("INBOX", "one");
  Save("INBOX", "two");
  Save("Archive", "old");
  uint32_t inbox_v = UidValidity("INBOX");
  uint32_t archive_v = UidValidity("Archive");

  SyncReport first = Run(PlainAccount());
  EXPECT_EQ(first.Folders, 2);
  EXPECT_EQ(first.Fetched, 3);
  EXPECT_EQ(first.Known, 0);
  EXPECT_EQ(first.Bytes,
            static_cast<int64_t>(imap::testing::Message("one").size() + imap::testing::Message("two").size() +
                                 imap::testing::Message("old").size()));
  EXPECT_EQ(ReadFileOrDie(Eml("INBOX", inbox_v, 2)), imap::testing::Message("two"));
  EXPECT_EQ(ReadFileOrDie(Eml("Archive", archive_v, 1)), imap::testing::Message("old"));
  EXPECT_EQ(State("INBOX"), fmt::format("{{\"uidValidity\":{},\"lastUid\":2}}", inbox_v));
  struct stat st {};
  ASSERT_EQ(::stat(Eml("INBOX", inbox_v, 1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(FolderDir("INBOX").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Nothing new: the server still returns each folder's newest message, which is known.
  SyncReport second = Run(PlainAccount());
  // INBOX is asked for 3:* and Archive for 2:*. In IMAP "*" is the highest UID in use and a range
  // may be written in either order, so 3:* on a folder that ends at UID 2 still matches message 2.
  // Each of the two folders therefore returns one message that has to be recognised and counted as
  // known, not written again.
  EXPECT_EQ(second.Fetched, 0);
  EXPECT_EQ(second.Known, 2);

  Save("INBOX", "three");
  SyncReport third = Run(PlainAccount());
  EXPECT_EQ(third.Fetched, 1);
  EXPECT_EQ(ReadFileOrDie(Eml("INBOX", inbox_v, 3)), imap::testing::Message("three"));
  EXPECT_EQ(State("INBOX"), fmt::format("{{\"uidValidity\":{},\"lastUid\":3}}", inbox_v));

  // Only read: no message was marked seen, no temporary file is left.
  std::string flags = imap::testing::Doveadm(imap_, "fetch -u " + user_.name + " 'mailbox flags' all");
  EXPECT_EQ(flags.find("Seen"), std::string::npos) << flags;
  for (const std::string& f : FilesUnder(mail_dir_)) EXPECT_FALSE(f.ends_with(".tmp")) << f;
  EXPECT_EQ(FilesUnder(mail_dir_).size(), 6u);  // 4 messages, 2 states
}

TEST_F(DovecotSync, ChosenFoldersInOrderAndMissingOnesUnselected) {
  imap::testing::CreateMailbox(imap_, user_, "Archive");
  Save("INBOX", "in");
  Save("Archive", "arch");
  Account a = PlainAccount();
  // The missing folder comes first, so the message fetched from Archive proves that a folder that
  // fails to open does not end the download. It still counts in Folders as well as in Unselected.
  a.Folders = {"Nope", "Archive"};
  Lines lines;
  SyncReport r = Run(a, &lines);
  EXPECT_EQ(r.Folders, 2);
  EXPECT_EQ(r.Unselected, 1);
  EXPECT_EQ(r.Fetched, 1);
  EXPECT_TRUE(lines.Has("mailsync: Nope no seleccionable (")) << ::testing::PrintToString(lines.lines);
  EXPECT_FALSE(platform::Exists(FolderDir("INBOX")));
  // A folder that could not be opened leaves no directory behind, and INBOX, though it holds a
  // message, is not touched because it was not in the list.
  EXPECT_FALSE(platform::Exists(FolderDir("Nope")));
}

TEST_F(DovecotSync, EmptyFolderGetsItsFolderAndState) {
  imap::testing::CreateMailbox(imap_, user_, "Empty");
  Account a = PlainAccount();
  a.Folders = {"Empty"};
  Run(a);
  uint32_t v = UidValidity("Empty");
  // The UIDVALIDITY directory is made even with no message to put in it, and a lastUid of 0 is
  // saved, so the next run starts at UID 1.
  EXPECT_TRUE(fs::is_directory(FolderDir("Empty") + "/" + std::to_string(v)));
  EXPECT_EQ(State("Empty"), fmt::format("{{\"uidValidity\":{},\"lastUid\":0}}", v));
}

// A UID identifies a message only together with the UIDVALIDITY it was given under, so a saved
// lastUid means nothing once that value changes. Kept by mistake, the old lastUid of 2 would ask
// for 3:* and miss message 1; fetching 2 messages shows that the count restarts from 0. The new
// files go to a directory of their own, so the old 2.eml cannot clash with the new one.
TEST_F(DovecotSync, UidValidityChangeResyncsIntoNewFolder) {
  Save("INBOX", "a");
  Save("INBOX", "b");
  uint32_t old_v = UidValidity("INBOX");
  Run(PlainAccount());
  uint32_t new_v = old_v + 1000;
  imap::testing::Doveadm(imap_,
                         "mailbox update -u " + user_.name + " --uid-validity " + std::to_string(new_v) + " INBOX");

  Lines lines;
  SyncReport r = Run(PlainAccount(), &lines);
  EXPECT_EQ(r.Resynced, 1);
  EXPECT_EQ(r.Fetched, 2);
  EXPECT_TRUE(lines.Has(fmt::format("mailsync: INBOX cambió UIDVALIDITY {}→{}: resync completo", old_v, new_v)))
      << ::testing::PrintToString(lines.lines);
  EXPECT_EQ(ReadFileOrDie(Eml("INBOX", new_v, 2)), imap::testing::Message("b"));
  EXPECT_EQ(ReadFileOrDie(Eml("INBOX", old_v, 2)), imap::testing::Message("b"));  // kept
  EXPECT_EQ(State("INBOX"), fmt::format("{{\"uidValidity\":{},\"lastUid\":2}}", new_v));
}

TEST_F(DovecotSync, DeletedFileComesBackOnlyAfterStateReset) {
  Save("INBOX", "a");
  Save("INBOX", "b");
  Run(PlainAccount());
  uint32_t v = UidValidity("INBOX");
  ASSERT_FALSE(platform::RemoveFile(Eml("INBOX", v, 1)));
  // The state says lastUid 2, so the request is 3:* and the server answers with message 2 alone.
  // Message 1 is not asked for, and its absence on disk goes unnoticed: what was downloaded is
  // decided by the state, not by looking for gaps in the files.
  EXPECT_EQ(Run(PlainAccount()).Fetched, 0);
  EXPECT_FALSE(platform::Exists(Eml("INBOX", v, 1)));

  // A state that cannot be parsed counts as no state instead of failing the run. The download
  // starts again at UID 1, both messages arrive, and just the one missing on disk is written.
  testutil::WriteFile(FolderDir("INBOX") + "/.state.json", "not json");
  SyncReport r = Run(PlainAccount());
  EXPECT_EQ(r.Fetched, 1);
  EXPECT_EQ(r.Known, 1);  // message 2 is on disk and never written again
  EXPECT_EQ(ReadFileOrDie(Eml("INBOX", v, 1)), imap::testing::Message("a"));
}

// Names travel in modified UTF-7 ("Caf&AOk-"); the tree, the log and configured names are UTF-8.
TEST_F(DovecotSync, AccentedAndCjkFolderNamesAreDecodedAndEncoded) {
  // The third name also holds "&", the character that opens an encoded run in modified UTF-7 and
  // is itself written "&-", so it must survive both directions.
  const std::vector<std::string> names = {"Café", "日本語", "Año & más"};
  std::map<std::string, uint32_t> uidv;
  for (const std::string& n : names) {
    imap::testing::CreateMailbox(imap_, user_, n);
    Save(n, "m");
    uidv[n] = UidValidity(n);
  }
  SyncReport listed = Run(PlainAccount());
  EXPECT_EQ(listed.Folders, 4);  // with INBOX
  EXPECT_EQ(listed.Unselected, 0);
  EXPECT_EQ(listed.Fetched, 3);
  for (const std::string& n : names) EXPECT_EQ(ReadFileOrDie(Eml(n, uidv[n], 1)), imap::testing::Message("m")) << n;
  EXPECT_EQ(FilesUnder(mail_dir_ + "/cuenta").size(), 7u);  // 3 messages, 4 states: no wire-named folder

  // Configured by their real names, in the given order: selectable, and the same folders.
  Save("日本語", "new");
  Account a = PlainAccount();
  // The total grows from 7 files to 8: one new message, with the states rewritten in place. A
  // configured name that mapped to another folder than its listed form would add files and
  // download the old messages again. The missing name appears in the log in UTF-8, not in its wire
  // form.
  a.Folders = {"日本語", "Café", "Año & más", "Nada ñ"};
  Lines lines;
  SyncReport chosen = Run(a, &lines);
  EXPECT_EQ(chosen.Unselected, 1);
  EXPECT_EQ(chosen.Fetched, 1);
  EXPECT_EQ(ReadFileOrDie(Eml("日本語", uidv["日本語"], 2)), imap::testing::Message("new"));
  EXPECT_TRUE(lines.Has("mailsync: Nada ñ no seleccionable (")) << ::testing::PrintToString(lines.lines);
  EXPECT_EQ(FilesUnder(mail_dir_ + "/cuenta").size(), 8u);
}

// A tree made before names were decoded keeps its messages: the wire-named folder is renamed,
// and what it holds is not downloaded again.
TEST_F(DovecotSync, WireNamedFolderOfAnOlderTreeIsAdopted) {
  imap::testing::CreateMailbox(imap_, user_, "Café");
  Save("Café", "one");
  Save("Café", "two");
  const uint32_t v = UidValidity("Café");
  const std::string old_dir = FolderDir("Caf&AOk-");
  ASSERT_FALSE(platform::MkdirAll(old_dir + "/" + std::to_string(v)));
  // The text differs from what the server holds for UID 1, so finding it unchanged later proves
  // that the file was moved with its folder and not downloaded again. The saved lastUid of 1 makes
  // the run ask for 2:* and fetch just the second message.
  testutil::WriteFile(old_dir + "/" + std::to_string(v) + "/1.eml", "kept as it was");
  ASSERT_FALSE(WriteState(old_dir + "/.state.json", v, 1));

  Account a = PlainAccount();
  a.Folders = {"Caf&AOk-"};  // as such a tree led people to write it
  SyncReport r = Run(a);
  EXPECT_EQ(r.Unselected, 0);
  EXPECT_EQ(r.Fetched, 1);
  EXPECT_FALSE(platform::Exists(old_dir));
  EXPECT_EQ(ReadFileOrDie(Eml("Café", v, 1)), "kept as it was");
  EXPECT_EQ(ReadFileOrDie(Eml("Café", v, 2)), imap::testing::Message("two"));
  EXPECT_EQ(State("Café"), fmt::format("{{\"uidValidity\":{},\"lastUid\":2}}", v));
}

TEST_F(DovecotSync, WrongPasswordFailsWithoutShowingIt) {
  Account a = PlainAccount();
  a.Password = "wrong-password-123";
  SyncReport r;
  Lines lines;
  Error e = Sync(Context::Background(), mail_dir_, lines.logger(), a, r);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.text().starts_with("mailsync: login de " + user_.name + ": ")) << e.text();
  EXPECT_EQ(e.text().find("wrong-password-123"), std::string::npos);
  EXPECT_FALSE(lines.Has("wrong-password-123"));
  EXPECT_EQ(r.Folders, 0);
}

// SSL_CERT_FILE names the file from which OpenSSL loads its default trusted certificates. The
// first setting lives in its own block so that it is undone before the second one; that second one
// lasts to the end of the test, so the later runs connect with no trusted certificate at all and
// depend on insecureSkipVerify.
TEST_F(DovecotSync, TlsChecksCertificateUnlessToldNotTo) {
  Save("INBOX", "secure");
  Account a = PlainAccount();
  a.TLS = true;
  a.Host = imap_.tls_address("localhost");
  {
    testutil::ScopedEnv trust("SSL_CERT_FILE", imap_.ca);
    EXPECT_EQ(Run(a).Fetched, 1);
  }
  testutil::ScopedEnv untrusted("SSL_CERT_FILE", "/nonexistent/velatra-test-ca.pem");
  SyncReport r;
  Error refused = Sync(Context::Background(), mail_dir_, nullptr, a, r);
  EXPECT_TRUE(
      refused.text().starts_with("mailsync: conectando a " + a.Host + ": tls: certificado del servidor rechazado"))
      << refused.text();

  // Skipping the check works, and says so at every run.
  a.InsecureSkipVerify = true;
  // Two runs, because the warning must come back each time and not just at the first use.
  for (int run = 0; run < 2; ++run) {
    Lines lines;
    Run(a, &lines);
    EXPECT_TRUE(lines.Has("insecureSkipVerify")) << run;
  }
  // Without TLS the flag has no effect (and nothing to warn about).
  Account plain = PlainAccount();
  plain.InsecureSkipVerify = true;
  Lines lines;
  Run(plain, &lines);
  EXPECT_FALSE(lines.Has("insecureSkipVerify"));
}

TEST_F(DovecotSync, CancellationIsSeenBeforeEachFolder) {
  imap::testing::CreateMailbox(imap_, user_, "Archive");
  Save("Archive", "x");
  auto [ctx, cancel] = WithCancel(Context::Background());
  Account a = PlainAccount();
  a.Folders = {"Nope", "Archive"};
  // The first folder fails to open; its log line cancels the run.
  Logger log = [cancel = cancel](std::string_view) { cancel(); };
  SyncReport r;
  Error e = Sync(ctx, mail_dir_, log, a, r);
  EXPECT_TRUE(e.Is(kErrCanceled));
  EXPECT_EQ(e.text(), kErrCanceled.text());  // returned as it is
  EXPECT_EQ(r.Folders, 1);
  EXPECT_EQ(r.Unselected, 1);
  EXPECT_FALSE(platform::Exists(FolderDir("Archive")));
}

// The answers of a hostile or odd server, played by a scripted peer.
class ScriptedSync : public ::testing::Test {
 protected:
  void SetUp() override {
    mail_dir_ = root_.Sub("_correo");
    // The file sits beside the mail tree, exactly where "../../sentinel" would lead from inside
    // the account's folder: _correo/<account>/../../sentinel is the sentinel itself. A name that
    // escaped would hit it or leave a stray file next to it.
    testutil::WriteFile(root_.Sub("sentinel"), "untouched");
  }

  // The account is taken by value so that its Host can be replaced by the scripted server's
  // address; the tests leave it empty. The error is handed back unchecked, since many of these
  // tests expect one, and the report is not reset between calls.
  Error Run(ScriptedServer& s, Account a, SyncReport& r, Lines* lines = nullptr, const SyncOptions& opts = {}) {
    a.Host = s.address();
    return SyncWithin(Context::Background(), mail_dir_, lines ? lines->logger() : Logger(), a, r, opts);
  }
  // Nothing was written outside the account's folder.
  void ExpectContained(const std::string& account_dir_name) {
    EXPECT_EQ(ReadFileOrDie(root_.Sub("sentinel")), "untouched");
    for (const std::string& f : FilesUnder(root_.path())) {
      EXPECT_TRUE(f == "sentinel" || f.starts_with("_correo/" + account_dir_name + "/")) << f;
    }
  }

  testutil::TempDir root_;
  std::string mail_dir_;
};

constexpr const char* kGreeting = "* OK ready\r\n";

// The answer to opening a folder, with its message count and UIDVALIDITY. $TAG stands for the tag
// of the command being answered. With 0 messages the download sends no UID FETCH, so scripts that
// use Examine(0, ...) go straight on to the next folder.
std::string Examine(uint32_t exists, uint32_t uidv) {
  return fmt::format("* {} EXISTS\r\n* OK [UIDVALIDITY {}] ok\r\n$TAG OK [READ-ONLY] done\r\n", exists, uidv);
}

TEST_F(ScriptedSync, HostileFolderNamesStayInsideTheAccount) {
  const std::vector<std::string> names = {"../../sentinel", "..",     ".",    "",    "a/../../b",
                                          "\\..\\x",        "C:evil", "/abs", "a/b", "a:b"};
  std::vector<Step> steps = {{"LOGIN", "$TAG OK in\r\n"}};
  std::string list;
  // The names are sent as literals, a byte count in braces and then the raw bytes, so backslashes
  // and the empty name need no quoting.
  for (const std::string& n : names) list += "* LIST () \"/\" {" + std::to_string(n.size()) + "}\r\n" + n + "\r\n";
  steps.push_back({"LIST", list + "$TAG OK\r\n"});
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); ++i) {
    steps.push_back({"EXAMINE", Examine(1, 7)});
    // The body is the index padded to two digits, which has to agree with the announced length of
    // 2; more than 100 names would break the script. fmt turns the doubled braces into single
    // ones.
    steps.push_back({"UID FETCH 1:*", fmt::format("* 1 FETCH (UID 1 BODY[] {{2}}\r\n{:02})\r\n$TAG OK\r\n", i)});
  }
  ScriptedServer s(kGreeting, steps);
  SyncReport r;
  Error e = Run(s, Account{"../cuenta", "", "u", "p"}, r);
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(r.Folders, static_cast<int>(names.size()));
  EXPECT_EQ(r.Fetched, static_cast<int>(names.size()));
  std::string account_dir = *TreeName("../cuenta");
  ExpectContained(account_dir);
  // Every mailbox got a folder of its own: one message and one state each.
  std::set<std::string> folders;
  // The paths are relative to the account's folder, so the part before the first "/" is the
  // mailbox's folder. Ten different first parts for ten names mean that no two mailboxes share
  // one.
  for (const std::string& f : FilesUnder(mail_dir_ + "/" + account_dir)) folders.insert(f.substr(0, f.find('/')));
  EXPECT_EQ(folders.size(), names.size());
  EXPECT_EQ(FilesUnder(mail_dir_).size(), 2 * names.size());
  EXPECT_TRUE(s.problems().empty()) << ::testing::PrintToString(s.problems());
}

TEST_F(ScriptedSync, ListedFoldersAreVisitedInByteOrder) {
  // Upper case sorts before lower case; a \Noselect name is listed, refused and counted.
  ScriptedServer s(
      kGreeting,
      {
          {"LOGIN", "$TAG OK\r\n"},
          {"LIST \"\" \"*\"",
           "* LIST () \"/\" b\r\n* LIST () \"/\" INBOX\r\n* LIST (\\Noselect) \"/\" B\r\n* LIST () \"/\" a\r\n"
           "$TAG OK\r\n"},
          {"EXAMINE \"B\"", "$TAG NO [NONEXISTENT] not selectable\r\n"},
          {"EXAMINE \"INBOX\"", Examine(0, 3)},
          {"EXAMINE \"a\"", Examine(0, 4)},
          {"EXAMINE \"b\"", Examine(0, 5)},
      });
  SyncReport r;
  Lines lines;
  ASSERT_FALSE(Run(s, Account{"c", "", "u", "p"}, r, &lines));
  EXPECT_TRUE(s.problems().empty()) << ::testing::PrintToString(s.problems());
  EXPECT_EQ(r.Folders, 4);
  EXPECT_EQ(r.Unselected, 1);
  EXPECT_TRUE(lines.Has("mailsync: B no seleccionable (")) << ::testing::PrintToString(lines.lines);
  EXPECT_EQ(FilesUnder(mail_dir_),
            (std::set<std::string>{"c/INBOX/.state.json", "c/a/.state.json", "c/b/.state.json"}));
}

TEST_F(ScriptedSync, WireNamesThatDoNotDecodeNeverShareAFolder) {
  // Raw UTF-8 from a lax server, and the proper spelling of the same text; a broken "&" run.
  ScriptedServer s(kGreeting,
                   {
                       {"LOGIN", "$TAG OK\r\n"},
                       {"LIST",
                        "* LIST () \"/\" {5}\r\nCaf\xc3\xa9\r\n* LIST () \"/\" Caf&AOk-\r\n* LIST () \"/\" a&b\r\n"
                        "* LIST () \"/\" line&AAo-break\r\n$TAG OK\r\n"},
                       {"EXAMINE \"Caf&AOk-\"", Examine(0, 1)},
                       {"EXAMINE {5}", Examine(0, 2)},
                       {"EXAMINE \"a&b\"", Examine(0, 3)},
                       {"EXAMINE \"line&AAo-break\"", Examine(0, 4)},  // decodes to a line break: kept as sent
                   });
  SyncReport r;
  Lines lines;
  ASSERT_FALSE(Run(s, Account{"c", "", "u", "p"}, r, &lines));
  EXPECT_TRUE(s.problems().empty()) << ::testing::PrintToString(s.problems());
  EXPECT_EQ(r.Folders, 4);
  std::set<std::string> states = FilesUnder(mail_dir_);
  ASSERT_EQ(states.size(), 4u) << ::testing::PrintToString(states);
  EXPECT_EQ(states.count("c/Café/.state.json"), 1u);
  // A UIDVALIDITY of 1 identifies the mailbox behind this file: it is the one given to "Caf&AOk-",
  // the valid spelling. The raw UTF-8 name shows the same text but is not valid modified UTF-7, so
  // it was given a hash and a folder of its own.
  EXPECT_EQ(ReadFileOrDie(mail_dir_ + "/c/Café/.state.json"), "{\"uidValidity\":1,\"lastUid\":0}");
  for (const std::string& f : states) {
    if (f != "c/Café/.state.json") {
      EXPECT_NE(f.find('~'), std::string::npos) << f;  // hashed
    }
  }
}

// "A&B" is not valid modified UTF-7, so it is encoded and "&" becomes "&-". "Caf&AOk-" is already
// valid and goes out unchanged, yet its folder on disk has the decoded name. The script has no
// LIST step because configured folders are opened without listing the account.
TEST_F(ScriptedSync, ConfiguredNamesAreSentInModifiedUtf7) {
  ScriptedServer s(kGreeting, {
                                  {"LOGIN", "$TAG OK\r\n"},
                                  {"EXAMINE \"&ZeVnLIqe-\"", Examine(0, 1)},
                                  {"EXAMINE \"A&-B\"", Examine(0, 2)},
                                  {"EXAMINE \"Caf&AOk-\"", Examine(0, 3)},
                                  {"EXAMINE \"INBOX\"", Examine(0, 4)},
                              });
  SyncReport r;
  Account a{"c", "", "u", "p"};
  a.Folders = {"日本語", "A&B", "Caf&AOk-", "INBOX"};
  ASSERT_FALSE(Run(s, a, r));
  EXPECT_TRUE(s.problems().empty()) << ::testing::PrintToString(s.problems());
  EXPECT_EQ(FilesUnder(mail_dir_), (std::set<std::string>{"c/日本語/.state.json", "c/A&B/.state.json",
                                                          "c/Café/.state.json", "c/INBOX/.state.json"}));
}

TEST_F(ScriptedSync, NamesWithLineBreaksAreRefused) {
  ScriptedServer s(kGreeting, {{"LOGIN", "$TAG OK\r\n"}, {"LIST", "* LIST () \"/\" {3}\r\na\nb\r\n$TAG OK\r\n"}});
  SyncReport r;
  Error e = Run(s, Account{"c", "", "u", "p"}, r);
  // The line break is shown escaped, so the error stays on one line. One such name in the listing
  // fails the whole account before any file is written.
  EXPECT_TRUE(e.text().starts_with("mailsync: carpeta \"a\\nb\": ")) << e.text();
  EXPECT_TRUE(e.Is(ErrKind::kInvalid));
  EXPECT_TRUE(FilesUnder(mail_dir_).empty());
  // An account name with a line break is refused before anything is sent.
  ScriptedServer unused(kGreeting, {});
  EXPECT_TRUE(Run(unused, Account{"a\nb", "", "u", "p"}, r).Is(ErrKind::kInvalid));
}

TEST_F(ScriptedSync, OddFetchAnswers) {
  ScriptedServer s(kGreeting,
                   {
                       {"LOGIN", "$TAG OK\r\n"},
                       {"EXAMINE", Examine(5, 9)},
                       {"UID FETCH 1:*",
                        "* 5 FETCH (UID 5 BODY[] {4}\r\nfive)\r\n"
                        "* 9 FETCH (FLAGS (\\Seen) UID 99)\r\n"      // unsolicited flags: no message
                        "* 3 FETCH (BODY[] {5}\r\nthree UID 3)\r\n"  // lower UID, after a higher one, UID last
                        "* 4 FETCH (BODY[] {4}\r\nanon)\r\n"         // no UID at all
                        "* 2 EXPUNGE\r\n* 6 EXISTS\r\n"
                        "$TAG OK\r\n"},
                   });
  SyncReport r;
  Account a{"c", "", "u", "p"};
  a.Folders = {"INBOX"};
  ASSERT_FALSE(Run(s, a, r));
  // Written are 5 and 3, whose bodies of 4 and 5 bytes give the 9 in Bytes; the message without a
  // UID has no file name to go under and counts as known. UID 3 follows its body, so the name of
  // the file is settled only after the content has been received.
  EXPECT_EQ(r.Fetched, 2);
  EXPECT_EQ(r.Known, 1);
  EXPECT_EQ(r.Bytes, 9);
  EXPECT_EQ(FilesUnder(mail_dir_),
            (std::set<std::string>{"c/INBOX/.state.json", "c/INBOX/9/3.eml", "c/INBOX/9/5.eml"}));
  EXPECT_EQ(ReadFileOrDie(mail_dir_ + "/c/INBOX/9/3.eml"), "three");
  // lastUid is the highest UID written, not the latest: 3 came after 5 and must not lower it, or
  // the next run would ask for old messages again. UID 99 came with flags and no body; counting it
  // would skip messages that were not received.
  EXPECT_EQ(ReadFileOrDie(mail_dir_ + "/c/INBOX/.state.json"), "{\"uidValidity\":9,\"lastUid\":5}");
}

TEST_F(ScriptedSync, BrokenBodyKeepsStateBeforeIt) {
  struct Case {
    const char* name;
    std::string fetch_reply;
    // False leaves the connection open after the reply, so nothing but the stall limit can end the
    // wait. That is the case whose exact message is compared, with the 1 s set in the options
    // below.
    bool hang_up = true;
    std::string cause;  // after the folder's prefix; empty: not compared
  };
  const Case cases[] = {
      {"huge literal", "* 1 FETCH (UID 1 BODY[] {2}\r\nok)\r\n* 2 FETCH (UID 2 BODY[] {99999999999}\r\n"},
      {"connection lost mid-body", "* 1 FETCH (UID 1 BODY[] {2}\r\nok)\r\n* 2 FETCH (UID 2 BODY[] {100}\r\npartial"},
      {"command failed", "* 1 FETCH (UID 1 BODY[] {2}\r\nok)\r\n$TAG NO server trouble\r\n"},
      {"server silent mid-body", "* 1 FETCH (UID 1 BODY[] {2}\r\nok)\r\n* 2 FETCH (UID 2 BODY[] {100}\r\npartial",
       false, "imap: el servidor no respondió en 1 s"},
  };
  for (const Case& c : cases) {
    testutil::RemoveAll(mail_dir_);
    ScriptedServer s(kGreeting,
                     {{"LOGIN", "$TAG OK\r\n"}, {"EXAMINE", Examine(2, 4)}, {"UID FETCH", c.fetch_reply, c.hang_up}});
    SyncReport r;
    Account a{"c", "", "u", "p"};
    a.Folders = {"INBOX"};
    Error e = Run(s, a, r, nullptr, SyncOptions{.stall = std::chrono::seconds(1)});
    EXPECT_TRUE(e.text().starts_with("mailsync: carpeta \"INBOX\": ")) << c.name << ": " << e.text();
    if (!c.cause.empty()) {
      EXPECT_EQ(e.text(), "mailsync: carpeta \"INBOX\": " + c.cause) << c.name;
    }
    // Message 1 arrived whole, so it is kept, counted and covered by the state, though the folder
    // itself failed and is not in Folders. With lastUid 1 the next run resumes at UID 2. The exact
    // file list also rules out a partial 2.eml and a leftover temporary file.
    EXPECT_EQ(r.Fetched, 1) << c.name;
    EXPECT_EQ(r.Folders, 0) << c.name;
    EXPECT_EQ(FilesUnder(mail_dir_), (std::set<std::string>{"c/INBOX/.state.json", "c/INBOX/4/1.eml"})) << c.name;
    EXPECT_EQ(ReadFileOrDie(mail_dir_ + "/c/INBOX/.state.json"), "{\"uidValidity\":4,\"lastUid\":1}") << c.name;
  }
}

// A power cut at any sync of a download, whether the cut keeps folder entries written early or
// not, leaves a whole state that covers only whole messages on disk, so nothing the state
// counts as handled is missing; and the next run completes the folder.
TEST_F(ScriptedSync, StateSurvivesAPowerCutAnywhere) {
  using platform::testing::PowerCutFS;
  const std::vector<std::string> bodies = {"uno", std::string(70000, 'd') + "os", "tres"};
  // Builds what the server would send for the UIDs above `after`, each literal with its real
  // length. With after = 3 nothing is left and the reply is just the final OK.
  auto fetched = [&](uint32_t after) {
    std::string reply;
    for (uint32_t uid = after + 1; uid <= bodies.size(); ++uid) {
      const std::string& b = bodies[uid - 1];
      reply += fmt::format("* {} FETCH (UID {} BODY[] {{{}}}\r\n{})\r\n", uid, uid, b.size(), b);
    }
    return reply + "$TAG OK\r\n";
  };
  auto script = [&](uint32_t after) {
    // The UID FETCH step names the first UID expected, so a run that resumes anywhere other than
    // right after the saved lastUid shows up in problems().
    return std::vector<Step>{{"LOGIN", "$TAG OK\r\n"},
                             {"EXAMINE", Examine(3, 7)},
                             {fmt::format("UID FETCH {}:*", after + 1), fetched(after)}};
  };
  const std::string folder = mail_dir_ + "/c/INBOX";
  Account a{"c", "", "u", "p"};
  a.Folders = {"INBOX"};
  for (PowerCutFS::Entries entries : {PowerCutFS::Entries::kLost, PowerCutFS::Entries::kKept}) {
    const std::string mode = entries == PowerCutFS::Entries::kLost ? "entries lost" : "entries kept";
    // Moves the cut one sync later each time, starting from an empty tree, until a run ends
    // without an error; that run is still checked before the loop stops.
    for (int cut = 1;; ++cut) {
      const std::string at = fmt::format("{}, cut at sync {}", mode, cut);
      testutil::RemoveAll(mail_dir_);
      PowerCutFS fs(entries);
      fs.CutAtSync(cut);
      SyncReport r;
      Error e;
      {
        ScriptedServer s(kGreeting, script(0));
        e = Run(s, a, r, nullptr, SyncOptions{.fs = &fs});
      }
      // When the run finished before reaching the chosen sync, the power is cut now, so a complete
      // download is held to the same rules: what it did not sync may be lost.
      if (!fs.cut()) fs.CutNow();

      uint32_t last = 0;
      // The cut may come before the first state reaches the disk. No state is a valid outcome and
      // leaves last at 0, so the next run starts from UID 1.
      if (platform::Exists(folder + "/.state.json")) {
        const std::string state = ReadFileOrDie(folder + "/.state.json");
        ASSERT_TRUE(state.starts_with("{\"uidValidity\":7,\"lastUid\":")) << at << ": " << state;
        last = static_cast<uint32_t>(std::stoul(state.substr(state.rfind(':') + 1)));
        EXPECT_EQ(state, fmt::format("{{\"uidValidity\":7,\"lastUid\":{}}}", last)) << at;
      }
      for (uint32_t uid = 1; uid <= bodies.size(); ++uid) {
        std::string eml = fmt::format("{}/7/{}.eml", folder, uid);
        // The state may lag behind the messages but not run ahead of them. With lastUid 2, files 1
        // and 2 must exist, while 3 may be there or not; any that exists must be whole, since a
        // file already on disk is not written again.
        if (uid <= last) {
          EXPECT_TRUE(platform::Exists(eml)) << at << ": message " << uid << " lost";
        }
        if (platform::Exists(eml)) {
          EXPECT_EQ(ReadFileOrDie(eml), bodies[uid - 1]) << at << ": message " << uid;
        }
      }

      // The next run asks for what follows the state and leaves the folder whole.
      ScriptedServer s(kGreeting, script(last));
      Error again = Run(s, a, r);
      ASSERT_FALSE(again) << at << ": " << again.text();
      EXPECT_TRUE(s.problems().empty()) << at << ": " << ::testing::PrintToString(s.problems());
      EXPECT_EQ(FilesUnder(mail_dir_),
                (std::set<std::string>{"c/INBOX/.state.json", "c/INBOX/7/1.eml", "c/INBOX/7/2.eml", "c/INBOX/7/3.eml"}))
          << at;
      for (uint32_t uid = 1; uid <= bodies.size(); ++uid) {
        EXPECT_EQ(ReadFileOrDie(fmt::format("{}/7/{}.eml", folder, uid)), bodies[uid - 1]) << at;
      }
      EXPECT_EQ(ReadFileOrDie(folder + "/.state.json"), "{\"uidValidity\":7,\"lastUid\":3}") << at;
      if (!e) {
        // The first cut that a run gets past without an error grows with the number of syncs the
        // download makes. A lower value would mean that some of them are gone, and that fewer
        // moments were tested than the loop suggests.
        EXPECT_GE(cut, 12) << mode;  // a file and a folder for each message and each state
        break;
      }
    }
  }
}

TEST_F(ScriptedSync, ResumesAfterSavedUid) {
  ASSERT_FALSE(platform::MkdirAll(mail_dir_ + "/c/INBOX/4"));
  // One below the largest uint32_t, so the next UID to ask for, 4294967295, is the last that fits.
  // Adding one more would wrap to 0, which is not a valid UID; on the second pass the script
  // therefore expects an EXAMINE with no UID FETCH after it.
  ASSERT_FALSE(WriteState(mail_dir_ + "/c/INBOX/.state.json", 4, 4294967294u));
  ScriptedServer s(
      kGreeting, {{"LOGIN", "$TAG OK\r\n"},
                  {"EXAMINE", Examine(1, 4)},
                  {"UID FETCH 4294967295:* (UID BODY[])", "* 1 FETCH (UID 4294967295 BODY[] {1}\r\nz)\r\n$TAG OK\r\n"},
                  {"EXAMINE", Examine(1, 4)}});
  SyncReport r;
  Account a{"c", "", "u", "p"};
  a.Folders = {"INBOX", "INBOX"};  // the second pass has nothing above the highest UID to ask for
  ASSERT_FALSE(Run(s, a, r));
  EXPECT_EQ(r.Fetched, 1);
  EXPECT_EQ(ReadFileOrDie(mail_dir_ + "/c/INBOX/.state.json"), "{\"uidValidity\":4,\"lastUid\":4294967295}");
  std::vector<std::string> sent = s.commands();
  ASSERT_EQ(sent.size(), 5u);  // LOGIN, EXAMINE, UID FETCH, EXAMINE, LOGOUT
  EXPECT_NE(sent.back().find("LOGOUT"), std::string::npos);
  // SELECT would open the folder for writing and STORE would change flags, so neither may appear
  // among the commands sent.
  for (const std::string& cmd : sent) {
    EXPECT_EQ(cmd.find("SELECT"), std::string::npos) << cmd;
    EXPECT_EQ(cmd.find("STORE"), std::string::npos) << cmd;
  }
}

}  // namespace
}  // namespace vel::mailsync

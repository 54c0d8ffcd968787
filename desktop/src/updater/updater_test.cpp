/*
 * Drives the updater from end to end against a loopback HTTPS server, with keys, signatures and
 * certificates made by the real tools. The suite makes those once; each test then gets its own
 * server, an old program file at version 0.1.2 and settings that point at both. A test publishes a
 * manifest and a package, builds an Updater and runs Check, Download and Install in that order,
 * reading the program file to see whether it was replaced. The last tests send the same steps as
 * page commands.
 */
#include "desktop/src/updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <memory>

#include "base/json.h"
#include "base/testutil/testutil.h"
#include "desktop/src/updater/commands.h"
#include "desktop/src/updater/testing/https_server.h"
#include "desktop/src/updater/testing/release_tools.h"
#include "platform/powercutfs_test.h"

namespace vel::updater {
namespace {

using testing::Answer;
using testing::MinisignKey;
using testing::WebServer;

// Stands for the installed program. Its exact content is what the tests compare to show that
// nothing was replaced.
constexpr std::string_view kOldProgram = "velatra-ui 0.1.2\n";

// A release key, a second key, and a certificate for the loopback server, made once per run.
struct Release {
  // The keys and certificates below hold paths, not contents, and those paths lead into this
  // folder. It therefore has to live as long as they are used.
  testutil::TempDir dir;
  // Optional because a MinisignKey cannot be default-constructed; its only constructor is private
  // and Generate makes it.
  std::optional<MinisignKey> key, other_key;
  testing::Certificate cert;
  testing::Certificate other_host_cert;  // made out to another host
};
// Stays null unless the whole suite setup succeeded, and SetUp skips each test in that case.
Release* g_release = nullptr;

// Public members: the table-driven tests reach them from lambdas.
class UpdaterTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (!testing::HaveTool("minisign") || !testing::HaveTool("openssl")) return;
    // Held locally until everything is made, because a failed ASSERT returns from this function.
    // The half-filled Release is then freed and g_release stays null.
    auto r = std::make_unique<Release>();
    auto key = MinisignKey::Generate(r->dir.path(), "release");
    auto other = MinisignKey::Generate(r->dir.path(), "other");
    auto cert = testing::MakeCertificate(r->dir.path(), "server");
    auto other_host = testing::MakeCertificate(r->dir.path(), "other-host", "DNS:updates.example");
    ASSERT_TRUE(key.ok() && other.ok() && cert.ok() && other_host.ok());
    r->key = *key;
    r->other_key = *other;
    r->cert = *cert;
    r->other_host_cert = *other_host;
    g_release = r.release();
  }
  static void TearDownTestSuite() {
    delete g_release;
    g_release = nullptr;
  }

  void SetUp() override {
    if (g_release == nullptr) GTEST_SKIP() << "minisign or openssl is not installed";
    // A new server for each test starts with no answers and an empty request log, so tests can
    // compare the whole log.
    server_ = std::make_unique<WebServer>(g_release->cert.cert_file, g_release->cert.key_file);
    target_ = dir_.Sub("bin/velatra-ui");
    testutil::WriteFile(target_, kOldProgram);
    // The caps are far below the defaults, 4096 bytes for the manifest and 1048576 for the
    // package, so that the oversize cases stay cheap.
    settings_ = Settings{.endpoint = server_->Url("/stable/latest.json"),
                         .public_key = *g_release->key->PublicKeyBase64(),
                         .current_version = "0.1.2",
                         .target = target_,
                         .ca_file = g_release->cert.cert_file,
                         .manifest_max_bytes = 4096,
                         .package_max_bytes = 1 << 20};
  }

  // Publishes `content` as the package at /stable/<name>, signed by `key` with the trusted
  // comment of `signed_version`, and a manifest naming `version`.
  void Publish(std::string_view version, const std::string& content, const MinisignKey& key,
               std::string_view signed_version, const std::string& name = "velatra-ui") {
    std::string file = dir_.Sub("release/" + name);
    // This copy exists only to be signed. The server answers from its own copy, so a test can
    // later change what is served and leave the signature as it was.
    testutil::WriteFile(file, content);
    auto sig = key.Sign(file, TrustedCommentFor(signed_version));
    // An ASSERT ends only this helper, not the test that called it. The test would go on with
    // whatever the server answered before.
    ASSERT_TRUE(sig.ok()) << sig.error().text();
    server_->Set("/stable/" + name, Answer{.body = content});
    // The manifest takes `version` while the signature was made for `signed_version`; giving two
    // different values builds the case of an old package announced as new.
    PublishManifest(version, server_->Url("/stable/" + name), *sig);
  }
  void PublishManifest(std::string_view version, const std::string& url, const std::string& signature) {
    json::Value manifest = {{"version", version}, {"url", url}, {"signature", signature}, {"notes", "arreglos"}};
    // Replaces the former manifest, so the last call decides what the next Check sees.
    server_->Set("/stable/latest.json", Answer{.body = json::Encode(manifest)});
  }
  void PublishRelease(const std::string& content) { Publish("0.1.3", content, *g_release->key, "0.1.3"); }
  // The release key's signature of `content` as release 0.1.3.
  std::string Sign(const std::string& content) {
    // A separate file name leaves the file that Publish signed alone. Nothing is put on the server
    // here.
    std::string file = dir_.Sub("release/other");
    testutil::WriteFile(file, content);
    auto sig = g_release->key->Sign(file, TrustedCommentFor("0.1.3"));
    EXPECT_TRUE(sig.ok());
    return sig.ok() ? *sig : std::string();
  }

  Updater Make() {
    // The settings are copied at this call. A test that changes settings_ afterwards must call
    // Make again for the change to count.
    auto u = Updater::Create(settings_);
    EXPECT_TRUE(u.ok()) << u.error().text();
    return std::move(*u);
  }
  // Reads the disk each time, so it shows the program as a new start would find it.
  std::string Program() { return testutil::ReadFileOrDie(target_); }
  // The folder holds the program and nothing else (no temporary file left behind).
  void ExpectOnlyTheProgram() { EXPECT_FALSE(platform::Exists(target_ + ".tmp")); }

  testutil::TempDir dir_;
  std::unique_ptr<WebServer> server_;
  std::string target_;
  Settings settings_;
};

TEST_F(UpdaterTest, GoodUpdateIsCheckedDownloadedVerifiedAndWrittenOverTheProgram) {
  // 17 bytes of text and 100000 of filler make 100017, well under the package cap.
  const std::string content = "velatra-ui 0.1.3\n" + std::string(100'000, 'x');
  PublishRelease(content);
  Updater u = Make();
  auto found = u.Check(Context::Background());
  ASSERT_TRUE(found.ok()) << found.error().text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.1.3");
  EXPECT_EQ((*found)->notes, "arreglos");

  auto package = u.Download(Context::Background(), **found);
  ASSERT_TRUE(package.ok()) << package.error().text();
  EXPECT_EQ(Program(), kOldProgram) << "downloading replaces nothing";
  // An Error is true when it holds a failure, so false means the installation succeeded.
  ASSERT_FALSE(u.Install(*package));
  EXPECT_EQ(Program(), content);
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits as well, so the mode must be exactly 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ExpectOnlyTheProgram();
  // One request for the manifest and one for the package: Install works from the bytes already
  // downloaded.
  EXPECT_EQ(server_->requests(), (std::vector<std::string>{"/stable/latest.json", "/stable/velatra-ui"}));
}

// A power cut at every sync of an installation (and one after it returned) leaves the old
// program or the new one, whole; an installation reported done left the new one.
TEST_F(UpdaterTest, APowerCutDuringAnInstallationLeavesOneWholeProgram) {
  const std::string content = "velatra-ui 0.1.3\n" + std::string(50'000, 'y');
  PublishRelease(content);
  auto package =
      Make().Download(Context::Background(), Update{"0.1.3", server_->Url("/stable/velatra-ui"), Sign(content), ""});
  ASSERT_TRUE(package.ok()) << package.error().text();
  // The number of syncs is not written down here. If an installation made two, rounds 1 and 2
  // would cut inside it and round 3 would cut after it returned and end the loop.
  for (int cut = 1;; ++cut) {
    SCOPED_TRACE(fmt::format("cut at sync {}", cut));
    // The previous round may have left the new program, so the old one is put back before each
    // cut.
    testutil::WriteFile(target_, kOldProgram);
    platform::testing::PowerCutFS files;
    files.CutAtSync(cut);
    // `files` lives for one round only, so the pointer is set again and a new Updater is made each
    // time.
    settings_.fs = &files;
    bool reported = !Make().Install(*package);
    // No cut yet means the installation made fewer than `cut` syncs and ran to its end.
    bool after = !files.cut();
    // Cutting now checks that a finished installation does not depend on data that was still
    // unsynced when it returned.
    if (after) files.CutNow();
    std::string program = Program();
    EXPECT_TRUE(program == kOldProgram || program == content) << program.size() << " bytes";
    // Before success is reported either program is acceptable; afterwards only the new one is.
    if (reported) {
      EXPECT_EQ(program, content);
    }
    if (after) break;
  }
}

TEST_F(UpdaterTest, NothingIsOfferedForTheSameOrALowerVersion) {
  Updater u = Make();
  for (std::string_view version : {"0.1.2", "0.1.1", "0.0.9"}) {
    // The signature and its comment are valid for each version, so the version comparison alone
    // can hold the update back.
    Publish(version, "older", *g_release->key, version);
    auto found = u.Check(Context::Background());
    ASSERT_TRUE(found.ok()) << found.error().text();
    EXPECT_FALSE(found->has_value()) << version;
  }
  // Even when asked directly, an older release is not downloaded.
  auto package =
      u.Download(Context::Background(), Update{.version = "0.1.1", .url = server_->Url("/stable/velatra-ui")});
  ASSERT_FALSE(package.ok());
  // The Update above has no signature, so this text also shows that the version is compared before
  // the signature is parsed.
  EXPECT_EQ(package.error().text(), "updater: la versión 0.1.1 no es posterior a la instalada (0.1.2)");
  EXPECT_EQ(Program(), kOldProgram);
}

// Each case publishes a release that must be refused at download, leaving the program as it was.
TEST_F(UpdaterTest, RefusedDownloadsReplaceNothing) {
  struct Case {
    std::string name;
    // Takes the fixture as an argument, so the table's lambdas capture nothing and can still reach
    // its server and helpers.
    std::function<void(UpdaterTest&)> publish;
    std::string error;  // a part of the refusal's text
  };
  // Each case announces 0.1.3, which is newer than 0.1.2, so Check succeeds and the refusal has to
  // come from Download.
  const std::vector<Case> cases = {
      {"one byte tampered",
       [](UpdaterTest& t) {
         t.PublishRelease("velatra-ui 0.1.3\n");
         // Only the last byte differs, a carriage return for the newline. The length stays 17, so
         // no size check can catch it.
         t.server_->Set("/stable/velatra-ui", Answer{.body = "velatra-ui 0.1.3\r"});
       },
       "updater: la firma no corresponde al paquete descargado"},
      {"signed with another key",
       [](UpdaterTest& t) { t.Publish("0.1.3", "velatra-ui 0.1.3\n", *g_release->other_key, "0.1.3"); },
       "updater: la firma es de la clave "},
      {"an older signed release passed off as newer",
       [](UpdaterTest& t) { t.Publish("0.1.3", "velatra-ui 0.1.1\n", *g_release->key, "0.1.1"); },
       "updater: el paquete firmado es \"velatra-ui 0.1.1\" y el manifiesto anuncia la versión 0.1.3"},
      {"package larger than the cap", [](UpdaterTest& t) { t.PublishRelease(std::string((1 << 20) + 1, 'x')); },
       "/stable/velatra-ui: la respuesta pasa de 1048576 bytes"},
      {"package larger than the cap, without a length",
       [](UpdaterTest& t) {
         // One byte over the cap of 1048576, the smallest size that must be refused.
         t.PublishRelease(std::string((1 << 20) + 1, 'x'));
         // Without a Content-Length the size is not known beforehand, so the cap has to hold while
         // the body is being read.
         t.server_->Set("/stable/velatra-ui", Answer{.body = std::string((1 << 20) + 1, 'x'), .with_length = false});
       },
       "/stable/velatra-ui: la respuesta pasa de 1048576 bytes"},
      {"package missing",
       [](UpdaterTest& t) {
         t.PublishRelease("velatra-ui 0.1.3\n");
         // Signature and manifest stay valid; just the package's answer is replaced.
         t.server_->Set("/stable/velatra-ui", Answer{.status = 404, .body = "no"});
       },
       "/stable/velatra-ui: HTTP 404"},
      {"package address in plain http",
       [](UpdaterTest& t) {
         // Download parses the signature before it fetches, so a well-formed one is needed to
         // reach the refusal of the address.
         t.PublishManifest("0.1.3", "http://127.0.0.1:9/stable/velatra-ui", t.Sign("velatra-ui 0.1.3\n"));
       },
       "updater: http://127.0.0.1:9/stable/velatra-ui: solo se admiten direcciones https"},
  };
  // The cases share one server and one target file. Each publishes over the answers of the one
  // before, so no cleanup is needed between them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish(*this);
    Updater u = Make();
    auto found = u.Check(Context::Background());
    ASSERT_TRUE(found.ok()) << found.error().text();
    ASSERT_TRUE(found->has_value());
    auto package = u.Download(Context::Background(), **found);
    ASSERT_FALSE(package.ok());
    // Looks for a part of the text, since the full messages hold key ids or a port that change
    // from run to run.
    EXPECT_NE(package.error().text().find(c.error), std::string::npos) << package.error().text();
    EXPECT_EQ(Program(), kOldProgram);
    ExpectOnlyTheProgram();
  }
}

TEST_F(UpdaterTest, SizeCapAndStatusOfTheManifest) {
  Updater u = Make();
  // 5000 bytes against the fixture's cap of 4096. Blanks are enough, because the size is refused
  // before anything is parsed.
  server_->Set("/stable/latest.json", Answer{.body = std::string(5000, ' ')});
  auto big = u.Check(Context::Background());
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), fmt::format("updater: {}: la respuesta pasa de 4096 bytes", settings_.endpoint));
  server_->Set("/stable/latest.json", Answer{.body = std::string(5000, ' '), .with_length = false});
  // The same text is expected with and without a declared length, so the caller cannot tell where
  // the cap was noticed.
  EXPECT_EQ(u.Check(Context::Background()).error().text(), big.error().text());

  // The status must be refused by itself; the body does not get as far as the manifest parser.
  server_->Set("/stable/latest.json", Answer{.status = 503, .body = "{}"});
  EXPECT_EQ(u.Check(Context::Background()).error().text(), fmt::format("updater: {}: HTTP 503", settings_.endpoint));
  // Here the transfer succeeds and the error comes from parsing. Only the start is compared, as
  // the rest describes the syntax error.
  server_->Set("/stable/latest.json", Answer{.body = "<html>"});
  EXPECT_TRUE(
      u.Check(Context::Background()).error().text().starts_with("updater: manifiesto de actualización ilegible: "));
}

TEST_F(UpdaterTest, OnlyVerifiedHttpsIsSpoken) {
  PublishRelease("velatra-ui 0.1.3\n");
  // Its request log is the evidence: it must still be empty at the end, after both attempts to
  // lead the updater to it.
  auto plain = WebServer::Plain();
  plain->Set("/stable/latest.json", Answer{.body = "{}"});

  // A plain-http address is refused before any connection.
  settings_.endpoint = plain->Url("/stable/latest.json");
  // A new Updater for each step, because each step changes the settings.
  auto refused = Make().Check(Context::Background());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), fmt::format("updater: {}: solo se admiten direcciones https", settings_.endpoint));

  // A redirect to plain http is not followed.
  server_->Set("/stable/moved.json",
               Answer{.status = 302, .headers = {"Location: " + plain->Url("/stable/latest.json")}});
  settings_.endpoint = server_->Url("/stable/moved.json");
  auto downgraded = Make().Check(Context::Background());
  ASSERT_FALSE(downgraded.ok());
  EXPECT_NE(downgraded.error().text().find("\"http\""), std::string::npos) << downgraded.error().text();

  // A redirect to https is.
  server_->Set("/stable/moved.json",
               Answer{.status = 302, .headers = {"Location: " + server_->Url("/stable/latest.json")}});
  auto followed = Make().Check(Context::Background());
  ASSERT_TRUE(followed.ok()) << followed.error().text();
  // Finding the update shows that the manifest behind the redirect was really read.
  EXPECT_TRUE(followed->has_value());

  // A server whose certificate nobody vouches for is not trusted.
  settings_.ca_file.clear();
  settings_.endpoint = server_->Url("/stable/latest.json");
  auto untrusted = Make().Check(Context::Background());
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().text().find("certificate"), std::string::npos) << untrusted.error().text();
  // Nor one whose trusted certificate names another host.
  WebServer elsewhere(g_release->other_host_cert.cert_file, g_release->other_host_cert.key_file);
  elsewhere.Set("/stable/latest.json", Answer{.body = "{}"});
  // This certificate is now trusted, so the host name is the only thing left to fail.
  settings_.ca_file = g_release->other_host_cert.cert_file;
  settings_.endpoint = elsewhere.Url("/stable/latest.json");
  auto other_host = Make().Check(Context::Background());
  ASSERT_FALSE(other_host.ok());
  EXPECT_NE(other_host.error().text().find("certificate"), std::string::npos) << other_host.error().text();
  // The server logs a path only after the handshake, so an empty log means the client gave up
  // before sending its request.
  EXPECT_TRUE(elsewhere.requests().empty());

  EXPECT_TRUE(plain->requests().empty());
  // The first entry is the redirect that was refused, the next two the one that was followed. The
  // attempt with the system's store left no entry.
  EXPECT_EQ(server_->requests(),
            (std::vector<std::string>{"/stable/moved.json", "/stable/moved.json", "/stable/latest.json"}));
}

TEST_F(UpdaterTest, ABuildWithoutAKeyTakesNoUpdates) {
  PublishRelease("velatra-ui 0.1.3\n");
  settings_.public_key.clear();
  // Creating the Updater succeeds without a key. The error is kept inside it and returned by
  // Check.
  Updater u = Make();
  auto found = u.Check(Context::Background());
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().text(), "updater: esta compilación no lleva la clave pública de las actualizaciones");
  // The key is looked at before the manifest is fetched, so the server hears nothing.
  EXPECT_TRUE(server_->requests().empty());

  settings_.public_key = "bm8gZXMgdW5hIGNsYXZl";  // "no es una clave"
  auto malformed = Make().Check(Context::Background());
  ASSERT_FALSE(malformed.ok());
  // The value is valid base64, so the decoding passes. It is refused one step later because the
  // decoded text has a single line and a key file needs two.
  EXPECT_EQ(malformed.error().text(), "updater: la clave pública no tiene el formato de minisign");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdaterTest, ACancelledCheckEndsWithTheCancellation) {
  PublishRelease("velatra-ui 0.1.3\n");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the check starts, so the outcome does not depend on timing.
  cancel();
  auto found = Make().Check(ctx);
  ASSERT_FALSE(found.ok());
  // Compares the kind of error, not its text, which shows that the cancellation survives the
  // updater's own wrapping.
  EXPECT_TRUE(found.error().Is(kErrCanceled));
}

TEST_F(UpdaterTest, AProgramFolderThatCannotBeWrittenKeepsTheProgram) {
  PublishRelease("velatra-ui 0.1.3\n");
  Updater u = Make();
  auto found = u.Check(Context::Background());
  ASSERT_TRUE(found.ok() && found->has_value());
  // The download must succeed first, so that the failure below belongs to the installation alone.
  auto package = u.Download(Context::Background(), **found);
  ASSERT_TRUE(package.ok());
  // A folder where the temporary file should go stands in for a folder that refuses writes (the
  // tests run as root, for whom permissions do not refuse anything).
  ASSERT_FALSE(platform::MkdirAll(target_ + ".tmp/x"));
  Error err = u.Install(*package);
  ASSERT_TRUE(err);
  // Only the updater's own prefix is fixed; what follows the colon comes from the file system
  // error.
  EXPECT_TRUE(err.text().starts_with("updater: no se pudo instalar la versión 0.1.3: ")) << err.text();
  EXPECT_EQ(Program(), kOldProgram);
}

// What the page gets back for one message: the result's JSON text, or the rejection's text.
struct PageAnswer {
  bool ok;
  std::string text;
};

PageAnswer Send(const desktop::PageCommands& commands, const json::Value& message) {
  // A promise cannot be copied, so both callbacks share one through the pointer, which also keeps
  // it alive until the last of them is gone.
  auto answer = std::make_shared<std::promise<PageAnswer>>();
  commands.Dispatch(json::Encode(message), desktop::Reply{[answer](const json::Value& v) {
                                                            answer->set_value({true, json::Encode(v)});
                                                          },
                                                          [answer](const std::string& e) {
                                                            answer->set_value({false, e});
                                                          }});
  // Blocks until one of the two callbacks has run, with no time limit: a command that never
  // answers would hang the test. Exactly one may answer, since setting a promise twice throws.
  return answer->get_future().get();
}

TEST_F(UpdaterTest, PageCommandsCheckDownloadAndInstallByVersion) {
  // Declared before `updates` and so destroyed after it.
  desktop::PageCommands commands;
  UpdaterCommands updates(commands, Make());
  auto send = [&](std::string_view command, json::Value args = json::Value::object()) {
    return Send(commands, {{"command", command}, {"args", args}});
  };

  // The package name "same" keeps this release apart from the one at /stable/velatra-ui; only the
  // manifest is shared.
  Publish("0.1.2", "velatra-ui 0.1.2\n", *g_release->key, "0.1.2", "same");
  PageAnswer none = send("update_check");
  EXPECT_TRUE(none.ok) << none.text;
  EXPECT_EQ(none.text, "null");

  PublishRelease("velatra-ui 0.1.3\n");
  PageAnswer found = send("update_check");
  // The whole text is compared, so the address and the signature must not be passed on to the
  // page.
  EXPECT_EQ(found.text, R"({"version":"0.1.3","notes":"arreglos"})");

  // Found by a check but not downloaded yet, so there is nothing to install.
  PageAnswer early = send("update_install", {{"version", "0.1.3"}});
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.text, "updater: la versión 0.1.3 no está descargada");
  // The page names a version only; one that no check has found gives no address to download from.
  PageAnswer unknown = send("update_download", {{"version", "0.2.0"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.text, "updater: no se ha encontrado la versión 0.2.0 en ninguna comprobación");
  PageAnswer no_version = send("update_download");
  EXPECT_FALSE(no_version.ok);
  EXPECT_NE(no_version.text.find("version"), std::string::npos) << no_version.text;
  EXPECT_EQ(Program(), kOldProgram);

  EXPECT_TRUE(send("update_download", {{"version", "0.1.3"}}).ok);
  EXPECT_EQ(Program(), kOldProgram);
  // A later check that finds nothing new does not take away the release being installed.
  Publish("0.1.2", "velatra-ui 0.1.2\n", *g_release->key, "0.1.2", "same");
  // The manifest now names 0.1.2, while the package downloaded above stays ready to install.
  EXPECT_EQ(send("update_check").text, "null");
  PageAnswer installed = send("update_install", {{"version", "0.1.3"}});
  EXPECT_TRUE(installed.ok) << installed.text;
  EXPECT_EQ(Program(), "velatra-ui 0.1.3\n");
}

TEST_F(UpdaterTest, PageCommandsPassRefusalsOnAndReplaceNothing) {
  desktop::PageCommands commands;
  UpdaterCommands updates(commands, Make());
  Publish("0.1.3", "velatra-ui 0.1.3\n", *g_release->other_key, "0.1.3");
  // Check succeeds because it does not verify the signature; the wrong key shows up only at the
  // download.
  ASSERT_TRUE(Send(commands, {{"command", "update_check"}}).ok);
  PageAnswer refused = Send(commands, {{"command", "update_download"}, {"args", {{"version", "0.1.3"}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.text.starts_with("updater: la firma es de la clave ")) << refused.text;
  // The refused download must leave nothing behind that a page could still install.
  EXPECT_FALSE(Send(commands, {{"command", "update_install"}, {"args", {{"version", "0.1.3"}}}}).ok);
  EXPECT_EQ(Program(), kOldProgram);
}

}  // namespace
}  // namespace vel::updater

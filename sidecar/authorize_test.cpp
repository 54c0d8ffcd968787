// Account linking: the result page, the token record, the answer line, the client settings, and
// the built bridge against a fake provider and a fake Graph on 127.0.0.1 with a client playing
// the browser. Our own flow listens on a free port here (VELATRA_OAUTH_PORT=0), so these tests
// run in parallel; rclone's flow, bound to 53682, is tested in serialtest/.
#include "sidecar/authorize.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/testutil/testutil.h"
#include "sidecar/oauth_testing.h"
#include "sidecar/rclone_authorize.h"
#include "sidecar/resultpage.h"
#include "sidecar/testing.h"

namespace vel::sidecar {
namespace {

using testing::BridgeRun, testing::FakeProvider, testing::Keys, testing::Member;

TEST(ResultPage, SuccessAndFailureTexts) {
  // The name is given only to show that the success page ignores it.
  std::string ok = FillResultPage(kResultPage, {.ok = true, .name = "unused"});
  EXPECT_NE(ok.find("<html lang=\"es\">"), std::string::npos);
  EXPECT_NE(ok.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(ok.find("name=\"viewport\""), std::string::npos);
  EXPECT_NE(ok.find("prefers-color-scheme:dark"), std::string::npos);
  EXPECT_NE(ok.find("<title>Cuenta conectada — Velatra</title>"), std::string::npos);
  EXPECT_NE(ok.find("<h1>Cuenta conectada</h1>"), std::string::npos);
  EXPECT_NE(ok.find("Ya puedes cerrar esta pestaña y volver a Velatra: la ventana habrá seguido sola."),
            std::string::npos);
  EXPECT_NE(ok.find("VELATRA · BY TOLVENWORKS"), std::string::npos);
  EXPECT_EQ(ok.find("No se pudo"), std::string::npos);
  EXPECT_EQ(ok.find("unused"), std::string::npos);
  // No template mark may survive the filling.
  EXPECT_EQ(ok.find("{{"), std::string::npos);

  std::string bad = FillResultPage(kResultPage, {.name = "access_denied"});
  EXPECT_NE(bad.find("<title>No se pudo conectar — Velatra</title>"), std::string::npos);
  EXPECT_NE(bad.find("<h1>No se pudo conectar la cuenta</h1>"), std::string::npos);
  EXPECT_NE(bad.find("Vuelve a Velatra e inténtalo otra vez."), std::string::npos);
  EXPECT_NE(bad.find("VELATRA · BY TOLVENWORKS"), std::string::npos);
  EXPECT_EQ(bad.find("Cuenta conectada"), std::string::npos);

  // `detail` is what must follow the opening tag of the detail paragraph. Including the closing
  // tag pins its end, so extra text or leftover punctuation from an absent part fails the case.
  struct Case {
    PageOutcome o;
    std::string detail;
  };
  // The detail reads name, then " — " and the description, then the code in brackets; an absent
  // part takes its punctuation with it. The last case shows that text from the provider is escaped
  // and cannot add markup to the page.
  for (const auto& c : std::vector<Case>{
           {{.name = "access_denied"}, "access_denied</p>"},
           {{.name = "access_denied", .description = "no"}, "access_denied — no</p>"},
           {{.name = "access_denied", .code = "AADSTS65004"}, "access_denied (AADSTS65004)</p>"},
           {{.name = "e", .description = "d", .code = "c"}, "e — d (c)</p>"},
           {{.name = "<script>&\"'", .description = "<b>"}, "&lt;script&gt;&amp;&#34;&#39; — &lt;b&gt;</p>"},
       }) {
    EXPECT_NE(FillResultPage(kResultPage, c.o).find("<p class=\"detail\">" + c.detail), std::string::npos) << c.detail;
  }
}

TEST(ResultPage, TemplateForms) {
  PageOutcome o{.ok = false, .name = "n"};
  // With OK false the first branch is skipped together with its inner if and end, so the inner end
  // must not be taken for the outer one. The else branch gives "d", the set name adds "e", and "a"
  // and "g" stand outside: "adeg".
  EXPECT_EQ(FillResultPage("a{{if .OK}}b{{if .Name}}c{{end}}{{else}}d{{if .Name}}e{{else}}f{{end}}{{end}}g", o),
            "adeg");
  o.ok = true;
  // The code is empty, so only "b" comes from the taken branch.
  EXPECT_EQ(FillResultPage("a{{if .OK}}b{{if .Code}}c{{end}}{{else}}d{{end}}g", o), "abg");
  // Only the exact form without spaces is a field. Unknown names, spaced forms and an unclosed
  // "{{" are copied as they are.
  EXPECT_EQ(FillResultPage("{{.Other}} {{ .Name }} {{.Name}} {{", o), "{{.Other}} {{ .Name }} n {{");
  // An if that is never closed hides everything to the end of the text when its condition is
  // false.
  EXPECT_EQ(FillResultPage("x{{if .Code}}y", o), "x");
}

TEST(TokenRecord, FromTheTokenEndpointsAnswer) {
  // A fixed time makes the expiry exact: 1800000000 plus 3600 seconds is 1800003600.
  Time now = FromUnix(1800000000);
  auto full = TokenFromAnswer(
      200, R"({"access_token":"a<b","token_type":"Bearer","refresh_token":"r","expires_in":3600,"scope":"x"})", now);
  ASSERT_TRUE(full.ok()) << full.error().text();
  // The provider's scope is not kept, and expires_in is turned into an absolute expiry.
  EXPECT_EQ(Keys(*full), (std::vector<std::string>{"access_token", "token_type", "refresh_token", "expiry"}));
  EXPECT_NE(full->find(R"("access_token":"a\u003cb")"), std::string::npos) << *full;
  auto expiry = ParseRFC3339(Member(*full, "expiry"));
  ASSERT_TRUE(expiry.ok()) << *full;
  EXPECT_EQ(UnixSeconds(*expiry), 1800003600);

  // Some answers carry expires_in as a string; "60" must count as 60 seconds. Members that the
  // answer lacks are left out of the record.
  auto bare = TokenFromAnswer(200, R"({"access_token":"a","expires_in":"60"})", now);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(Keys(*bare), (std::vector<std::string>{"access_token", "expiry"}));
  EXPECT_EQ(UnixSeconds(*ParseRFC3339(Member(*bare, "expiry"))), 1800000060);
  // Without expires_in the expiry is still written, as the zero time of Go, the language of
  // rclone, whose token record treats it as no expiry.
  EXPECT_EQ(Member(*TokenFromAnswer(200, R"({"access_token":"a"})", now), "expiry"), "0001-01-01T00:00:00Z");

  struct Bad {
    long status;
    std::string body;
    std::string text;
  };
  // The status is judged first: anything but the 200 cases quotes the provider's error and
  // description, or the body when it is not such JSON. The 502 body is quoted to 200 bytes, the 6
  // of "<html>" and 194 of the 300 x's. A 200 without a usable access_token has its own text,
  // which does not quote the body.
  for (const auto& c : std::vector<Bad>{
           {400, R"({"error":"invalid_grant","error_description":"Bad code"})",
            "el proveedor respondió 400 al canjear el código: invalid_grant — Bad code"},
           {401, R"({"error":"invalid_client"})", "el proveedor respondió 401 al canjear el código: invalid_client"},
           {502, "<html>" + std::string(300, 'x'),
            "el proveedor respondió 502 al canjear el código: <html>" + std::string(194, 'x')},
           {200, R"({"token_type":"Bearer"})", "el proveedor respondió sin un access_token legible"},
           {200, R"({"access_token":5})", "el proveedor respondió sin un access_token legible"},
           {200, "not json", "el proveedor respondió sin un access_token legible"},
       }) {
    auto r = TokenFromAnswer(c.status, c.body, now);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(AuthResultLine, KeyOrderOmissionsAndEscaping) {
  EXPECT_EQ(EncodeAuthResult({.token = R"({"access_token":"a<&>"})"}),
            R"({"token":"{\"access_token\":\"a\u003c\u0026\u003e\"}"})");
  EXPECT_EQ(EncodeAuthResult(
                {.token = "t", .drive_id = "d", .drive_type = "personal", .client_id = "c", .client_secret = "s"}),
            R"({"token":"t","driveId":"d","driveType":"personal","clientId":"c","clientSecret":"s"})");
  // Leaving out keys in the middle does not disturb the order of the rest.
  EXPECT_EQ(EncodeAuthResult({.token = "t", .client_id = "c"}), R"({"token":"t","clientId":"c"})");
  EXPECT_EQ(EncodeAuthResult({.token = "t", .drive_type = "x", .client_secret = "s"}),
            R"({"token":"t","driveType":"x","clientSecret":"s"})");
}

TEST(ClientSettings, EnvironmentThenBuiltInOneDriveClient) {
  // `env` holds names without the "VELATRA_OAUTH_" prefix; the loop below puts it back.
  struct Case {
    std::string provider;
    std::vector<std::pair<std::string, std::string>> env;
    std::string builtin;
    std::string id, secret;
  };
  const std::string guid = "01234567-89ab-cdef-0123-456789abcdef";
  // The cases follow the order of choice: an id from the environment, then the built-in id for
  // OneDrive alone, then none. The last case shows that DRIVE_CLIENT_ID does not answer for
  // onedrive, although one name ends with the other.
  for (const auto& c : std::vector<Case>{
           {"drive", {}, guid, "", ""},
           {"drive", {{"DRIVE_CLIENT_ID", "cid"}, {"DRIVE_CLIENT_SECRET", "sec"}}, "", "cid", "sec"},
           {"drive", {{"DRIVE_CLIENT_ID", "cid"}}, "", "cid", ""},
           {"dropbox", {{"DROPBOX_CLIENT_SECRET", "sec"}}, "", "", ""},  // a secret alone is not read
           {"onedrive", {}, guid, guid, ""},
           {"onedrive", {}, "", "", ""},
           {"onedrive", {{"ONEDRIVE_CLIENT_SECRET", "sec"}}, guid, guid, ""},
           {"onedrive", {{"ONEDRIVE_CLIENT_ID", "mine"}, {"ONEDRIVE_CLIENT_SECRET", "sec"}}, guid, "mine", "sec"},
           {"onedrive", {{"DRIVE_CLIENT_ID", "other"}}, "", "", ""},
       }) {
    // Holds the settings in place until the end of this case, past the call under test.
    std::vector<std::unique_ptr<testutil::ScopedEnv>> scoped;
    for (const char* p : testing::kProviders) {
      for (const char* what : {"_CLIENT_ID", "_CLIENT_SECRET"}) {
        // Goes through the id and secret names of all listed providers, not just those of the
        // case, so that variables from the machine running the tests cannot change a result.
        std::string name = "VELATRA_OAUTH_" + testing::UpperName(p) + what;
        std::string value;
        for (const auto& [k, v] : c.env) {
          if ("VELATRA_OAUTH_" + k == name) value = v;
        }
        // A variable that the case does not name has an empty value here and is asked to be unset.
        scoped.push_back(std::make_unique<testutil::ScopedEnv>(name.c_str(), value, value.empty()));
      }
    }
    OAuthClient got = ClientOAuth(c.provider, c.builtin);
    EXPECT_EQ(got.id, c.id) << c.provider << " " << c.env.size();
    EXPECT_EQ(got.secret, c.secret) << c.provider << " " << c.env.size();
  }
}

TEST(RcloneOutput, TokenBetweenThePasteMarkers) {
  // The text between the two marker lines is the token, without the line ends around it.
  EXPECT_EQ(TokenBetweenMarkers("Paste the following into your remote machine --->\n{\"access_token\":\"a\"}\n"
                                "<---End paste\n"),
            "{\"access_token\":\"a\"}");
  // Noise before the marker, Windows line ends, surrounding blanks and a last line without its end
  // are all tolerated.
  EXPECT_EQ(
      TokenBetweenMarkers("noise\r\nPaste the following into your remote machine --->\r\n  tok \r\n<---End paste"),
      "tok");
  // Both markers are required. With one missing the output may be cut short, so the answer is
  // empty and not a partial token.
  EXPECT_EQ(TokenBetweenMarkers("Paste the following into your remote machine --->\n{\"a\":1}\n"), "");
  EXPECT_EQ(TokenBetweenMarkers("{\"access_token\":\"a\"}\n<---End paste\n"), "");
  EXPECT_EQ(TokenBetweenMarkers(""), "");
}

// The bridge with our own flow against the fake provider: everything but the client settings.
class OwnFlow : public ::testing::Test {
 protected:
  // Builds the bridge's environment: no client settings, every provider's addresses pointed at the
  // fake, and last the client settings of the test. Some tests add a second VELATRA_OAUTH_PORT
  // after the 0 set here and count on the later entry winning.
  std::vector<std::string> Env(std::vector<std::string> clients) {
    std::vector<std::string> env = testing::NoClientEnvironment();
    for (const char* p : testing::kProviders) {
      std::string up = testing::UpperName(p);
      env.push_back("VELATRA_OAUTH_" + up + "_AUTH_URL=" + fake_.AuthUrl(p));
      env.push_back("VELATRA_OAUTH_" + up + "_TOKEN_URL=" + fake_.TokenUrl(p));
    }
    env.push_back("VELATRA_GRAPH_URL=" + fake_.Base());
    env.push_back("VELATRA_OAUTH_PORT=0");
    env.push_back("VELATRA_BROWSER=" + opener_);
    // A temporary directory of the test's own, so that LeftPages finds only pages that this bridge
    // left.
    env.push_back("TMPDIR=" + tmp_);
    env.insert(env.end(), clients.begin(), clients.end());
    return env;
  }

  // Runs `--authorize provider`, plays the browser through the whole consent, and waits.
  int Link(const std::string& provider, std::vector<std::string> clients) {
    (void)platform::RemoveFile(dir_.Sub("url"));
    // Cleared so that a run which never reaches the browser cannot show the page of an earlier
    // one.
    page_ = {};
    BridgeRun run({"--authorize", provider}, Env(std::move(clients)));
    // The address file of an earlier run was removed above, so what is found here belongs to this
    // run. It is empty when no address came, and then there is nothing to browse.
    std::string url = run.WaitForConsentUrl(dir_);
    if (!url.empty()) page_ = testing::Browse(url);
    int status = run.Finish();
    // Copied out because `run` ends with this method and the checks come after it.
    out_ = run.out();
    err_ = run.err();
    return status;
  }

  // Only the error stream is searched, since standard output has to carry the tokens. The third
  // text is the start of the access token in its JSON-escaped form, which a search for the plain
  // token would miss.
  void ExpectNoSecretShown() {
    for (const char* secret : {testing::kAccessToken, testing::kRefreshToken, "at-\\u003c"}) {
      EXPECT_EQ(err_.find(secret), std::string::npos) << "stderr shows " << secret << ":\n" << err_;
    }
    EXPECT_TRUE(testing::LeftPages(tmp_).empty()) << "a result page was left behind";
  }

  // Must stay the first member: the initialisers of `tmp_` and `opener_` use it, and members are
  // built in the order they are declared.
  testutil::TempDir dir_;
  std::string tmp_ = [this] {
    // Writing a file inside is what brings the directory into being.
    testutil::WriteFile(dir_.Sub("tmp/.keep"), "");
    return dir_.Sub("tmp");
  }();
  std::string opener_ = testing::WriteOpener(dir_);
  FakeProvider fake_;
  testing::BrowserPage page_;
  std::string out_, err_;
};

TEST_F(OwnFlow, EachProviderWithClientSettings) {
  struct Case {
    // In `clients` the id comes first and the secret, if any, second; the checks below rely on
    // that order.
    std::string provider;
    std::vector<std::string> clients;
    std::vector<std::string> keys;
    std::string redirect_host;
    std::string scope_part;
  };
  // Drive has a secret but no drive keys, Dropbox has no secret, and OneDrive has everything. The
  // "<" in the Drive secret checks that it survives the escaping on the way out and back.
  for (const auto& c : std::vector<Case>{
           {"drive",
            {"VELATRA_OAUTH_DRIVE_CLIENT_ID=drive-app", "VELATRA_OAUTH_DRIVE_CLIENT_SECRET=s3cr<t"},
            {"token", "clientId", "clientSecret"},
            "127.0.0.1",
            "https://www.googleapis.com/auth/drive"},
           {"dropbox",
            {"VELATRA_OAUTH_DROPBOX_CLIENT_ID=dbx-app"},
            {"token", "clientId"},
            "localhost",
            "files.content.write"},
           {"onedrive",
            {"VELATRA_OAUTH_ONEDRIVE_CLIENT_ID=od-app", "VELATRA_OAUTH_ONEDRIVE_CLIENT_SECRET=od-sec"},
            {"token", "driveId", "driveType", "clientId", "clientSecret"},
            "localhost",
            "offline_access"},
       }) {
    SCOPED_TRACE(c.provider);
    ASSERT_EQ(Link(c.provider, c.clients), 0) << err_;
    ASSERT_FALSE(out_.empty());
    EXPECT_EQ(out_.back(), '\n');
    // The first line end being the last character means that there is exactly one.
    EXPECT_EQ(out_.find('\n'), out_.size() - 1) << "one line";
    EXPECT_EQ(Keys(out_), c.keys);

    std::string token = Member(out_, "token");
    // The token is JSON text inside a JSON string, so it is taken out and then read as an object
    // of its own.
    EXPECT_EQ(Keys(token), (std::vector<std::string>{"access_token", "token_type", "refresh_token", "expiry"}));
    EXPECT_EQ(Member(token, "access_token"), testing::kAccessToken);
    EXPECT_EQ(Member(token, "refresh_token"), testing::kRefreshToken);
    EXPECT_TRUE(ParseRFC3339(Member(token, "expiry")).ok()) << token;
    EXPECT_NE(out_.find(R"(at-\\u003c\\u0026\\u003e-)"), std::string::npos) << "escaped <&>: " << out_;

    // Takes what follows the "=": "VELATRA_OAUTH_DRIVE_CLIENT_ID=drive-app" gives "drive-app".
    std::string id = c.clients[0].substr(c.clients[0].find('=') + 1);
    std::string secret = c.clients.size() > 1 ? c.clients[1].substr(c.clients[1].find('=') + 1) : "";
    EXPECT_EQ(Member(out_, "clientId"), id);
    EXPECT_EQ(Member(out_, "clientSecret"), secret);
    if (c.provider == "onedrive") {
      EXPECT_EQ(Member(out_, "driveId"), "b!drive-42");
      EXPECT_EQ(Member(out_, "driveType"), "business");
      // The drive was asked for with the new access token, not with the whole token record.
      EXPECT_EQ(fake_.graph_authorization(), std::string("Bearer ") + testing::kAccessToken);
    }

    // What the fake provider saw in this round; the same fake serves all three cases, so it is
    // read after each linking.
    auto consent = fake_.auth_query();
    EXPECT_EQ(consent["client_id"], id);
    EXPECT_EQ(consent["response_type"], "code");
    EXPECT_EQ(consent["code_challenge_method"], "S256");
    EXPECT_GE(consent["state"].size(), 32u);
    EXPECT_TRUE(consent["redirect_uri"].starts_with("http://" + c.redirect_host + ":")) << consent["redirect_uri"];
    EXPECT_NE(consent["scope"].find(c.scope_part), std::string::npos) << consent["scope"];
    auto form = fake_.token_form();
    EXPECT_EQ(form["grant_type"], "authorization_code");
    // OAuth wants the same redirect address in the exchange as in the consent, port included.
    EXPECT_EQ(form["redirect_uri"], consent["redirect_uri"]);
    // Without a secret the field must be absent, not sent empty.
    EXPECT_EQ(form.count("client_secret"), secret.empty() ? 0u : 1u);
    if (!secret.empty()) {
      EXPECT_EQ(form["client_secret"], secret);
    }

    EXPECT_EQ(page_.status, 200) << page_.error;
    EXPECT_NE(page_.body.find("<h1>Cuenta conectada</h1>"), std::string::npos) << page_.body;
    // The address is also shown as text, although the browser opened, for a user whose browser
    // does not.
    EXPECT_NE(err_.find("abre esta dirección: " + fake_.AuthUrl(c.provider) + "?"), std::string::npos) << err_;
    ExpectNoSecretShown();
  }
}

TEST_F(OwnFlow, GraphFailuresEndTheLinking) {
  struct Case {
    FakeProvider::Graph graph;
    std::string err;
  };
  // In all three cases the token has already been granted and only the drive is missing. In the
  // last, the quoted start of the body is 200 bytes: 21 up to the opening quote of "pad" and 179
  // p's.
  for (const auto& c : std::vector<Case>{
           {FakeProvider::Graph::kUnauthorized,
            "velatra-remote: authorize: token OK pero no se pudo resolver el drive de OneDrive: Graph respondió 401: "
            R"({"error":{"code":"InvalidAuthenticationToken","message":"Access token is empty."}})"
            "\n"},
           {FakeProvider::Graph::kNoId,
            "velatra-remote: authorize: token OK pero no se pudo resolver el drive de OneDrive: respuesta de Graph "
            R"(ilegible: {"driveType":"personal","owner":{}})"
            "\n"},
           // Only the first MiB is read, and the cut answer does not decode.
           {FakeProvider::Graph::kHuge,
            "velatra-remote: authorize: token OK pero no se pudo resolver el drive de OneDrive: respuesta de Graph "
            R"(ilegible: {"id":"b!big","pad":")" +
                std::string(200 - 21, 'p') + "\n"},
       }) {
    fake_.SetGraph(c.graph);
    EXPECT_EQ(Link("onedrive", {"VELATRA_OAUTH_ONEDRIVE_CLIENT_ID=od-app"}), 1);
    // A token without its drive is not handed out: standard output stays empty.
    EXPECT_EQ(out_, "");
    // The notice with the address comes earlier on the same stream, so the fatal line is looked
    // for from the end, and everything from there on must match.
    size_t fatal = err_.rfind("velatra-remote: authorize: ");
    ASSERT_NE(fatal, std::string::npos) << err_;
    EXPECT_EQ(err_.substr(fatal), c.err);
    ExpectNoSecretShown();
  }
}

TEST_F(OwnFlow, RefusedConsentShowsTheFailurePage) {
  fake_.SetRefusal(true);
  EXPECT_EQ(Link("drive", {"VELATRA_OAUTH_DRIVE_CLIENT_ID=drive-app"}), 1);
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(
      err_.ends_with("velatra-remote: authorize: el proveedor no concedió el acceso: access_denied — el "
                     "usuario dijo que no (AADSTS65004)\n"))
      << err_;
  // A refusal brings no code, so there is nothing to exchange.
  EXPECT_EQ(fake_.token_calls(), 0);
  // The browser is told of the failure as well as the caller, with the same details.
  EXPECT_NE(page_.body.find("<h1>No se pudo conectar la cuenta</h1>"), std::string::npos) << page_.body;
  EXPECT_NE(page_.body.find("access_denied — el usuario dijo que no (AADSTS65004)"), std::string::npos);
  ExpectNoSecretShown();
}

TEST_F(OwnFlow, CallbackWithoutOurStateIsRefusedAndTheFlowGoesOn) {
  // Does not use Link, because the forged callbacks must arrive while the flow is still waiting,
  // before the real consent.
  BridgeRun run({"--authorize", "drive"}, Env({"VELATRA_OAUTH_DRIVE_CLIENT_ID=drive-app"}));
  std::string url = run.WaitForConsentUrl(dir_);
  ASSERT_FALSE(url.empty()) << run.Finish() << run.err();
  // The bridge picked a free port, so the address to forge is read from its own consent request.
  std::string redirect = testing::ParseForm(url.substr(url.find('?') + 1))["redirect_uri"];
  ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;

  // A wrong state, no state, and a refusal with a wrong state. The third matters as much as the
  // others: a forged error must not end the linking either.
  for (std::string forged : {redirect + "?code=code-1&state=forged", redirect + "?code=code-1",
                             redirect + "?error=access_denied&state=forged"}) {
    auto page = testing::Browse(forged);
    // The refusal is told in the page's text, not in the HTTP status.
    EXPECT_EQ(page.status, 200) << forged << " " << page.error;
    EXPECT_NE(page.body.find("estado incorrecto"), std::string::npos) << page.body;
  }
  // The redirect address ends in "/", so this asks for another path on the same listener; browsers
  // do so unasked, and it must not count as a callback.
  EXPECT_EQ(testing::Browse(redirect + "favicon.ico").status, 404);
  // None of the forged codes reached the provider.
  EXPECT_EQ(fake_.token_calls(), 0);

  // The flow still waits after all that, and the true consent completes it.
  page_ = testing::Browse(url);
  ASSERT_EQ(run.Finish(), 0) << run.err();
  EXPECT_NE(page_.body.find("<h1>Cuenta conectada</h1>"), std::string::npos);
  EXPECT_EQ(Member(run.out(), "clientId"), "drive-app");
  // One linking makes one exchange.
  EXPECT_EQ(fake_.token_calls(), 1);
}

TEST_F(OwnFlow, RefusedCodeExchangeFails) {
  BridgeRun run({"--authorize", "dropbox"}, Env({"VELATRA_OAUTH_DROPBOX_CLIENT_ID=dbx-app"}));
  std::string url = run.WaitForConsentUrl(dir_);
  ASSERT_FALSE(url.empty());
  // The state has to be the real one, or the callback would be turned away before the provider saw
  // the code.
  auto consent = testing::ParseForm(url.substr(url.find('?') + 1));
  // The right state with a code that the provider never issued.
  auto page = testing::Browse(consent["redirect_uri"] + "?code=stolen&state=" + consent["state"]);
  ASSERT_EQ(run.Finish(), 1);
  EXPECT_EQ(run.out(), "");
  EXPECT_TRUE(
      run.err().ends_with("velatra-remote: authorize: el proveedor respondió 400 al canjear el código: "
                          "invalid_grant — bad code\n"))
      << run.err();
  // The callback's page already tells of the failed exchange, so the browser's answer is held
  // until the provider has replied.
  EXPECT_NE(page.body.find("<h1>No se pudo conectar la cuenta</h1>"), std::string::npos);
  EXPECT_TRUE(testing::LeftPages(tmp_).empty());
}

TEST_F(OwnFlow, UnknownProvidersFailAtOnce) {
  // Names are compared exactly: a capital letter, a leading blank or a longer name is another
  // provider. A Drive client is set, so the refusal comes from the name and not from missing
  // settings.
  for (std::string provider : {"box", "Drive", "gdrive", " onedrive"}) {
    BridgeRun run({"--authorize", provider}, Env({"VELATRA_OAUTH_DRIVE_CLIENT_ID=drive-app"}));
    EXPECT_EQ(run.Finish(), 1);
    EXPECT_EQ(run.out(), "");
    // The whole error stream is compared, so no notice may come before the fatal line.
    EXPECT_EQ(run.err(),
              "velatra-remote: authorize: backend " + Quote(provider) + " sin flujo OAuth (onedrive|drive|dropbox)\n");
  }
  // The opener writes this file; its absence shows that no browser was started.
  EXPECT_FALSE(platform::Exists(dir_.Sub("url")));
  EXPECT_TRUE(testing::LeftPages(tmp_).empty());
}

TEST_F(OwnFlow, PortInUseFails) {
  // Port 0 lets the kernel choose a free one. `taken` keeps it occupied until the test ends.
  auto taken = platform::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(taken.ok());
  auto env = Env({"VELATRA_OAUTH_DRIVE_CLIENT_ID=drive-app"});
  env.push_back("VELATRA_OAUTH_PORT=" + std::to_string(taken->port()));
  BridgeRun run({"--authorize", "drive"}, env);
  EXPECT_EQ(run.Finish(), 1);
  // The fatal line must come first, before any notice. What follows the colon is the system's own
  // text and is left unchecked.
  EXPECT_TRUE(run.err().starts_with(
      "velatra-remote: authorize: no se puede escuchar en 127.0.0.1:" + std::to_string(taken->port()) + ": "))
      << run.err();
  EXPECT_TRUE(testing::LeftPages(tmp_).empty());
}

// Tries the address by listening on it; the listener is closed again before the function returns.
bool HaveIpv6Loopback() { return platform::TcpListener::Listen("::1", 0).ok(); }

// OneDrive and Dropbox send the browser back to http://localhost:PORT/, which a browser may try
// on ::1 first: the flow listens there too, and a callback that arrives there completes it.
TEST_F(OwnFlow, LocalhostRedirectIsServedOnIpv6Too) {
  if (!HaveIpv6Loopback()) GTEST_SKIP() << "this machine has no ::1";
  BridgeRun run({"--authorize", "dropbox"}, Env({"VELATRA_OAUTH_DROPBOX_CLIENT_ID=dbx-app"}));
  std::string url = run.WaitForConsentUrl(dir_);
  ASSERT_FALSE(url.empty()) << run.Finish() << run.err();
  auto consent = testing::ParseForm(url.substr(url.find('?') + 1));
  std::string redirect = consent["redirect_uri"];
  ASSERT_TRUE(redirect.starts_with("http://localhost:")) << redirect;
  std::string port = redirect.substr(17, redirect.size() - 18);
  // The fake provider takes code-0 from a browser that never showed its consent page.
  auto page = testing::Browse("http://[::1]:" + port + "/?state=" + consent["state"] + "&code=code-0");
  // The callback came only by ::1, so a finished linking proves that the flow was served there.
  ASSERT_EQ(run.Finish(), 0) << run.err();
  EXPECT_NE(page.body.find("<h1>Cuenta conectada</h1>"), std::string::npos) << page.error << page.body;
  EXPECT_EQ(Member(run.out(), "clientId"), "dbx-app");
}

// Another program holding the flow's port on ::1 would receive the code that a browser brings
// there: the linking refuses to start, and leaves no listener behind.
TEST_F(OwnFlow, PortTakenOnIpv6RefusesToStart) {
  if (!HaveIpv6Loopback()) GTEST_SKIP() << "this machine has no ::1";
  // Holds the port on ::1 alone for the whole test.
  auto squatter = platform::TcpListener::Listen("::1", 0);
  ASSERT_TRUE(squatter.ok());
  const std::string port = std::to_string(squatter->port());
  ASSERT_FALSE(testing::Listening(squatter->port())) << "127.0.0.1 has that port taken too";
  auto env = Env({"VELATRA_OAUTH_ONEDRIVE_CLIENT_ID=od-app"});
  env.push_back("VELATRA_OAUTH_PORT=" + port);
  BridgeRun run({"--authorize", "onedrive"}, env);
  EXPECT_EQ(run.Finish(), 1);
  EXPECT_EQ(run.out(), "");
  // The message names the IPv6 address, which tells this failure from one on 127.0.0.1.
  EXPECT_TRUE(run.err().starts_with("velatra-remote: authorize: no se puede escuchar en [::1]:" + port + ": "))
      << run.err();
  EXPECT_FALSE(platform::Exists(dir_.Sub("url"))) << "the browser was sent to the consent page";
  EXPECT_FALSE(testing::Listening(squatter->port()));
}

TEST_F(OwnFlow, KilledBridgeLeavesThePortFree) {
  uint16_t port = 0;
  {
    // Finds a free port and gives it back at the end of the block. A fixed number is needed
    // because the test has to look at the same port before and after the kill.
    auto probe = platform::TcpListener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(probe.ok());
    port = probe->port();
  }
  auto env = Env({"VELATRA_OAUTH_ONEDRIVE_CLIENT_ID=od-app"});
  env.push_back("VELATRA_OAUTH_PORT=" + std::to_string(port));
  BridgeRun run({"--authorize", "onedrive"}, env);
  ASSERT_FALSE(run.WaitForConsentUrl(dir_).empty()) << run.Finish() << run.err();
  // Shows that the bridge held the port; otherwise finding it free at the end would prove nothing.
  EXPECT_TRUE(testing::Listening(port));
  // Noted before the kill, since the search for children afterwards needs it.
  int pid = run.proc().pid();
  ASSERT_FALSE(run.proc().Kill());
  // -1 stands for a process that did not exit by itself.
  EXPECT_EQ(run.Finish(), -1);
  for (int kid : sidecar::testing::ChildrenOf(pid)) ADD_FAILURE() << "child " << kid << " outlived the bridge";
  EXPECT_TRUE(testing::LeftPages(tmp_).empty()) << "a result page was left behind";
  // Listening again is the real proof that nothing still holds the port.
  auto again = platform::TcpListener::Listen("127.0.0.1", port);
  EXPECT_TRUE(again.ok()) << again.error().text();
}

// In process: the build's OneDrive client, which no environment variable names.
TEST_F(OwnFlow, BuiltInOneDriveClient) {
  const std::string guid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  // With an id in the environment the built-in client would not be used, so both variables are
  // taken away while the settings are read and the flow runs.
  std::vector<std::unique_ptr<testutil::ScopedEnv>> unset;
  for (const char* v : {"VELATRA_OAUTH_ONEDRIVE_CLIENT_ID", "VELATRA_OAUTH_ONEDRIVE_CLIENT_SECRET"}) {
    unset.push_back(std::make_unique<testutil::ScopedEnv>(v, "", true));
  }
  auto settings = SettingsFromEnvironment();
  ASSERT_TRUE(settings.ok());
  // Put into the settings directly, so the test does not depend on what the build was given.
  settings->builtin_onedrive_client_id = guid;
  settings->endpoints["onedrive"].auth_url = fake_.AuthUrl("onedrive");
  settings->endpoints["onedrive"].token_url = fake_.TokenUrl("onedrive");
  settings->graph_url = fake_.Base();
  settings->port = 0;
  settings->browser = opener_;
  std::vector<std::string> notices;
  settings->notice = [&](std::string_view line) { notices.emplace_back(line); };

  // Filled by the other thread and read only after join, so no lock is needed; the same holds for
  // `notices`.
  std::optional<Result<AuthResult>> linked;
  // Authorize returns only when the linking is over, so it runs on a thread of its own while this
  // one plays the browser.
  std::thread flow([&] { linked.emplace(Authorize(Context::Background(), "onedrive", *settings)); });
  std::string file = dir_.Sub("url");
  // Waits up to 60 seconds, 6000 times 10 ms, for the opener to write the address.
  for (int i = 0; i < 6000 && !platform::Exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (platform::Exists(file)) page_ = testing::Browse(testutil::ReadFileOrDie(file));
  // Needed even when no address came: destroying a thread that was not joined ends the program.
  flow.join();
  ASSERT_TRUE(linked.has_value());
  ASSERT_TRUE(linked->ok()) << linked->error().text();
  std::string line = EncodeAuthResult(**linked);
  // The built-in client has no secret, so the key is missing from the answer and, as checked
  // below, from the exchange.
  EXPECT_EQ(Keys(line), (std::vector<std::string>{"token", "driveId", "driveType", "clientId"}));
  EXPECT_EQ((*linked)->client_id, guid);
  EXPECT_EQ(fake_.auth_query()["client_id"], guid);
  EXPECT_EQ(fake_.token_form().count("client_secret"), 0u);
  // Only the instructions: a second notice would mean that the opener had failed.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].starts_with("Si el navegador no se abre solo, abre esta dirección: http://127.0.0.1:"));
  EXPECT_TRUE(testing::LeftPages(tmp_).empty());
}

TEST(Graph, TokenThatCannotBeReadAndUnreachableGraph) {
  // No text, no JSON, an empty access token, none at all, and JSON that is not an object.
  for (std::string token : {"", "not json", R"({"access_token":""})", R"({"token_type":"Bearer"})", "[1]"}) {
    AuthResult r{.token = token};
    // The error is about the token and not about a connection, so the unreadable token was noticed
    // before Graph was called.
    EXPECT_EQ(ResolverDriveOneDrive(Context::Background(), r, "http://127.0.0.1:1").text(), "token ilegible") << token;
  }
  uint16_t closed = 0;
  {
    auto probe = platform::TcpListener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(probe.ok());
    // Once the block ends the listener is closed and a connection to this port is refused.
    closed = probe->port();
  }
  AuthResult r{.token = R"({"access_token":"a"})"};
  // The base ends in "/" here, yet the address in the message below has a single slash before
  // v1.0.
  Error e = ResolverDriveOneDrive(Context::Background(), r, "http://127.0.0.1:" + std::to_string(closed) + "/");
  EXPECT_TRUE(e.text().starts_with("GET http://127.0.0.1:" + std::to_string(closed) + "/v1.0/me/drive: ")) << e.text();
  // A failed call leaves the result without a drive.
  EXPECT_TRUE(r.drive_id.empty());
}

}  // namespace
}  // namespace vel::sidecar

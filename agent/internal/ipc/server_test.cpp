/*
 * Drives the API's routes in process: a test brings the core to a state, locked or unlocked, sends
 * requests through the router and compares status, content type and body. Many bodies are compared
 * byte for byte, so wording, key order, escaping and the final newline are held fixed. State
 * carries over between the requests of a test, so their order matters. Only the last test goes by
 * a socket path, one that cannot be opened.
 */
#include "agent/internal/ipc/server.h"

#include <gtest/gtest.h>

#include "agent/internal/daemon/daemon_testing.h"

namespace vel::ipc {
namespace {

// The API's routes over a real core on a temporary work folder (cheap key derivation).
class ServerTest : public daemon::CoreTest {
 protected:
  Response Ask(const std::string& method, const std::string& target, const std::string& body = "") {
    Router router = Server(d_).Handler();
    return router.Serve(Context::Background(), Request{method, target, true, body});
  }
  // The answer's body, checking its status.
  std::string Body(int status, const std::string& method, const std::string& target, const std::string& body = "") {
    // Errors must be JSON too, so the content type is checked for 500 as for 200. After a mismatch
    // the body is still returned and the test goes on.
    Response r = Ask(method, target, body);
    EXPECT_EQ(r.status, status) << method << " " << target << ": " << r.body;
    EXPECT_EQ(r.content_type, "application/json") << target;
    return r.body;
  }
  std::string ErrorText(const std::string& method, const std::string& target, const std::string& body = "") {
    auto v = json::Parse(Body(500, method, target, body));
    EXPECT_TRUE(v.ok());
    return v.ok() ? v->value("error", "<none>") : "";
  }
};

TEST_F(ServerTest, KeyRoutes) {
  Start();
  EXPECT_EQ(Body(200, "GET", "/v1/setup"), "{\"configured\":false,\"locked\":true}\n");
  EXPECT_EQ(Body(500, "POST", "/v1/unlock"), "{\"error\":\"EOF\"}\n") << "an empty body is the end of the input";
  EXPECT_EQ(ErrorText("POST", "/v1/unlock", "{\"secret\":5}"),
            "json: campo secret: json: no se puede leer number como string");
  EXPECT_EQ(ErrorText("POST", "/v1/unlock", "{\"secret\":\"x\"}"), "keyring: no existe (equipo sin configurar)");

  // The text after the closing brace does not spoil the request: reading ends with the first JSON
  // value.
  auto setup = json::Parse(Body(200, "POST", "/v1/setup", "{\"PASSPHRASE\":\"una passphrase larga\"} resto"));
  ASSERT_TRUE(setup.ok());
  ASSERT_EQ(setup->size(), 2u);
  EXPECT_EQ(setup->begin().key(), "machineId");
  EXPECT_FALSE((*setup)["recoveryKey"].get<std::string>().empty()) << "the key written PASSPHRASE was read";
  EXPECT_EQ(Body(200, "GET", "/v1/setup"), "{\"configured\":true,\"locked\":false}\n");
  EXPECT_EQ(ErrorText("POST", "/v1/setup", "{\"passphrase\":\"una passphrase larga\"}"),
            "el equipo ya está configurado y desbloqueado");
  // Setup has already unlocked the core, so this 200 says nothing about the secret.
  EXPECT_EQ(Body(200, "POST", "/v1/unlock", "{\"secret\":\"cualquiera\"}"), "{\"unlocked\":true}\n");
  EXPECT_EQ(Body(200, "POST", "/v1/change-passphrase", "{\"new\":\"otra passphrase\"}"), "{\"changed\":true}\n");
  EXPECT_EQ(ErrorText("POST", "/v1/start-over", "{\"confirm\":\"empezar de cero\"}"),
            "para empezar de cero hay que escribir exactamente \"EMPEZAR DE CERO\"");
}

TEST_F(ServerTest, StatusAndRunListing) {
  {
    // The block ends the life of st before StartUnlocked, so the rows are in place when the core
    // starts.
    auto st = OpenState();
    ASSERT_TRUE(st);
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(st->StartRun(daemon::kBg, "j", FromUnix(1'700'000'000 + i)).ok());
  }
  StartUnlocked();
  auto status = json::Parse(Body(200, "GET", "/v1/status"));
  ASSERT_TRUE(status.ok());
  // The sixty rows were started and never finished here, yet none counts as running. An empty
  // running list is [], while an empty job list is null.
  EXPECT_EQ((*status)["running"], json::Value::array());
  EXPECT_TRUE((*status)["jobs"].is_null());
  EXPECT_EQ((*status)["machineId"], "equipo-prueba");

  // Without a usable number the listing falls back to 50 rows: so for text, zero and negatives. 55
  // shows that 50 is no ceiling, and 500 returns the 60 rows there are. 4294967296 is 2^32, which
  // cut to 32 bits would be 0 and give 50; the 60 shows it is not cut. %2B7 decodes to "+7", which
  // reads as 7.
  struct Case {
    std::string query;
    size_t want;
  } cases[] = {{"", 50},       {"?n=abc", 50}, {"?n=0", 50},          {"?n=-5", 50}, {"?n=55", 55},
               {"?n=500", 60}, {"?n=%2B7", 7}, {"?n=4294967296", 60}, {"?n=+7", 50}};  // a form-decoded "+" is a blank,
                                                                                       // and " 7" is no number
  for (const auto& c : cases) {
    auto runs = json::Parse(Body(200, "GET", "/v1/runs" + c.query));
    ASSERT_TRUE(runs.ok() && runs->is_array()) << c.query;
    EXPECT_EQ(runs->size(), c.want) << c.query;
    EXPECT_EQ((*runs)[0]["id"], 60) << "newest first";
  }
}

TEST_F(ServerTest, JobRoutesWithEscapedIds) {
  StartUnlocked();
  std::string job = fmt::format(R"({{"ID":"a<&>/b c","config":{}}})",
                                json::Encode(jobs::ToJson(FolderJob(tmp_.Sub("src"), tmp_.Sub("dest")))));
  EXPECT_EQ(Body(200, "POST", "/v1/jobs", job), "{\"id\":\"a\\u003c\\u0026\\u003e/b c\"}\n");
  // The slash of the id travels as %2F and has to stay inside one path segment: decoded before the
  // path is split, it would cut the id in two after "a<&>".
  const std::string path = "/v1/jobs/a%3C%26%3E%2Fb%20c";
  auto cfg = json::Parse(Body(200, "GET", path));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ((*cfg)["root"], tmp_.Sub("src"));
  auto status = json::Parse(Body(200, "GET", "/v1/status"));
  EXPECT_EQ((*status)["jobs"][0]["id"], "a<&>/b c");

  EXPECT_EQ(ErrorText("POST", "/v1/jobs", R"({"id":"x","config":{"root":"/r"}})"),
            "el job necesita id, root y al menos un destino");
  // A folder destination declared a new disk: only one the job has.
  EXPECT_EQ(Body(200, "POST", path + "/new-disk", R"({"destination":"fs:)" + tmp_.Sub("dest") + "\"}"),
            "{\"newDisk\":\"fs:" + tmp_.Sub("dest") + "\"}\n");
  EXPECT_EQ(ErrorText("POST", path + "/new-disk", R"({"destination":"fs:/otra"})"),
            "el job a<&>/b c no tiene el destino de carpeta \"fs:/otra\"");
  EXPECT_EQ(Body(200, "POST", path + "/delete"), "{\"deleted\":\"a\\u003c\\u0026\\u003e/b c\"}\n");
  EXPECT_EQ(ErrorText("GET", path), "job \"a<&>/b c\" no declarado");
  EXPECT_EQ(ErrorText("POST", path + "/delete"), "state: el job \"a<&>/b c\" no existe");
}

TEST_F(ServerTest, ManualRunAnswersAtOnceEvenWhenRefused) {
  Start();  // locked
  // The answer does not wait for the run's outcome: the core is locked and no job has this id, yet
  // it says started.
  EXPECT_EQ(Body(200, "POST", "/v1/jobs/nada/run"), "{\"started\":\"nada\"}\n");
  // Without this wait the listing below could be read before the run was refused, and finding no
  // row would prove nothing.
  d_->WaitBackground();
  EXPECT_EQ(Body(200, "GET", "/v1/runs"), "null\n") << "a refused run leaves no row";
  EXPECT_EQ(ErrorText("POST", "/v1/jobs/nada/cancel"), "el job nada no está en ejecución");
  EXPECT_EQ(ErrorText("POST", "/v1/restore/nada/cancel"), "no hay ninguna restauración en curso del job nada");
  EXPECT_EQ(ErrorText("POST", "/v1/restore/check", R"({"job":"nada","point":"p","out":"/salida"})"),
            daemon::kLockedText);
}

TEST_F(ServerTest, ChecksThatAlwaysAnswerTwoHundred) {
  Start();  // they work while locked
  // A destination that fails the probe is a result, with ok false, and not a 500.
  auto probe = json::Parse(Body(200, "POST", "/v1/destinations/probe", R"({"type":"fs","path":"relativa"})"));
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ((*probe)["ok"], false);
  // The opening {"error":" takes ten characters, so position 10 is where the error text begins.
  EXPECT_EQ(Body(500, "POST", "/v1/destinations/probe", "[1]").find("json: "), 10u) << "a body of the wrong type";
  Response mail = Ask("GET", "/v1/mail/detect");
  EXPECT_EQ(mail.status, 200);
  EXPECT_TRUE(mail.body.ends_with("\n"));
  EXPECT_EQ(ErrorText("GET", "/v1/points?job=nada"),
            "el equipo está bloqueado: hace falta la passphrase (o el setup inicial)");
}

// The new-computer routes as the page sends them (also while locked and not set up): the
// machines of a destination, and the refusals of a take-over that never touch the computer.
TEST_F(ServerTest, RecoverRoutes) {
  Start();
  const std::string dest = tmp_.Sub("disco");
  const std::string dest_json = R"({"type":"fs","path":")" + dest + R"(","id":"disco"})";
  EXPECT_EQ(Body(200, "POST", "/v1/recover/machines", dest_json), "null\n") << "an empty destination";
  // Of the three folders only equipo-1 has a keyring/wrapped.json; the other two must not be
  // listed as machines.
  testutil::WriteFile(dest + "/equipo-1/keyring/wrapped.json", "{}");
  testutil::WriteFile(dest + "/.velatra-probe/probe/0a", "x");
  testutil::WriteFile(dest + "/sin-copia/destination.json", "{}");
  EXPECT_EQ(Body(200, "POST", "/v1/recover/machines", dest_json),
            "[{\"machineId\":\"equipo-1\",\"points\":0,\"newest\":\"0001-01-01T00:00:00Z\"}]\n");
  EXPECT_EQ(Body(500, "POST", "/v1/recover/machines", "[1]").find("json: "), 10u) << "a body of the wrong type";

  auto recover = [&](const std::string& machine, const std::string& passphrase) {
    return ErrorText("POST", "/v1/recover",
                     R"({"DESTINATION":)" + dest_json + R"(,"machineId":")" + machine +
                         R"(","recoveryKey":"clave","passphrase":")" + passphrase + R"("})");
  };
  // "corta" has five characters and is refused for that before the damaged key copy, "{}", comes
  // up.
  EXPECT_EQ(recover("equipo-1", "corta"), "keyring: la passphrase debe tener al menos 8 caracteres");
  EXPECT_EQ(recover("equipo-1", "una passphrase larga"),
            "la copia del fichero de claves del equipo equipo-1 en este destino está dañada, así que no se puede saber "
            "si la clave de recuperación es correcta: prueba a recuperar desde otro destino de este equipo");
  // The passphrase is long enough here, so the refusal is about the machine name, which would lead
  // out of the destination folder if joined to its path.
  EXPECT_EQ(recover("../equipo-1", "una passphrase larga"), "identidad de equipo no válida: \"../equipo-1\"");
  EXPECT_EQ(ErrorText("POST", "/v1/recover", R"({"destination":5})").find("json: "), 0u);
  EXPECT_EQ(Body(200, "GET", "/v1/setup"), "{\"configured\":false,\"locked\":true}\n");
}

TEST_F(ServerTest, ASocketThatCannotBeMadeIsAnError) {
  StartUnlocked();
  std::string path = tmp_.Sub("no-existe/s.sock");
  // This context is never cancelled, so the call returns only because opening fails; if the socket
  // could be made, the test would hang.
  Error err = Server(d_).ListenAndServe(Context::Background(), path);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("ipc: no se pudo abrir el pipe " + path + ": ")) << err.text();
  EXPECT_TRUE(err.Is(ErrKind::kNotFound)) << "the cause stays inspectable";
}

}  // namespace
}  // namespace vel::ipc

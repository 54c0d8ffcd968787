/*
 * Checks the tray texts, the percentage, the encoding of ids and one real round trip. The first
 * two tests are tables that feed hand-made answers to TrayText, with no service involved. The
 * fixture at the end puts a fake service on a socket of its own and goes through PipeCall and
 * FetchTrayText, so it also covers the request that is sent.
 */
#include "desktop/src/lib/tray_status.h"

#include <gtest/gtest.h>

#include "base/testutil/testutil.h"
#include "desktop/src/lib/testing/fake_service.h"

namespace vel::desktop {
namespace {

using namespace testing;  // the fake service

// Wraps a status and a body as a call that succeeded; a failed call is given in the tables as an
// Error instead.
Result<IpcResponse> Answer(uint16_t status, std::string body) { return IpcResponse{status, std::move(body)}; }

// Precedence is shown by answers that meet several conditions at once. The locked row also has a
// running copy and a late job, yet expects the locked text; the late row has a configError on the
// same job, and lateness wins. A change in the order of the checks in TrayText should fail here.
TEST(TrayText, TheTextsInOrderOfPrecedence) {
  struct Case {
    // Printed when a row fails, as all rows share one EXPECT_EQ.
    std::string name;
    Result<IpcResponse> answer;
    std::string want;
  };
  // The rows 400 and 399 fix the limit from both sides: with the same body "{}", 400 stops at the
  // error text, while 399 goes on to be parsed and ends as an object without jobs.
  const Case cases[] = {
      {"no connection", Error::New("no se pudo conectar"), "Velatra — sin conexión con el servicio"},
      {"error status", Answer(500, R"({"error":"x"})"), "Velatra — el servicio responde con error"},
      {"404 of the router", Answer(404, "404 page not found\n"), "Velatra — el servicio responde con error"},
      {"exactly 400", Answer(400, "{}"), "Velatra — el servicio responde con error"},
      {"399 is not an error", Answer(399, "{}"), "Velatra — sin copias configuradas"},
      {"not JSON", Answer(200, "<html>"), "Velatra — respuesta ilegible del servicio"},
      {"empty body", Answer(200, ""), "Velatra — respuesta ilegible del servicio"},
      {"locked goes before late", Answer(200, R"({"locked":true,"running":["a"],"jobs":[{"id":"a","late":true}]})"),
       "Velatra — bloqueado: falta la passphrase"},
      {"locked as a text is not locked", Answer(200, R"({"locked":"true","jobs":[{"id":"a","lastRun":"ok"}]})"),
       "Velatra — al día"},
      {"the service's problem goes before its jobs",
       Answer(
           200,
           R"({"running":["a"],"jobs":[{"id":"a"}],"problem":"la carpeta de trabajo /w se ha quedado sin espacio"})"),
       "Velatra — el servicio no puede hacer copias"},
      {"the service's problem with no jobs it can read", Answer(200, R"({"jobs":null,"problem":"disco lleno"})"),
       "Velatra — el servicio no puede hacer copias"},
      {"an empty problem is none", Answer(200, R"({"jobs":[{"id":"a","lastRun":"ok"}],"problem":""})"),
       "Velatra — al día"},
      {"running with progress",
       Answer(200, R"({"running":["fotos"],"progress":{"fotos":{"chunksProcessed":50,"chunksTotal":200}}})"),
       "Velatra — copiando «fotos» (25 %)"},
      {"running without progress", Answer(200, R"({"running":["fotos"],"progress":{}})"), "Velatra — copiando…"},
      {"running with a zero total",
       Answer(200, R"({"running":["a"],"progress":{"a":{"chunksProcessed":0,"chunksTotal":0}}})"),
       "Velatra — copiando…"},
      {"running with a total that is a text",
       Answer(200, R"({"running":["a"],"progress":{"a":{"chunksProcessed":1,"chunksTotal":"2"}}})"),
       "Velatra — copiando…"},
      {"running is empty", Answer(200, R"({"running":[],"jobs":[{"id":"a","lastRun":"ok"}]})"), "Velatra — al día"},
      {"late", Answer(200, R"({"jobs":[{"id":"a"},{"id":"b","late":true,"configError":"x"}]})"),
       "Velatra — hay copias con retraso"},
      {"broken configuration", Answer(200, R"({"jobs":[{"id":"a","late":false},{"id":"b","configError":"mal"}]})"),
       "Velatra — hay una copia con la configuración rota"},
      {"empty configError is fine", Answer(200, R"({"jobs":[{"id":"a","configError":"","lastRun":"ok"}]})"),
       "Velatra — al día"},
      // How the last runs ended: a failure first, then warnings, a cancellation, a job never run.
      {"a last run failed",
       Answer(200, R"({"jobs":[{"id":"a","lastRun":"partial"},{"id":"b","lastRun":"error"},{"id":"c"}]})"),
       "Velatra — la última copia falló"},
      {"a last run with warnings",
       Answer(200, R"({"jobs":[{"id":"a","lastRun":"cancelled"},{"id":"b","lastRun":"partial"}]})"),
       "Velatra — copia hecha, con avisos que revisar"},
      {"a last run cancelled", Answer(200, R"({"jobs":[{"id":"a","lastRun":"ok"},{"id":"b","lastRun":"cancelled"}]})"),
       "Velatra — la última copia se canceló"},
      {"a job never run", Answer(200, R"({"jobs":[{"id":"a","lastRun":"ok"},{"id":"b"}]})"),
       "Velatra — primera copia pendiente"},
      {"a job only restored from says nothing of copies",
       Answer(200, R"({"jobs":[{"id":"a","lastRun":"ok"},{"id":"nube","restoreOnly":true}]})"), "Velatra — al día"},
      {"only jobs restored from", Answer(200, R"({"jobs":[{"id":"nube","restoreOnly":true,"lastRun":"error"}]})"),
       "Velatra — sin copias configuradas"},
      {"up to date", Answer(200, R"({"locked":false,"running":null,"jobs":[{"id":"a","lastRun":"ok"}]})"),
       "Velatra — al día"},
      {"no jobs", Answer(200, R"({"jobs":[],"running":[]})"), "Velatra — sin copias configuradas"},
      {"jobs null", Answer(200, R"({"jobs":null})"), "Velatra — sin copias configuradas"},
      {"jobs not an array", Answer(200, R"({"jobs":{"a":1}})"), "Velatra — sin copias configuradas"},
      {"not an object", Answer(200, "[1,2]"), "Velatra — sin copias configuradas"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrayText(c.answer), c.want) << c.name;
}

TEST(TrayText, PercentageEdges) {
  struct Case {
    std::string progress;
    std::string want;
  };
  // In UTF-8 "ñ" begins with byte 0xC3, after "z" at 0x7A, so "z" is chosen; its entry has no
  // total, and the text falls back to the one without percentage instead of trying the next job.
  const Case cases[] = {
      {R"({"b":{"chunksProcessed":50,"chunksTotal":200},"a":{"chunksProcessed":1,"chunksTotal":3}})",
       "Velatra — copiando «a» (33 %)"},  // the id that sorts first, not the first listed
      {R"({"a":{"chunksProcessed":199,"chunksTotal":200}})", "Velatra — copiando «a» (100 %)"},
      {R"({"a":{"chunksProcessed":1,"chunksTotal":200}})", "Velatra — copiando «a» (1 %)"},
      {R"({"a":{"chunksProcessed":1,"chunksTotal":400}})", "Velatra — copiando «a» (0 %)"},
      {R"({"a":{"chunksProcessed":1,"chunksTotal":200.0}})", "Velatra — copiando «a» (1 %)"},    // 0.5 rounds up
      {R"({"a":{"chunksProcessed":3,"chunksTotal":8}})", "Velatra — copiando «a» (38 %)"},       // 37.5
      {R"({"a":{"chunksProcessed":500,"chunksTotal":200}})", "Velatra — copiando «a» (100 %)"},  // capped
      {R"({"a":{"chunksTotal":200}})", "Velatra — copiando «a» (0 %)"},                          // no count yet
      {R"({"a":{"chunksProcessed":"9","chunksTotal":10}})", "Velatra — copiando «a» (0 %)"},     // not a number
      {R"({"a":{"chunksProcessed":-5,"chunksTotal":10}})", "Velatra — copiando «a» (0 %)"},
      {R"({"Z":{"chunksProcessed":1,"chunksTotal":2},"a":{"chunksProcessed":1,"chunksTotal":1}})",
       "Velatra — copiando «Z» (50 %)"},                                                 // byte order: upper case first
      {R"({"ñ":{"chunksProcessed":1,"chunksTotal":4},"z":{}})", "Velatra — copiando…"},  // "z" sorts first
      {R"({"año":{"chunksProcessed":1,"chunksTotal":4}})", "Velatra — copiando «año» (25 %)"},
  };
  for (const Case& c : cases) {
    // The running list names "x", an id that no row has in its progress, so the id in the text is
    // seen to come from the progress and not from the list.
    EXPECT_EQ(TrayText(Answer(200, R"({"running":["x"],"progress":)" + c.progress + "}")), c.want) << c.progress;
  }
}

// Encoding works on bytes and not on characters, so one letter outside ASCII gives more than one
// escape.
TEST(PercentEncodeId, ByteWise) {
  EXPECT_EQ(PercentEncodeId("fotos"), "fotos");
  EXPECT_EQ(PercentEncodeId("mis docs"), "mis%20docs");
  // "ñ" is two bytes in UTF-8, C3 and B1, and each gets its own escape.
  EXPECT_EQ(PercentEncodeId("año"), "a%C3%B1o");
  EXPECT_EQ(PercentEncodeId("A-z_0.9~"), "A-z_0.9~");
  // The slash, question mark and hash must be escaped, or the id would split or end the path; the
  // percent sign too, or an id holding "%20" would read as a space.
  EXPECT_EQ(PercentEncodeId("a/b?c#d%e!*'()+"), "a%2Fb%3Fc%23d%25e%21%2A%27%28%29%2B");
  EXPECT_EQ(PercentEncodeId(""), "");
}

// The members build on one another: socket_ is a path under dir_, and env_ is given socket_. They
// are initialized in the order of declaration, so that order must stay.
class FetchTrayTextTest : public ::testing::Test {
 protected:
  // Reduces each recorded request to its method and path, to compare the whole list at once.
  std::vector<std::string> Lines(const FakeService& svc) {
    std::vector<std::string> out;
    for (const FakeRequest& r : svc.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  testutil::TempDir dir_;
  std::string socket_ = dir_.Sub("s");
  testutil::ScopedEnv env_{"VELATRA_PIPE", socket_};
};

TEST_F(FetchTrayTextTest, AsksForTheStatus) {
  // No fake service exists yet at the socket path, so the call itself fails and gives the text for
  // no connection.
  EXPECT_EQ(FetchTrayText(PipeCall(Context::Background())), "Velatra — sin conexión con el servicio");
  // Must use the same socket_ as the environment variable, which is how the call below reaches it.
  FakeService svc(socket_, [](const FakeRequest&) {
    return FakeAnswer{HttpAnswer(200, R"({"jobs":[{"id":"a","lastRun":"ok"}]})")};
  });
  EXPECT_EQ(FetchTrayText(PipeCall(Context::Background())), "Velatra — al día");
  // Exactly one entry: the first attempt came before the service existed, and one fetch makes one
  // request.
  EXPECT_EQ(Lines(svc), std::vector<std::string>{"GET /v1/status"});
}

}  // namespace
}  // namespace vel::desktop

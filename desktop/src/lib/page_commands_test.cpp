/*
 * Sends page messages through PageCommands and compares the reply, flattened to one line of text,
 * with the expected one. The service commands run on Workers against a fake service on a socket,
 * so their replies come from another thread, and Send blocks until the reply is in. A last test
 * checks the promise that the fixture leans on: destroying Workers cancels its work and waits for
 * it.
 */
#include "desktop/src/lib/page_commands.h"

#include <gtest/gtest.h>

#include <future>

#include "base/testutil/testutil.h"
#include "desktop/src/lib/testing/fake_service.h"
#include "desktop/src/lib/workers.h"

namespace vel::desktop {
namespace {

using namespace testing;  // the fake service

// What a page message came back with: "ok <json>" or "error <text>".
class Outcome {
 public:
  // Both callbacks hold `this`, so the Outcome must live until the answer comes. They share one
  // promise, and a second answer would throw from set_value, which holds handlers to a single
  // reply.
  Reply MakeReply() {
    return Reply{
        .resolve = [this](const json::Value& v) { promise_.set_value("ok " + json::Encode(v)); },
        .reject = [this](const std::string& text) { promise_.set_value("error " + text); },
    };
  }
  // Blocks until one of the callbacks has run. It can be called once per Outcome, since a promise
  // gives out its future only once.
  std::string get() { return promise_.get_future().get(); }

 private:
  std::promise<std::string> promise_;
};

class PageCommandsTest : public ::testing::Test {
 protected:
  PageCommandsTest() {
    AddServiceCommands(commands_,
                       [this](std::function<void(const Context&)> work) { workers_.Start(std::move(work)); });
    // Replies at once without a worker, which shows what arguments Dispatch hands to a handler.
    commands_.Add("echo", [](const json::Value& args, const Reply& reply) { reply.resolve(args); });
  }
  std::string Send(std::string_view message) {
    Outcome out;
    commands_.Dispatch(message, out.MakeReply());
    return out.get();
  }
  testutil::TempDir dir_;
  std::string socket_ = dir_.Sub("s");
  testutil::ScopedEnv env_{"VELATRA_PIPE", socket_};
  PageCommands commands_;
  // Declared last so that it is destroyed first: running work is waited for while the other
  // members still exist.
  Workers workers_;
};

TEST_F(PageCommandsTest, ServiceCommandsResolveWithStatusAndBody) {
  FakeService svc(socket_, [](const FakeRequest& r) {
    if (r.path == "/v1/nada") return FakeAnswer{"HTTP/1.1 404 Not Found\r\n\r\n404 page not found\n"};
    return FakeAnswer{HttpAnswer(200, R"({"configured":true,"locked":false})"
                                      "\n")};
  });
  EXPECT_EQ(Send(R"({"command":"ipc_get","args":{"path":"/v1/setup"}})"),
            R"(ok {"status":200,"body":"{\"configured\":true,\"locked\":false}\n"})");
  // A 404 is still an answer from the service, so it resolves with its status instead of
  // rejecting.
  EXPECT_EQ(Send(R"({"command":"ipc_get","args":{"path":"/v1/nada"}})"),
            R"(ok {"status":404,"body":"404 page not found\n"})");
  EXPECT_EQ(Send(R"({"command":"ipc_post","args":{"path":"/v1/unlock","body":"{\"secret\":\"ñ\"}"}})"),
            R"(ok {"status":200,"body":"{\"configured\":true,\"locked\":false}\n"})");
  EXPECT_EQ(Send(R"({"command":"ipc_post","args":{"path":"/v1/jobs/a/run","body":null}})").substr(0, 3), "ok ");
  EXPECT_EQ(Send(R"({"command":"ipc_post","args":{"path":"/v1/jobs/b/run"}})").substr(0, 3), "ok ");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "GET /v1/setup");
  EXPECT_EQ(reqs[2].method + " " + reqs[2].path, "POST /v1/unlock");
  EXPECT_EQ(reqs[2].body, "{\"secret\":\"ñ\"}");
  // Requests 3 and 4 are the posts with a null body and with none; both must go out with an
  // explicit length of zero.
  for (size_t i : {3u, 4u}) {
    EXPECT_TRUE(reqs[i].raw.ends_with("Content-Length: 0\r\nConnection: close\r\n\r\n")) << reqs[i].raw;
    EXPECT_EQ(reqs[i].body, "");
  }
}

TEST_F(PageCommandsTest, FailedExchangeRejectsWithItsText) {
  // No fake service is created in this test, so the socket file does not exist and connecting
  // fails with error 2.
  EXPECT_EQ(Send(R"({"command":"ipc_get","args":{"path":"/v1/status"}})"),
            "error no se pudo conectar con velatrad en " + socket_ + ": No such file or directory (os error 2)");
}

TEST_F(PageCommandsTest, MalformedMessagesAndArguments) {
  struct Case {
    std::string message, want;
  };
  // The cases follow the order of the checks: the message, the command, the shape of args, then
  // each argument. IPC_GET is unknown because names are matched by exact case, and the two echo
  // cases show missing and null args arriving as {}.
  const Case cases[] = {
      {"not json", "error mensaje ilegible de la página"},
      {R"(["ipc_get"])", "error mensaje ilegible de la página"},
      {R"({"args":{}})", "error mensaje ilegible de la página"},
      {R"({"command":"clipboard_read_text","args":{}})", "error comando desconocido: clipboard_read_text"},
      {R"({"command":"IPC_GET","args":{"path":"/"}})", "error comando desconocido: IPC_GET"},
      {R"({"command":"ipc_get","args":[]})",
       "error argumentos inválidos para el comando ipc_get: se esperaba un objeto"},
      {R"({"command":"ipc_get","args":{}})", "error argumento inválido para el comando ipc_get: «path» falta"},
      {R"({"command":"ipc_get","args":{"path":5}})",
       "error argumento inválido para el comando ipc_get: «path» debe ser un texto"},
      {R"({"command":"ipc_post","args":{"path":null}})",
       "error argumento inválido para el comando ipc_post: «path» debe ser un texto"},
      {R"({"command":"ipc_post","args":{"path":"/v1/x","body":{"a":1}}})",
       "error argumento inválido para el comando ipc_post: «body» debe ser un texto o null"},
      {R"({"command":"echo"})", "ok {}"},
      {R"({"command":"echo","args":null})", "ok {}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Send(c.message), c.want) << c.message;
}

TEST(Workers, DestructionCancelsAndWaits) {
  // Lives outside the block so that the worker can still write to it while Workers is being
  // destroyed.
  std::atomic<bool> ended{false};
  {
    Workers workers;
    // The sleep lasts an hour, so the test can end soon only if destruction cancels the context,
    // and the flag is set only if destruction also waits for the function to finish.
    workers.Start([&](const Context& ctx) {
      (void)ctx.Sleep(std::chrono::hours(1));
      ended = true;
    });
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace vel::desktop

// A server stopped and started again under an open page: the terminal comes back after an
// absence longer than ten tries take, and a built-in agent's turn cut by the stop is told as
// interrupted in Chat, the pane view and History (with each earlier turn's own model and time).
#include <gtest/gtest.h>

#include <csignal>
#include <map>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "support/eventually.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/paths.h"
#include "support/server_process.h"
#include "browser/browser_fixture.h"

namespace zanu::test {
namespace {

class BrowserRestart : public BrowserTest {
 protected:
  // The server on a fixed port, started (again) with the same home and environment.
  void startServer() {
    server_ = std::make_unique<ServerProcess>(home_, std::vector<std::string>{"--port", std::to_string(port_)}, env_);
    ASSERT_TRUE(server_->start());
    ASSERT_TRUE(server_->waitReady("127.0.0.1", port_)) << server_->stderrText();
  }
  void stopServer() {
    server_->signal(SIGTERM);
    server_->wait();
  }
  TestResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    TestRequest req;
    req.method = method;
    req.target = path;
    req.body = body;
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}};
    return httpRequest(base_ + path, req);
  }
  void readToken() {
    token_ = parseJSON(readFile(home_ + "/zanu-ai/global.json").value_or("")).value_or(Json::object()).value("api_token", "");
    ASSERT_FALSE(token_.empty());
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  // Runs the page script; on STOP-SERVER stops the server and, once the script prints
  // `startWord`, starts it again.
  ProcessResult runAcrossRestart(const std::vector<std::string>& args, const char* startWord, std::string& out) {
    return runWithCues(args, {.timeout = std::chrono::minutes(6), .cwd = dir_, .mergeStderr = true},
                       {{"STOP-SERVER", [&] { stopServer(); }}, {startWord, [&] { startServer(); }}}, out);
  }

  int port_ = freeLoopbackPort();
  std::map<std::string, std::string> env_;
  std::unique_ptr<ServerProcess> server_;
  std::string token_, base_;
};

TEST_F(BrowserRestart, TerminalComesBackAfterALongAbsence) {
  env_ = {{"ZANU_MITM_HTTP_PORT", std::to_string(freeLoopbackPort())}};
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(readToken());
  // A codex pane without codex installed: its start-up ends at a shell prompt.
  auto created = call("POST", "/api/panes/create", R"({"agent_type":"codex"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string session = parseJSON(created.body).value_or(Json::object()).value("session", "");
  ASSERT_FALSE(session.empty()) << created.body;
  std::string screen;
  ASSERT_TRUE(eventually([&] {
    screen = tmux({"capture-pane", "-p", "-t", "=" + session + ":main.0"}).out;
    return screen.find("未安装，已跳过启动") != std::string::npos;
  }, std::chrono::seconds(60))) << screen << server_->stderrText();

  std::string out;
  auto run = runAcrossRestart({"node", dir_ + "/terminal_reconnect.mjs", base_, token_, home_ + "/chromium-profile", session},
                              "AWAY-SEEN", out);
  EXPECT_TRUE(run.ok()) << out << run.error << "\n" << server_->stderrText();
  for (const char* step : {"terminals open", "last screens kept while away", "away told, still trying", "wide: typing reaches the shell again",
                           "narrow: typing reaches the shell again", "button: typing reaches the shell again",
                           "app-wide: typing reaches the shell again", "app-narrow: typing reaches the shell again"}) {
    EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
  }
}

TEST_F(BrowserRestart, TurnCutByARestartIsToldAsInterrupted) {
  FakeUpstream upstream;
  FakeTurn first, second, third;
  first.model = "claude-sonnet-4-6";
  first.text = {"First answer"};
  first.usage = FakeUsage{.prompt = 1200, .completion = 80, .cached = 0};
  second = first;
  second.model = "claude-opus-4-1";
  second.text = {"Second answer"};
  third = first;
  FakeReply hanging = FakeUpstream::turnReply(third);
  hanging.holdAfterChunks = 0;  // the model never answers the third turn
  upstream.script({FakeUpstream::turnReply(first), FakeUpstream::turnReply(second), hanging});

  // PORT: the built-in agent reaches the gateway of this server.
  env_ = {{"PORT", std::to_string(port_)}, {"ZANU_MITM_HTTP_PORT", std::to_string(freeLoopbackPort())}};
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(readToken());
  Json provider{{"key", "fakeanth"}, {"url", upstream.url()}, {"protocol", "anthropic"},
                {"apiKey", "sk-fake"}, {"defaultModel", "claude-sonnet-4-6"}};
  ASSERT_EQ(call("POST", "/api/providers", toJSON(provider)).status, 200);
  ASSERT_EQ(call("PUT", "/api/providers/defaults", R"({"zanu":"fakeanth"})").status, 200);
  auto created = call("POST", "/api/panes/create", R"({"agent_type":"zanu","title":"helper"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string agent = parseJSON(created.body).value_or(Json::object()).value("session", "");
  ASSERT_FALSE(agent.empty()) << created.body;
  // Two finished turns, each served by another model.
  for (const auto& [model, question] : {std::pair{"claude-sonnet-4-6", "first question"}, {"claude-opus-4-1", "second question"}}) {
    ASSERT_EQ(call("PATCH", "/api/panes/" + agent, toJSON(Json{{"default_model", model}})).status, 200);
    auto turn = call("POST", "/api/zanu/chat", toJSON(Json{{"agent_id", agent}, {"text", question}}));
    ASSERT_EQ(turn.status, 200) << turn.body;
    ASSERT_NE(turn.body.find("\"done\""), std::string::npos) << turn.body;
  }

  std::string out;
  auto run = runAcrossRestart({"node", dir_ + "/restart_turn.mjs", base_, token_, home_ + "/chromium-profile", agent},
                              "SERVER-GONE-SEEN", out);
  upstream.release();
  EXPECT_TRUE(run.ok()) << out << run.error << "\n" << server_->stderrText();
  for (const char* step : {"both wait for the model", "chat says interrupted after the restart",
                           "pane view says interrupted after the restart", "chat says interrupted after a reload",
                           "pane view says interrupted after a reload",
                           "history at 1440: earlier turns with their own model and time, the cut turn interrupted",
                           "history at 390: earlier turns with their own model and time, the cut turn interrupted"}) {
    EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
  }
  // Recorded once: one interrupted outcome in the conversation.
  auto history = parseJSON(call("GET", "/api/zanu/history?agent_id=" + agent).body).value_or(Json::object());
  int outcomes = 0;
  for (const auto& m : history.value("messages", Json::array())) {
    if (toJSON(m).find("服务重启中断") != std::string::npos) ++outcomes;
  }
  EXPECT_EQ(outcomes, 1) << toJSON(history);
}

}  // namespace
}  // namespace zanu::test

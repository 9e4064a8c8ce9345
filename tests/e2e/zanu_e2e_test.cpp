// The built-in agent in the real binary: the send route hands a text to the agent, the turn
// goes through the server's own gateway to a scripted provider, and the conversation survives
// a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "support/eventually.h"
#include "support/fake_telegram.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/paths.h"
#include "support/server_process.h"

namespace zanu::test {
namespace {

namespace fs = std::filesystem;

class ZanuE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zanu-agent-e2e-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    ws_ = home_ + "/W";
    ASSERT_TRUE(mkdirAll(ws_).has_value());
    upstream_.script({FakeUpstream::turnReply(FakeTurn{.text = {"Hel", "lo"}})});
    Json cfg = Json::parse(R"({"providers":{"default":{"claude":"local"},"items":[]}})");
    cfg["providers"]["items"].push_back(
        {{"name", "local"}, {"key", "local"}, {"protocol", "anthropic"}, {"url", upstream_.url()}, {"apiKey", "sk-test"}});
    ASSERT_TRUE(mkdirAll(home_ + "/zanu-ai").has_value());
    ASSERT_TRUE(writeFileAtomic(home_ + "/zanu-ai/global.json", toJSON(cfg), 0600).has_value());
  }
  void TearDown() override {
    server_.reset();
    ProcessOptions o;
    o.env["TMUX_TMPDIR"] = home_ + "/.tmux-tmp";
    runProcess({"tmux", "kill-server"}, o);
    removeTestDir(home_);
  }
  void startServer(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"REDIS_PORT", std::to_string(freeLoopbackPort())},
                                              {"TMUX_TMPDIR", home_ + "/.tmux-tmp"},
                                              {"ZANU_MIRROR_DETECTED", "1"},
                                              {"ZANU_GLOBAL_PROXY_ENABLED", "0"}};
    env.merge(extra);
    if (startOnFreePort(server_, port_, home_, {}, env)) return;
    FAIL() << "server did not start\n" << (server_ ? server_->stderrText() : "");
  }
  std::string token() {
    auto cfg = parseJSON(readFile(home_ + "/zanu-ai/global.json").value_or(""));
    if (!cfg) return "";
    for (const char* k : {"token", "api_token", "master_token"}) {
      if (std::string t = getString(*cfg, k); !t.empty()) return t;
    }
    return "";
  }
  void addZanuRow() {
    auto d = DB::open(home_ + "/zanu-ai/db/data.db", 1);
    ASSERT_TRUE(d.has_value()) << d.error().message;
    ASSERT_TRUE((*d)->run("INSERT INTO agent_config (pane_id, termd_port, agent_type, workspace, default_model, active) "
                          "VALUES ('w-3101:main.0', 1, 'zanu', ?, 'm-test', 1)",
                          {ws_})
                    .has_value());
  }
  TestResponse call(const std::string& method, const std::string& target, const Json& body) {
    TestRequest req;
    req.method = method;
    req.target = target;
    req.headers = {{"Authorization", "Bearer " + token()}};
    req.body = toJSON(body);
    return httpRequest("http://127.0.0.1:" + std::to_string(port_) + target, req);
  }
  TestResponse send(const std::string& text) {
    TestRequest req;
    req.method = "POST";
    req.target = "/api/tmux/send";
    req.headers = {{"Authorization", "Bearer " + token()}};
    req.body = toJSON(Json{{"win_id", "w-3101"}, {"text", text}});
    return httpRequest("http://127.0.0.1:" + std::to_string(port_) + req.target, req);
  }
  Json readJSONFile(const std::string& path) { return parseJSON(readFile(path).value_or("")).value_or(Json()); }

  std::string home_, ws_;
  int port_ = 0;
  FakeUpstream upstream_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ZanuE2E, SendRunsATurnThroughTheGatewayAndTheConversationSurvivesARestart) {
  startServer();
  addZanuRow();
  auto sent = send("hi");
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string hist = ws_ + "/.zanu/history";
  ASSERT_TRUE(eventually([&] { return getString(readJSONFile(hist + "/reply.json"), "status") == "completed"; }))
      << server_->stderrText();
  auto reqs = upstream_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].path.ends_with("/v1/messages")) << reqs[0].path;
  Json body = reqs[0].json();
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_EQ(body["model"], "m-test");
  EXPECT_EQ(body["system"][0]["cache_control"], Json::parse(R"({"type":"ephemeral"})"));
  EXPECT_TRUE(body["system"][0]["text"].get<std::string>().ends_with("你自己的 AGENT_ID 是 w-3101。"));
  EXPECT_EQ(sortedKeys(body["messages"]),
            sortedKeys(Json::parse(R"([{"role":"user","content":[{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}]}])")));

  // current.json is a link into the conversation's folder and holds the conversation.
  std::error_code ec;
  ASSERT_TRUE(fs::is_symlink(hist + "/current.json", ec));
  std::string target = fs::read_symlink(hist + "/current.json", ec).string();
  EXPECT_TRUE(target.starts_with("chat/")) << target;
  Json cur = readJSONFile(hist + "/current.json");
  ASSERT_EQ(cur["conversation_ids"].size(), 1u);
  const std::string conv = cur["conversation_ids"][0];
  EXPECT_EQ(conv.size(), 36u);
  EXPECT_EQ(conv[14], '4');
  EXPECT_EQ(target, "chat/" + conv + "/current.json");
  EXPECT_EQ(sortedKeys(cur["body"]["messages"]), Json::parse(R"([{"content":"hi","id":1,"role":"user"}])"));

  // A restart warms the session from the snapshots; the next text continues the conversation.
  server_.reset();
  startServer();
  EXPECT_TRUE(eventually([&] { return server_->stderrText().contains("headless zanu session(s)"); }))
      << server_->stderrText();
  ASSERT_EQ(send("again").status, 200);
  ASSERT_TRUE(eventually([&] { return upstream_.requests().size() == 2; })) << server_->stderrText();
  Json second = upstream_.requests()[1].json();
  EXPECT_EQ(sortedKeys(second["messages"]), sortedKeys(Json::parse(R"([{"role":"user","content":"hi"},
      {"role":"assistant","content":[{"type":"text","text":"Hello"}]},
      {"role":"user","content":[{"type":"text","text":"again","cache_control":{"type":"ephemeral"}}]}])")));
}

// A chat message to a bot bound to the built-in agent: the text is handed to the agent, its
// turn goes through the gateway to the provider, and the answer comes back to the same chat.
TEST_F(ZanuE2E, ChatMessageToABoundBotIsAnsweredFromTheAgentsTurn) {
  FakeTelegram tg;
  startServer({{"ZANU_TELEGRAM_API", tg.baseURL()}});
  auto created = call("POST", "/api/im/accounts", Json{{"platform", "telegram"}, {"secret", "tok-e2e"}});
  ASSERT_EQ(created.status, 200) << created.body;
  Json acc = parseJSON(created.body).value_or(Json());
  int64_t id = acc.contains("account") ? acc["account"].value("id", int64_t{0}) : acc.value("id", int64_t{0});
  ASSERT_GT(id, 0) << created.body;
  // The team's built-in lead agent, whose headless session runs from start-up.
  auto bound = call("POST", "/api/im/accounts/" + std::to_string(id) + "/bind", Json{{"pane_id", "w-1001"}});
  ASSERT_EQ(bound.status, 200) << bound.body;
  ASSERT_TRUE(eventually([&] { return !tg.calls("getUpdates").empty(); })) << server_->stderrText();

  tg.pushText(7, 555, "hi from chat");
  ASSERT_TRUE(eventually([&] { return upstream_.requests().size() == 1; }, std::chrono::seconds(60)))
      << server_->stderrText();
  Json body = upstream_.requests()[0].json();
  EXPECT_TRUE(toJSON(body["messages"]).contains("hi from chat")) << toJSON(body["messages"]);
  // The answer reaches the chat the message came from, and the chat saw the agent typing.
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : tg.callsWith("sendMessage", "chat_id", "555")) {
      if (c.fields.at("text").contains("Hello")) return true;
    }
    return false;
  }, std::chrono::seconds(60))) << server_->stderrText();
  EXPECT_FALSE(tg.callsWith("sendChatAction", "chat_id", "555").empty());
  EXPECT_FALSE(server_->stderrText().contains("offline")) << "delivered to the bound pane itself";
  // The bot's token never reaches the log.
  EXPECT_FALSE(server_->stderrText().contains("tok-e2e"));
}

// A turn cancelled while its reply is held upstream: the agent records the cancelled outcome
// in current.json, and the gateway's own final write of the turn, which comes when it sees the
// agent gone, keeps that record and sets the final status (cancelled) around it. A restart
// restores it.
TEST_F(ZanuE2E, CancelledTurnKeepsItsOutcomeBesideTheFinalStatus) {
  FakeReply held = FakeUpstream::turnReply(FakeTurn{.text = {"slow", " and more"}});
  held.holdAfterChunks = 3;
  upstream_.script({held, FakeUpstream::turnReply(FakeTurn{.text = {"again"}})});
  startServer();
  addZanuRow();
  TestResponse chat;
  std::thread chatting([&] { chat = call("POST", "/api/zanu/chat", Json{{"agent_id", "w-3101"}, {"text", "hi"}}); });
  // However the test ends, the held reply is let go and the chat joined: a failed wait must
  // fail the test, not abort the binary or hang it.
  struct Ending {
    std::function<void()> run;
    ~Ending() { run(); }
  } ending{[&] {
    upstream_.release();
    if (chatting.joinable()) chatting.join();
  }};
  // The first turn of a fresh server's agent may be slow on a busy machine.
  ASSERT_TRUE(eventually([&] { return upstream_.hits() == 1; }, std::chrono::seconds(60))) << server_->stderrText();
  auto cancelled = call("POST", "/api/zanu/cancel", Json{{"pane_id", "w-3101"}});
  chatting.join();
  EXPECT_EQ(parseJSON(cancelled.body).value_or(Json())["canceled"], true) << cancelled.body;
  EXPECT_TRUE(chat.body.ends_with("data: {\"error\":\"已取消\",\"type\":\"error\"}\n\ndata: {\"type\":\"done\"}\n\n"))
      << chat.body;
  // The held reply goes on: the gateway finds the agent gone and finishes the turn.
  upstream_.release();
  const std::string hist = ws_ + "/.zanu/history";
  ASSERT_TRUE(eventually([&] { return getString(readJSONFile(hist + "/reply.json"), "status") == "cancelled"; }))
      << server_->stderrText();
  Json cur = readJSONFile(hist + "/current.json");
  EXPECT_EQ(getString(cur, "status"), "cancelled");
  EXPECT_TRUE(cur["active_request_ids"].is_null() || cur["active_request_ids"].empty()) << toJSON(cur);
  const Json& messages = cur["body"]["messages"];
  ASSERT_EQ(messages.size(), 2u) << toJSON(cur["body"]);
  EXPECT_EQ(messages[0]["content"], "hi");
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(sortedKeys(messages[1]["content"]), sortedKeys(Json::parse(R"([{"type":"text","text":"（本轮未生成回复·已停止）"}])")));
  EXPECT_EQ(messages[1]["id"], 2);
  EXPECT_EQ(cur["max_history_id"], 2);

  // After a restart the conversation ends with the outcome: the turn can be retried.
  server_.reset();
  startServer();
  ASSERT_TRUE(eventually([&] { return server_->stderrText().contains("headless zanu session(s)"); }))
      << server_->stderrText();
  auto retried = call("POST", "/api/zanu/retry", Json{{"pane_id", "w-3101"}});
  EXPECT_EQ(parseJSON(retried.body).value_or(Json()), Json::parse(R"({"pane_id":"w-3101","reason":"","started":true,"success":true})"))
      << retried.body;
  ASSERT_TRUE(eventually([&] { return upstream_.hits() == 2; })) << server_->stderrText();
  EXPECT_EQ(upstream_.requests()[1].json()["messages"].back()["content"][0]["text"], "hi");
}

TEST_F(ZanuE2E, ConsoleClientWithoutAnAgentIDExitsWithTheReason) {
  ProcessOptions o;
  o.dropEnv = {"X_AGENT_SHORT_ID"};
  o.env["HOME"] = home_;
  o.timeout = std::chrono::seconds(20);
  auto r = runProcess({zanuBinaryPath(), "zanu-repl"}, o);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "zanu-repl: agent id required (--agent or $X_AGENT_SHORT_ID)\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(ZanuE2E, ConsoleClientChatsAndShowsRefusals) {
  startServer();
  addZanuRow();
  auto run = [&](const std::string& token, const std::string& input) {
    ProcessOptions o;
    o.env["HOME"] = home_;
    o.env["ZANU_API_TOKEN"] = token;
    o.stdinData = input;
    o.timeout = std::chrono::seconds(60);
    return runProcess({zanuBinaryPath(), "zanu-repl", "--agent", "w-3101", "--server",
                       "http://127.0.0.1:" + std::to_string(port_) + "/"},
                      o);
  };
  auto ok = run(token(), "hi\n/quit\n");
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_TRUE(ok.out.starts_with("\x1b[1;36m● ZaNu w-3101\x1b[0m — 已就绪,直接输入需求。\n\x1b[1;36m>\x1b[0m ")) << ok.out;
  EXPECT_NE(ok.out.find("Hello\n"), std::string::npos) << ok.out;
  auto refused = run("wrong-token", "hi\n");
  EXPECT_EQ(refused.exitCode, 0);
  const std::string red = "\x1b[1;31m✗ server 401: {\"detail\":\"Not authenticated\"}\x1b[0m\n\x1b[1;36m>\x1b[0m ";
  EXPECT_TRUE(refused.out.ends_with(red)) << refused.out;
}

// A zanu pane as a user gets one: the console client in tmux, typed into with send-keys.
TEST_F(ZanuE2E, ZanuPaneShowsTheClientAndAnswers) {
  startServer();
  auto bearer = std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + token()}};
  TestRequest create;
  create.method = "POST";
  create.target = "/api/panes/create";
  create.headers = bearer;
  create.body = R"({"agent_type":"zanu"})";
  auto created = httpRequest("http://127.0.0.1:" + std::to_string(port_) + create.target, create);
  ASSERT_EQ(created.status, 200) << created.body;
  Json c = parseJSON(created.body).value_or(Json());
  ASSERT_EQ(c["success"], true) << created.body;
  const std::string pane = shortPaneID(c["pane_id"].get<std::string>());
  ProcessOptions o;
  o.env["TMUX_TMPDIR"] = home_ + "/.tmux-tmp";
  auto screen = [&] { return runProcess({"tmux", "capture-pane", "-p", "-t", "=" + pane + ":main.0"}, o).out; };
  ASSERT_TRUE(eventually([&] { return screen().contains("● ZaNu " + pane); }, std::chrono::seconds(60)))
      << screen() << server_->stderrText();
  ASSERT_TRUE(runProcess({"tmux", "send-keys", "-t", "=" + pane + ":main.0", "-l", "hi"}, o).ok());
  ASSERT_TRUE(runProcess({"tmux", "send-keys", "-t", "=" + pane + ":main.0", "Enter"}, o).ok());
  EXPECT_TRUE(eventually([&] { return screen().contains("Hello"); }, std::chrono::seconds(60)))
      << screen() << server_->stderrText();
}

}  // namespace
}  // namespace zanu::test

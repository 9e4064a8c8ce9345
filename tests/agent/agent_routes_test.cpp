// The built-in agent's chat, history and control routes behind their real wrappers, with the
// agent's turns answered by a scripted gateway.
#include "agent/agent_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "agent/zanu_session.h"
#include "agent/zanu_slash.h"
#include "base/files.h"
#include "core/db.h"
#include "history/inspector_current.h"
#include "gateway/history_files.h"
#include "gateway/reply_loader.h"
#include "core/tokens.h"
#include "support/http_test_client.h"
#include "support/eventually.h"
#include "support/route_server.h"
#include "support/temp_home.h"
#include "fake_gateway.h"

namespace zanu {
namespace {

namespace fs = std::filesystem;
using test::FakeGateway;
using test::GatewayReply;
using test::sseReply;

const std::string kHelloStream =
    "data: {\"text\":\"Hel\",\"type\":\"text_delta\"}\n\n"
    "data: {\"text\":\"lo\",\"type\":\"text_delta\"}\n\n"
    "data: {\"type\":\"text_end\"}\n\n"
    "data: {\"type\":\"done\"}\n\n";

class AgentRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    resetZanuSessionsForTests();
    home_.initDatabase();
    ws_ = home_.home() + "/W";
    ASSERT_TRUE(mkdirAll(ws_).has_value());
    addPane("w-3101", "zanu", ws_);
    addPane("w-3102", "zanu", "");
    addPane("w-3103", "claude", home_.home() + "/C");
    gw_.script({{200, {}, sseReply({"Hel", "lo"}, {}, "end_turn")}});
    server_ = std::make_unique<test::RouteServer>(registerAgentRoutes);
  }
  void TearDown() override { resetZanuSessionsForTests(); }
  void addPane(const std::string& id, const std::string& type, const std::string& ws) {
    ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, agent_type, workspace) VALUES (?, 1, ?, ?)",
                          {id + ":main.0", type, ws})
                    .has_value());
  }
  test::TestResponse chat(const std::string& agent, const std::string& text, const std::string& route = "/api/zanu/chat") {
    return server_->call("POST", route, toJSON(Json{{"agent_id", agent}, {"text", text}}));
  }
  Json bodyOf(const test::TestResponse& r) { return parseJSON(r.body).value_or(Json()); }
  ZanuMessages messages() {
    auto s = getZanuSession("w-3101", ws_);
    std::lock_guard lock(s->mu);
    return s->messages;
  }

  test::TempHome home_;
  std::string ws_;
  FakeGateway gw_;
  std::unique_ptr<test::RouteServer> server_;
};

TEST_F(AgentRoutes, ChatStreamsTheTurnAsEvents) {
  auto r = chat("w-3101", "hi");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(r.body, kHelloStream);
  EXPECT_EQ(chat("w-3101:main.0", "again", "/api/dispatcher/chat").body, kHelloStream);
  EXPECT_EQ(gw_.hits(), 2u);
  auto h = server_->call("GET", "/api/zanu/history?agent_id=w-3101:main.0");
  ASSERT_EQ(h.status, 200);
  Json hist = bodyOf(h);
  EXPECT_EQ(hist["agent_id"], "w-3101");
  ASSERT_EQ(hist["messages"].size(), 4u);
  for (const auto& m : hist["messages"]) EXPECT_FALSE(m.contains("id"));
  EXPECT_EQ(hist["messages"][3], Json::parse(R"({"role":"assistant","content":[{"type":"text","text":"Hello"}]})"));
}

TEST_F(AgentRoutes, RefusalsInOrder) {
  test::TestRequest bare;
  bare.method = "POST";
  bare.target = "/api/zanu/chat";
  bare.body = R"({"agent_id":"w-3101","text":"hi"})";
  // The test server's router is reached without the token first.
  struct Case {
    std::string method, target, body;
    int status;
    std::string detail;
  };
  std::vector<Case> cases = {
      {"GET", "/api/zanu/chat", "", 405, "POST required"},
      {"POST", "/api/zanu/chat", "[1]", 400, "invalid body"},
      {"POST", "/api/zanu/chat", R"({"agent_id":5,"text":"x"})", 400, "invalid body"},
      {"POST", "/api/zanu/chat", R"({"agent_id":"w-3101","text":"   "})", 400, "agent_id and text required"},
      {"POST", "/api/zanu/chat", R"({"agent_id":"w-3103","text":"x"})", 400, "agent is not a zanu lite agent"},
      {"POST", "/api/zanu/chat", R"({"agent_id":"w-3102","text":"x"})", 404, "agent workspace not found"},
      {"GET", "/api/zanu/history", "", 400, "agent_id required"},
      {"GET", "/api/zanu/history?agent_id=w-3103", "", 400, "agent is not a zanu lite agent"},
      {"GET", "/api/zanu/cancel", "", 405, "POST required"},
      {"POST", "/api/zanu/cancel", "nope", 400, "pane_id required"},
      {"POST", "/api/zanu/retry", R"({"pane_id":"w-3103"})", 400, "agent is not a zanu lite agent"},
      {"POST", "/api/zanu/clear", R"({"win_id":"w-3102"})", 404, "agent workspace not found"},
  };
  for (const auto& c : cases) {
    auto r = server_->call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(bodyOf(r), (Json{{"detail", c.detail}})) << c.method << " " << c.target << " " << c.body;
  }
  EXPECT_FALSE(zanuSessionRegistered("w-3103"));
  EXPECT_EQ(gw_.hits(), 0u);
}

TEST_F(AgentRoutes, ClearIsACommandOnlyWhenExact) {
  ASSERT_EQ(chat("w-3101", "hi").status, 200);
  const std::string oldConv = agentInspectorLoadCurrent("w-3101").conversation_id;
  auto r = chat("w-3101", "  /clear  ");
  EXPECT_EQ(r.body,
            "data: {\"text\":\"✅ Conversation cleared.\",\"type\":\"system\"}\n\n"
            "data: {\"type\":\"done\"}\n\n");
  auto cur = agentInspectorLoadCurrent("w-3101");
  EXPECT_NE(cur.conversation_id, oldConv);
  EXPECT_TRUE(cur.body["messages"].empty());
  auto reply = aiGatewayReadReplySnapshotFile("w-3101");
  EXPECT_EQ(reply.record.turn_id, "slash-ack");
  EXPECT_EQ(reply.record.conversation_id, cur.conversation_id);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(gw_.hits(), 1u);
  // Another capitalisation or more words: ordinary text for the model.
  for (const char* text : {"/Clear", "/clear now"}) {
    EXPECT_EQ(chat("w-3101", text).body, kHelloStream);
    EXPECT_EQ(gw_.seen().back().body["messages"].back()["content"][0]["text"], text);
  }
  // The postbox tag of a messaging bridge is not part of the command.
  EXPECT_EQ(zanuSlashCommandText("📮[wechat:bob] /compact"), "/compact");
  EXPECT_EQ(zanuSlashCommandText("📮/clear"), "");
}

TEST_F(AgentRoutes, ASecondChatDuringATurnIsQueuedAndFlushedIntoTheFirstStream) {
  gw_.script({{200, {}, sseReply({"one"}, {}, "end_turn"), true}, {200, {}, sseReply({"two"}, {}, "end_turn")}});
  test::TestResponse first;
  std::thread t([&] { first = chat("w-3101", "a"); });
  ASSERT_TRUE(test::eventually([&] { return gw_.hits() == 1; }));
  EXPECT_EQ(chat("w-3101", "b").body,
            "data: {\"text\":\"已加入队列,当前回复完成后一起处理。\",\"type\":\"queued\"}\n\n"
            "data: {\"type\":\"done\"}\n\n");
  EXPECT_EQ(chat("w-3101", "/compact").body,
            "data: {\"text\":\"A reply is in flight — try /compact again in a moment.\",\"type\":\"system\"}\n\n"
            "data: {\"type\":\"done\"}\n\n");
  gw_.release();
  t.join();
  EXPECT_NE(first.body.find("data: {\"text\":\"处理排队的输入…\",\"type\":\"flush\"}\n\n"), std::string::npos) << first.body;
  EXPECT_TRUE(first.body.ends_with("data: {\"type\":\"done\"}\n\n"));
  ASSERT_EQ(gw_.hits(), 2u);
  EXPECT_EQ(gw_.seen()[1].body["messages"].back()["content"][0]["text"], "b");
}

TEST_F(AgentRoutes, CancelAndRetry) {
  EXPECT_EQ(bodyOf(server_->call("POST", "/api/zanu/cancel", R"({"win_id":"w-3999"})")),
            Json::parse(R"({"canceled":false,"pane_id":"w-3999","success":true})"));
  EXPECT_EQ(bodyOf(server_->call("POST", "/api/zanu/retry", R"({"pane_id":"w-3101"})")),
            Json::parse(R"({"pane_id":"w-3101","reason":"没有可重试的回合","started":false,"success":false})"));
  gw_.script({{200, {}, sseReply({"slow"}, {}, "end_turn"), true}, {200, {}, sseReply({"fast"}, {}, "end_turn")}});
  test::TestResponse first;
  std::thread t([&] { first = chat("w-3101", "hi"); });
  ASSERT_TRUE(test::eventually([&] { return gw_.hits() == 1; }));
  EXPECT_EQ(bodyOf(server_->call("POST", "/api/zanu/cancel", R"({"pane_id":"w-3101:main.0"})")),
            Json::parse(R"({"canceled":true,"pane_id":"w-3101","success":true})"));
  t.join();
  gw_.release();
  EXPECT_TRUE(first.body.ends_with("data: {\"error\":\"已取消\",\"type\":\"error\"}\n\ndata: {\"type\":\"done\"}\n\n"))
      << first.body;
  auto cur = agentInspectorLoadCurrent("w-3101");
  EXPECT_EQ(cur.body["messages"].back()["content"][0]["text"], "（本轮未生成回复·已停止）");
  EXPECT_EQ(bodyOf(server_->call("POST", "/api/zanu/retry", R"({"pane_id":"w-3101"})")),
            Json::parse(R"({"pane_id":"w-3101","reason":"","started":true,"success":true})"));
  ASSERT_TRUE(test::eventually([&] { return gw_.hits() == 2; }));
  EXPECT_EQ(gw_.seen()[1].body["messages"].back()["content"][0]["text"], "hi");
}

// While a model call hangs, the history answers at once with the turn's conversation, marked
// running; once the turn is cancelled it reads as cancelled.
TEST_F(AgentRoutes, HistoryDuringAHungModelCallShowsTheTurnWaiting) {
  gw_.script({{200, {}, sseReply({"late"}, {}, "end_turn"), true}});
  test::TestResponse first;
  std::thread t([&] { first = chat("w-3101", "are you there"); });
  ASSERT_TRUE(test::eventually([&] { return gw_.hits() == 1; }));
  auto read = std::async(std::launch::async, [&] { return server_->call("GET", "/api/zanu/history?agent_id=w-3101"); });
  const bool answered = test::eventually(
      [&] { return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, std::chrono::seconds(30));
  test::TestResponse h = answered ? read.get() : test::TestResponse{};
  if (h.status != 200) {  // it waited for the turn: end the turn so the test can end
    server_->call("POST", "/api/zanu/cancel", R"({"pane_id":"w-3101"})");
    t.join();
    gw_.release();
    if (read.valid()) read.get();
    FAIL() << "the history did not answer while the model call hung: status " << h.status;
  }
  Json hist = bodyOf(h);
  EXPECT_EQ(hist["running"], true) << h.body;
  ASSERT_EQ(hist["messages"].size(), 1u) << h.body;
  EXPECT_EQ(hist["messages"][0], Json::parse(R"({"role":"user","content":"are you there"})"));

  EXPECT_EQ(bodyOf(server_->call("POST", "/api/zanu/cancel", R"({"pane_id":"w-3101"})"))["canceled"], true);
  t.join();
  gw_.release();
  hist = bodyOf(server_->call("GET", "/api/zanu/history?agent_id=w-3101"));
  EXPECT_EQ(hist["running"], false);
  ASSERT_EQ(hist["messages"].size(), 2u);
  EXPECT_EQ(hist["messages"][1]["content"][0]["text"], "（本轮未生成回复·已停止）");
}

TEST_F(AgentRoutes, CompactSummarisesAndTheNextTurnStartsThere) {
  ASSERT_EQ(chat("w-3101", "hi").status, 200);
  gw_.script({{200, {}, sseReply({"  the summary "}, {}, "end_turn")}, {200, {}, sseReply({"ok"}, {}, "end_turn")}});
  auto r = chat("w-3101", "/compact");
  EXPECT_EQ(r.body,
            "data: {\"text\":\"Compacting conversation…\",\"type\":\"system\"}\n\n"
            "data: {\"text\":\"✅ Compacted (context continues from the summary)\",\"type\":\"system\"}\n\n"
            "data: {\"type\":\"done\"}\n\n");
  auto seen = gw_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].headers.get("X-Zanu-Aux"), "compact");
  EXPECT_FALSE(seen[1].headers.has("X-Zanu-Current-Owned"));
  EXPECT_EQ(seen[1].body["max_tokens"], 1024);
  EXPECT_EQ(seen[1].body["system"][0]["text"], std::string(kZanuSummarizerPrompt));
  EXPECT_EQ(seen[1].body["messages"][0]["content"], "user: hi\nassistant: Hello\n");
  auto msgs = messages();
  ASSERT_EQ(msgs.size(), 3u);
  const std::string summary = std::string(kZanuSummaryPrefix) + "the summary";
  EXPECT_EQ(msgs.back(), (Json{{"role", "user"}, {"content", summary}}));
  // The archive lies next to the file the link points to.
  const std::string conv = agentInspectorLoadCurrent("w-3101").conversation_id;
  bool archived = false;
  for (const auto& e : fs::directory_iterator(ws_ + "/.zanu/history/chat/" + conv)) {
    std::string n = e.path().filename().string();
    archived = archived || (n.starts_with("current.") && n != "current.json");
  }
  EXPECT_TRUE(archived);
  ASSERT_EQ(chat("w-3101", "next").status, 200);
  Json sent = gw_.seen()[2].body["messages"];
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["content"], summary);

  // A blank summary leaves the conversation as it was.
  gw_.script({{200, {}, sseReply({"   "}, {}, "end_turn")}});
  size_t before = messages().size();
  EXPECT_NE(chat("w-3101", "/compact").body.find("Compaction failed (empty summary) — conversation left unchanged."),
            std::string::npos);
  EXPECT_EQ(messages().size(), before);
}

// The summary request is the caller's: a client that leaves ends it, and the compaction counts
// as failed instead of finishing after the client is gone.
TEST_F(AgentRoutes, CompactionEndsWhenItsClientLeaves) {
  ASSERT_EQ(chat("w-3101", "hi").status, 200);
  gw_.script({{200, {}, sseReply({"late summary"}, {}, "end_turn"), true}});
  {
    test::TestConnection c(server_->port());
    std::string body = toJSON(Json{{"agent_id", "w-3101"}, {"text", "/compact"}});
    ASSERT_TRUE(c.sendRaw("POST /api/zanu/chat HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + getFirstToken() +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body));
    ASSERT_NE(c.readUntil("Compacting conversation"), "");
    ASSERT_TRUE(test::eventually([&] { return gw_.hits() == 2; }));
    c.close();
  }
  // Ended either way: the summary request stopped (failed) or was held to its end (compacted).
  ASSERT_TRUE(test::eventually(
      [&] { return aiGatewayLoadReplySnapshot("w-3101").status == "completed"; }, std::chrono::seconds(60)));
  auto ack = aiGatewayLoadReplySnapshot("w-3101");
  ASSERT_EQ(ack.items.size(), 1u);
  EXPECT_EQ(ack.items[0]["text"], "Compaction failed (empty summary) — conversation left unchanged.");
  EXPECT_EQ(messages().size(), 2u);
}

// "/clear" while the summary is awaited: the compaction's caller still hears how it ended.
TEST_F(AgentRoutes, CompactionOvertakenByClearStillReportsBeforeDone) {
  ASSERT_EQ(chat("w-3101", "hi").status, 200);
  gw_.script({{200, {}, sseReply({"old summary"}, {}, "end_turn"), true}});
  test::TestResponse compact;
  std::thread t([&] { compact = chat("w-3101", "/compact"); });
  ASSERT_TRUE(test::eventually([&] { return gw_.hits() == 2; }));
  EXPECT_EQ(chat("w-3101", "/clear").body,
            "data: {\"text\":\"✅ Conversation cleared.\",\"type\":\"system\"}\n\n"
            "data: {\"type\":\"done\"}\n\n");
  gw_.release();
  t.join();
  EXPECT_EQ(compact.body,
            "data: {\"text\":\"Compacting conversation…\",\"type\":\"system\"}\n\n"
            "data: {\"text\":\"Compaction failed (empty summary) — conversation left unchanged.\",\"type\":\"system\"}\n\n"
            "data: {\"type\":\"done\"}\n\n");
  EXPECT_TRUE(messages().empty());
  auto ack = aiGatewayLoadReplySnapshot("w-3101");
  ASSERT_EQ(ack.items.size(), 1u);
  EXPECT_EQ(ack.items[0]["text"], "✅ Conversation cleared.");
}

TEST(ZanuCompaction, RenderingTable) {
  std::string bigInput = std::string(500, 'x');
  ZanuMessages msgs = {
      Json{{"role", "user"}, {"content", "  "}},
      Json{{"role", "user"}, {"content", "q"}},
      Json{{"role", "assistant"},
           {"content", Json::array({Json{{"type", "thinking"}, {"thinking", "t"}}, Json{{"type", "text"}, {"text", "a"}},
                                    Json{{"type", "tool_use"}, {"name", "shell"}, {"input", Json{{"c", bigInput}}}}})}},
      Json{{"role", "user"},
           {"content", Json::array({Json{{"type", "tool_result"}, {"content", Json::array({Json{{"type", "text"}, {"text", std::string(450, 'r')}}})}}})}},
      Json{{"role", "assistant"}, {"content", Json::array({Json{{"type", "text"}, {"text", "（本轮未生成回复·已停止）"}}})}},
  };
  std::string input = toJSON(Json{{"c", bigInput}});
  std::string want = "user: q\nassistant: a\nassistant [调用 shell " + input.substr(0, 300) + "…]\n工具结果: " +
                     std::string(400, 'r') + "…\n";
  EXPECT_EQ(zanuRenderHistoryForCompaction(msgs), want);
  EXPECT_EQ(zanuResponseText(Json::parse(R"({"content":[{"type":"text","text":"a"},{"type":"tool_use"},{"type":"text","text":"b"}]})")), "ab");
}

}  // namespace
}  // namespace zanu

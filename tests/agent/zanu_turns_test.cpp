// The built-in agent's turns against a scripted gateway on a free port (PORT points the agent
// at it): request shape, queued texts, retries, failures, the tool loop and cancellation.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "agent/zanu_request.h"
#include "agent/zanu_session.h"
#include "agent/zanu_tool_loop.h"
#include "base/env.h"
#include "base/files.h"
#include "core/db.h"
#include "gateway/history_files.h"
#include "history/inspector_current.h"
#include "history/usage_analysis.h"
#include "hub/chat_client.h"
#include "hub/chat_hub.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "fake_gateway.h"

namespace zanu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeGateway;
using test::GatewayReply;
using test::sseReply;

class ZanuTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    resetZanuSessionsForTests();
    home_.initDatabase();
    ws_ = home_.home() + "/W";
    ASSERT_TRUE(mkdirAll(ws_).has_value());
    addPane("w-3101", "zanu", ws_, "m-test");
  }
  void TearDown() override { resetZanuSessionsForTests(); }
  void addPane(const std::string& id, const std::string& type, const std::string& ws, const std::string& model = "",
               std::optional<int64_t> machine = std::nullopt) {
    ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, termd_port, agent_type, workspace, default_model, machine_id) "
                          "VALUES (?, 1, ?, ?, ?, ?)",
                          {id + ":main.0", type, ws, model, machine ? SqlValue(*machine) : SqlValue(nullptr)})
                    .has_value());
  }
  ZanuMessages sessionMessages(const std::string& agent = "w-3101") {
    auto s = getZanuSession(agent, ws_);
    std::lock_guard lock(s->mu);
    return s->messages;
  }
  // Runs one turn that owns the session, collecting its events.
  std::vector<Json> runTurn(const std::string& text, bool retry = false) {
    auto s = getZanuSession("w-3101", ws_);
    uint64_t owner = s->tryOwnTurn();
    EXPECT_NE(owner, 0u);
    std::vector<Json> events;
    std::mutex m;
    runZanuOwnedTurnsCore(s, owner, "w-3101", ws_, text, retry, [&](const Json& e) {
      std::lock_guard lock(m);
      events.push_back(e);
    });
    return events;
  }

  test::TempHome home_;
  std::string ws_;
};

Json TJ(const char* t) { return Json::parse(t); }

TEST_F(ZanuTurns, FirstTurnRequestAndSnapshotThenTheConversationContinues) {
  FakeGateway gw;
  EXPECT_TRUE(deliverZanuMessage("w-3101", ws_, "hi"));
  auto seen = gw.seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& req = seen[0];
  EXPECT_EQ(req.path, "/api/ai-gateway/anthropic/w-3101/v1/messages");
  EXPECT_EQ(req.headers.get("X-Zanu-Current-Owned"), "1");
  EXPECT_FALSE(req.headers.has("X-Zanu-Aux"));
  EXPECT_EQ(req.headers.get("Accept"), "text/event-stream");
  EXPECT_EQ(req.headers.get("Anthropic-Version"), "2023-06-01");
  const std::string conv = req.headers.get("X-Claude-Code-Session-Id");
  EXPECT_EQ(conv.size(), 36u);
  EXPECT_EQ(conv[14], '4');
  EXPECT_EQ(req.body["stream"], true);
  EXPECT_EQ(req.body["max_tokens"], 2048);
  EXPECT_EQ(req.body["model"], "m-test");
  ASSERT_EQ(req.body["tools"].size(), 6u);
  EXPECT_EQ(req.body["tools"][5]["name"], "agent_capture");
  EXPECT_EQ(req.body["tools"][5]["cache_control"], TJ(R"({"type":"ephemeral"})"));
  EXPECT_EQ(req.body["system"][0]["cache_control"], TJ(R"({"type":"ephemeral"})"));
  EXPECT_TRUE(req.body["system"][0]["text"].get<std::string>().ends_with("你自己的 AGENT_ID 是 w-3101。"));
  EXPECT_EQ(req.body["messages"], TJ(R"([{"role":"user","content":[{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}]}])"));

  auto cur = agentInspectorLoadCurrent("w-3101");
  EXPECT_EQ(cur.conversation_id, conv);
  EXPECT_EQ(cur.conversation_ids, std::vector<std::string>{conv});
  EXPECT_EQ(cur.status, "completed");
  EXPECT_EQ(sortedKeys(cur.body["messages"]), TJ(R"([{"content":"hi","id":1,"role":"user"}])"));
  EXPECT_TRUE(fs::is_symlink(ws_ + "/.zanu/history/current.json"));

  EXPECT_TRUE(deliverZanuMessage("w-3101", ws_, "again"));
  seen = gw.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body["messages"], TJ(R"([{"role":"user","content":"hi"},
      {"role":"assistant","content":[{"type":"text","text":"Hello"}]},
      {"role":"user","content":[{"type":"text","text":"again","cache_control":{"type":"ephemeral"}}]}])"));
  EXPECT_EQ(seen[1].headers.get("X-Claude-Code-Session-Id"), conv);
}

// The snapshot reads as the request the model got: its system prompt and tools stand beside the
// conversation, so the usage breakdown counts them as it does for every agent.
TEST_F(ZanuTurns, TheSnapshotHoldsTheRequestsSystemPromptAndToolsForTheBreakdown) {
  FakeGateway gw;
  ASSERT_TRUE(deliverZanuMessage("w-3101", ws_, "hi"));
  ASSERT_TRUE(deliverZanuMessage("w-3101", ws_, "again"));
  auto seen = gw.seen();
  ASSERT_EQ(seen.size(), 2u);
  auto cur = agentInspectorLoadCurrent("w-3101");
  EXPECT_EQ(sortedKeys(cur.body["system"]), sortedKeys(seen[1].body["system"]));
  EXPECT_EQ(sortedKeys(cur.body["tools"]), sortedKeys(seen[1].body["tools"]));
  EXPECT_EQ(cur.body["model"], "m-test");
  EXPECT_EQ(cur.body["messages"].size(), 3u);

  Json report = computeUsageAnalysis("w-3101");
  const Json& segments = report["breakdown"]["segments"];
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0]["key"], "system");
  EXPECT_GT(segments[0]["est_tokens"].get<int64_t>(), 100);
  EXPECT_EQ(segments[1]["key"], "tools");
  EXPECT_GT(segments[1]["est_tokens"].get<int64_t>(), 100);
  EXPECT_EQ(segments[1]["count"], 6);
  // A short exchange under a system prompt and six tools: the history is not the bulk.
  EXPECT_LT(segments[2]["pct"].get<double>(), 0.5);
  for (const auto& s : report["suggestions"]) EXPECT_NE(s["key"], "history_dominates") << s;
}

TEST_F(ZanuTurns, TextsSentDuringATurnRunAsOneFlush) {
  FakeGateway gw;
  gw.script({{200, {}, sseReply({"one"}, {}, "end_turn"), true}, {200, {}, sseReply({"two"}, {}, "end_turn")}});
  std::vector<Json> events;
  std::thread first([&] { events = runTurn("a"); });
  ASSERT_TRUE(test::eventually([&] { return gw.hits() == 1; }));
  EXPECT_FALSE(deliverZanuMessage("w-3101", ws_, "b"));
  EXPECT_FALSE(deliverZanuMessage("w-3101", ws_, "c"));
  gw.release();
  first.join();
  auto seen = gw.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body["messages"].back(),
            TJ(R"({"role":"user","content":[{"type":"text","text":"b\nc","cache_control":{"type":"ephemeral"}}]})"));
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"text_delta", "text_end", "flush", "text_delta", "text_end", "done"}));
  EXPECT_EQ(events[2]["text"], "处理排队的输入…");
  EXPECT_FALSE(getZanuSession("w-3101", ws_)->busyNow());
}

TEST_F(ZanuTurns, RetryableStatusIsRetriedAfterTheBackoff) {
  FakeGateway gw;
  gw.script({{400, {{"x-should-retry", "true"}}, R"({"detail":"x"})"}, {200, {}, sseReply({"ok"}, {}, "end_turn")}});
  test::LogCapture logs;
  EXPECT_TRUE(deliverZanuMessage("w-3101", ws_, "hi"));
  auto seen = gw.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GE(seen[1].at - seen[0].at, 370ms);
  EXPECT_TRUE(logs.contains("[zanu-retry] agent=w-3101 attempt=1/10 gateway 400, retrying")) << logs.text();
  EXPECT_EQ(sessionMessages().back(), TJ(R"({"role":"assistant","content":[{"type":"text","text":"ok"}]})"));
}

TEST_F(ZanuTurns, RefusedRequestEndsWithTheFailedOutcome) {
  FakeGateway gw;
  gw.script({{401, {}, std::string(20000, 'e')}});
  auto events = runTurn("hi");
  EXPECT_EQ(gw.hits(), 1u);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "error");
  EXPECT_EQ(events[0]["error"], "gateway 401: " + std::string(400, 'e') + "…");
  EXPECT_EQ(events.back()["type"], "done");
  const Json why{{"type", "text"}, {"text", events[0]["error"]}};
  EXPECT_EQ(sessionMessages().back(),
            (Json{{"role", "assistant"}, {"content", Json::array({TJ(R"({"type":"text","text":"（本轮未生成回复·生成失败）"})"), why})}}));
  auto cur = agentInspectorLoadCurrent("w-3101");
  EXPECT_EQ(sortedKeys(cur.body["messages"].back()),
            sortedKeys(Json{{"content", Json::array({TJ(R"({"text":"（本轮未生成回复·生成失败）","type":"text"})"), why})},
                            {"id", 2},
                            {"role", "assistant"}}));
  // A retry runs the user's message again, without the outcome.
  gw.script({{200, {}, sseReply({"fine"}, {}, "end_turn")}});
  auto [started, reason] = retryZanuPane("w-3101", ws_);
  EXPECT_TRUE(started) << reason;
  ASSERT_TRUE(test::eventually([&] { return gw.hits() == 2; }));
  EXPECT_EQ(gw.seen()[1].body["messages"],
            TJ(R"([{"role":"user","content":[{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}]}])"));
  ASSERT_TRUE(test::eventually([&] { return !getZanuSession("w-3101", ws_)->busyNow(); }));
  EXPECT_EQ(retryZanuPane("w-3101", ws_), (std::pair<bool, std::string>{false, "没有可重试的回合"}));
}

TEST_F(ZanuTurns, AFailedTurnStillRunsTheTextsQueuedBehindIt) {
  FakeGateway gw;
  gw.script({{401, {}, "no", true}, {200, {}, sseReply({"ok"}, {}, "end_turn")}});
  std::thread first([&] { runTurn("a"); });
  ASSERT_TRUE(test::eventually([&] { return gw.hits() == 1; }));
  EXPECT_FALSE(deliverZanuMessage("w-3101", ws_, "b"));
  gw.release();
  first.join();
  ASSERT_EQ(gw.hits(), 2u);
  EXPECT_EQ(gw.seen()[1].body["messages"].back()["content"][0]["text"], "b");
}

TEST_F(ZanuTurns, ToolCallsInEveryRoundStopAtTheRoundLimit) {
  FakeGateway gw;
  gw.script({{200, {}, sseReply({}, {{"toolu_1", "agent_list"}}, "tool_use")}});
  auto events = runTurn("go");
  auto seen = gw.seen();
  ASSERT_EQ(seen.size(), 8u);
  Json second = seen[1].body["messages"].back();
  EXPECT_EQ(second["role"], "user");
  EXPECT_EQ(second["content"][0]["type"], "tool_result");
  EXPECT_EQ(second["content"][0]["tool_use_id"], "toolu_1");
  EXPECT_EQ(second["content"][0]["content"], "no agents");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], TJ(R"({"type":"error","error":"tool loop exceeded 8 rounds, stopping"})"));
  Json tool = events[0];
  EXPECT_EQ(tool, TJ(R"({"type":"tool","name":"agent_list","arg":"{}","result":"no agents"})"));
  auto msgs = sessionMessages();
  EXPECT_EQ(msgs.back()["content"][0]["type"], "tool_result");
  for (const auto& m : msgs) EXPECT_EQ(zanuMessageOutcomeKind(m), "");
}

TEST_F(ZanuTurns, ToolsRunInAReplyThatDidNotStopForThemKeepTheirResults) {
  FakeGateway gw;
  gw.script({{200, {}, sseReply({"x"}, {{"toolu_9", "todo_list"}}, "max_tokens")}});
  runTurn("go");
  EXPECT_EQ(gw.hits(), 1u);
  auto msgs = sessionMessages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2]["content"][0]["tool_use_id"], "toolu_9");
  EXPECT_EQ(msgs[2]["content"][0]["content"], "error: master workspace unavailable");
}

TEST_F(ZanuTurns, DSMLMarkupBecomesAToolCall) {
  FakeGateway gw;
  std::string dsml = "<｜｜DSML｜｜invoke name=\"agent_list\"></｜｜DSML｜｜invoke>";
  gw.script({{200, {}, sseReply({"Checking.", dsml}, {}, "end_turn")}, {200, {}, sseReply({"done"}, {}, "end_turn")}});
  auto events = runTurn("go");
  auto seen = gw.seen();
  ASSERT_EQ(seen.size(), 2u);
  Json msgs = seen[1].body["messages"];
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[1], TJ(R"({"role":"assistant","content":[{"type":"text","text":"Checking."},
      {"type":"tool_use","id":"dsml_rescue_0_0_0","name":"agent_list","input":{}}]})"));
  EXPECT_EQ(msgs[2]["content"][0]["tool_use_id"], "dsml_rescue_0_0_0");
  // The markup never reached the stream.
  for (const auto& e : events) {
    if (e["type"] == "text_delta") {
      EXPECT_EQ(e["text"].get<std::string>().find("DSML"), std::string::npos);
    }
  }
}

TEST_F(ZanuTurns, CancelDuringAStreamEndsWithTheCancelledOutcome) {
  FakeGateway gw;
  gw.script({{200, {}, sseReply({"slow"}, {}, "end_turn"), true}});
  std::vector<Json> events;
  std::thread t([&] { events = runTurn("hi"); });
  ASSERT_TRUE(test::eventually([&] { return gw.hits() == 1; }));
  EXPECT_FALSE(deliverZanuMessage("w-3101", ws_, "queued"));
  EXPECT_TRUE(cancelZanuPane("w-3101"));
  t.join();
  gw.release();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], TJ(R"({"type":"error","error":"已取消"})"));
  EXPECT_EQ(events.back()["type"], "done");
  EXPECT_EQ(sessionMessages().back()["content"][0]["text"], "（本轮未生成回复·已停止）");
  EXPECT_EQ(gw.hits(), 1u);  // the queued text was dropped
  EXPECT_FALSE(cancelZanuPane("w-3101"));
  EXPECT_FALSE(cancelZanuPane("w-3999"));
}

// Every browser window hears when a built-in agent's turn starts and ends, also one that watches
// no agent (the pane list of a window showing another pane), and also for a cancelled turn.
TEST_F(ZanuTurns, EveryWindowHearsATurnStartAndEnd) {
  auto window = std::make_shared<chatClient>(nullptr, "w-1001", "list-window");
  ASSERT_TRUE(theChatHub().registerClient(window));
  auto statuses = [&] {
    std::vector<std::string> out;
    ChatFrame f;
    while (window->send.take(f, std::chrono::steady_clock::now()) == ChatFrameQueue::Took::Frame) {
      Json e = parseJSON(*f).value_or(Json());
      if (getString(e, "type") != "agent_status") continue;
      out.push_back(getString(e["data"], "agent_id") + " " + getString(e["data"], "status"));
    }
    return out;
  };
  FakeGateway gw;
  gw.script({{200, {}, sseReply({"slow"}, {}, "end_turn"), true}, {200, {}, sseReply({"ok"}, {}, "end_turn")}});
  std::thread t([&] { runTurn("hi"); });
  ASSERT_TRUE(test::eventually([&] { return gw.hits() == 1; }));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"w-3101 working"}));  // while the call runs
  EXPECT_TRUE(cancelZanuPane("w-3101"));
  t.join();
  gw.release();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"w-3101 idle"}));
  EXPECT_TRUE(deliverZanuMessage("w-3101", ws_, "again"));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"w-3101 working", "w-3101 idle"}));
  theChatHub().resetForTests();
}

TEST_F(ZanuTurns, CancelDuringTheBackoffSendsNothingMore) {
  FakeGateway gw;
  gw.script({{503, {{"Retry-After", "30"}}, "busy"}});
  ZanuContext ctx;
  Json body = {{"model", "m"}};
  std::promise<Result<ZanuGatewayResult>> done;
  std::thread t([&] { done.set_value(zanuCallGateway(ctx, "w-3101", "c", "", body, nullptr)); });
  ASSERT_TRUE(test::eventually([&] { return gw.hits() == 1; }));
  ctx.cancel();
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  t.join();
  auto res = fut.get();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message, "context canceled");
  EXPECT_EQ(gw.hits(), 1u);
  EXPECT_EQ(body["stream"], true);
}

TEST_F(ZanuTurns, AJSONReplyArrivesAsOneTextEvent) {
  FakeGateway gw;
  GatewayReply whole{200, {{"Content-Type", "application/json"}}, R"({"content":[{"type":"text","text":"whole"}],"stop_reason":"end_turn"})"};
  gw.script({whole});
  auto events = runTurn("hi");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], TJ(R"({"type":"text","text":"whole"})"));
}

// A reply with neither text nor a tool call is no answer: the turn ends failed with the
// reason, in the events, and in the conversation and the snapshot beside the outcome text.
TEST_F(ZanuTurns, AnEmptyReplyEndsTheTurnFailedWithItsReason) {
  const std::string thinkingOnly =
      test::sseEvent({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}}}}) +
      test::sseEvent({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "hmm"}}}}) +
      test::sseEvent({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}});
  struct Case {
    std::string name;
    GatewayReply reply;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"empty stream", {200, {}, sseReply({}, {}, "end_turn")}, "the model sent an empty reply (stop reason: end_turn)"},
      {"blank text", {200, {}, sseReply({"  \n"}, {}, "")}, "the model sent an empty reply (stop reason: none)"},
      {"thinking only", {200, {}, thinkingOnly}, "the model sent an empty reply (stop reason: end_turn)"},
      {"empty JSON", {200, {{"Content-Type", "application/json"}}, R"({"content":[],"stop_reason":"max_tokens"})"},
       "the model sent an empty reply (stop reason: max_tokens)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gw;
    gw.script({c.reply});
    auto events = runTurn("hi " + c.name);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], (Json{{"type", "error"}, {"error", c.reason}}));
    EXPECT_EQ(events.back()["type"], "done");
    auto msgs = sessionMessages();
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[msgs.size() - 2]["content"], "hi " + c.name);
    // The reason stays in the conversation beside the outcome, so a reload still says it.
    const Json outcome{{"role", "assistant"},
                       {"content", Json::array({Json{{"type", "text"}, {"text", "（本轮未生成回复·生成失败）"}},
                                                Json{{"type", "text"}, {"text", c.reason}}})}};
    EXPECT_EQ(msgs.back(), outcome);
    auto cur = agentInspectorLoadCurrent("w-3101");
    Json stored = cur.body["messages"].back();
    stored.erase("id");
    EXPECT_EQ(sortedKeys(stored), sortedKeys(outcome));
  }
  // After a tool ran, a closing reply that adds nothing ends the turn as answered.
  FakeGateway gw;
  gw.script({{200, {}, sseReply({}, {{"toolu_1", "agent_list"}}, "tool_use")}, {200, {}, sseReply({}, {}, "end_turn")}});
  auto events = runTurn("list them");
  EXPECT_EQ(gw.hits(), 2u);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "done");
  for (const auto& e : events) EXPECT_NE(e["type"], "error") << e.dump();
  auto msgs = sessionMessages();
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[msgs.size() - 3]["content"], "list them");
  EXPECT_EQ(msgs[msgs.size() - 2]["content"][0]["type"], "tool_use");
  EXPECT_EQ(msgs.back()["content"][0]["type"], "tool_result");
}

TEST_F(ZanuTurns, LegacyConversationIsImportedOnce) {
  const std::string w2 = home_.home() + "/W2";
  ASSERT_TRUE(mkdirAll(w2 + "/.zanu/dispatcher").has_value());
  ASSERT_TRUE(writeFileAtomic(w2 + "/.zanu/dispatcher/conversation.json",
                              R"([{"role":"user","content":"hi"},{"role":"assistant","content":[{"type":"text","text":"yo"}]}])")
                  .has_value());
  addPane("w-3102", "dispatcher", w2);
  addPane("w-3103", "zanu", home_.home() + "/W3", "", 5);
  addPane("w-3104", "zanu", "");
  test::LogCapture logs;
  warmZanuSessions();
  EXPECT_TRUE(logs.contains("[zanu-warm] registered 2 headless zanu session(s)")) << logs.text();
  EXPECT_TRUE(zanuSessionRegistered("w-3102"));
  EXPECT_FALSE(zanuSessionRegistered("w-3103"));
  EXPECT_FALSE(zanuSessionRegistered("w-3104"));
  EXPECT_FALSE(fs::exists(w2 + "/.zanu/dispatcher"));
  EXPECT_TRUE(fs::exists(w2 + "/.zanu/zanu/conversation.json.bak"));
  auto cur = agentInspectorLoadCurrent("w-3102");
  EXPECT_EQ(sortedKeys(cur.body["messages"]),
            TJ(R"([{"content":"hi","id":1,"role":"user"},{"content":[{"text":"yo","type":"text"}],"id":2,"role":"assistant"}])"));

  // A broken legacy file is moved aside and the snapshots restore the conversation.
  resetZanuSessionsForTests();
  ASSERT_TRUE(writeFileAtomic(w2 + "/.zanu/zanu/conversation.json", "not json").has_value());
  auto s = getZanuSession("w-3102", w2);
  EXPECT_EQ(readFile(w2 + "/.zanu/zanu/conversation.json.bak").value_or(""), "not json");
  EXPECT_FALSE(fs::exists(w2 + "/.zanu/zanu/conversation.json"));
  EXPECT_EQ(s->messages.size(), 2u);
  EXPECT_EQ(s->convID, cur.conversation_id);
}

// A server stopped while turns ran: at the next start each cut turn (a question without an
// answer, or a tool call whose result never came back) ends with the interrupted outcome, once,
// in the conversation and its snapshot; a finished conversation is left alone, and a second
// start adds nothing.
TEST_F(ZanuTurns, TurnsCutByTheServerStopAreMarkedInterruptedOnce) {
  const std::string w2 = home_.home() + "/W2", w3 = home_.home() + "/W3";
  ASSERT_TRUE(mkdirAll(w2).has_value());
  ASSERT_TRUE(mkdirAll(w3).has_value());
  addPane("w-3105", "zanu", w2);
  addPane("w-3106", "zanu", w3);
  auto seed = [](const std::string& agent, const char* messages) {
    aiGatewayCurrentSnapshot cur;
    cur.turn_id = "t-" + agent;
    cur.conversation_id = "c-" + agent;
    cur.status = "thinking";
    cur.body = Json{{"messages", TJ(messages)}};
    ASSERT_TRUE(aiGatewayWriteCurrentSnapshot(agent, cur).has_value());
  };
  seed("w-3101", R"([{"id":1,"role":"user","content":"hi"},{"id":2,"role":"assistant","content":[{"type":"text","text":"yo"}]},
                     {"id":3,"role":"user","content":"write the report"}])");
  seed("w-3105", R"([{"id":1,"role":"user","content":"list files"},
                     {"id":2,"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"agent_list","input":{}}]}])");
  seed("w-3106", R"([{"id":1,"role":"user","content":"hi"},{"id":2,"role":"assistant","content":[{"type":"text","text":"yo"}]}])");
  for (int start = 0; start < 2; ++start) {
    resetZanuSessionsForTests();
    warmZanuSessions();
    for (const char* agent : {"w-3101", "w-3105"}) {
      auto msgs = sessionMessages(agent);
      ASSERT_FALSE(msgs.empty()) << agent;
      EXPECT_EQ(zanuMessageOutcomeKind(msgs.back()), "error") << agent;  // retried like a failure
      EXPECT_EQ(msgs.back()["content"][0]["text"], std::string(kZanuInterruptedOutcome)) << agent;
      Json stored = agentInspectorLoadCurrent(agent).body["messages"];
      int outcomes = 0;
      for (const auto& m : stored) outcomes += zanuMessageOutcomeKind(m).empty() ? 0 : 1;
      EXPECT_EQ(outcomes, 1) << agent << " start " << start << ": " << stored.dump();
      EXPECT_EQ(stored.back()["content"][0]["text"], std::string(kZanuInterruptedOutcome)) << agent;
    }
    auto done = sessionMessages("w-3106");
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(zanuMessageOutcomeKind(done.back()), "");
  }
}

// A long-lived built-in agent keeps in memory what its model can still be sent: after a
// compaction the messages before the summary shrink to their bound, and long replies turn
// after turn keep the conversation within its bytes, every tool call with its result.
TEST_F(ZanuTurns, ConversationHeldWithinItsBound) {
  FakeGateway gw;
  {
    auto s = getZanuSession("w-3101", ws_);
    std::lock_guard lock(s->mu);
    for (int i = 0; i < 300; ++i) {
      s->messages.push_back(Json{{"role", "user"}, {"content", "q " + std::to_string(i)}});
      s->messages.push_back(Json{{"role", "assistant"},
                                 {"content", Json::array({Json{{"type", "tool_use"}, {"id", "t" + std::to_string(i)},
                                                               {"name", "agent_list"}, {"input", Json::object()}}})}});
      s->messages.push_back(Json{{"role", "user"},
                                 {"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "t" + std::to_string(i)},
                                                               {"content", "ok"}}})}});
      s->messages.push_back(Json{{"role", "assistant"}, {"content", Json::array({Json{{"type", "text"}, {"text", "a"}}})}});
    }
    s->messages.push_back(Json{{"role", "user"}, {"content", std::string(kZanuSummaryPrefix) + "so far"}});
    s->messages.push_back(Json{{"role", "assistant"}, {"content", Json::array({Json{{"type", "text"}, {"text", "noted"}}})}});
  }
  runTurn("next");
  auto msgs = sessionMessages();
  size_t summary = 0;
  while (summary < msgs.size() && !(msgs[summary]["content"].is_string() &&
                                    msgs[summary]["content"].get<std::string>().starts_with(kZanuSummaryPrefix))) {
    ++summary;
  }
  ASSERT_LT(summary, msgs.size());
  EXPECT_LE(summary, kZanuKeptBeforeSummary);
  EXPECT_GE(summary, kZanuKeptBeforeSummary - 3);
  EXPECT_EQ(msgs.front()["role"], "user");
  EXPECT_TRUE(msgs.front()["content"].is_string());
  EXPECT_EQ(zanuBalanceToolCalls(msgs), msgs);  // every call still answered
  EXPECT_EQ(msgs.size(), summary + 4);           // the summary, its answer, the turn
  // The model was sent what it was sent before: from the summary on.
  ASSERT_EQ(gw.hits(), 1u);
  EXPECT_EQ(gw.seen()[0].body["messages"].size(), 3u);

  // Replies of 600 KiB turn after turn: the oldest go past 4 MiB, the latest turns stay.
  gw.script({{200, {}, sseReply({std::string(600u << 10, 'x')}, {}, "end_turn")}});
  for (int i = 0; i < 12; ++i) {
    runTurn("long " + std::to_string(i));
    msgs = sessionMessages();
    ASSERT_LE(zanuConversationBytes(msgs), kZanuConversationBytes) << i;
    EXPECT_FALSE(zanuSeedCachesHeld("w-3101")) << i;  // between turns, the conversation is held once
    EXPECT_EQ(msgs[msgs.size() - 2]["content"], "long " + std::to_string(i));
  }
  EXPECT_TRUE(msgs.front()["content"].is_string());
  EXPECT_GE(msgs.size(), 10u);  // six turns of 600 KiB fit
}

// The caches that spare a turn's rounds writing the whole conversation again each hold a copy
// of it: the rounds of a turn use them, and the turn lets them go however it ends, so an agent
// left idle holds its conversation once, however long it has talked.
TEST_F(ZanuTurns, ATurnLetsItsCachesGoWhenItEnds) {
  FakeGateway gw;
  const std::string toolRound = sseReply({}, {{"toolu_1", "agent_list"}}, "tool_use");
  struct Case {
    const char* name;
    std::vector<GatewayReply> script;
    bool laterRoundsSeedFromMemory;
  } cases[] = {
      {"answered in two rounds", {{200, {}, toolRound}, {200, {}, sseReply({"done"}, {}, "end_turn")}}, true},
      {"refused", {{401, {}, "no"}}, false},
      {"stopped at the round limit", {{200, {}, toolRound}}, true},
  };
  for (const auto& c : cases) {
    gw.script(c.script);
    const size_t hits = zanuSeedMemoryHits();
    runTurn(std::string("go: ") + c.name);
    EXPECT_EQ(zanuSeedMemoryHits() > hits, c.laterRoundsSeedFromMemory) << c.name;
    EXPECT_FALSE(zanuSeedCachesHeld("w-3101")) << c.name;
    auto s = getZanuSession("w-3101", ws_);
    std::lock_guard lock(s->mu);
    EXPECT_TRUE(s->requestCache.empty()) << c.name;
    EXPECT_GT(s->messages.size(), 1u) << c.name;
  }
}

// Where a conversation may be cut: never inside a tool call and its result, never past the
// turn being answered, and not at all within the bounds.
TEST(ZanuConversationBound, CutsOnlyBeforeAUsersText) {
  auto user = [](const std::string& t) { return Json{{"role", "user"}, {"content", t}}; };
  auto big = [](size_t n) {
    return Json{{"role", "assistant"}, {"content", Json::array({Json{{"type", "text"}, {"text", std::string(n, 'x')}}})}};
  };
  auto call = Json{{"role", "assistant"},
                   {"content", Json::array({Json{{"type", "tool_use"}, {"id", "t1"}, {"name", "n"}, {"input", Json::object()}}})}};
  auto result = Json{{"role", "user"},
                     {"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", std::string(3u << 20, 'r')}}})}};
  struct Case {
    const char* name;
    ZanuMessages in;
    size_t dropped;
  };
  const std::vector<Case> cases = {
      {"within the bounds", {user("a"), big(10), user("b"), big(10)}, 0},
      {"past the bytes: the first turn goes", {user("a"), big(3u << 20), user("b"), big(2u << 20)}, 2},
      {"a tool result is no place to start", {user("a"), call, result, big(2u << 20), user("b"), big(10)}, 4},
      {"the last turn stays however large", {user("a"), big(10), user("b"), big(5u << 20)}, 2},
      {"a summary in reach: nothing before it goes under 200", {user("a"), user(std::string(kZanuSummaryPrefix) + "s"), big(10)}, 0},
  };
  for (const auto& c : cases) {
    ZanuMessages m = c.in;
    EXPECT_EQ(zanuTrimConversation(m), c.dropped) << c.name;
    EXPECT_EQ(m.size(), c.in.size() - c.dropped) << c.name;
    ASSERT_FALSE(m.empty()) << c.name;
    EXPECT_TRUE(m.front()["content"].is_string()) << c.name;
  }
}

TEST(ZanuCLI, CommandsOfAgentTypes) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"claude", "claude"}, {"zanu-claude", "claude"}, {"codex", "codex"}, {"cursor", "cursor-agent"},
      {"hermes", "hermes"}, {"copilot", "copilot"}, {"kiro-cli", "kiro-cli"}, {"opencode", "opencode"},
      {"zanu", ""}, {"gemini", ""}, {"openclaw", ""}, {"", ""}};
  for (const auto& [type, cmd] : cases) EXPECT_EQ(cliCommandForAgentType(type), cmd) << type;
}

}  // namespace
}  // namespace zanu

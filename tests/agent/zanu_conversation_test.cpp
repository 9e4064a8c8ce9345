#include "agent/zanu_conversation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "agent/zanu_request.h"
#include "base/files.h"
#include "core/db.h"
#include "core/global_config.h"
#include "gateway/history_files.h"
#include "gateway/value_helpers.h"
#include "history/inspector_current.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

Json J(const char* text) { return Json::parse(text); }

ZanuMessages list(const char* text) {
  Json j = Json::parse(text);
  return ZanuMessages(j.begin(), j.end());
}

Json asJson(const ZanuMessages& m) { return Json(m); }

const std::string kStub(kZanuToolResultStub);

TEST(ZanuBalance, Table) {
  struct Case {
    const char* name;
    const char* in;
    Json want;
  };
  Json stubA = {{"type", "tool_result"}, {"tool_use_id", "a"}, {"content", kStub}};
  Json stubB = {{"type", "tool_result"}, {"tool_use_id", "b"}, {"content", kStub}};
  const char* twoCalls =
      R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}},{"type":"tool_use","id":"b","name":"y","input":{}}]})";
  std::vector<Case> cases = {
      {"two calls then a plain user string",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}},{"type":"tool_use","id":"b","name":"y","input":{}}]},
           {"role":"user","content":"next","id":7}])",
       Json::array({J(twoCalls), {{"role", "user"}, {"content", Json::array({stubA, stubB, {{"type", "text"}, {"text", "next"}}})}}})},
      {"a call at the very end",
       R"([{"role":"user","content":"hi"},{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}}]}])",
       Json::array({J(R"({"role":"user","content":"hi"})"),
                    J(R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}}]})"),
                    {{"role", "user"}, {"content", Json::array({stubA})}}})},
      {"one of two answered: stubs first",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}},{"type":"tool_use","id":"b","name":"y","input":{}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"b","content":"ok"}]}])",
       Json::array({J(twoCalls), {{"role", "user"}, {"content", Json::array({stubA, J(R"({"type":"tool_result","tool_use_id":"b","content":"ok"})")})}}})},
      {"next message from the assistant gets its own stub message",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}}]},{"role":"assistant","content":"later"}])",
       Json::array({J(R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}}]})"),
                    {{"role", "user"}, {"content", Json::array({stubA})}},
                    J(R"({"role":"assistant","content":"later"})")})},
      {"blank user string joins as nothing",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}}]},{"role":"user","content":"  "}])",
       Json::array({J(R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}}]})"),
                    {{"role", "user"}, {"content", Json::array({stubA})}}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asJson(zanuBalanceToolCalls(list(c.in))), c.want) << c.name;
    ZanuMessages inPlace = list(c.in);
    zanuBalanceToolCallsInPlace(inPlace);
    EXPECT_EQ(asJson(inPlace), c.want) << c.name;
  }
  // Nothing to do: the same messages in the same order.
  const char* fine =
      R"([{"role":"user","content":"a"},{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"x","input":{}}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"r"}]},{"role":"assistant","content":"done"}])";
  EXPECT_EQ(asJson(zanuBalanceToolCalls(list(fine))), J(fine));
  ZanuMessages inPlace = list(fine);
  zanuBalanceToolCallsInPlace(inPlace);
  EXPECT_EQ(asJson(inPlace), J(fine));
}

TEST(ZanuOutcome, MessageKinds) {
  struct Case {
    const char* msg;
    std::string kind;
  };
  std::vector<Case> cases = {
      {R"({"role":"assistant","content":[{"type":"text","text":"（本轮未生成回复·已停止）"}]})", "cancelled"},
      {R"({"role":"assistant","content":[{"type":"text","text":"（本轮未生成回复·生成失败）"}]})", "error"},
      {R"({"role":"assistant","content":[{"type":"thinking","thinking":"x"},{"type":"text","text":"⟦zanu-turn-outcome⟧ failed"}]})", "error"},
      {R"({"role":"assistant","content":[{"type":"text","text":"ok 已停止"}]})", ""},
      {R"({"role":"assistant","content":"（本轮未生成回复·已停止）"})", ""},  // plain string never counts
      {R"({"role":"user","content":[{"type":"text","text":"（本轮未生成回复·已停止）"}]})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(zanuMessageOutcomeKind(J(c.msg)), c.kind) << c.msg;
}

TEST(ZanuChatShape, ToolCallsAndResults) {
  Json chat = J(R"([
    {"role":"system","content":"sys"},
    {"role":"user","content":"q"},
    {"role":"assistant","content":" ","reasoning_content":" think ","tool_calls":[
      {"id":" c1 ","function":{"name":" todo_list ","arguments":"{\"status\":\"done\"}"}},
      {"id":"c2","function":{"name":"agent_list","arguments":"not json"}}]},
    {"role":"tool","tool_call_id":"c1","content":" r1 "},
    {"role":"tool","tool_call_id":"c2","content":5},
    {"role":"assistant","content":[{"type":"text","text":" fine "}],"reasoning_content":"."}
  ])");
  Json want = J(R"([
    {"role":"user","content":"q"},
    {"role":"assistant","content":[{"type":"thinking","thinking":"think","signature":""},
      {"type":"tool_use","id":"c1","name":"todo_list","input":{"status":"done"}},
      {"type":"tool_use","id":"c2","name":"agent_list","input":{}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"r1"},{"type":"tool_result","tool_use_id":"c2","content":""}]},
    {"role":"assistant","content":[{"type":"text","text":"fine"}]}
  ])");
  EXPECT_EQ(asJson(zanuMessagesFromChatShape(chat)), want);
  // The body reader takes the chat road only without a "system" key.
  EXPECT_EQ(asJson(zanuMessagesFromCurrentBody(Json{{"messages", chat}})), want);
  Json anthropic = {{"system", "s"},
                    {"messages", J(R"([{"id":1,"role":"user","content":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}}]},
                                        {"id":2,"role":"assistant","content":"  "},{"id":3,"role":"user","content":"b"}])")}};
  EXPECT_EQ(asJson(zanuMessagesFromCurrentBody(anthropic)),
            J(R"([{"role":"user","content":[{"type":"text","text":"a"}]},{"role":"user","content":"b"}])"));
}

TEST(ZanuRequestMessages, SummaryStartAndMarkerForms) {
  const std::string summary = std::string(kZanuSummaryPrefix) + "S";
  ZanuMessages msgs;
  for (int i = 0; i < 60; ++i) {
    if (i == 39) {
      msgs.push_back(Json{{"role", "user"}, {"content", summary}});
    } else {
      msgs.push_back(Json{{"role", i % 2 ? "assistant" : "user"}, {"content", "m" + std::to_string(i)}});
    }
  }
  Json sent = zanuRequestMessages(msgs);
  ASSERT_EQ(sent.size(), 21u);
  EXPECT_EQ(sent[0]["content"], summary);
  EXPECT_EQ(sent.back(), J(R"({"role":"assistant","content":[{"type":"text","text":"m59","cache_control":{"type":"ephemeral"}}]})"));
  EXPECT_EQ(msgs.back()["content"], "m59");  // the session's list is never changed

  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  std::vector<Case> cases = {
      {"blank string left out; extra keys of the last message dropped",
       R"([{"role":"user","content":"   "},{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"r"}],"id":4,"x":1}])",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"r","cache_control":{"type":"ephemeral"}}]}])"},
      {"annotations stripped from earlier messages",
       R"([{"id":1,"role":"user","content":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}}]},{"role":"assistant","content":"b"}])",
       R"([{"role":"user","content":[{"type":"text","text":"a"}]},{"role":"assistant","content":[{"type":"text","text":"b","cache_control":{"type":"ephemeral"}}]}])"},
      {"mixed list ending in a non-object stays as it is",
       R"([{"role":"user","content":[{"type":"text","text":"a"},"raw"],"k":1}])",
       R"([{"role":"user","content":[{"type":"text","text":"a"},"raw"],"k":1}])"},
      {"other content taken unchanged", R"([{"role":"user","content":{"weird":true}}])",
       R"([{"role":"user","content":{"weird":true}}])"},
      {"empty list", "[]", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(zanuRequestMessages(list(c.in)), J(c.want)) << c.name;

  // The request body written without copying the messages is the body holding
  // zanuRequestMessages, byte for byte, with "messages" kept at its place among the keys.
  std::vector<ZanuMessages> lists = {msgs, list(R"([{"role":"user","content":"a <b> & \"c\"\n\u2028 é"},
      {"id":3,"role":"assistant","content":[{"type":"text","text":"x","cache_control":{"type":"ephemeral"}},{"type":"tool_use","id":"t","name":"n","input":{"k":1.5}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"r"}]}])")};
  for (const auto& c : cases) lists.push_back(list(c.in));
  for (const auto& l : lists) {
    Json body = Json{{"model", "m"}, {"max_tokens", 2048}, {"system", J(R"([{"type":"text","text":"S"}])")}, {"messages", nullptr},
                     {"stream", true}};
    Json whole = body;
    whole["messages"] = zanuRequestMessages(l);
    EXPECT_EQ(zanuEncodeRequestBody(body, l), toJSON(whole)) << toJSON(Json(l));
  }
}

// With the cache, a request body is what a full write gives, round after round, whatever changed:
// appended messages, an earlier message edited, one inserted or removed, numbers of another kind,
// members reordered, an "id" added, the summary start moving. Only changed messages are written.
TEST(ZanuRequestMessages, CachedEncodingMatchesAFullWriteOverRounds) {
  Json body = Json{{"model", "m"}, {"max_tokens", 2048}, {"messages", nullptr}, {"stream", true}};
  ZanuMessages msgs = list(R"([{"role":"user","content":"a <b> \n é"},
      {"role":"assistant","content":[{"type":"text","text":"x"},{"type":"tool_use","id":"t","name":"n","input":{"k":1}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"r"}]}])");
  struct Round {
    const char* name;
    std::function<void(ZanuMessages&)> change;
    size_t written;  // messages the round writes afresh (the last one is never cached)
  };
  const std::vector<Round> rounds = {
      {"first request", [](ZanuMessages&) {}, 2},
      {"unchanged", [](ZanuMessages&) {}, 0},
      {"appended", [](ZanuMessages& m) { m.push_back(J(R"({"role":"assistant","content":"y"})")); }, 1},
      {"earlier text edited", [](ZanuMessages& m) { m[0]["content"] = "a2"; }, 1},
      {"number kind changed", [](ZanuMessages& m) { m[1]["content"][1]["input"]["k"] = 1.0; }, 1},
      {"negative zero", [](ZanuMessages& m) { m[1]["content"][1]["input"]["k"] = -0.0; }, 1},
      {"members reordered",
       [](ZanuMessages& m) { m[0] = Json{{"content", m[0]["content"]}, {"role", "user"}}; }, 1},
      {"id added (stripped when sent)",
       [](ZanuMessages& m) { m[2]["id"] = 3; m[2]["content"][0]["cache_control"] = J(R"({"type":"ephemeral"})"); }, 1},
      {"inserted in the middle",
       [](ZanuMessages& m) { m.insert(m.begin() + 1, J(R"({"role":"user","content":"mid"})")); }, 3},
      {"removed from the middle", [](ZanuMessages& m) { m.erase(m.begin() + 1); }, 2},
      {"blank message left out", [](ZanuMessages& m) { m[0]["content"] = "  "; }, 0},
      {"summary start",
       [](ZanuMessages& m) {
         m.push_back(Json{{"role", "user"}, {"content", std::string(kZanuSummaryPrefix) + "S"}});
         m.push_back(J(R"({"role":"assistant","content":"after"})"));
       },
       1},
      {"shortened", [](ZanuMessages& m) { m.resize(2); }, 0},
  };
  ZanuRequestEncodeCache cache;
  for (const auto& r : rounds) {
    r.change(msgs);
    size_t before = cache.written();
    std::string cached = zanuEncodeRequestBody(body, msgs, &cache);
    Json whole = body;
    whole["messages"] = zanuRequestMessages(msgs);
    EXPECT_EQ(cached, toJSON(whole)) << r.name;
    EXPECT_EQ(cached, zanuEncodeRequestBody(body, msgs)) << r.name;
    EXPECT_EQ(cache.written() - before, r.written) << r.name;
  }
}

// Numbering in place gives what the gateway's numbering of a copy gives, for bodies already
// numbered (left alone, "history" kept), partly numbered, with non-object items and "input" lists.
TEST(ZanuRequestMessages, NumberingInPlaceMatchesTheGateways) {
  const char* bodies[] = {
      R"({"model":"m","history":[1],"messages":[{"role":"user","content":"a"},"raw",{},{"id":9,"role":"assistant","content":"b"}]})",
      R"({"history":"h","messages":[{"id":1,"role":"user","content":"a"},{"id":5,"role":"assistant","content":"b"}]})",
      R"({"messages":[{"id":0,"role":"user","content":"a"}]})",
      R"({"input":[{"type":"message","id":"msg_1"},{"type":"function_call"}],"messages":[]})",
      R"({"messages":[{"role":"user"}],"input":[{"a":1}]})",
      R"({})",
      R"("text")",
      R"([{"role":"user"}])",
  };
  for (const char* text : bodies) {
    Json body = J(text);
    Json want = aiGatewayAnnotateCurrentBodyHistoryIDs("w-3101", body);
    zanuNumberHistoryItems(body);
    EXPECT_EQ(body, want) << text;
  }
}

TEST(ZanuRetryDelay, RetryAfterAndJitter) {
  using namespace std::chrono;
  EXPECT_EQ(zanuRetryDelay(0, "2.5"), milliseconds(2500));
  EXPECT_EQ(zanuRetryDelay(3, " 120 "), seconds(60));
  struct Case {
    int attempt;
    const char* retryAfter;
    double base;
  };
  std::vector<Case> cases = {{0, "0", 0.5}, {0, "", 0.5}, {1, "-3", 1}, {2, "Wed, 21 Oct 2015 07:28:00 GMT", 2},
                             {3, "x", 4}, {4, "", 8}, {9, "", 8}};
  for (const auto& c : cases) {
    double got = duration<double>(zanuRetryDelay(c.attempt, c.retryAfter)).count();
    EXPECT_LE(got, c.base) << c.attempt << " " << c.retryAfter;
    EXPECT_GE(got, c.base * 0.751 - 1e-9) << c.attempt << " " << c.retryAfter;
  }
}

TEST(ZanuCutBytes, WholeCharacters) {
  EXPECT_EQ(zanuCutBytes("abc", 3), "abc");
  EXPECT_EQ(zanuCutBytes("abcd", 3), "abc…");
  // "é" is two bytes: a cut inside it drops the whole character.
  EXPECT_EQ(zanuCutBytes("aé", 2), "a…");
  EXPECT_EQ(zanuCutBytes("中文", 4), "中…");
  EXPECT_EQ(zanuCutBytes("中文", 6), "中文");
}

class ZanuSnapshots : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    ws_ = home_.home() + "/ws";
    ASSERT_TRUE(mkdirAll(ws_).has_value());
    ASSERT_TRUE(db()->exec("INSERT INTO agent_config (pane_id, termd_port, agent_type, workspace) VALUES ('w-3101:main.0', 1, 'zanu', ?)",
                           {ws_})
                    .has_value());
  }
  void writeCurrent(const Json& record) {
    aiGatewayCurrentSnapshot s = aiGatewayCurrentSnapshot::fromJson(record);
    ASSERT_TRUE(aiGatewayWriteCurrentSnapshot("w-3101", s).has_value());
  }
  void writeReply(const Json& record) {
    ASSERT_TRUE(aiGatewayWriteReplySnapshot("w-3101", aiGatewayReplySnapshot::fromJson(record)).has_value());
  }
  test::TempHome home_;
  std::string ws_;
};

TEST_F(ZanuSnapshots, RestoreRules) {
  writeCurrent(J(R"({"conversation_id":"c1","body":{"messages":[
      {"role":"user","content":"hi"},
      {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"agent_list","input":{}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r"}]}]}})"));
  writeReply(J(R"({"turn_id":"t","conversation_id":"c1","status":"completed","items":[
      {"type":"text","text":"old"},{"type":"tool_use","tool_id":"t1","name":"agent_list","input":{}},
      {"type":"text","text":"  new answer "}]})"));
  // Other conversation: nothing.
  EXPECT_TRUE(zanuRestoreSessionMessages("w-3101", "c2").empty());
  // The reply adds what follows the last known tool call; ids are gone.
  ZanuMessages got = zanuRestoreSessionMessages("w-3101", "c1");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FALSE(got[0].contains("id"));
  EXPECT_EQ(got[3], J(R"({"role":"assistant","content":[{"type":"text","text":"new answer"}]})"));
  // A slash acknowledgement never adds a message.
  writeReply(J(R"({"turn_id":"slash-ack","conversation_id":"c1","status":"completed","items":[{"type":"text","text":"✅"}]})"));
  EXPECT_EQ(zanuRestoreSessionMessages("w-3101", "c1").size(), 3u);
}

// The server stopped after the agent wrote its next question and before the turn that was to
// answer it recorded anything: reply.json still holds the answer before, which the conversation
// holds already (its history id). The question is left unanswered, never given that answer.
TEST_F(ZanuSnapshots, AReplyTheConversationHoldsIsNotTheNextQuestionsAnswer) {
  struct Case {
    int64_t replyHistoryID;
    size_t restored;
  };
  const std::vector<Case> cases = {
      {2, 3},  // the answer before, message 2: the question stays last
      {3, 3},  // the question's own id: not an answer
      {4, 4},  // the message after the question: its answer
      {0, 4},  // a reply that names no message is taken as before
  };
  writeCurrent(J(R"({"conversation_id":"c1","body":{"messages":[
      {"id":1,"role":"user","content":"first"},
      {"id":2,"role":"assistant","content":[{"type":"text","text":"First answer"}]},
      {"id":3,"role":"user","content":"second"}]}})"));
  for (const Case& c : cases) {
    Json reply = J(R"({"turn_id":"t","conversation_id":"c1","status":"completed","items":[{"type":"text","text":"First answer"}]})");
    if (c.replyHistoryID != 0) reply["history_id"] = c.replyHistoryID;
    writeReply(reply);
    ZanuMessages got = zanuRestoreSessionMessages("w-3101", "c1");
    ASSERT_EQ(got.size(), c.restored) << c.replyHistoryID;
    EXPECT_EQ(got.back().value("role", ""), c.restored == 3 ? "user" : "assistant") << c.replyHistoryID;
  }
}

// A tool call the model wrote as DSML markup ran as a rescued tool-use block; the reply items
// hold the markup as text. Restoring gives the turn as it ran: the final answer alone after the
// tool result, and markup in a reply not yet taken becomes the tool call it stood for.
TEST_F(ZanuSnapshots, RestoresARescuedTurnAsItRan) {
  writeCurrent(J(R"({"conversation_id":"c1","body":{"messages":[
      {"role":"user","content":"what is left?"},
      {"role":"assistant","content":[{"type":"text","text":"Let me look."},
        {"type":"tool_use","id":"dsml_rescue_0_0_0","name":"todo_list","input":{"status":"done"}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"dsml_rescue_0_0_0","content":"[]"}]}]}})"));
  writeReply(J(R"({"turn_id":"t","conversation_id":"c1","status":"completed","items":[
      {"type":"text","text":"Let me look.\n<｜｜DSML｜｜invoke name=\"todo_list\"><｜｜DSML｜｜parameter name=\"status\" string=\"true\">done</｜｜DSML｜｜parameter></｜｜DSML｜｜invoke>"},
      {"type":"text","text":"Nothing is left."}]})"));
  ZanuMessages got = zanuRestoreSessionMessages("w-3101", "c1");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3], J(R"({"role":"assistant","content":[{"type":"text","text":"Nothing is left."}]})"));

  // The round limit ended the turn on a reply whose call is still markup: it comes back as the
  // call, paired with the placeholder result.
  writeReply(J(R"({"turn_id":"t","conversation_id":"c1","status":"completed","items":[
      {"type":"text","text":"Let me look.\n<||DSML||invoke name=\"todo_list\"><||DSML||parameter name=\"status\" string=\"true\">done</||DSML||parameter></||DSML||invoke>"},
      {"type":"text","text":"Again.<||DSML||invoke name=\"agent_list\"></||DSML||invoke>"}]})"));
  got = zanuRestoreSessionMessages("w-3101", "c1");
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[3], J(R"({"role":"assistant","content":[{"type":"text","text":"Again."},
      {"type":"tool_use","id":"dsml_rescue_1_0_0","name":"agent_list","input":{}}]})"));
  ASSERT_TRUE(got[4]["content"].is_array());
  EXPECT_EQ(got[4]["content"][0]["tool_use_id"], "dsml_rescue_1_0_0");
}

// The built-in agent names the model of the provider that serves its pane: the "zanu" slot's
// provider when the slot is set, the pane's own provider choice above that, its row's model first.
TEST_F(ZanuSnapshots, ModelOfTheProviderThatServesThePane) {
  Json cfg = J(R"({"providers":{"default":{"claude":"anth","zanu":"chat"},"items":[
      {"key":"anth","protocol":"anthropic","url":"http://127.0.0.1:1","defaultModel":"deepseek-v4-pro"},
      {"key":"chat","protocol":"openai","url":"http://127.0.0.1:1/v1","defaultModel":"chat-model",
       "defaultModels":{"claude":"chat-claude-model"}},
      {"key":"own","protocol":"openai","url":"http://127.0.0.1:1/v1","defaultModel":"own-model"}]}})");
  ASSERT_TRUE(writeGlobalJSONConfig(cfg).has_value());
  EXPECT_EQ(zanuModel("w-3101"), "chat-claude-model");
  cfg["providers"]["items"][1].erase("defaultModels");
  ASSERT_TRUE(writeGlobalJSONConfig(cfg).has_value());
  EXPECT_EQ(zanuModel("w-3101"), "chat-model");
  // Without a "zanu" slot the pane is served by the "claude" slot's provider.
  cfg["providers"]["default"].erase("zanu");
  ASSERT_TRUE(writeGlobalJSONConfig(cfg).has_value());
  EXPECT_EQ(zanuModel("w-3101"), "deepseek-v4-pro");
  ASSERT_TRUE(db()->exec("UPDATE agent_config SET config = ? WHERE pane_id = 'w-3101:main.0'",
                         {R"({"runtime_ai":{"provider_name":"own"}})"})
                  .has_value());
  EXPECT_EQ(zanuModel("w-3101"), "own-model");
  ASSERT_TRUE(db()->exec("UPDATE agent_config SET default_model = 'pane-model' WHERE pane_id = 'w-3101:main.0'").has_value());
  EXPECT_EQ(zanuModel("w-3101"), "pane-model");
}

TEST_F(ZanuSnapshots, SnapshotWithoutConversationRestoresForAnyID) {
  writeCurrent(J(R"({"body":{"messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"yo"}]}})"));
  EXPECT_EQ(zanuRestoreSessionMessages("w-3101", "anything").size(), 2u);
}

TEST_F(ZanuSnapshots, SeedKeepsLeadingSystemAndOutcomeAttachesOnce) {
  writeCurrent(J(R"({"conversation_id":"c1","model":"m","body":{"model":"m","messages":[{"role":"system","content":"S"},{"role":"user","content":"x"}]}})"));
  zanuSeedCurrentSnapshot("w-3101", "c9", list(R"([{"role":"user","content":"a"},{"role":"assistant","content":"b"}])"));
  auto cur = agentInspectorLoadCurrent("w-3101");
  EXPECT_EQ(cur.conversation_id, "c9");
  EXPECT_EQ(cur.model, "m");
  EXPECT_EQ(cur.status, "completed");
  EXPECT_EQ(cur.conversation_ids, std::vector<std::string>{"c9"});
  EXPECT_EQ(cur.body["model"], "m");
  EXPECT_EQ(sortedKeys(cur.body["messages"]),
            sortedKeys(J(R"([{"id":1,"role":"system","content":"S"},{"id":2,"role":"user","content":"a"},{"id":3,"role":"assistant","content":"b"}])")));
  zanuAttachOutcomeToSnapshot("w-3101", "cancelled");
  zanuAttachOutcomeToSnapshot("w-3101", "error");
  cur = agentInspectorLoadCurrent("w-3101");
  ASSERT_EQ(cur.body["messages"].size(), 4u);
  EXPECT_EQ(sortedKeys(cur.body["messages"][3]),
            sortedKeys(J(R"({"id":4,"role":"assistant","content":[{"type":"text","text":"（本轮未生成回复·已停止）"}]})")));
  // current.json is a relative link into the conversation's folder.
  std::string link = ws_ + "/.zanu/history/current.json";
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_symlink(link, ec));
  EXPECT_EQ(std::filesystem::read_symlink(link, ec).string(), "chat/c9/current.json");
}

// The snapshot writer with its cache gives toJSONIndent's bytes, record after record, whatever
// changed in body.messages or around it; unchanged elements are not written again.
TEST(ZanuSnapshotEncode, CachedWriteMatchesToJSONIndent) {
  Json record = J(R"({"turn_id":"","agent_id":"w-3101","headers":{},"body":{"max_tokens":2048,"messages":[
      {"content":"a <b> \n \u2028 é","id":1,"role":"user"},
      {"content":[{"text":"x","type":"text"},{"id":"t","input":{"k":1,"e":{},"l":[]},"name":"n","type":"tool_use"}],"id":2,"role":"assistant"}],
      "model":"m","system":[{"text":"S","type":"text"}],"tools":[]},"max_history_id":2,"status":"completed"})");
  struct Round {
    const char* name;
    std::function<void(Json&)> change;
    size_t written;
  };
  const std::vector<Round> rounds = {
      {"first write", [](Json&) {}, 2},
      {"unchanged", [](Json&) {}, 0},
      {"appended, fields around changed",
       [](Json& r) {
         r["body"]["messages"].push_back(J(R"({"content":[{"content":"r","tool_use_id":"t","type":"tool_result"}],"id":3,"role":"user"})"));
         r["max_history_id"] = 3;
         r["status"] = "thinking";
         r["body"]["model"] = "m2";
       },
       1},
      {"earlier message edited", [](Json& r) { r["body"]["messages"][0]["content"] = "a2"; }, 1},
      {"number kind changed", [](Json& r) { r["body"]["messages"][1]["content"][1]["input"]["k"] = 1.0; }, 1},
      {"inserted", [](Json& r) { r["body"]["messages"].insert(r["body"]["messages"].begin(), J(R"({"role":"system","content":"S"})")); }, 4},
      {"non-object element", [](Json& r) { r["body"]["messages"][1] = "raw"; }, 1},
      {"messages emptied", [](Json& r) { r["body"]["messages"] = Json::array(); }, 0},
      {"messages back", [](Json& r) { r["body"]["messages"] = J(R"([{"role":"user","content":"z"}])"); }, 1},
      {"body without messages", [](Json& r) { r["body"].erase("messages"); }, 0},
      {"no body", [](Json& r) { r.erase("body"); }, 0},
  };
  ZanuSnapshotEncodeCache cache;
  for (const auto& r : rounds) {
    r.change(record);
    size_t before = cache.written();
    EXPECT_EQ(cache.write(record), toJSONIndent(record, true)) << r.name;
    EXPECT_EQ(cache.written() - before, r.written) << r.name;
  }
}

std::string readCurrentBytes(const std::string& ws) { return readFile(ws + "/.zanu/history/current.json").value_or(""); }

// Seeding again from the snapshot kept in memory (taking over the messages it already holds)
// writes exactly what seeding from the file writes, round after round.
TEST_F(ZanuSnapshots, SeedingFromMemoryWritesWhatTheFileWould) {
  writeCurrent(J(R"({"conversation_id":"c1","provider":"claude","model":"m","url":"http://u","method":"POST",
      "headers":{"X-A":["1"]},"timestamp":"2026-01-01T00:00:00Z","started_at":"2026-01-01T00:00:00Z",
      "body":{"model":"m","max_tokens":2048,"history":[1],"tools":[{"name":"t"}],"messages":[{"role":"system","content":"S"},{"role":"user","content":"x"}]}})"));
  zanuForgetSeededSnapshots();
  ZanuMessages msgs = list(R"([{"role":"user","content":"a","id":7}])");
  zanuSeedCurrentSnapshot("w-3101", "c9", msgs);
  const std::vector<std::vector<const char*>> rounds = {
      {R"({"role":"assistant","content":[{"type":"text","text":"<b> é"},{"type":"tool_use","id":"t1","name":"agent_list","input":{"n":1.5,"o":{"z":1,"a":[2,{"k":null}]}}}]})",
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r\n"}]})"},
      {R"({"role":"assistant","content":[{"type":"text","text":"next"}]})"},
      {},
      {"edit"}};
  for (const auto& more : rounds) {
    const std::string before = readCurrentBytes(ws_);
    for (const char* m : more) {
      if (std::string_view(m) == "edit") {
        msgs[1]["content"][0]["text"] = "edited";  // an earlier message changed (a compaction, "/clear")
      } else {
        msgs.push_back(J(m));
      }
    }
    size_t hits = zanuSeedMemoryHits();
    zanuSeedCurrentSnapshot("w-3101", "c9", msgs);
    ASSERT_EQ(zanuSeedMemoryHits(), hits + 1);
    const std::string fromMemory = readCurrentBytes(ws_);

    // The same seeding from the file: the earlier result put back, read and seeded again.
    zanuForgetSeededSnapshots();
    ASSERT_TRUE(writeFileAtomic(ws_ + "/.zanu/history/chat/c9/current.json", before).has_value());
    const std::string ts = J(fromMemory.c_str())["updated_at"].get<std::string>();
    auto again = zanuSeededSnapshot("w-3101", "c9", ts, msgs, agentInspectorLoadCurrent("w-3101"));
    ASSERT_TRUE(aiGatewayWriteCurrentSnapshot("w-3101", again).has_value());
    ASSERT_EQ(readCurrentBytes(ws_), fromMemory);
    EXPECT_EQ(J(fromMemory.c_str())["body"]["tools"], J(R"([{"name":"t"}])"));
    zanuSeedCurrentSnapshot("w-3101", "c9", msgs);  // keeps a snapshot in memory for the next round
  }
  // The session's own messages are untouched.
  EXPECT_EQ(msgs[0], J(R"({"role":"user","content":"a","id":7})"));
}

// Once another writer has replaced or removed current.json, the next seeding starts from the file.
TEST_F(ZanuSnapshots, SeedingReadsTheFileAfterAnotherWriter) {
  ZanuMessages msgs = list(R"([{"role":"user","content":"a"}])");
  zanuSeedCurrentSnapshot("w-3101", "c9", msgs);
  size_t hits = zanuSeedMemoryHits();
  // The gateway records a request of its own, as its turn recorder does.
  writeCurrent(J(R"({"conversation_id":"c9","provider":"p2","model":"m2","status":"thinking",
      "body":{"model":"m2","tools":[{"name":"t"}],"messages":[{"role":"user","content":"a"}]}})"));
  zanuSeedCurrentSnapshot("w-3101", "c9", msgs);
  EXPECT_EQ(zanuSeedMemoryHits(), hits);
  auto cur = agentInspectorLoadCurrent("w-3101");
  EXPECT_EQ(cur.provider, "p2");
  EXPECT_EQ(cur.model, "m2");
  EXPECT_EQ(cur.status, "completed");
  EXPECT_EQ(cur.body["tools"], J(R"([{"name":"t"}])"));

  // Removed: the seeding starts from an empty snapshot.
  ASSERT_EQ(::unlink((ws_ + "/.zanu/history/current.json").c_str()), 0);
  ASSERT_EQ(::unlink((ws_ + "/.zanu/history/chat/c9/current.json").c_str()), 0);
  zanuSeedCurrentSnapshot("w-3101", "c9", msgs);
  EXPECT_EQ(zanuSeedMemoryHits(), hits);
  cur = agentInspectorLoadCurrent("w-3101");
  EXPECT_EQ(cur.provider, "");
  EXPECT_FALSE(cur.body.contains("tools"));
  EXPECT_EQ(cur.body["messages"].size(), 1u);
}

}  // namespace
}  // namespace zanu

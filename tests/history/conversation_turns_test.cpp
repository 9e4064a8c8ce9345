#include <gtest/gtest.h>

#include "gateway/reply_loader.h"
#include "history/conversation_turns.h"

namespace zanu {
namespace {

std::vector<Json> turnsOf(const char* body, const char* model = "m") {
  aiGatewayCurrentSnapshot c;
  c.body = Json::parse(body);
  c.model = model;
  return agentInspectorBuildCurrentOnlyPersistedTurns(c);
}

TEST(ConversationTurns, ClaudeExchange) {
  auto turns = turnsOf(R"({"messages":[
    {"role":"user","content":"Fix the test"},
    {"role":"assistant","content":[{"type":"text","text":"Let me look"},{"type":"thinking","thinking":"plan"},
      {"type":"tool_use","id":"t1","name":"Bash","input":{"command":"make test"}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]},
    {"role":"assistant","content":[{"type":"text","text":"Done."}]}]})");
  ASSERT_EQ(turns.size(), 1u);
  Json want = Json::parse(R"({"q":"Fix the test","a":"Done.","steps":[
    {"type":"thinking","text":"Let me look"},{"type":"thinking","text":"plan"},
    {"type":"tool","tools":[{"name":"Bash","arg":"make test","result":"ok"}]},
    {"type":"text","text":"Done."}],"status":"text","ts":0,"start_ts":0,"credit":0,"model":"m"})");
  EXPECT_EQ(turns[0], want) << turns[0].dump();
  EXPECT_TRUE(agentInspectorTurnHasAssistantActivity(turns[0]));
}

TEST(ConversationTurns, ClaudeRules) {
  // A thinking block counts as tool activity: the text beside it is thinking, the answer empty.
  auto t1 = turnsOf(R"({"messages":[{"role":"user","content":"q"},
    {"role":"assistant","content":[{"type":"thinking","thinking":"x"},{"type":"text","text":"The answer"}]}]})");
  ASSERT_EQ(t1.size(), 1u);
  EXPECT_EQ(t1[0]["a"], "");
  EXPECT_EQ(t1[0]["steps"][1], (Json{{"type", "thinking"}, {"text", "The answer"}}));

  // An internal prompt starts no turn; the results after it still reach the earlier entry.
  auto t2 = turnsOf(R"({"messages":[{"role":"user","content":"real"},
    {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"Read","input":{"path":"p"}}]},
    {"role":"user","content":"Perform a web search for the query: x"},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"data"}]}]})");
  ASSERT_EQ(t2.size(), 1u);
  EXPECT_EQ(t2[0]["steps"][0]["tools"][0], (Json{{"name", "Read"}, {"arg", "p"}, {"result", "data"}}));

  // A result before its call: one step; the call fills "arg", the name stays empty.
  auto t3 = turnsOf(R"({"messages":[{"role":"user","content":"q"},
    {"role":"assistant","content":[{"type":"tool_result","tool_use_id":"t9","content":"out"},
      {"type":"tool_use","id":"t9","name":"Bash","input":{"command":"ls"}}]}]})");
  ASSERT_EQ(t3.size(), 1u);
  ASSERT_EQ(t3[0]["steps"].size(), 1u);
  EXPECT_EQ(t3[0]["steps"][0]["tools"][0], (Json{{"name", ""}, {"result", "out"}, {"arg", "ls"}}));

  // Chrome lines are not conversation.
  auto t4 = turnsOf(R"({"messages":[{"role":"user","content":"q"},
    {"role":"assistant","content":[{"type":"text","text":"● Running…"},{"type":"text","text":"real answer"}]}]})");
  ASSERT_EQ(t4.size(), 1u);
  EXPECT_EQ(t4[0]["a"], "real answer");
  EXPECT_EQ(t4[0]["steps"].size(), 1u);
}

TEST(ConversationTurns, ContinuationPrompts) {
  auto turns = turnsOf(R"({"messages":[{"role":"user","content":"Fix it"},
    {"role":"assistant","content":[{"type":"text","text":"Working on it"}]},{"role":"user","content":"continue"},
    {"role":"assistant","content":[{"type":"text","text":"All fixed now."}]}]})");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["q"], "Fix it");
  EXPECT_EQ(turns[0]["a"], "All fixed now.");
  EXPECT_EQ(turns[0]["steps"], Json::parse(R"([{"type":"text","text":"All fixed now."}])"));

  for (const char* yes : {"Go On", "  go   on ", "继续", "keep going"}) EXPECT_TRUE(agentInspectorIsContinuationPrompt(yes)) << yes;
  for (const char* no : {"go on please", "继续。", "please continue", ""}) EXPECT_FALSE(agentInspectorIsContinuationPrompt(no)) << no;

  // Fewer steps and a shorter answer: the earlier ones stay; status and model come along.
  Json e = Json::parse(R"({"q":"Q","a":"a long answer","steps":[{"type":"text","text":"1"},{"type":"text","text":"2"}],"status":"text","model":"m1","start_ts":5})");
  Json c = Json::parse(R"({"q":"continue","a":"short","steps":[{"type":"text","text":"3"}],"status":"done","model":"m2","start_ts":9,"credit":null})");
  Json r = agentInspectorPreferContinuationTurn(e, c);
  EXPECT_EQ(r["q"], "Q");
  EXPECT_EQ(r["a"], "a long answer");
  EXPECT_EQ(r["steps"].size(), 2u);
  EXPECT_EQ(r["status"], "done");
  EXPECT_EQ(r["model"], "m2");
  EXPECT_EQ(r["start_ts"], 5);
  EXPECT_FALSE(r.contains("credit"));
}

TEST(ConversationTurns, InternalAndResponsesBodies) {
  EXPECT_TRUE(turnsOf(R"({"system":"Generate a concise, SENTENCE-CASE title","messages":[{"role":"user","content":"x"}]})").empty());
  auto turns = turnsOf(R"({"input":[
    {"type":"function_call_output","call_id":"c0","output":"early"},
    {"role":"user","content":[{"type":"input_text","text":"Q1"}]}]})");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["status"], "text");
  EXPECT_EQ(turns[0]["steps"], Json::array());
  EXPECT_FALSE(turns[0].contains("role"));
  EXPECT_TRUE(turnsOf(R"({"input":[{"type":"function_call_output","call_id":"c0","output":"x"}]})").empty());
}

TEST(ConversationTurns, ActivityUnixSecondsAndToolLookup) {
  Json obj = Json::parse(R"({"a":" 17 ","b":17,"c":17.9,"d":"17.5","e":"1.7e9","f":true})");
  for (const char* k : {"a", "b", "c"}) EXPECT_EQ(agentInspectorHistoryUnix(obj, k), 17) << k;
  for (const char* k : {"d", "e", "f", "missing"}) EXPECT_EQ(agentInspectorHistoryUnix(obj, k), 0) << k;

  EXPECT_TRUE(agentInspectorTurnHasAssistantActivity(Json::parse(R"({"a":"","steps":[{"type":"tool","tools":[{"name":"x"}]}]})")));
  EXPECT_FALSE(agentInspectorTurnHasAssistantActivity(Json::parse(R"({"a":" ","steps":[{"type":"thinking","text":" "}]})")));

  Json turn = Json::parse(R"({"steps":[{"type":"text","text":"t"},{"type":"tool","tools":[{"name":"A"}]},{"type":"thinking","text":"x"}]})");
  EXPECT_EQ(agentInspectorCurrentHistoryToolFromItem(turn, 1, 0), (Json{{"name", "A"}}));
  EXPECT_FALSE(agentInspectorCurrentHistoryToolFromItem(turn, 1, 1));
  EXPECT_FALSE(agentInspectorCurrentHistoryToolFromItem(turn, 5, 0));
  EXPECT_FALSE(agentInspectorCurrentHistoryToolFromItem(turn, 0, 0));
  EXPECT_FALSE(agentInspectorCurrentHistoryToolFromItem(turn, -1, 0));
}

}  // namespace
}  // namespace zanu

#include <gtest/gtest.h>

#include "base/files.h"
#include "gateway/tool_activity.h"
#include "support/paths.h"

namespace zanu {
namespace {

Json fixtureJSON(const std::string& name) {
  auto text = readFile(std::string(test::sourceRootPath()) + "/tests/fixtures/gateway/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return Json::parse(text.value_or("{}"));
}

std::string entries(const std::vector<Json>& list) { return toJSON(Json(list)); }

TEST(ToolActivity, RequestFixtures) {
  struct Case {
    std::string fixture, want;
  };
  const std::vector<Case> cases = {
      // Only the activity from the last user prompt on; the "tool" role takes tool_call_id.
      {"request_chat.json",
       R"([{"kind":"tool_call","tool_id":"c1","tool_name":"ls","input":"{\"dir\":\".\"}","request_id":"r1"},)"
       R"({"kind":"tool_result","tool_id":"c1","tool_name":"ls","output":"a.txt\nb.txt","request_id":"r1"}])"},
      {"request_anthropic.json",
       R"([{"kind":"tool_call","tool_id":"toolu_1","tool_name":"Read","input":"{\"path\":\"a.txt\"}","request_id":"r1"},)"
       R"({"kind":"tool_result","tool_id":"toolu_1","tool_name":"","output":"hello","request_id":"r1"}])"},
      // function_call_output takes call_id; shell_call is named by its type.
      {"request_responses.json",
       R"([{"kind":"tool_call","tool_id":"call_1","tool_name":"shell","input":"{\"cmd\":[\"make\",\"test\"]}","request_id":"r1"},)"
       R"({"kind":"tool_result","tool_id":"call_1","tool_name":"","output":"ok","request_id":"r1"},)"
       R"({"kind":"tool_call","tool_id":"sh_1","tool_name":"shell_call","input":"","request_id":"r1"}])"},
  };
  for (const auto& c : cases) {
    Json payload{{"body", fixtureJSON(c.fixture)}, {"request_id", " r1 "}, {"timestamp", " "}};
    EXPECT_EQ(entries(aiGatewayExtractToolResultsFromRequest(payload)), c.want) << c.fixture;
  }
  EXPECT_TRUE(aiGatewayExtractToolResultsFromRequest(Json{{"body", Json::object()}}).empty());
}

TEST(ToolActivity, SingleMessagesAndItems) {
  EXPECT_TRUE(aiGatewayToolCallsFromMessage(Json::parse(R"({"role":"Assistant","content":[{"type":"tool_use","id":"x","name":"n"}]})")).empty());
  EXPECT_EQ(entries(aiGatewayToolResultsFromMessage(Json::parse(R"({"role":"tool"})"))),
            R"([{"kind":"tool_result","tool_id":"","tool_name":"","output":""}])");
  struct Case {
    std::string item, want;
  };
  const std::vector<Case> calls = {
      {R"({"type":"function_call","call_id":"c","name":"f","arguments":" {\"a\":1} "})",
       R"([{"kind":"tool_call","tool_id":"c","tool_name":"f","input":"{\"a\":1}"}])"},
      {R"({"type":"function_call","id":"i","name":"f","arguments":{"b":2}})",
       R"([{"kind":"tool_call","tool_id":"i","tool_name":"f","input":"{\"b\":2}"}])"},
      {R"({"type":"function_call","id":"i","name":"f"})", R"([{"kind":"tool_call","tool_id":"i","tool_name":"f","input":""}])"},
      {R"({"type":"shell_call","call_id":"s","action":{"text":"ls -la"}})",
       R"([{"kind":"tool_call","tool_id":"s","tool_name":"shell_call","input":"ls -la"}])"},
      {R"({"type":"tool_use","id":"t","name":"n"})", "[]"},
  };
  for (const auto& c : calls) EXPECT_EQ(entries(aiGatewayToolCallsFromInputItem(Json::parse(c.item))), c.want) << c.item;
  const std::vector<Case> results = {
      {R"({"type":"function_call_output","call_id":"a","tool_call_id":"b","output":"o"})",
       R"([{"kind":"tool_result","tool_id":"a","tool_name":"","output":"o"}])"},
      {R"({"role":"tool","call_id":"a","tool_call_id":"b","content":"o"})",
       R"([{"kind":"tool_result","tool_id":"b","tool_name":"","output":"o"}])"},
      {R"({"type":"message","role":"user"})", "[]"},
  };
  for (const auto& c : results) EXPECT_EQ(entries(aiGatewayToolResultsFromInputItem(Json::parse(c.item))), c.want) << c.item;
}

TEST(ToolActivity, InjectionIntoReplyItems) {
  std::vector<Json> items = {
      Json::parse(R"({"type":"tool_use","tool_id":"toolu_1","name":"Read"})"),
      Json::parse(R"({"type":"tool_use","tool_id":"toolu_1","output":"kept"})"),
      Json::parse(R"({"type":"text","tool_id":"toolu_1"})"),
  };
  Json body = fixtureJSON("request_anthropic.json");
  // A second result for the same id comes later: the first one counts.
  body["messages"].push_back(Json::parse(
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"second"}]})"));
  aiGatewayInjectToolResultsIntoItems(items, body);
  EXPECT_EQ(items[0]["output"], "hello");
  EXPECT_EQ(items[1]["output"], "kept");
  EXPECT_FALSE(items[2].contains("output"));
}

TEST(ToolActivity, TimelineAndTurnFilter) {
  std::vector<Json> events = {
      Json::parse(R"({"kind":"tool_call","turn_id":"t1","index":2,"timestamp":"T","payload":{"tool_id":"a","tool_name":"Bash","arguments":"ls"}})"),
      Json::parse(R"({"kind":"tool_call","turn_id":"t1","index":2,"timestamp":"T","payload":{"tool_id":"a","tool_name":"Bash","arguments":"ls"}})"),
      Json::parse(R"({"kind":"web_search","turn_id":"","index":0,"payload":{"item_id":"ws","status":"searching","payload":{"action":{"query":"q"}}}})"),
      Json::parse(R"({"kind":"other","turn_id":"t2"})"),
      Json::parse(R"({"kind":"tool_call","turn_id":"t2","payload":{"tool_id":"b","tool_name":"X"}})"),
  };
  auto t1 = aiGatewayFilterEventsByTurn(events, " t1 ");
  EXPECT_EQ(t1.size(), 3u);
  EXPECT_EQ(aiGatewayFilterEventsByTurn(events, "").size(), events.size());
  EXPECT_EQ(entries(aiGatewayExtractToolTimeline(t1)),
            R"([{"kind":"tool_call","tool_id":"a","tool_name":"Bash","input":"ls","index":2,"timestamp":"T"},)"
            R"({"kind":"tool_call","tool_id":"ws","tool_name":"web_search_call","input":"q","status":"searching"}])");
  EXPECT_EQ(aiGatewayWebSearchQuery(Json::parse(R"({"search_query":" s ","q":"x"})")), "s");
  EXPECT_EQ(aiGatewayWebSearchQuery(Json::object()), "");
}

TEST(ToolActivity, MessageToolCalls) {
  aiGatewayReplySnapshot reply;
  reply.items = {Json::parse(R"({"type":"tool_use","tool_id":"x","name":"Read","output":"from item"})")};
  EXPECT_TRUE(aiGatewayBuildMessageToolCalls({}, reply).empty());  // no events, no reply tool calls

  reply.tool_calls = {{"x", "Read", R"({"path":"a"})"}, {"n", " ", "nameless"}};
  reply.items.push_back(Json::parse(R"({"type":"tool_use","tool_id":"new","name":"Grep","input":{"p":1},"output":"hit"})"));
  std::vector<Json> events = {
      Json::parse(R"({"kind":"tool_call","index":3,"payload":{"tool_id":"x","tool_name":"Read","arguments":"{\"path\":\"a\"}"}})"),
  };
  auto calls = aiGatewayBuildMessageToolCalls(events, reply);
  std::vector<Json> got;
  for (const auto& c : calls) got.push_back(c.toJson());
  EXPECT_EQ(entries(got), R"([{"name":"Read","input":"{\"path\":\"a\"}","output":"from item","index":3},)"
                          R"({"name":"Grep","input":"{\"p\":1}","output":"hit"}])");

  // Two outputs for one id are merged with a blank line and capped.
  aiGatewayReplySnapshot two;
  two.tool_calls = {{"x", "Read", "in"}};
  two.items = {Json::parse(R"({"type":"tool_use","tool_id":"x","output":"first"})")};
  std::vector<Json> withOutput = {Json::parse(
      R"({"kind":"request","payload":{"body":{"messages":[{"role":"tool","tool_call_id":"x","name":"Read","content":"second"}]}}})")};
  auto merged = aiGatewayBuildMessageToolCalls(withOutput, two);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].output, "second\n\nfirst");
  aiGatewayReplySnapshot big = two;
  big.items = {Json{{"type", "tool_use"}, {"tool_id", "x"}, {"output", std::string(12000, 'b')}}};
  auto capped = aiGatewayBuildMessageToolCalls(withOutput, big);
  EXPECT_EQ(capped[0].output, "second\n\n" + std::string(11992, 'b') + "... [truncated]");
}

TEST(ToolActivity, Compaction) {
  std::string longA = std::string(256, 'a') + "x", longB = std::string(256, 'a') + "y";
  std::vector<aiGatewayMessageToolCall> calls = {
      {" Bash ", longA, "", 1}, {"Bash", longB, "", 2}, {"", "no name", "", 0}, {"Bash", "short", " o ", 0},
  };
  auto out = aiGatewayCompactMessageToolCalls(calls);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (aiGatewayMessageToolCall{"Bash", longA, "", 1}));
  EXPECT_EQ(out[1], (aiGatewayMessageToolCall{"Bash", "short", "o", 0}));
  EXPECT_TRUE(aiGatewayCompactMessageToolCalls({}).empty());
}

}  // namespace
}  // namespace zanu

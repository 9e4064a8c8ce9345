#include <gtest/gtest.h>

#include "base/files.h"
#include "gateway/response_parsing.h"
#include "gateway/value_helpers.h"
#include "support/paths.h"

namespace zanu {
namespace {

std::string fixture(const std::string& name) {
  auto text = readFile(std::string(test::sourceRootPath()) + "/tests/fixtures/gateway/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

// The parsed record as JSON with sorted keys, so one expected text per case.
std::string asJSON(const aiGatewayParsedReply& r) {
  Json calls = Json::array();
  for (const auto& c : r.toolCalls) calls.push_back(c.toJson());
  return aiGatewayJSONString(Json{{"thinking", r.thinking}, {"answer", r.answer}, {"tool_calls", calls},
                                  {"usage", r.usage}, {"stop", r.stopReason}});
}

std::string expect(const std::string& json) { return aiGatewayJSONString(Json::parse(json)); }

TEST(ResponseParsing, Fixtures) {
  struct Case {
    std::string fixture, contentType, want;
  };
  const std::vector<Case> cases = {
      {"reply_chat_stream.txt", "text/event-stream",
       R"({"thinking":"Let me look.","answer":"","tool_calls":[{"tool_id":"call_a","tool_name":"read_file","arguments":"{\"path\":\"a.txt\"}"}],
           "usage":{"prompt_tokens":100,"completion_tokens":5,"total_tokens":105,"prompt_tokens_details":{"cached_tokens":40},
                    "cache_read_input_tokens":40,"input_tokens":60},"stop":"tool_calls"})"},
      {"reply_chat_whole.json", "application/json",
       R"({"thinking":"hmm","answer":"Hello there.","tool_calls":[{"tool_id":"call_b","tool_name":"ls","arguments":"{}"}],
           "usage":{"prompt_tokens":10,"completion_tokens":3,"total_tokens":13},"stop":"stop"})"},
      // No content type: the "event:" lines mark the stream.
      {"reply_anthropic_stream.txt", "",
       R"({"thinking":"Plan.","answer":"Reading it.","tool_calls":[{"tool_id":"toolu_9","tool_name":"Read","arguments":"{\"path\":\"a.txt\"}"}],
           "usage":{"input_tokens":20,"cache_read_input_tokens":80,"output_tokens":31},"stop":"tool_use"})"},
      {"reply_anthropic_whole.json", "application/json",
       R"({"thinking":"deep","answer":"Part one.Part two.","tool_calls":[{"tool_id":"toolu_2","tool_name":"Bash","arguments":"{\"b\":[1],\"cmd\":\"ls\"}"}],
           "usage":{"input_tokens":5,"output_tokens":7},"stop":"end_turn"})"},
      // Output items key their call by call_id, argument events by item_id: two records, as the rules say.
      {"reply_responses_stream.txt", "text/event-stream; charset=utf-8",
       R"({"thinking":"Checking files.","answer":"Done now.","tool_calls":[
           {"tool_id":"ws_1","tool_name":"web_search_call","arguments":"{\"query\":\"zanu\"}"},
           {"tool_id":"call_1","tool_name":"shell","arguments":"{\"cmd\":\"ls\"}"},
           {"tool_id":"fc_1","tool_name":"","arguments":"{\"cmd\":\"ls\"}"}],
           "usage":{"input_tokens":30,"output_tokens":9,"total_tokens":59,"input_tokens_details":{"cached_tokens":20},
                    "cache_read_input_tokens":20},"stop":""})"},
      {"reply_responses_whole.json", "application/json",
       R"({"thinking":"a\nb","answer":"first\nsecond","tool_calls":[
           {"tool_id":"sc","tool_name":"shell_call","arguments":"{\"command\":[\"ls\"]}"},
           {"tool_id":"ct","tool_name":"custom_tool_call","arguments":"patch"}],
           "usage":{"input_tokens":7,"output_tokens":2},"stop":""})"},
      {"reply_error.html", "text/html",
       R"({"thinking":"","answer":"<html><body><h1>502 Bad Gateway</h1></body></html>","tool_calls":[],"usage":{},"stop":""})"},
      {"reply_chat_whole.json", "Text/Event-Stream",
       R"({"thinking":"","answer":"","tool_calls":[],"usage":{},"stop":""})"},
  };
  for (const auto& c : cases) {
    Headers h;
    if (!c.contentType.empty()) h.set("Content-Type", c.contentType);
    EXPECT_EQ(asJSON(aiGatewayParseResponse(h, fixture(c.fixture))), expect(c.want)) << c.fixture << " as " << c.contentType;
  }
}

TEST(ResponseParsing, SSELines) {
  struct Case {
    std::string line, kind;
    bool payload;
  };
  const std::vector<Case> cases = {
      {":x", "ping", false},          {"", "ping", false},       {"\r", "ping", false},
      {"event: a", "unknown", false}, {"data: [DONE]\r", "done", false}, {"data: {", "data", false},
      {"data:{\"a\":1}", "data", true}, {"data: [1]", "data", false}, {"id: 5", "unknown", false},
  };
  for (const auto& c : cases) {
    auto got = aiGatewayParseSSELine(c.line);
    EXPECT_EQ(got.kind, c.kind) << c.line;
    EXPECT_EQ(got.payload.has_value(), c.payload) << c.line;
  }
}

TEST(ResponseParsing, ToolCallKeys) {
  // Neither id nor index: automatic keys, separate calls.
  std::string stream =
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"name\":\"a\",\"arguments\":\"1\"}}]}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"name\":\"b\",\"arguments\":\"2\"}}]}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\" \"}}]}\n";
  auto r = aiGatewayParseStreamResponse(stream);
  ASSERT_EQ(r.toolCalls.size(), 2u);
  EXPECT_EQ(r.toolCalls[0].arguments, "1");
  EXPECT_EQ(r.toolCalls[1].tool_name, "b");
  EXPECT_EQ(r.stopReason, "tool_use");  // tool calls and a blank answer

  aiGatewayStreamAccumulator acc;
  acc.updateToolCall("", "", "x", std::nullopt, false);
  acc.updateToolCall("id1", "n", "{", 4, false);
  acc.updateToolCall("", "", "{", 4, false);  // the same text again is not doubled
  acc.updateToolCall("", "", "}", 4, false);
  auto calls = acc.toolCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].toJson(), (aiGatewayToolCall{"id1", "n", "{}"}.toJson()));
  acc.updateToolCall("id1", "", "[]", std::nullopt, true);  // a ".done" replaces
  EXPECT_EQ(acc.toolCalls()[1].arguments, "[]");

  std::string withAnswer = "data: {\"choices\":[{\"delta\":{\"content\":\"hi\",\"tool_calls\":[{\"id\":\"c\",\"function\":{\"name\":\"f\"}}]}}]}\n";
  EXPECT_EQ(aiGatewayParseStreamResponse(withAnswer).stopReason, "");
}

TEST(ResponseParsing, DeltasRewriteAnthropicUsage) {
  Json start = Json::parse(R"({"type":"message_start","usage":{"output_tokens":1},"message":{"usage":{"input_tokens":3,"output_tokens":2}}})");
  EXPECT_TRUE(aiGatewayExtractStreamDeltas(start).empty());
  EXPECT_EQ(aiGatewayJSONString(start["usage"]), R"({"input_tokens":3,"output_tokens":3})");
  Json delta = Json::parse(R"({"type":"message_delta","usage":{"output_tokens":9,"input_tokens":0,"x":"s"}})");
  aiGatewayExtractStreamDeltas(delta);
  EXPECT_EQ(aiGatewayJSONString(delta["usage"]), R"({"output_tokens":9})");

  Json text = Json::parse(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":""}})");
  EXPECT_EQ(aiGatewayExtractStreamDeltas(text), (std::vector<aiGatewayStreamDelta>{{"answer", "", "", "", std::nullopt}}));
  Json custom = Json::parse(R"({"type":"response.custom_tool_call_input.delta","call_id":" c ","delta":"x","output_index":3})");
  EXPECT_EQ(aiGatewayExtractStreamDeltas(custom),
            (std::vector<aiGatewayStreamDelta>{{"tool_call", "x", "c", "custom_tool_call", 3}}));
  Json chat = Json::parse(R"({"choices":[{"delta":{"reasoning_content":"r","content":"c"}}]})");
  auto d = aiGatewayExtractStreamDeltas(chat);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].Kind, "thinking");
  EXPECT_EQ(d[1].Kind, "answer");
  Json empty = Json::object();
  EXPECT_TRUE(aiGatewayExtractStreamDeltas(empty).empty());
}

TEST(ResponseParsing, UsageNormalisation) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {R"({"prompt_tokens":100,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":40}})",
       R"({"prompt_tokens":100,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":40},"cache_read_input_tokens":40,"input_tokens":60})"},
      {R"({"input_tokens":10,"cache_read_input_tokens":5,"input_tokens_details":{"cached_tokens":4}})",
       R"({"input_tokens":10,"cache_read_input_tokens":5,"input_tokens_details":{"cached_tokens":4}})"},
      {R"({"input_tokens":10,"input_tokens_details":{"cached_tokens":10}})",
       R"({"input_tokens":10,"input_tokens_details":{"cached_tokens":10},"cache_read_input_tokens":10})"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    Json u = Json::parse(c.in);
    EXPECT_EQ(toJSON(aiGatewayNormalizeOpenAIUsage(u)), c.want) << c.in;
  }
}

}  // namespace
}  // namespace zanu

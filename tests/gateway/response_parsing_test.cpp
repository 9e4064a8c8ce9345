#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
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

// The plain-delta reader against the full parse: whenever it answers, the full parse gives a
// data payload of that type with exactly that delta and nothing else that the stream's readers
// use; the common shapes take it, everything it cannot be sure of falls back.
TEST(ResponseParsing, PlainDeltaLinesReadAsTheFullParseReadsThem) {
  struct Case {
    std::string name, line;
    bool plain;  // the reader answers
  };
  const std::string d = "data: ";
  const std::vector<Case> cases = {
      {"text", d + R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})", true},
      {"thinking", d + R"({"type":"content_block_delta","index":2,"delta":{"type":"thinking_delta","thinking":"hm"}})", true},
      {"empty text", d + R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})", true},
      {"no space, CR", "data:" + std::string(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})") + "\r", true},
      {"white space inside", d + " \t{ \"type\" : \"content_block_delta\" ,\"index\": 10 , \"delta\" :{ \"type\":\"text_delta\" , \"text\" : \" x \" } }", true},
      {"fields out of order", d + R"({"delta":{"text":"b","type":"text_delta"},"index":0,"type":"content_block_delta"})", true},
      {"extra scalars", d + R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"c","n":-1.5},"sent_ns":123,"x":null,"y":true,"z":"s"})", true},
      {"escapes", d + R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"q\"b\\s\/n\nt\tr\rf\fb\b"}})", true},
      {"unicode escapes", d + R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\u00e9\u4E2D\u0000\u007f"}})", true},
      {"escaped key", d + R"({"ty\u0070e":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"k"}})", true},
      {"raw multi-byte", d + "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"中文 é 😀\"}}", true},
      // Everything below falls back to the full parse.
      {"surrogate pair", d + R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\ud83d\ude00"}})", false},
      {"lone surrogate", d + R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\ud83d"}})", false},
      {"invalid UTF-8", d + "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\xff\"}}", false},
      {"overlong UTF-8", d + "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"\xc0\xaf\"}}", false},
      {"UTF-8 surrogate", d + "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"\xed\xa0\x80\"}}", false},
      {"raw control byte", d + "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\x01\"}}", false},
      {"repeated text", d + R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a","text":"b"}})", false},
      {"repeated type", d + R"({"type":"x","type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})", false},
      {"usage member", d + R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"},"usage":{"output_tokens":3}})", false},
      {"choices member", d + R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"},"choices":[{"delta":{"content":"z"}}]})", false},
      {"message member", d + R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"},"message":1})", false},
      {"nested extra", d + R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"},"meta":{"k":1}})", false},
      {"tool input delta", d + R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})", false},
      {"text delta without text", d + R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})", false},
      {"type with spaces", d + R"({"type":" content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})", false},
      {"other event", d + R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}})", false},
      {"chat chunk", d + R"({"choices":[{"delta":{"content":"hi"}}]})", false},
      {"responses delta", d + R"({"type":"response.output_text.delta","delta":"hi"})", false},
      {"exponent", d + R"({"type":"content_block_delta","index":1e2,"delta":{"type":"text_delta","text":"a"}})", false},
      {"leading zero", d + R"({"type":"content_block_delta","index":01,"delta":{"type":"text_delta","text":"a"}})", false},
      {"trailing comma", d + R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"},})", false},
      {"bad escape", d + R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\x41"}})", false},
      {"two objects", d + R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}} {})", false},
      {"trailing space", d + R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}} )", false},
      {"event line", R"(event: content_block_delta)", false},
      {"done", "data: [DONE]", false},
  };
  for (const auto& c : cases) {
    auto plain = aiGatewayPlainStreamDelta(c.line);
    EXPECT_EQ(plain.has_value(), c.plain) << c.name;
    if (!plain) continue;
    auto full = aiGatewayParseSSELine(c.line);
    ASSERT_EQ(full.kind, "data") << c.name;
    ASSERT_TRUE(full.payload.has_value()) << c.name;
    Json payload = *full.payload;
    EXPECT_EQ(aiGatewayExtractStreamDeltas(payload), std::vector<aiGatewayStreamDelta>{*plain}) << c.name;
    EXPECT_EQ(payload, *full.payload) << c.name;  // no usage rewritten
    EXPECT_EQ(getString(payload, "type"), "content_block_delta") << c.name;
    for (const char* key : {"usage", "message", "choices"}) EXPECT_FALSE(payload.contains(key)) << c.name << " " << key;
  }
}

// Fed line by line, with plain deltas taken through the reader, the parser ends where the
// parse of the whole body ends.
TEST(ResponseParsing, StreamParserFedLineByLineEqualsTheWholeParse) {
  const std::vector<std::string> bodies = {
      fixture("reply_chat_stream.txt"),
      fixture("reply_anthropic_stream.txt"),
      fixture("reply_responses_stream.txt"),
      "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":5}}}\r\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"t\"}}\r\n"
      "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"A\\u00e9\"}}\n"
      "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"\\ud83d\\ude00\"}}\n"
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":4}}\n"
      "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"end\"}}",
  };
  for (const auto& body : bodies) {
    aiGatewayStreamParser parser;
    for (const auto& line : splitString(body, "\n")) {
      if (auto delta = aiGatewayPlainStreamDelta(line)) {
        parser.addDelta(*delta);
      } else {
        parser.addLine(line);
      }
    }
    EXPECT_EQ(asJSON(parser.result()), asJSON(aiGatewayParseStreamResponse(body))) << body;
  }
}

}  // namespace
}  // namespace zanu

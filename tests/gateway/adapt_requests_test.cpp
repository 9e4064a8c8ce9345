#include <gtest/gtest.h>

#include <cstdlib>

#include "core/db.h"
#include "core/global_config.h"
#include "gateway/adapt_relay.h"
#include "gateway/adapt_test_util.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

using Transform = Result<ChatRequestRewrite> (*)(std::string_view);

// Each fixture case: the request body, and the Chat Completions body it must become
// (compared as JSON values, key order aside).
void runRequestCases(const std::string& file, Transform transform) {
  auto cases = parseJSON(test::readAdapterFixture(file));
  ASSERT_TRUE(cases && cases->is_array()) << file;
  for (const auto& c : *cases) {
    SCOPED_TRACE(getString(c, "name"));
    auto got = transform(toJSON(c["request"]));
    ASSERT_TRUE(got.has_value()) << got.error().what();
    auto body = parseJSON(got->body);
    ASSERT_TRUE(body.has_value()) << got->body;
    EXPECT_EQ(nlohmann::json::parse(got->body), nlohmann::json::parse(toJSON(c["want"])));
    EXPECT_EQ(got->body, toJSON(sortedKeys(*body)));  // written compact, keys sorted
    EXPECT_EQ(got->model, getString(c["request"], "model"));
    EXPECT_EQ(got->stream, getBool(c["want"], "stream"));
  }
}

TEST(AdaptRequests, ResponsesRewrite) { runRequestCases("responses_requests.json", transformResponsesRequestToChatCompletions); }

TEST(AdaptRequests, MessagesRewrite) { runRequestCases("messages_requests.json", transformMessagesRequestToChatCompletions); }

TEST(AdaptRequests, DiscardTextIsTheAgreedBytes) {
  auto got = transformResponsesRequestToChatCompletions(
      R"({"input":[{"type":"function_call","call_id":"x","name":"n"}]})");
  ASSERT_TRUE(got.has_value());
  std::string text = Json::parse(got->body)["messages"][1]["content"];
  EXPECT_EQ(text.size(), 97u);
  EXPECT_TRUE(text.starts_with("Tool call discarded by client \xE2\x80\x94 no result produced")) << text;
}

TEST(AdaptRequests, BodiesThatAreNoObjectFail) {
  for (std::string body : {"", "not json", "[1,2]", "\"text\"", "null", "{\"a\":"}) {
    EXPECT_FALSE(transformResponsesRequestToChatCompletions(body).has_value()) << body;
    EXPECT_FALSE(transformMessagesRequestToChatCompletions(body).has_value()) << body;
  }
}

TEST(AdaptRequests, SanitizeParameters) {
  struct Case {
    Json in, want;
  };
  const std::vector<Case> cases = {
      {nullptr, Json::parse(R"({"type":"object","properties":{},"required":[]})")},
      {Json::parse("[1]"), Json::parse(R"({"type":"object","properties":{},"required":[]})")},
      {Json::parse(R"({"type":null,"properties":null,"required":null,"x":1})"),
       Json::parse(R"({"type":"object","properties":{},"required":[],"x":1})")},
      {Json::parse(R"({"type":"string","properties":{"a":1},"required":["a"]})"),
       Json::parse(R"({"type":"string","properties":{"a":1},"required":["a"]})")},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeFunctionParameters(c.in), c.want) << c.in;
}

TEST(AdaptRequests, UsageMappings) {
  struct Case {
    std::string usage, responses, messages;  // "" for none
  };
  const std::vector<Case> cases = {
      {"{}", "", ""},
      {"null", "", ""},
      {R"({"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,"prompt_tokens_details":{"cached_tokens":30}})",
       R"({"input_tokens":100,"output_tokens":20,"total_tokens":120,"input_tokens_details":{"cached_tokens":30}})",
       R"({"output_tokens":20,"input_tokens":70,"cache_read_input_tokens":30})"},
      {R"({"prompt_tokens":50,"completion_tokens":5,"prompt_cache_hit_tokens":40,"prompt_tokens_details":{"cached_tokens":0}})",
       R"({"input_tokens":50,"output_tokens":5,"input_tokens_details":{"cached_tokens":40}})",
       R"({"output_tokens":5,"input_tokens":10,"cache_read_input_tokens":40})"},
      {R"({"prompt_tokens":10,"prompt_cache_hit_tokens":25})",
       R"({"input_tokens":10,"input_tokens_details":{"cached_tokens":25}})",
       R"({"output_tokens":0,"input_tokens":0,"cache_read_input_tokens":25})"},
      {R"({"prompt_tokens":"9","completion_tokens":1.5,"other":1})", R"({"output_tokens":1.5})",
       R"({"output_tokens":1,"input_tokens":0})"},
      {R"({"other":1})", "", R"({"output_tokens":0,"input_tokens":0})"},
  };
  for (const auto& c : cases) {
    Json usage = Json::parse(c.usage);
    auto r = chatUsageToResponsesUsage(usage);
    auto m = chatUsageToAnthropicUsage(usage);
    EXPECT_EQ(r ? nlohmann::json::parse(toJSON(*r)) : nlohmann::json(),
              c.responses.empty() ? nlohmann::json() : nlohmann::json::parse(c.responses))
        << c.usage;
    EXPECT_EQ(m ? nlohmann::json::parse(toJSON(*m)) : nlohmann::json(),
              c.messages.empty() ? nlohmann::json() : nlohmann::json::parse(c.messages))
        << c.usage;
  }
}

TEST(AdaptRequests, UnstreamedRepliesBecomeOneObject) {
  const std::string reply = R"({"id":"chatcmpl-w","object":"chat.completion","model":"up","choices":[{"index":0,
    "message":{"role":"assistant","reasoning_content":"think","content":"Answer.","tool_calls":[
      {"id":"call_1","type":"function","function":{"name":"ls","arguments":"{\"p\":\".\"}"}},
      {"id":"call_2","type":"function","function":{"name":"cat","arguments":"not json"}}]},
    "finish_reason":"tool_calls"}],
    "usage":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,"prompt_tokens_details":{"cached_tokens":30}}})";

  auto resp = convertWholeReply(ReplyDialect::Responses, reply, "req-model");
  ASSERT_TRUE(resp.has_value());
  Json r = Json::parse(*resp);
  EXPECT_EQ(*resp, toJSON(sortedKeys(r)));
  EXPECT_EQ(r["id"], "resp_chatcmpl-w");
  EXPECT_EQ(r["object"], "response");
  EXPECT_EQ(r["status"], "completed");
  EXPECT_EQ(r["model"], "req-model");
  ASSERT_EQ(r["output"].size(), 4u);
  EXPECT_EQ(r["output"][0]["type"], "reasoning");
  EXPECT_EQ(r["output"][0]["summary"][0]["text"], "think");
  EXPECT_EQ(r["output"][1]["content"][0], Json::parse(R"({"text":"Answer.","type":"output_text"})"));
  EXPECT_EQ(r["output"][2]["call_id"], "call_1");
  EXPECT_EQ(r["output"][2]["arguments"], "{\"p\":\".\"}");
  EXPECT_EQ(r["output"][3]["name"], "cat");
  EXPECT_NE(r["output"][2]["id"], r["output"][3]["id"]);
  EXPECT_EQ(r["usage"]["input_tokens_details"]["cached_tokens"], 30);

  auto msg = convertWholeReply(ReplyDialect::Messages, reply, "req-model");
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(nlohmann::json::parse(*msg), nlohmann::json::parse(R"({
    "id":"msg_chatcmpl-w","type":"message","role":"assistant","model":"req-model",
    "content":[{"type":"text","text":"Answer."},
               {"type":"tool_use","id":"call_1","name":"ls","input":{"p":"."}},
               {"type":"tool_use","id":"call_2","name":"cat","input":{}}],
    "stop_reason":"tool_use","stop_sequence":null,
    "usage":{"input_tokens":70,"output_tokens":20,"cache_read_input_tokens":30}})"));

  auto bare = convertWholeReply(ReplyDialect::Messages, R"({"choices":[]})", "m");
  ASSERT_TRUE(bare.has_value());
  Json b = Json::parse(*bare);
  EXPECT_TRUE(RE2::FullMatch(b["id"].get<std::string>(), R"(msg_\d{9,})"));
  EXPECT_EQ(b["content"], Json::array());
  EXPECT_EQ(b["stop_reason"], "end_turn");
  EXPECT_EQ(b["usage"], Json::parse(R"({"input_tokens":0,"output_tokens":0})"));

  EXPECT_FALSE(convertWholeReply(ReplyDialect::Responses, "data: x", "m").has_value());
  EXPECT_FALSE(convertWholeReply(ReplyDialect::Messages, "[]", "m").has_value());
}

TEST(AdaptDecisions, ResponsesOnlyAwayFromThePublicOpenAIHost) {
  struct Case {
    std::string host, rest;
    bool want;
  };
  const std::vector<Case> cases = {
      {"llm.example:8443", "/v1/responses", true},
      {"llm.example", "/V1/Responses/abc", true},
      {"api.openai.com", "/v1/responses", false},
      {"API.OpenAI.com:443", "/responses", false},
      {"llm.example", "/v1/chat/completions", false},
      {"llm.example", "/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldAdaptForCodexResponses(c.host, c.rest), c.want) << c.host << c.rest;

  // The public host comes from the table of outside addresses, so a mirror can stand in.
  ASSERT_EQ(setenv("ZANU_OPENAI_API_HOST", "openai.mirror.test", 1), 0);
  EXPECT_FALSE(shouldAdaptForCodexResponses("openai.mirror.test:9000", "/v1/responses"));
  EXPECT_TRUE(shouldAdaptForCodexResponses("api.openai.com", "/v1/responses"));
  unsetenv("ZANU_OPENAI_API_HOST");
}

TEST(AdaptDecisions, DeepSeekRule) {
  struct Case {
    std::string host, basePath, rest;
    bool want;
  };
  const std::vector<Case> cases = {
      {"api.deepseek.com", "/anthropic", "/v1/messages", false},
      {"api.DeepSeek.com", "/v1/Anthropic/", "/messages", false},
      {"api.deepseek.com", "", "/v1/messages", true},
      {"api.deepseek.com", "/v1", "/v1/Messages", true},
      {"api.deepseek.com", "", "/v1/chat/completions", false},
      {"llm.example", "", "/v1/messages", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldAdaptDeepSeekForAnthropic(c.host, c.basePath, c.rest), c.want) << c.host << c.basePath << c.rest;
  }
}

class ProviderDecisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    ASSERT_TRUE(writeGlobalJSONConfig(Json::parse(R"({
      "providers": {"default": {"claude": "anth"}, "items": [
        {"key": "anth", "protocol": "anthropic", "url": "https://a.example"},
        {"key": "oai", "protocol": " OpenAI ", "url": "https://o.example/v1"},
        {"key": "gem", "protocol": "google"}]},
      "ai": {"currentProvider": "legacy", "provider": {"legacy": {"apiKey": "k"}}}})"))
                    .has_value());
    pane("w-2:main.0", "claude", "{}");                                       // default: anthropic item
    pane("w-3:main.0", "claude", R"({"runtime_ai":{"provider_name":"oai"}})");  // openai item
    pane("w-4:main.0", "codex", "{}");                                        // legacy: no providers item
    pane("w-5:main.0", "claude", R"({"runtime_ai":{"provider_name":"gem"}})");  // mismatch: unresolved
  }
  void pane(const std::string& id, const std::string& type, const std::string& cfg) {
    ASSERT_TRUE(db()->exec("INSERT INTO agent_config (pane_id, termd_port, agent_type, config) VALUES (?, 1, ?, ?)",
                           {id, type, cfg})
                    .has_value());
  }
  test::TempHome home_;
};

TEST_F(ProviderDecisionTest, EffectiveProtocolAndTheMessagesBridge) {
  EXPECT_EQ(aiGatewayEffectiveProviderProtocol("anthropic", "w-2"), "anthropic");
  EXPECT_EQ(aiGatewayEffectiveProviderProtocol("messages", "w-3"), "openai");
  EXPECT_EQ(aiGatewayEffectiveProviderProtocol("anthropic", "w-4"), "");
  EXPECT_EQ(aiGatewayEffectiveProviderProtocol("anthropic", "w-5"), "");
  EXPECT_EQ(aiGatewayEffectiveProviderProtocol("anthropic", "w-404"), "");

  struct Case {
    std::string route, agent, host, basePath, rest;
    bool want;
  };
  const std::vector<Case> cases = {
      {"anthropic", "w-2", "a.example", "", "/v1/messages", false},
      {"anthropic", "w-3", "o.example", "/v1", "/v1/messages", true},
      {"anthropic", "w-3", "o.example", "/v1", "/v1/messages/count_tokens", true},
      {"anthropic", "w-3", "o.example", "/proxy/anthropic", "/v1/messages", false},
      {"anthropic", "w-3", "o.example", "/v1", "/v1/models", false},
      {"openai", "w-3", "o.example", "/v1", "/v1/messages", false},
      {"anthropic", "w-4", "o.example", "", "/v1/messages", false},
      {"anthropic", "w-4", "api.deepseek.com", "", "/v1/messages", true},
      {"openai", "w-404", "api.deepseek.com", "/v1", "/messages", true},
      {"anthropic", "w-2", "api.deepseek.com", "/anthropic", "/v1/messages", false},
      {"anthropic", "w-2", "api.deepseek.com", "", "/v1/messages", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldAdaptAnthropicToChatCompletions(c.route, c.agent, c.host, c.basePath, c.rest), c.want)
        << c.route << " " << c.agent << " " << c.host << c.basePath << c.rest;
  }
}

TEST_F(ProviderDecisionTest, GatewayRequestStepsRewritePathMarkAndLog) {
  test::LogCapture logs;
  const std::string responsesBody = R"({"model":"gpt-x","stream":true,"input":"hi"})";
  auto r = adaptGatewayRequest("openai", "w-3", "o.example", "/v1", "/v1/responses", responsesBody);
  EXPECT_TRUE(r.responsesAdapted);
  EXPECT_FALSE(r.messagesAdapted);
  EXPECT_EQ(r.restPath, "/v1/chat/completions");
  EXPECT_EQ(r.model, "gpt-x");
  EXPECT_TRUE(r.stream);
  EXPECT_EQ(Json::parse(r.body)["stream_options"], Json::parse(R"({"include_usage":true})"));

  // Only the first exact "/responses" is replaced; the decision itself ignores case.
  auto twice = adaptGatewayRequest("openai", "w-3", "o.example", "", "/responses/x/responses", responsesBody);
  EXPECT_EQ(twice.restPath, "/chat/completions/x/responses");

  auto publicHost = adaptGatewayRequest("openai", "w-3", "api.openai.com", "/v1", "/v1/responses", responsesBody);
  EXPECT_FALSE(publicHost.responsesAdapted);
  EXPECT_EQ(publicHost.body, responsesBody);
  EXPECT_EQ(publicHost.restPath, "/v1/responses");

  auto msgs = adaptGatewayRequest("anthropic", "w-3", "o.example", "/v1", "/v1/messages",
                                  R"({"model":"c","messages":[{"role":"user","content":"q"}]})");
  EXPECT_TRUE(msgs.messagesAdapted);
  EXPECT_FALSE(msgs.responsesAdapted);
  EXPECT_EQ(msgs.restPath, "/v1/chat/completions");
  EXPECT_FALSE(msgs.stream);
  EXPECT_EQ(Json::parse(msgs.body)["messages"], Json::parse(R"([{"content":"q","role":"user"}])"));

  auto native = adaptGatewayRequest("anthropic", "w-2", "a.example", "", "/v1/messages", "{\"model\":\"c\"}");
  EXPECT_FALSE(native.messagesAdapted);
  EXPECT_EQ(native.body, "{\"model\":\"c\"}");
  EXPECT_TRUE(logs.lines().empty());

  // A body that is no JSON object is relayed as it came, unmarked, with a log line.
  auto bad = adaptGatewayRequest("openai", "w-3", "o.example", "/v1", "/v1/responses", "[1]");
  EXPECT_FALSE(bad.responsesAdapted);
  EXPECT_EQ(bad.body, "[1]");
  EXPECT_EQ(bad.restPath, "/v1/responses");
  auto badMsgs = adaptGatewayRequest("anthropic", "w-3", "o.example", "/v1", "/v1/messages", "oops");
  EXPECT_FALSE(badMsgs.messagesAdapted);
  EXPECT_EQ(badMsgs.body, "oops");
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[ai-gateway] codex responses->chat translation failed for w-3: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[ai-gateway] messages->chat translation failed for w-3: "), std::string::npos) << lines[1];
}

TEST(AdaptRelay, ReplyConversionOnlyForMarkedSuccesses) {
  struct Case {
    std::optional<std::string_view> marker;
    int status;
    bool body, want;
  };
  const std::vector<Case> cases = {
      {"1", 200, true, true},   {"1", 299, true, true},  {"1", 400, true, false}, {"1", 500, true, false},
      {"1", 204, false, false}, {"true", 200, true, false}, {" 1", 200, true, false}, {std::nullopt, 200, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replyNeedsConversion(c.marker, c.status, c.body), c.want) << c.marker.value_or("-") << c.status;
  }
}

}  // namespace
}  // namespace zanu

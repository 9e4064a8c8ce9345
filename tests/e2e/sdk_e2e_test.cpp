// The providers' own client libraries (node: "openai", "@anthropic-ai/sdk") calling the built
// binary's model gateway with the placeholder key, against a scripted fake provider: what the
// library makes of the reply, and what the provider was sent.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/eventually.h"
#include "support/fake_upstream.h"
#include "support/http_test_client.h"
#include "support/paths.h"
#include "support/server_process.h"

namespace zanu::test {
namespace {

const std::string kPlaceholderKey = "ykyzez-omhk-izf-te";

// JSON values compared without regard to member order.
Json norm(const Json& j) { return sortedKeys(j); }

std::string sdkDir() { return std::string(sourceRootPath()) + "/tests/e2e/sdk"; }

// The answer every scripted turn gives: text in two pieces, then one tool call whose
// arguments arrive in two fragments, with usage of 100 prompt tokens (30 cached) and 20 out.
FakeTurn weatherTurn() {
  FakeTurn t;
  t.model = "upstream-model";
  t.text = {"It is ", "sunny."};
  t.toolCalls = {FakeToolCall{"call_1", "get_weather", {"{\"city\":", "\"Paris\"}"}}};
  t.finishReason = "tool_calls";
  t.usage = FakeUsage{100, 20, 30};
  return t;
}

class SdkE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runProcess({"node", "--version"}, {.timeout = std::chrono::seconds(20)}).ok()) {
      GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    }
    for (const char* pkg : {"openai", "@anthropic-ai/sdk"}) {
      if (!fileExists(sdkDir() + "/node_modules/" + pkg + "/package.json")) {
        GTEST_SKIP() << "npm package " << pkg << " is not installed in tests/e2e/sdk (scripts/setup runs npm ci there)";
      }
    }
    char tmpl[] = "/tmp/zanu-sdk-e2e-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    // The providers: an Anthropic one for Claude panes, an OpenAI-protocol one for Codex panes.
    Json providers = Json::parse(R"({"default":{"claude":"anth","codex":"oai"},"items":[]})");
    providers["items"].push_back({{"key", "anth"}, {"name", "Anth"}, {"protocol", "anthropic"}, {"url", fake_.url()},
                                  {"apiKey", "sk-anth-secret"}});
    providers["items"].push_back({{"key", "oai"}, {"name", "OAI"}, {"protocol", "openai"}, {"url", fake_.url() + "/v1"},
                                  {"apiKey", "sk-oai-secret"}});
    // The same fake under the name the server takes for OpenAI's own API host (set below).
    providers["items"].push_back({{"key", "oai-public"}, {"name", "OpenAI"}, {"protocol", "openai"},
                                  {"url", "http://localhost:" + std::to_string(fake_.port()) + "/v1"},
                                  {"apiKey", "sk-oai-secret"}});
    ASSERT_TRUE(mkdirAll(home_ + "/zanu-ai"));
    ASSERT_TRUE(writeFileAtomic(home_ + "/zanu-ai/global.json", toJSON(Json{{"providers", providers}}), 0600));

    port_ = freeLoopbackPort();
    std::map<std::string, std::string> env = {
        {"REDIS_PORT", std::to_string(freeLoopbackPort())},  // no Redis: the file store
        {"TMUX_TMPDIR", home_ + "/.tmux-tmp"},
        {"NO_PROXY", "127.0.0.1,localhost"},
        {"no_proxy", "127.0.0.1,localhost"},
        {"ZANU_OPENAI_API_HOST", "localhost"},
    };
    server_ = std::make_unique<ServerProcess>(home_, std::vector<std::string>{"--port", std::to_string(port_)}, env);
    ASSERT_TRUE(server_->start());
    ASSERT_TRUE(server_->waitReady("127.0.0.1", port_)) << server_->stderrText();
    auto cfg = parseJSON(readFile(home_ + "/zanu-ai/global.json").value_or(""));
    ASSERT_TRUE(cfg && cfg->contains("providers")) << "start-up dropped the providers";
    token_ = getString(*cfg, "api_token");
    ASSERT_FALSE(token_.empty());
  }

  void TearDown() override {
    if (home_.empty()) return;
    server_.reset();
    ProcessOptions o;
    o.env["TMUX_TMPDIR"] = home_ + "/.tmux-tmp";
    runProcess({"tmux", "kill-server"}, o);
    // The panes' shells may still write their history as they end: remove until it stays gone.
    eventually([&] {
      removeTestDir(home_);
      return !fileExists(home_);
    });
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  TestResponse api(const std::string& method, const std::string& target, const Json& body) {
    TestRequest req;
    req.method = method;
    req.target = target;
    req.body = toJSON(body);
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}};
    return httpRequest(base() + target, req);
  }

  // Which provider serves an agent type, changed in global.json as the settings page does;
  // the gateway reads it afresh on every request.
  void setDefaultProvider(const std::string& agentType, const std::string& key) {
    const std::string path = home_ + "/zanu-ai/global.json";
    auto cfg = parseJSON(readFile(path).value_or(""));
    ASSERT_TRUE(cfg.has_value());
    (*cfg)["providers"]["default"][agentType] = key;
    ASSERT_TRUE(writeFileAtomic(path, toJSON(*cfg), 0600));
  }

  // Creates a pane as the browser does and gives it a default model; returns the agent id the
  // gateway paths use ("w-N").
  std::string createPane(const std::string& type, const std::string& model) {
    auto created = api("POST", "/api/panes/create", Json{{"agent_type", type}});
    EXPECT_EQ(created.status, 200) << created.body;
    std::string pane = parseJSON(created.body).value_or(Json::object()).value("pane_id", "");
    EXPECT_FALSE(pane.empty()) << created.body;
    auto patched = api("PATCH", "/api/panes/" + pane, Json{{"default_model", model}});
    EXPECT_EQ(patched.status, 200) << patched.body;
    return pane.substr(0, pane.find(':'));
  }

  Json runNode(const std::string& script, const std::string& scenario, const std::string& url) {
    auto run = runProcess({"node", sdkDir() + "/" + script, scenario, url},
                          {.timeout = std::chrono::minutes(2), .cwd = sdkDir()});
    Json out = parseJSON(trimSpace(run.out)).value_or(Json::object());
    EXPECT_TRUE(run.ok() && !out.contains("failed")) << scenario << ": " << run.out << run.err << run.error << "\n"
                                                     << server_->stderrText();
    return out;
  }

  // What every relayed request carries: the provider's key instead of the placeholder, the
  // agent id, the pane's model; on the openai route no client fingerprint headers.
  void expectRelayed(const FakeRecordedRequest& seen, const std::string& agent, const std::string& model,
                     bool openaiRoute) {
    EXPECT_EQ(seen.headers.get("X_agent_id"), agent);
    bool fingerprinted = false;
    for (const auto& [name, values] : seen.headers.all()) {
      fingerprinted = fingerprinted || name.starts_with("X-Stainless");
      for (const auto& v : values) EXPECT_EQ(v.find(kPlaceholderKey), std::string::npos) << name;
    }
    // The anthropic route passes them on (the library did send them).
    EXPECT_EQ(fingerprinted, !openaiRoute);
    EXPECT_EQ(seen.json().value("model", ""), model) << seen.body;
  }

  // A request the gateway rewrote into Chat Completions: its path, marker, credential, and the
  // conversation and tool as Chat Completions has them.
  void expectBridged(const FakeRecordedRequest& seen, const std::string& marker, const std::string& credential,
                     const std::string& credentialValue, const std::string& agent, const std::string& model,
                     bool openaiRoute) {
    EXPECT_EQ(seen.path, "/v1/chat/completions");
    EXPECT_EQ(seen.headers.get(marker), "1");
    EXPECT_EQ(seen.headers.get(credential), credentialValue);
    expectRelayed(seen, agent, model, openaiRoute);
    Json body = seen.json();
    EXPECT_EQ(norm(body["messages"]), norm(Json::parse(R"([{"role":"system","content":"Be brief."},
                                                           {"role":"user","content":"What is the weather in Paris?"}])")))
        << seen.body;
    EXPECT_EQ(body["tools"][0]["function"]["name"], "get_weather") << seen.body;
    EXPECT_EQ(body["tools"][0]["function"]["parameters"]["required"], Json::parse(R"(["city"])")) << seen.body;
  }

  // The provider keys stay in the settings file: in no log line and no other file of the home
  // (history, snapshots, usage logs).
  void expectKeysOnlyInSettings() {
    const std::vector<std::string> keys = {"sk-anth-secret", "sk-oai-secret"};
    for (const auto& key : keys) EXPECT_EQ(server_->stderrText().find(key), std::string::npos) << key;
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec || !it->is_regular_file() || it->path() == fs::path(home_ + "/zanu-ai/global.json")) continue;
      std::string text = readFile(it->path().string()).value_or("");
      for (const auto& key : keys) EXPECT_EQ(text.find(key), std::string::npos) << key << " in " << it->path();
    }
  }

  FakeUpstream fake_;
  std::string home_, token_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(SdkE2E, OpenAIChatCompletionsWholeAndStreamed) {
  const std::string agent = createPane("codex", "pane-model");
  const std::string url = base() + "/api/ai-gateway/openai/" + agent + "/v1";
  const Json expectedCalls = Json::parse(R"([{"id":"call_1","name":"get_weather","args":{"city":"Paris"}}])");
  for (const std::string scenario : {"chatWhole", "chatStream"}) {
    fake_.script({FakeUpstream::turnReply(weatherTurn())});
    size_t before = fake_.hits();
    Json r = runNode("openai_calls.mjs", scenario, url);
    EXPECT_EQ(r.value("text", ""), "It is sunny.") << scenario << r;
    EXPECT_EQ(r.value("finish", ""), "tool_calls") << scenario;
    EXPECT_EQ(norm(r["calls"]), norm(expectedCalls)) << scenario << r;
    EXPECT_EQ(r["usage"].value("prompt_tokens", 0), 100) << scenario << r;
    EXPECT_EQ(r["usage"].value("completion_tokens", 0), 20) << scenario << r;

    auto seen = fake_.requests();
    ASSERT_EQ(seen.size(), before + 1) << scenario;
    const auto& req = seen.back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/v1/chat/completions");
    EXPECT_EQ(req.headers.get("Authorization"), "Bearer sk-oai-secret");
    expectRelayed(req, agent, "pane-model", true);
    Json body = req.json();
    EXPECT_EQ(body["tools"][0]["function"]["name"], "get_weather") << req.body;
    EXPECT_EQ(body.value("stream", false), scenario == "chatStream") << req.body;
  }
  expectKeysOnlyInSettings();
}

TEST_F(SdkE2E, OpenAIResponsesThroughTheChatCompletionsBridge) {
  const std::string agent = createPane("codex", "pane-model");
  const std::string url = base() + "/api/ai-gateway/openai/" + agent + "/v1";
  const Json expectedOutput = Json::parse(
      R"([{"type":"message","text":"It is sunny."},{"type":"function_call","call_id":"call_1","name":"get_weather","args":{"city":"Paris"}}])");

  fake_.script({FakeUpstream::turnReply(weatherTurn())});
  Json streamed = runNode("openai_calls.mjs", "responsesStream", url);
  EXPECT_EQ(streamed.value("text", ""), "It is sunny.") << streamed;
  EXPECT_EQ(streamed.value("status", ""), "completed");
  EXPECT_EQ(norm(streamed["output"]), norm(expectedOutput)) << streamed;
  EXPECT_EQ(norm(streamed["usage"]), norm(Json::parse(R"({"input_tokens":100,"output_tokens":20,"total_tokens":120,"input_tokens_details":{"cached_tokens":30}})")))
      << streamed;
  ASSERT_TRUE(streamed["events"].is_array() && !streamed["events"].empty()) << streamed;
  EXPECT_EQ(streamed["events"].front(), "response.created");
  EXPECT_EQ(streamed["events"].back(), "response.completed");

  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 1u);
  expectBridged(seen[0], "X-Zanu-Adapt-Responses-To-ChatCompletions", "Authorization", "Bearer sk-oai-secret", agent,
                "pane-model", true);
  EXPECT_EQ(norm(seen[0].json()["stream_options"]), norm(Json::parse(R"({"include_usage":true})")));

  // Unstreamed: one whole Responses object.
  fake_.script({FakeUpstream::turnReply(weatherTurn())});
  Json whole = runNode("openai_calls.mjs", "responsesWhole", url);
  EXPECT_EQ(whole.value("object", ""), "response") << whole;
  EXPECT_EQ(whole.value("text", ""), "It is sunny.");
  EXPECT_EQ(norm(whole["output"]), norm(expectedOutput)) << whole;
  ASSERT_EQ(fake_.hits(), 2u);
  EXPECT_FALSE(fake_.requests()[1].json().contains("stream")) << fake_.requests()[1].body;

  // A provider's refusal reaches the library as that status with its body, tried once.
  const std::string refusal = R"({"error":{"message":"model sdk-model does not exist","type":"invalid_request_error"}})";
  fake_.script({FakeUpstream::json(400, refusal)});
  Json refused = runNode("openai_calls.mjs", "responsesRefused", url);
  EXPECT_EQ(refused.value("thrown", false), true) << refused;
  EXPECT_EQ(refused.value("status", 0), 400) << refused;
  EXPECT_NE(refused.value("message", "").find("model sdk-model does not exist"), std::string::npos) << refused;
  EXPECT_EQ(fake_.hits(), 3u);
  expectKeysOnlyInSettings();
}

TEST_F(SdkE2E, OpenAIResponsesToOpenAIItselfPassUnconverted) {
  setDefaultProvider("codex", "oai-public");
  const std::string agent = createPane("codex", "pane-model");
  const std::string url = base() + "/api/ai-gateway/openai/" + agent + "/v1";
  const Json expectedOutput = Json::parse(
      R"([{"type":"message","text":"It is sunny."},{"type":"function_call","call_id":"call_1","name":"get_weather","args":{"city":"Paris"}}])");
  for (const std::string scenario : {"responsesStream", "responsesWhole"}) {
    fake_.script({FakeUpstream::turnReply(weatherTurn())});
    size_t before = fake_.hits();
    Json r = runNode("openai_calls.mjs", scenario, url);
    EXPECT_EQ(r.value("text", ""), "It is sunny.") << scenario << r;
    EXPECT_EQ(norm(r["output"]), norm(expectedOutput)) << scenario << r;
    EXPECT_EQ(r["usage"].value("input_tokens", 0), 100) << scenario << r;

    auto seen = fake_.requests();
    ASSERT_EQ(seen.size(), before + 1) << scenario;
    EXPECT_EQ(seen.back().path, "/v1/responses");
    EXPECT_FALSE(seen.back().headers.has("X-Zanu-Adapt-Responses-To-ChatCompletions"));
    EXPECT_EQ(seen.back().headers.get("Authorization"), "Bearer sk-oai-secret");
    expectRelayed(seen.back(), agent, "pane-model", true);
    EXPECT_TRUE(seen.back().json()["input"].is_array()) << seen.back().body;
  }
  expectKeysOnlyInSettings();
}

TEST_F(SdkE2E, AnthropicMessagesWholeAndStreamed) {
  const std::string agent = createPane("claude", "claude-pane");
  const std::string url = base() + "/api/ai-gateway/anthropic/" + agent;
  const Json expectedContent = Json::parse(
      R"([{"type":"text","text":"It is sunny."},{"type":"tool_use","id":"call_1","name":"get_weather","input":{"city":"Paris"}}])");
  for (const std::string scenario : {"messagesWhole", "messagesStream"}) {
    fake_.script({FakeUpstream::turnReply(weatherTurn())});
    size_t before = fake_.hits();
    Json r = runNode("anthropic_calls.mjs", scenario, url);
    EXPECT_EQ(norm(r["content"]), norm(expectedContent)) << scenario << r;
    EXPECT_EQ(r.value("stop_reason", ""), "tool_use") << scenario;
    EXPECT_EQ(r["usage"].value("output_tokens", 0), 20) << scenario << r;

    auto seen = fake_.requests();
    ASSERT_EQ(seen.size(), before + 1) << scenario;
    const auto& req = seen.back();
    EXPECT_EQ(req.path, "/v1/messages");
    EXPECT_EQ(req.headers.get("X-Api-Key"), "sk-anth-secret");
    EXPECT_FALSE(req.headers.has("Authorization"));
    expectRelayed(req, agent, "claude-pane", false);
    EXPECT_EQ(req.json()["tools"][0].value("name", ""), "get_weather") << req.body;
  }
  expectKeysOnlyInSettings();
}

TEST_F(SdkE2E, AnthropicMessagesThroughTheChatCompletionsBridge) {
  // Claude panes served by a provider that speaks Chat Completions only.
  setDefaultProvider("claude", "oai");
  const std::string agent = createPane("claude", "bridged-model");
  const std::string url = base() + "/api/ai-gateway/anthropic/" + agent;
  const Json expectedContent = Json::parse(
      R"([{"type":"text","text":"It is sunny."},{"type":"tool_use","id":"call_1","name":"get_weather","input":{"city":"Paris"}}])");
  const Json expectedUsage = Json::parse(R"({"cache_read_input_tokens":30,"input_tokens":70,"output_tokens":20})");

  fake_.script({FakeUpstream::turnReply(weatherTurn())});
  Json streamed = runNode("anthropic_calls.mjs", "messagesStream", url);
  EXPECT_EQ(streamed["rawEvents"],
            Json::parse(R"(["message_start","ping","content_block_start","content_block_delta","content_block_delta",
                            "content_block_stop","content_block_start","content_block_delta","content_block_delta",
                            "content_block_stop","message_delta","message_stop"])"))
      << streamed;
  const Json expectedEvents = Json::parse(R"([
      {"type":"message_start"},
      {"type":"content_block_start","index":0,"block":"text"},
      {"type":"content_block_delta","index":0,"delta":"text_delta"},
      {"type":"content_block_delta","index":0,"delta":"text_delta"},
      {"type":"content_block_stop","index":0},
      {"type":"content_block_start","index":1,"block":"tool_use"},
      {"type":"content_block_delta","index":1,"delta":"input_json_delta"},
      {"type":"content_block_delta","index":1,"delta":"input_json_delta"},
      {"type":"content_block_stop","index":1},
      {"type":"message_delta","stop_reason":"tool_use","usage":{"cache_read_input_tokens":30,"input_tokens":70,"output_tokens":20}},
      {"type":"message_stop"}])");
  EXPECT_EQ(norm(streamed["events"]), norm(expectedEvents)) << streamed;
  EXPECT_EQ(norm(streamed["content"]), norm(expectedContent)) << streamed;
  EXPECT_EQ(streamed.value("stop_reason", ""), "tool_use");

  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A Chat Completions upstream's credential form: the bridged provider's key as a bearer.
  expectBridged(seen[0], "X-Zanu-Adapt-Messages-To-ChatCompletions", "Authorization", "Bearer sk-oai-secret", agent,
                "bridged-model", false);
  EXPECT_FALSE(seen[0].headers.has("X-Api-Key"));
  EXPECT_EQ(seen[0].json().value("stream", false), true);

  // Unstreamed: one whole Messages object.
  fake_.script({FakeUpstream::turnReply(weatherTurn())});
  Json whole = runNode("anthropic_calls.mjs", "messagesWhole", url);
  EXPECT_EQ(whole.value("type", ""), "message") << whole;
  EXPECT_EQ(norm(whole["content"]), norm(expectedContent)) << whole;
  EXPECT_EQ(whole.value("stop_reason", ""), "tool_use");
  EXPECT_EQ(norm(whole["usage"]), norm(expectedUsage)) << whole;
  ASSERT_EQ(fake_.hits(), 2u);
  EXPECT_FALSE(fake_.requests()[1].json().contains("stream")) << fake_.requests()[1].body;
  expectKeysOnlyInSettings();
}

}  // namespace
}  // namespace zanu::test

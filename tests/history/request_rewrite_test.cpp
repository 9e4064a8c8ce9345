#include <gtest/gtest.h>

#include "base/files.h"
#include "core/db.h"
#include "gateway/history_files.h"
#include "history/inspector_current.h"
#include "history/request_rewrite.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

constexpr const char* kPublicOpenAI = "api.openai.com";
constexpr const char* kOther = "127.0.0.1:9000";

class RewriteTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.initDatabase(); }
  void pane(const std::string& id, const std::string& model, const std::string& config) {
    ASSERT_TRUE(db()->exec("INSERT INTO agent_config (pane_id, termd_port, default_model, config) VALUES (?, 1, ?, ?)",
                           {id, model, config})
                    .has_value());
  }
  void gatewayThinking(const std::string& settingsJSON) {
    ASSERT_TRUE(db()->exec("INSERT OR REPLACE INTO global_vars (key_name, value) VALUES ('global_settings', ?)",
                           {settingsJSON})
                    .has_value());
  }
  test::TempHome home_;
};

TEST_F(RewriteTest, Cases) {
  pane("w-1:main.0", "", "");
  pane("w-2:main.0", "pane-model", "");
  pane("w-3:main.0", "", R"({"thinking":"passthrough"})");
  pane("w-4:main.0", "", R"({"thinking":"off"})");
  pane("w-5:main.0", "", R"({"thinking":"enabled"})");
  const std::string base = R"({"model":"m","enable_thinking":true,"thinking":{"type":"enabled"},"tool_choice":"required","tools":[1]})";
  struct Case {
    std::string name, kind, agent, body, host, want;
  };
  const std::vector<Case> cases = {
      {"public host keeps everything", "openai", "w-1", base, kPublicOpenAI,
       R"({"enable_thinking":true,"model":"m","thinking":{"type":"enabled"},"tool_choice":"required","tools":[1]})"},
      {"public host in capitals with a port", "openai", "w-1", base, " API.OPENAI.COM:443 ",
       R"({"enable_thinking":true,"model":"m","thinking":{"type":"enabled"},"tool_choice":"required","tools":[1]})"},
      {"other host, no modes", "openai", "w-1", base, kOther,
       R"({"model":"m","thinking":{"type":"disabled"},"tools":[1]})"},
      {"blank host is not public", "openai", "w-1", base, "", R"({"model":"m","thinking":{"type":"disabled"},"tools":[1]})"},
      {"passthrough keeps thinking, drops enable_thinking", "openai", "w-3",
       R"({"thinking":{"type":"x","budget":5},"enable_thinking":1,"extra_body":{"enable_thinking":1,"k":2}})", kOther,
       R"({"extra_body":{"k":2},"thinking":{"budget":5,"type":"x"}})"},
      {"extra_body text left alone", "openai", "w-3", R"({"extra_body":"enable_thinking"})", kOther,
       R"({"extra_body":"enable_thinking"})"},
      {"enabled drops the budget", "openai", "w-5", R"({"thinking":{"type":"enabled","budget_tokens":9}})", kOther,
       R"({"thinking":{"type":"enabled"}})"},
      {"tool choice TOOL with a name", "openai", "w-1", R"({"tool_choice":{"type":"TOOL","name":" Read "},"tools":[1]})",
       kOther, R"({"thinking":{"type":"disabled"},"tool_choice":{"function":{"name":" Read "},"type":"function"},"tools":[1]})"},
      {"tool choice tool, blank name", "openai", "w-1", R"({"tool_choice":{"type":"tool","name":" "}})", kOther,
       R"({"thinking":{"type":"disabled"}})"},
      {"tool choice none", "openai", "w-1", R"({"tool_choice":{"type":"none"},"tools":[1]})", kOther,
       R"({"thinking":{"type":"disabled"}})"},
      {"tool choice function stays", "openai", "w-1", R"({"tool_choice":{"type":"function","x":1}})", kOther,
       R"({"thinking":{"type":"disabled"},"tool_choice":{"type":"function","x":1}})"},
      {"tool choice auto object removed", "openai", "w-1", R"({"tool_choice":{"type":"auto"}})", kOther,
       R"({"thinking":{"type":"disabled"}})"},
      {"anthropic system text of blanks", "anthropic", "w-1", R"({"system":"  "})", kPublicOpenAI, "{}"},
      {"anthropic system list", "anthropic", "w-1", R"({"system":[" ","keep ",{"text":"o"},{"type":null},3]})",
       kPublicOpenAI, R"({"system":[{"text":"keep ","type":"text"},{"text":"o","type":"text"},{"type":null},3]})"},
      {"anthropic system text", "anthropic", "w-1", R"({"system":" s "})", kPublicOpenAI,
       R"({"system":[{"text":" s ","type":"text"}]})"},
      {"openai keeps system", "openai", "w-1", R"({"system":"  "})", kPublicOpenAI, R"({"system":"  "})"},
      {"empty body, pane model, other host", "openai", "w-2", "", kOther,
       R"({"model":"pane-model","thinking":{"type":"disabled"}})"},
      {"empty body, public host", "openai", "w-1", " ", kPublicOpenAI, "{}"},
      {"pane model replaces the request's", "anthropic", "w-2", R"({"model":"asked"})", kPublicOpenAI,
       R"({"model":"pane-model"})"},
      {"no row: defaults", "openai", "w-404", "{}", kOther, R"({"thinking":{"type":"disabled"}})"},
      {"escapes and sorted keys", "openai", "w-1", R"({"b":"<&>","a":1})", kPublicOpenAI, R"({"a":1,"b":"\u003c\u0026\u003e"})"},
      {"JSON list back byte for byte", "openai", "w-2", "[1, 2]", kOther, "[1, 2]"},
      {"not JSON back byte for byte", "openai", "w-2", "{oops", kOther, "{oops"},
      {"null stays null", "openai", "w-2", "null", kOther, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agentInspectorRewriteRequestBody(c.kind, c.agent, c.body, c.host), c.want) << c.name;
    // Asked for the decoded form too: the same text, and for an object what decoding it gives,
    // keys in the same order.
    Json decoded = "untouched";
    EXPECT_EQ(agentInspectorRewriteRequestBody(c.kind, c.agent, c.body, c.host, &decoded), c.want) << c.name;
    auto want = parseJSON(c.want);
    if (want && want->is_object()) {
      EXPECT_EQ(toJSON(decoded), toJSON(*want)) << c.name;
    } else {
      EXPECT_EQ(decoded, "untouched") << c.name;
    }
  }
}

TEST_F(RewriteTest, GlobalThinkingSetting) {
  pane("w-1:main.0", "", "");
  pane("w-4:main.0", "", R"({"thinking":"off"})");
  gatewayThinking(R"({"gateway_thinking":"on"})");
  EXPECT_EQ(agentInspectorThinkingMode("w-1"), "enabled");
  EXPECT_EQ(agentInspectorThinkingMode("w-4"), "disabled");  // the pane wins
  EXPECT_EQ(agentInspectorRewriteRequestBody("openai", "w-1", "{}", kOther), R"({"thinking":{"type":"enabled"}})");
  gatewayThinking(R"({"gateway_thinking":true})");
  EXPECT_EQ(agentInspectorThinkingMode("w-1"), "disabled");
  gatewayThinking("not json");
  EXPECT_EQ(agentInspectorThinkingMode("w-1"), "disabled");
}

TEST(PublicHosts, FromTheOutsideAddressTable) {
  EXPECT_FALSE(shouldDisableThinkingForHost("api.anthropic.com"));
  EXPECT_FALSE(shouldDisableThinkingForHost("Api.OpenAI.com:443"));
  EXPECT_TRUE(shouldDisableThinkingForHost("console.anthropic.com"));
  EXPECT_TRUE(shouldDisableThinkingForHost("127.0.0.1:8008"));
  EXPECT_TRUE(shouldDisableThinkingForHost("  "));
}

TEST(StatusLabels, Words) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" thinking ", "Thinking 思考中"}, {"TOOL_CALL", "Working 工作中"}, {" Busy ", " Busy "},
      {"", "Idle 空闲"},                {"   ", "Idle 空闲"},          {"done", "Idle 空闲"},
      {"wait_auth", "Wait Auth 等待授权"}, {"Compacting", "Compacting 压缩中"}, {"ERROR", "Failed 失败"},
      {"failed", "Failed 失败"},         {"Working 工作中", "Working 工作中"}, {"completed", "Idle 空闲"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(agentInspectorStatusLabel(in), want) << "[" << in << "]";
}

TEST(LoadCurrent, NeverFails) {
  test::TempHome home;
  EXPECT_TRUE(agentInspectorLoadCurrent("w-1").turn_id.empty());  // missing
  std::string h = aiGatewayHistoryDir("w-1");
  ASSERT_TRUE(mkdirAll(h).has_value());
  ASSERT_TRUE(writeFileDirect(h + "/current.json", R"({"turn_id":"t1","model":"m","body":{"messages":[)", 0644, false)
                  .has_value());
  EXPECT_TRUE(agentInspectorLoadCurrent("w-1").turn_id.empty());  // partly written
  aiGatewayCurrentSnapshot c;
  c.turn_id = "t2";
  c.conversation_id = "conv";
  c.body = Json::parse(R"({"messages":[{"role":"user"}]})");
  ASSERT_TRUE(aiGatewayWriteCurrentSnapshot("w-1", c).has_value());
  auto loaded = agentInspectorLoadCurrent("w-1");
  EXPECT_EQ(loaded.turn_id, "t2");
  EXPECT_EQ(loaded.max_history_id, 1);
  EXPECT_TRUE(agentInspectorLoadCurrent("../w-1").turn_id.empty());
}

}  // namespace
}  // namespace zanu

#include <gtest/gtest.h>

#include "core/db.h"
#include "core/global_config.h"
#include "gateway/providers_config.h"
#include "gateway/runtime_ai.h"
#include "gateway/startup_model.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

TEST(RuntimeAIConfigJSON, MergeSetsOrRemovesTheOverride) {
  using O = std::optional<runtimeAIOverride>;
  struct Case {
    std::string config;
    O override_;
    std::string want;  // "!" + error
  };
  const std::vector<Case> cases = {
      {"", O{{"p1"}}, R"({"runtime_ai":{"provider_name":"p1"}})"},
      {"  ", O{{"  p1 "}}, R"({"runtime_ai":{"provider_name":"p1"}})"},
      {R"({"thinking":"enabled","runtime_ai":{"provider_name":"old"}})", O{{"new"}},
       R"({"runtime_ai":{"provider_name":"new"},"thinking":"enabled"})"},
      {R"({"runtime_ai":{"provider_name":"old"}})", std::nullopt, "{}"},
      {R"({"runtime_ai":{"provider_name":"old"},"x":1})", O{{"  "}}, R"({"x":1})"},
      {"[1]", O{{"p"}}, "!config must be valid JSON object"},
      {"{bad", std::nullopt, "!config must be valid JSON object"},
  };
  for (const auto& c : cases) {
    auto got = mergeRuntimeAIIntoConfigJSON(c.config, c.override_);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.has_value()) << c.config;
      EXPECT_EQ(got.error().message, c.want.substr(1));
    } else {
      ASSERT_TRUE(got.has_value()) << c.config;
      EXPECT_EQ(*got, c.want) << c.config;
    }
  }
}

TEST(ProvidersConfig, ScalarsAndDefaults) {
  Json cfg = Json::parse(R"({"s":"  x ","t":true,"n":5,"f":1.5,"big":1e21,"o":{},"z":null})");
  EXPECT_EQ(cfgStringValue(cfg, "s"), "x");
  EXPECT_EQ(cfgStringValue(cfg, "t"), "true");
  EXPECT_EQ(cfgStringValue(cfg, "n"), "5");
  EXPECT_EQ(cfgStringValue(cfg, "f"), "1.5");
  EXPECT_EQ(cfgStringValue(cfg, "big"), "1000000000000000000000");
  EXPECT_EQ(cfgStringValue(cfg, "o"), "");
  EXPECT_EQ(cfgStringValue(cfg, "z"), "");
  EXPECT_EQ(cfgStringValue(cfg, "missing"), "");

  EXPECT_FALSE(providersConfigFrom(Json::parse(R"({"providers":{"default":{"codex":"a"}}})")).has_value());
  auto pc = providersConfigFrom(Json::parse(
      R"({"providers":{"items":[{"key":5,"models":["a",1,"b"],"defaultModels":{" Claude ":" m1 ","codex":" "},
          "defaultModel":" d "},"skip"]}})"));
  ASSERT_TRUE(pc.has_value());
  ASSERT_EQ(pc->Items.size(), 1u);
  EXPECT_EQ(pc->Items[0].Key, "5");
  EXPECT_EQ(pc->Items[0].Models, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(providerDefaultModelForAgentType(pc->Items[0], "CLAUDE"), "m1");
  EXPECT_EQ(providerDefaultModelForAgentType(pc->Items[0], "codex"), "d");
  EXPECT_EQ(providerDefaultModelForAgentType(std::nullopt, "codex"), "");
}

TEST(ProvidersConfig, BaseURLsAndLegacyEntries) {
  test::TempHome home;
  ASSERT_TRUE(writeGlobalJSONConfig(Json::parse(R"({
    "zanuAiUrl": "https://z.example/", "zanuAiapikey": "zk",
    "providers": {"default": {"claude": "anth", "zanu": " "}, "items": [
      {"key": "anth", "protocol": "anthropic", "url": "https://a.example/api/", "apiKey": "ak"},
      {"key": "oai", "protocol": "openai", "url": "https://o.example/v1/"},
      {"key": "gem", "protocol": "Gemini", "url": "https://g.example"},
      {"key": "goo", "protocol": "google", "url": "https://goo.example/"}]},
    "ai": {"currentProvider": "legacy", "provider": {"legacy": {"apiKey": "lk", "codexModel": "c9",
      "defaultClaudeModel": " OPUS[1M] "}, "empty": {}}}})")).has_value());

  auto anth = loadRuntimeAIConfigForProvider(" anth ");
  ASSERT_TRUE(anth.has_value());
  EXPECT_EQ(anth->APIURL, "https://a.example/api/v1");
  EXPECT_EQ(anth->AnthropicURL, "https://a.example/api");
  EXPECT_EQ(anth->APIKey, "ak");
  EXPECT_EQ(anth->CodexModel, "gpt-5.4");
  EXPECT_EQ(anth->ClaudeModel, "claude-opus-4-7");

  auto oai = loadRuntimeAIConfigForProvider("oai");
  EXPECT_EQ(oai->APIURL, "https://o.example/v1");
  EXPECT_EQ(oai->AnthropicURL, "https://o.example");
  auto gem = loadRuntimeAIConfigForProvider("gem");  // case matters: OpenAI-style
  EXPECT_EQ(gem->APIURL, "https://g.example/v1");
  EXPECT_EQ(gem->GeminiURL, "");
  auto goo = loadRuntimeAIConfigForProvider("goo");
  EXPECT_EQ(goo->GeminiURL, "https://goo.example");
  EXPECT_EQ(goo->APIURL, "");

  auto legacy = loadRuntimeAIConfigForProvider("legacy");
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(legacy->Provider, "zanuAi");
  EXPECT_EQ(legacy->APIKey, "lk");
  EXPECT_EQ(legacy->APIURL, "https://z.example/v1");
  EXPECT_EQ(legacy->CodexModel, "c9");
  EXPECT_EQ(legacy->ClaudeModel, "claude-opus-4-7");
  EXPECT_FALSE(loadRuntimeAIConfigForProvider("empty").has_value());
  EXPECT_FALSE(loadRuntimeAIConfigForProvider("  ").has_value());
  EXPECT_EQ(loadRuntimeAIConfig().CodexModel, "c9");

  EXPECT_EQ(loadDefaultProviderKeyForAgentType(" Dispatcher "), "anth");  // blank zanu slot
  EXPECT_EQ(loadDefaultProviderKeyForAgentType("secretary"), "");
}

class CodexModelTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.initDatabase(); }
  void config(const std::string& json) { ASSERT_TRUE(writeGlobalJSONConfig(Json::parse(json)).has_value()); }
  void pane(const std::string& id, const std::string& cfg) {
    ASSERT_TRUE(db()->exec("INSERT INTO agent_config (pane_id, termd_port, agent_type, config) VALUES (?, 1, 'codex', ?)",
                           {id, cfg})
                    .has_value());
  }
  test::TempHome home_;
};

TEST_F(CodexModelTest, ResolutionOrder) {
  config(R"({"providers": {"default": {"codex": "dflt"}, "items": [
      {"key": "dflt", "protocol": "openai", "defaultModel": "from-default"},
      {"key": "mine", "protocol": "responses", "defaultModels": {"codex": "from-pane"}},
      {"key": "anth", "protocol": "anthropic", "defaultModel": "wrong-protocol"}]}})");
  pane("w-2:main.0", R"({"runtime_ai":{"provider_name":"mine"}})");
  pane("w-3:main.0", R"({"runtime_ai":{"provider_name":"anth"}})");
  pane("w-4:main.0", R"({"runtime_ai":{"provider_name":"nobody"}})");
  runtimeAIConfig legacy;
  legacy.CodexModel = " legacy ";

  EXPECT_EQ(resolveCodexStartupModel("  explicit ", "w-2", legacy), "explicit");
  EXPECT_EQ(resolveCodexStartupModel("", "w-2", legacy), "from-pane");
  EXPECT_EQ(resolveCodexStartupModel("", "w-3", legacy), "from-default");  // protocol mismatch
  EXPECT_EQ(resolveCodexStartupModel("", "w-4", legacy), "from-default");
  EXPECT_EQ(resolveCodexStartupModel("", "w-404", legacy), "from-default");
  EXPECT_EQ(resolveCodexStartupModel("", "", legacy), "from-default");

  config("{}");
  EXPECT_EQ(resolveCodexStartupModel("", "w-2", legacy), "legacy");
  EXPECT_EQ(resolveCodexStartupModel("", "w-2", runtimeAIConfig{}), "gpt-5.4");
}

TEST_F(CodexModelTest, PaneOverrideResolution) {
  config(R"({"providers": {"items": [{"key": "anth", "protocol": "anthropic"}, {"key": "oai", "protocol": "openai"}]}})");
  pane("w-2:main.0", R"({"runtime_ai":{"provider_name":"anth"}})");
  pane("w-3:main.0", R"({"runtime_ai":{"provider_name":"oai"}})");
  pane("w-4:main.0", "not json");

  auto r = resolveRuntimeAIConfigForAgent("openai", "w-2");
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->message, kRuntimeAIProtocolMismatch);
  EXPECT_FALSE(resolveRuntimeAIConfigForAgent("anthropic", "w-2").err.has_value());
  // An openai provider is accepted on the anthropic route.
  auto ok = resolveRuntimeAIConfigForAgent("anthropic", "w-3");
  EXPECT_FALSE(ok.err.has_value());
  EXPECT_EQ(ok.config.Provider, "oai");

  EXPECT_FALSE(loadPaneRuntimeAIOverride("w-4")->has_value());
}

}  // namespace
}  // namespace zanu

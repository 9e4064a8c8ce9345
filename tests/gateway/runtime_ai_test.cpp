#include <gtest/gtest.h>

#include "core/db.h"
#include "core/global_config.h"
#include "gateway/providers_config.h"
#include "gateway/runtime_ai.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

void writeConfig(const std::string& json) {
  ASSERT_TRUE(writeGlobalJSONConfig(Json::parse(json)).has_value());
}

TEST(ModelMapping, PrefixExactAndCatchAll) {
  providerConfig p;
  p.ModelMapping = {{"gpt-5.4-*", "A"}, {"gpt-*", "B"}, {"*", "C"}, {"", "D"}, {"gpt-5.4-mini", ""}};
  struct Case {
    std::map<std::string, std::string> drop;  // members removed before the lookup
    std::string model, want;
  };
  const std::vector<Case> cases = {
      {{}, "gpt-5.4-mini", "A"},  // exact member with an empty value never applies
      {{}, "gpt-4o", "B"},
      {{}, "claude-x", "C"},
      {{{"*", ""}}, "claude-x", "D"},
      {{{"*", ""}, {"", ""}}, "claude-x", "claude-x"},
      {{}, "GPT-4o", "C"},  // prefixes are case-sensitive
  };
  for (const auto& c : cases) {
    providerConfig q = p;
    for (const auto& [k, v] : c.drop) q.ModelMapping.erase(k);
    EXPECT_EQ(q.applyModelMapping(c.model), c.want) << c.model;
  }
  p.ModelMapping["gpt-4o"] = "exact";
  EXPECT_EQ(p.applyModelMapping("gpt-4o"), "exact");
  EXPECT_EQ(providerConfig{}.applyModelMapping(" m "), " m ");
}

TEST(ProviderOptions, FilteredByProtocolOrLegacyNames) {
  test::TempHome home;
  writeConfig(R"({"providers": {"items": [
      {"key": "anth", "protocol": "anthropic", "name": "Anth"},
      {"key": "resp", "protocol": "responses", "name": " ", "models": ["m1", "m2"]},
      {"key": "any", "protocol": ""},
      {"key": "  ", "protocol": "openai"}]},
    "ai": {"provider": {" b": {}, "a": {}, "  ": {}}}})");
  auto codex = runtimeAIProviderOptionsForAgentType("codex");
  ASSERT_EQ(codex.size(), 2u);
  EXPECT_EQ(toJSON(codex[0].toJson()), R"({"key":"resp","label":"resp","protocol":"openai","models":["m1","m2"]})");
  EXPECT_EQ(toJSON(codex[1].toJson()), R"({"key":"any","label":"any","protocol":""})");
  EXPECT_EQ(runtimeAIProviderOptionsForAgentType("gemini").size(), 3u);  // no expected protocol
  EXPECT_EQ(runtimeAIProviderOptionsForAgentType("claude-code").front().label, "Anth");

  writeConfig(R"({"providers": {"default": {"codex": "x"}}, "ai": {"provider": {" b": {}, "a": {}, "  ": {}}}})");
  EXPECT_EQ(runtimeAIProviderNames(), (std::vector<std::string>{"a", "b"}));
  auto legacy = runtimeAIProviderOptionsForAgentType("codex");
  ASSERT_EQ(legacy.size(), 2u);
  EXPECT_EQ(toJSON(legacy[0].toJson()), R"({"key":"a","label":"a","protocol":""})");
  EXPECT_EQ(legacy[1].key, "b");

  writeConfig("[1]");
  EXPECT_TRUE(runtimeAIProviderNames().empty());
  EXPECT_TRUE(runtimeAIProviderOptionsForAgentType("codex").empty());
}

TEST(PaneConfigText, NormaliseAndExtract) {
  test::TempHome home;
  writeConfig(R"({"providers": {"items": [{"key": "defaultOpenAi", "protocol": "openai"}]},
                  "ai": {"provider": {"legacy": {"apiKey": "k"}}}})");
  // The proxy owner's converter, as the pane routes pass it.
  PaneProxyNormalizer proxy = [](const Json& v) -> Result<Json> {
    if (v.is_null()) return Json(nullptr);
    if (!v.is_object()) return fail("proxy must be an object or null");
    return Json{{"rule", getString(v, "rule")}};
  };
  struct Case {
    std::string in, want;  // "!" + error
  };
  const std::vector<Case> cases = {
      {"", "{}"},
      {"null", "{}"},
      {"[]", "!config must be valid JSON object"},
      {R"({"runtime_ai":null,"thinking":"ON"})", R"({"thinking":"ON"})"},
      {R"({"runtime_ai":"x"})", "!runtime_ai must be an object or null"},
      {R"({"z":1,"runtime_ai":{"provider_name":"  defaultOpenAi ","extra":1}})",
       R"({"runtime_ai":{"provider_name":"defaultOpenAi"},"z":1})"},
      {R"({"runtime_ai":{"provider_name":"legacy"}})", R"({"runtime_ai":{"provider_name":"legacy"}})"},
      {R"({"runtime_ai":{"provider_name":"  "},"a":1})", R"({"a":1})"},
      {R"({"runtime_ai":{"provider_name":"nobody"}})", "!runtime_ai provider_name not found"},
      {R"({"proxy":{"rule":"r","password":"p"}})", R"({"proxy":{"rule":"r"}})"},
      {R"({"proxy":null,"b":2})", R"({"b":2})"},
      {R"({"proxy":3})", "!proxy must be an object or null"},
  };
  for (const auto& c : cases) {
    auto got = normalizePaneConfigJSON(c.in, proxy);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message, c.want.substr(1)) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }

  EXPECT_EQ(extractRuntimeAIFromConfigJSON(R"({"runtime_ai":{"provider_name":" legacy "}})")->provider_name, "legacy");
  for (const char* none : {"", "{bad", R"({"runtime_ai":"x"})", R"({"runtime_ai":{"provider_name":"nobody"}})",
                           R"({"runtime_ai":null})"}) {
    EXPECT_FALSE(extractRuntimeAIFromConfigJSON(none).has_value()) << none;
  }
}

TEST(ThinkingMode, Words) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  As-Is ", "passthrough"}, {"TRUE", "enabled"}, {"maybe", ""}, {"", ""},
      {"off", "disabled"},         {"0", "disabled"},   {"raw", "passthrough"}, {"enable", "enabled"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeThinkingMode(in), want) << in;
}

class PaneRowsTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.initDatabase(); }
  void pane(const std::string& id, const std::string& type, const std::string& cfg,
            const std::string& model = "") {
    ASSERT_TRUE(db()->exec("INSERT INTO agent_config (pane_id, termd_port, agent_type, config, default_model) "
                           "VALUES (?, 1, ?, ?, ?)",
                           {id, type, cfg, model})
                    .has_value());
  }
  test::TempHome home_;
};

TEST_F(PaneRowsTest, ResolutionAgainstRealRows) {
  writeConfig(R"({"providers": {"default": {"codex": "anth"}, "items": [
      {"key": "anth", "protocol": "anthropic", "url": "https://a.example"},
      {"key": "oai", "protocol": "openai", "url": "https://o.example"}]},
    "ai": {"currentProvider": "legacy", "provider": {"legacy": {"apiKey": "lk"}}}})");
  pane("w-2:main.0", "codex", R"({"runtime_ai":{"provider_name":"anth"}})");
  pane("w-3:main.0", "claude", R"({"runtime_ai":{"provider_name":"oai"},"thinking":" On "})", " m-1 ");
  pane("w-4:main.0", "codex", R"({"runtime_ai":{"provider_name":"gone"},"thinking":true})");
  pane("w-5:main.0", "codex", "");

  auto mismatch = resolveRuntimeAIConfigForAgent("openai", "w-2");
  ASSERT_TRUE(mismatch.err.has_value());
  EXPECT_EQ(mismatch.err->message, kRuntimeAIProtocolMismatch);
  EXPECT_EQ(mismatch.config.Provider, "anth");  // the base settings: codex's default

  auto openaiOnAnthropic = resolveRuntimeAIConfigForAgent("anthropic", "w-3");
  EXPECT_FALSE(openaiOnAnthropic.err.has_value());
  EXPECT_EQ(openaiOnAnthropic.config.Provider, "oai");
  ASSERT_TRUE(openaiOnAnthropic.override_.has_value());

  // A stored name that no provider carries any more reads as no override.
  auto gone = resolveRuntimeAIConfigForAgent("openai", "w-4");
  EXPECT_FALSE(gone.err.has_value());
  EXPECT_FALSE(gone.override_.has_value());
  EXPECT_EQ(gone.config.Provider, "anth");
  // The same name sent by a client is refused.
  Json sent = Json::parse(R"({"provider_name":"gone"})");
  auto refused = runtimeAIOverrideFromAny(&sent);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kRuntimeAIProviderNotFound);

  // No row at all (the OpenClaw route's agent): the legacy provider, no error.
  auto noRow = resolveRuntimeAIConfigForAgent("openai", "openclaw");
  EXPECT_FALSE(noRow.err.has_value());
  EXPECT_EQ(noRow.config.Provider, "zanuAi");
  EXPECT_EQ(noRow.config.APIKey, "lk");

  // No override: codex's default provider, whatever the route.
  EXPECT_EQ(resolveRuntimeAIConfigForAgent("openai", "w-5").config.Provider, "anth");

  // An edit of global.json shows in the next call.
  writeConfig(R"({"providers": {"default": {"codex": "oai"}, "items": [
      {"key": "oai", "protocol": "openai", "url": "https://o.example"}]}})");
  EXPECT_EQ(resolveRuntimeAIConfigForAgent("openai", "w-5").config.Provider, "oai");
  EXPECT_FALSE(resolveRuntimeAIConfigForAgent("openai", "w-2").err.has_value());  // "anth" is gone

  EXPECT_EQ(loadPaneDefaultModel("w-3"), "m-1");
  EXPECT_EQ(loadPaneDefaultModel("w-404"), "");
  EXPECT_EQ(paneThinkingMode("w-3"), "enabled");
  EXPECT_EQ(paneThinkingMode("w-4"), "");  // not a text value
  EXPECT_EQ(paneThinkingMode("w-404"), "");
}

TEST_F(PaneRowsTest, DefaultSummary) {
  writeConfig(R"({"providers": {"default": {"claude": "p", "codex": "missing"}, "items": [
      {"key": "p", "name": " ", "defaultModel": "d", "defaultModels": {"claude": " c "}}]}})");
  auto s = runtimeAIDefaultSummaryForAgentType("claude");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(toJSON(s->toJson()), R"({"provider_name":"p","provider_label":"p","model":"c"})");
  EXPECT_EQ(toJSON(runtimeAIDefaultSummaryForAgentType("zanu")->toJson()),
            R"({"provider_name":"p","provider_label":"p","model":"d"})");
  EXPECT_FALSE(runtimeAIDefaultSummaryForAgentType("codex").has_value());
}

}  // namespace
}  // namespace zanu

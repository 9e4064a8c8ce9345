#include <gtest/gtest.h>

#include "core/db.h"
#include "core/global_config.h"
#include "gateway/startup_model.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

class StartupModelTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.initDatabase(); }
  void config(const std::string& json) { ASSERT_TRUE(writeGlobalJSONConfig(Json::parse(json)).has_value()); }
  void pane(const std::string& id, const std::string& provider) {
    ASSERT_TRUE(db()->exec("INSERT INTO agent_config (pane_id, termd_port, agent_type, config) VALUES (?, 1, 'codex', ?)",
                           {id, R"({"runtime_ai":{"provider_name":")" + provider + R"("}})"})
                    .has_value());
  }
  test::TempHome home_;
};

TEST_F(StartupModelTest, ResolverFamily) {
  config(R"({"providers": {"default": {"codex": "oa", "claude": "an", "gemini": "ge", "opencode": "oa"}, "items": [
      {"key": "oa", "protocol": "openai", "defaultModel": "oa-model", "models": [" m1 ", "m2", "m1", ""]},
      {"key": "an", "protocol": "anthropic", "defaultModel": "an-model", "defaultModels": {"claude": "an-claude"},
       "models": ["c1"]},
      {"key": "ge", "protocol": "gemini", "defaultModel": " ge-model "},
      {"key": "oa2", "protocol": "openai", "defaultModels": {"claude": "oa2-for-claude", "codex": "oa2-codex"}}]}})");
  pane("w-2:main.0", "an");   // anthropic override on a Codex pane
  pane("w-3:main.0", "oa2");  // openai override on a Claude pane
  runtimeAIConfig legacy;
  legacy.OpencodeModel = "legacy-oc";

  struct Case {
    const char* what;
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {"explicit trimmed", resolveClaudeStartupModel("  mine  ", "w-3", legacy), "mine"},
      {"codex skips an anthropic override", resolveCodexStartupModel("", "w-2", legacy), "oa-model"},
      {"claude takes an openai override", resolveClaudeStartupModel("", "w-3", legacy), "oa2-for-claude"},
      {"claude per-type default", resolveClaudeStartupModel("", "", legacy), "an-claude"},
      {"gemini default trimmed", resolveGeminiStartupModel("", "w-9", legacy), "ge-model"},
      {"opencode default provider", resolveOpencodeStartupModel("", "", legacy), "oa-model"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // The active-provider lookup checks no protocol: the override's models are listed.
  EXPECT_EQ(codexCatalogModels("w-2", "start"), (std::vector<std::string>{"start", "c1"}));
  EXPECT_EQ(codexCatalogModels("", " m1"), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(opencodeActiveProtocol("w-2"), "anthropic");  // the pane's own provider, whatever the type
  EXPECT_EQ(opencodeActiveProviderModels("", ""), (std::vector<std::string>{"m1", "m2"}));
}

TEST_F(StartupModelTest, LastDefaultsAndEmptyOpencode) {
  config("{}");
  runtimeAIConfig legacy;
  EXPECT_EQ(resolveCodexStartupModel("", "w-1", legacy), "gpt-5.4");
  EXPECT_EQ(resolveGeminiStartupModel("", "w-1", legacy), "gemini-2.5-pro");
  EXPECT_EQ(resolveClaudeStartupModel("", "w-1", legacy), "claude-opus-4-7");
  EXPECT_EQ(resolveOpencodeStartupModel("", "w-1", legacy), "");
  EXPECT_EQ(buildOpencodeModelsBlock(opencodeActiveProviderModels("w-1", "")), "{}");
  EXPECT_EQ(opencodeActiveProtocol("w-1"), "openai");
  legacy.GeminiModel = " g-legacy ";
  EXPECT_EQ(resolveGeminiStartupModel("", "", legacy), "g-legacy");
}

TEST_F(StartupModelTest, OpencodeProtocolFollowsItsProvider) {
  config(R"({"providers": {"default": {"opencode": "an"}, "items": [
      {"key": "an", "protocol": "anthropic", "defaultModel": "a"},
      {"key": "ge", "protocol": "gemini", "defaultModel": "g"}]}})");
  pane("w-5:main.0", "ge");
  EXPECT_EQ(opencodeActiveProtocol(""), "anthropic");
  EXPECT_EQ(opencodeActiveProtocol("w-5"), "openai");  // gemini counts as openai
}

TEST(OpencodeModelsBlock, JSONKeys) {
  EXPECT_EQ(buildOpencodeModelsBlock({}), "{}");
  EXPECT_EQ(buildOpencodeModelsBlock({"gpt-5.4", "gpt-5.5"}), R"({"gpt-5.4":{},"gpt-5.5":{}})");
  EXPECT_EQ(buildOpencodeModelsBlock({"a\"b<"}), R"({"a\"b\u003c":{}})");
}

}  // namespace
}  // namespace zanu

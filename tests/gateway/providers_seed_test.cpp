// Seeding the two built-in providers into global.json and pointing them elsewhere.
#include "gateway/providers_seed.h"

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

class ProvidersSeedTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetEnv("ZANU_AI_GATEWAY_LLM_ENDPOINT");
    unsetEnv("ZANU_AI_GATEWAY_LLM_API_KEY");
  }
  std::string path() const { return home_.stateRoot() + "/global.json"; }
  Json file() const { return Json::parse(readFile(path()).value_or("null"), nullptr, false); }
  test::TempHome home_;
};

TEST_F(ProvidersSeedTest, SeedsOnlyASectionWithoutItems) {
  ASSERT_TRUE(mkdirAll(home_.stateRoot()).has_value());
  ASSERT_TRUE(writeFileAtomic(path(), R"({"public_url":"http://x","providers":{"default":{"claude":"mine"},"items":[]}})").has_value());
  ensureDefaultProviders();
  Json cfg = file();
  EXPECT_EQ(cfg["public_url"], "http://x");
  EXPECT_EQ(toJSON(cfg["providers"]["default"]),
            R"({"claude":"defaultAnthropic","codex":"defaultOpenAi","gemini":"defaultOpenAi",)"
            R"("opencode":"defaultOpenAi","stt":"defaultOpenAi","zanu":"defaultAnthropic"})");
  const Json& items = cfg["providers"]["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["key"], "defaultAnthropic");
  EXPECT_EQ(items[0]["protocol"], "anthropic");
  EXPECT_EQ(items[1]["key"], "defaultOpenAi");
  EXPECT_EQ(items[1]["protocol"], "openai");
  for (const auto& it : items) {
    EXPECT_EQ(it["name"], "ZaNuAi");
    EXPECT_EQ(it["apiKey"], "");
    EXPECT_EQ(it["defaultModel"], "deepseek-v4-pro");
    EXPECT_EQ(toJSON(it["models"]), R"(["deepseek-v4-pro","deepseek-v4-flash"])");
    EXPECT_TRUE(it["url"].get<std::string>().starts_with("https://")) << toJSON(it);
  }

  // A section with items is never reseeded.
  ASSERT_TRUE(writeFileAtomic(path(), R"({"providers":{"items":[{"key":"own"}]}})").has_value());
  ensureDefaultProviders();
  EXPECT_EQ(toJSON(file()), R"({"providers":{"items":[{"key":"own"}]}})");
}

TEST_F(ProvidersSeedTest, EnvironmentPointsOnlyTheBuiltInItemsElsewhere) {
  ensureDefaultProviders();
  Json seeded = file();
  seeded["providers"]["items"].push_back(Json{{"key", "other"}, {"url", "http://keep"}});
  ASSERT_TRUE(writeFileAtomic(path(), toJSON(seeded)).has_value());

  applyGatewayEnvToDefaultProviders();  // nothing set: nothing written
  EXPECT_EQ(toJSON(file()), toJSON(seeded));

  setEnv("ZANU_AI_GATEWAY_LLM_ENDPOINT", " http://127.0.0.1:7/gw/ ");
  setEnv("ZANU_AI_GATEWAY_LLM_API_KEY", "sk-env-secret");
  test::LogCapture logs;
  applyGatewayEnvToDefaultProviders();
  Json cfg = file();
  for (int i : {0, 1}) {
    EXPECT_EQ(cfg["providers"]["items"][i]["url"], "http://127.0.0.1:7/gw/");
    EXPECT_EQ(cfg["providers"]["items"][i]["apiKey"], "sk-env-secret");
  }
  EXPECT_EQ(toJSON(cfg["providers"]["items"][2]), R"({"key":"other","url":"http://keep"})");
  EXPECT_TRUE(logs.contains("[setup] applied gateway env to default providers (endpoint set=true, apiKey set=true)"))
      << logs.text();
  EXPECT_FALSE(logs.contains("sk-env-secret"));

  // Unchanged values: the file is not written again.
  ASSERT_TRUE(writeFileAtomic(path(), toJSON(cfg)).has_value());
  const std::string before = readFile(path()).value_or("");
  logs.clear();
  applyGatewayEnvToDefaultProviders();
  EXPECT_EQ(readFile(path()), before);
  EXPECT_FALSE(logs.contains("[setup]"));
}

}  // namespace
}  // namespace zanu

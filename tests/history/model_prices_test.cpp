#include <gtest/gtest.h>

#include "history/model_prices.h"

namespace zanu {
namespace {

TEST(ModelPrices, RowsByFirstMatch) {
  struct Case {
    std::string model, pattern;
  };
  const std::vector<Case> cases = {
      {"  Claude-Opus-4-8-Preview ", "claude-opus-4-8"},
      {"gpt-4o-mini", "gpt-4o"},
      {"gpt-4.1-nano", "gpt-4.1"},
      {"gpt-4-turbo", "gpt-4"},
      {"claude-3-5-sonnet-latest", "sonnet"},
      {"claude-mythos-1", "mythos"},
      {"o3-mini", "o3"},
      {"o1-preview", "o1"},
      {"gemini-2.5-pro", "gemini"},
      {"deepseek-chat", "deepseek"},
      {"claude-fable-5-x", "claude-fable-5"},
      {"GLM-4", "glm"},
      {"llama-3-70b", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    auto p = resolveModelPricing(c.model);
    EXPECT_EQ(p.pattern, c.pattern) << c.model;
    EXPECT_EQ(p.known, !c.pattern.empty()) << c.model;
  }
  auto opus = resolveModelPricing("claude-opus-4-8");
  EXPECT_EQ(opus.input, 5);
  EXPECT_EQ(opus.output, 25);
  EXPECT_EQ(opus.cacheRead, 0.5);
  EXPECT_EQ(opus.cacheWrite, 6.25);
  for (const auto& row : modelPricingTable) EXPECT_TRUE(row.known) << row.pattern;
}

TEST(ModelPrices, Cost) {
  struct Case {
    std::string model;
    int64_t fresh, read, write, out;
    double cost;
    bool known;
  };
  const std::vector<Case> cases = {
      {"claude-sonnet-4-6", 1000, 20000, 2000, 500, 0.024, true},
      {"claude-opus-4-8", 123, 456, 789, 1011, 0.031049, true},  // 0.03104925 rounds down
      {"deepseek-chat", 1, 0, 0, 0, 0.000001, true},             // 0.55 millionths round up
      {"gpt-5", 0, 0, 0, 0, 0, true},
      {"llama-3-70b", 1000, 0, 0, 0, 0, false},
      {"", 1000, 0, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    auto got = estimateModelCostTokens(c.model, c.fresh, c.read, c.write, c.out);
    EXPECT_DOUBLE_EQ(got.cost, c.cost) << c.model;
    EXPECT_EQ(got.known, c.known) << c.model;
  }
}

TEST(ModelPrices, CostOfAUsageObject) {
  // Fresh input, cache read, cache creation and output are each taken from their own members.
  Json usage = Json::parse(R"({"input_tokens":1000,"cache_read_input_tokens":20000,
      "cacheCreationInputTokens":2000,"completion_tokens":500})");
  EXPECT_DOUBLE_EQ(aiGatewayEstimateCostCredit("claude-sonnet-4-6", usage), 0.024);
  EXPECT_EQ(aiGatewayEstimateCostCredit("  ", usage), 0);
  EXPECT_EQ(aiGatewayEstimateCostCredit("claude-sonnet-4-6", Json::object()), 0);
  EXPECT_EQ(aiGatewayEstimateCostCredit("unknown-model", usage), 0);
}

}  // namespace
}  // namespace zanu

#include "history/model_prices.h"

#include <cmath>

#include "base/strings.h"
#include "gateway/value_helpers.h"

namespace zanu {

const std::array<modelPricing, 20> modelPricingTable{{
    {"claude-fable-5", 10, 50, 1, 12.5, true},
    {"claude-opus-4-8", 5, 25, 0.5, 6.25, true},
    {"claude-sonnet-4-6", 3, 15, 0.3, 3.75, true},
    {"claude-haiku-4-5", 1, 5, 0.1, 1.25, true},
    {"fable", 10, 50, 1, 12.5, true},
    {"mythos", 10, 50, 1, 12.5, true},
    {"opus", 5, 25, 0.5, 6.25, true},
    {"sonnet", 3, 15, 0.3, 3.75, true},
    {"haiku", 1, 5, 0.1, 1.25, true},
    {"deepseek", 0.55, 2.19, 0.07, 0.55, true},
    {"gpt-5", 5, 15, 0.5, 5, true},
    {"gpt-4.1", 2, 8, 0.5, 2, true},
    {"gpt-4o", 2.5, 10, 1.25, 2.5, true},
    {"gpt-4", 2.5, 10, 1.25, 2.5, true},
    {"o3", 2, 8, 0.5, 2, true},
    {"o1", 15, 60, 7.5, 15, true},
    {"gemini", 1.25, 5, 0.31, 1.25, true},
    {"qwen", 0.4, 1.2, 0.05, 0.4, true},
    {"kimi", 0.6, 2.5, 0.15, 0.6, true},
    {"glm", 0.5, 2, 0.1, 0.5, true},
}};

modelPricing resolveModelPricing(std::string_view model) {
  std::string name = toLowerASCII(trimSpace(model));
  if (name.empty()) return {};
  for (const auto& row : modelPricingTable) {
    if (name.find(row.pattern) != std::string::npos) return row;
  }
  return {};
}

double roundMoney6(double x) {
  return static_cast<double>(static_cast<int64_t>(x * 1000000 + 0.5)) / 1000000;
}

modelCost estimateModelCostTokens(std::string_view model, int64_t freshInput, int64_t cacheRead,
                                  int64_t cacheWrite, int64_t output) {
  modelPricing p = resolveModelPricing(model);
  if (!p.known) return {};
  double sum = static_cast<double>(freshInput) / 1000000 * p.input;
  sum += static_cast<double>(cacheRead) / 1000000 * p.cacheRead;
  sum += static_cast<double>(cacheWrite) / 1000000 * p.cacheWrite;
  sum += static_cast<double>(output) / 1000000 * p.output;
  return {roundMoney6(sum), true};
}

double aiGatewayEstimateCostCredit(std::string_view model, const Json& usage) {
  if (isBlank(model) || !usage.is_object() || usage.empty()) return 0;
  auto cache = aiGatewayCacheTokens(usage);
  return estimateModelCostTokens(model, aiGatewayFreshInputTokens(usage), cache.read, cache.creation,
                                 aiGatewayOutputTokenValue(usage))
      .cost;
}

Json costBreakdown(std::string_view model, int64_t freshInput, int64_t cacheRead, int64_t cacheWrite, int64_t output) {
  modelPricing p = resolveModelPricing(model);
  if (!p.known) return Json{{"available", false}, {"pricing_known", false}};
  struct Part {
    const char* key;
    const char* label;
    int64_t tokens;
    double rate;
  };
  const Part parts[] = {{"fresh_input", "新增输入", freshInput, p.input},
                        {"cache_read", "缓存读取", cacheRead, p.cacheRead},
                        {"cache_write", "缓存写入", cacheWrite, p.cacheWrite},
                        {"output", "输出", output, p.output}};
  double costs[4];
  double total = 0;
  for (size_t i = 0; i < 4; ++i) {
    costs[i] = roundMoney6(static_cast<double>(parts[i].tokens) / 1000000 * parts[i].rate);
    total += costs[i];
  }
  total = roundMoney6(total);
  Json components = Json::array();
  for (size_t i = 0; i < 4; ++i) {
    components.push_back(Json{{"key", parts[i].key},
                              {"label", parts[i].label},
                              {"tokens", parts[i].tokens},
                              {"rate", parts[i].rate},
                              {"cost", costs[i]},
                              {"pct", total > 0 ? costs[i] / total : 0.0}});
  }
  return Json{{"available", true}, {"total", total}, {"pricing_known", true}, {"components", std::move(components)}};
}

}  // namespace zanu

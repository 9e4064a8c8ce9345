#pragma once
// The one model price table (US dollars per million tokens) and the cost of token counts.
#include <array>
#include <cstdint>
#include <string_view>
#include "base/json.h"

namespace zanu {

struct modelPricing {
  std::string_view pattern;  // lower-case fragment searched for in the model name
  double input = 0, output = 0, cacheRead = 0, cacheWrite = 0;
  bool known = false;
};

// First match wins, so specific versions come before family words.
extern const std::array<modelPricing, 20> modelPricingTable;

// The first row whose pattern occurs in the trimmed, lower-cased model; the unknown result
// (empty pattern, zero rates, known false) otherwise.
modelPricing resolveModelPricing(std::string_view model);

struct modelCost {
  double cost = 0;  // rounded to six decimals
  bool known = false;
};
// Counts in this order: fresh input, cache read, cache write, output.
modelCost estimateModelCostTokens(std::string_view model, int64_t freshInput, int64_t cacheRead,
                                  int64_t cacheWrite, int64_t output);

// The latest turn's cost split into fresh input, cache read, cache write and output, each
// rounded, with "total" and each component's share; {"available": false, "pricing_known":
// false} for a model without a price.
Json costBreakdown(std::string_view model, int64_t freshInput, int64_t cacheRead, int64_t cacheWrite, int64_t output);

// Six-decimal rounding as every money figure uses it: x*1e6 + 0.5, truncated, / 1e6.
double roundMoney6(double x);

// The cost of one usage object: 0 for a blank model or an empty usage object.
double aiGatewayEstimateCostCredit(std::string_view model, const Json& usage);

}  // namespace zanu

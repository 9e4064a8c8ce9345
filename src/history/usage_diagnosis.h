#pragma once
// Pieces of the usage views: the prompt-cache diagnosis over the composition log, the latest
// turn's usage, the monthly projection of recent usage, and the full text of one message of
// the current request ("/api/agents/usage-block/").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/json.h"
#include "base/timeutil.h"
#include "history/usage_logs.h"
#include "net/http.h"

namespace zanu {

struct latestTurnUsage {
  std::string turnID, model;
  int64_t requests = 0, input = 0, output = 0, cacheRead = 0, cacheCreation = 0;
  double cost = 0;
  bool pricingKnown = false;
};

struct usageProjection {
  double inputRate = 0, outputRate = 0, cacheReadRate = 0, cacheWriteRate = 0;
  bool pricingKnown = false;
  double reqPerMonth = 0;
  int64_t windowReqs = 0;
  double spanDays = 0;
  bool lowConfidence = false;
  double avgFreshInput = 0, avgCacheRead = 0, avgCacheWrite = 0, avgOutput = 0;
};

// {"rows", "available", and with records "verdict", "level", "latest_hit_rate"}.
Json buildCacheDiag(std::string_view agent, int64_t window);
// Whole seconds between two RFC 3339 times, absolute; 0 when either does not parse.
int64_t tsGapSeconds(std::string_view earlier, std::string_view later);
// RFC 3339 with or without a fraction; none (the zero time) otherwise.
std::optional<TimePoint> parseUsageTS(std::string_view text);
// Records newest first. Negative token counts count as 0.
latestTurnUsage aggregateLatestTurn(const std::vector<agentUsageLogRecord>& records);
usageProjection buildUsageProjection(std::string_view model, const std::vector<agentUsageLogRecord>& records);

// A tool result's readable text: a text as it is; a list's non-empty "text" values joined by one blank.
std::string toolResultText(const Json& content);
struct usageBlock {
  std::string role, text;
  bool found = false;
};
usageBlock usageBlockFullText(const Json& messages, int64_t index);

void handleAgentUsageBlockByPane(ResponseWriter& w, Request& r);

}  // namespace zanu

#pragma once
// The usage analysis report of one agent ("/api/agents/usage-analysis/"): the latest turn's
// tokens, cost and cache use, how the current request divides between system prompt, tools and
// history, its largest blocks, trimmable resident nodes, recent requests, suggestions with an
// optional monthly savings projection, and the prompt-cache diagnosis. Nothing is cached.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "base/json.h"
#include "history/usage_diagnosis.h"
#include "history/usage_logs.h"
#include "net/http.h"

namespace zanu {

int64_t estTextTokens(std::string_view text);
// "compact_summary", "compact_snapshot", "claude_md", "skills" or "".
std::string classifyResidentNode(std::string_view role, std::string_view text);
bool isMCPToolName(std::string_view name);
// "%d" below 1,000, "%.1fk" below 1,000,000, else "%.2fm".
std::string fmtTokens(double x);
std::vector<Json> detectOptimizableNodes(const Json* body, const Json& tools, const Json& messages, int64_t estTotal);
// cacheSamples: the requests the cache diagnosis compares; a low hit rate is judged from two on.
std::vector<Json> buildUsageSuggestions(const Json& segments, const Json& historyDetail, int64_t inputTokens,
                                        int64_t totalTokens, const std::vector<agentUsageLogRecord>& records,
                                        double hitRate, const usageProjection& projection, bool prediction,
                                        int64_t cacheSamples);

// One line, at most 60 characters + "…".
std::string historyPreview(std::string_view text);
// (history estimate, "history_detail").
std::pair<int64_t, Json> analyzeHistory(const Json& messages);
// The file's JSON object (numbers as doubles); none when missing, unreadable or no object.
std::optional<Json> usageAnalysisReadJSON(const std::string& path);
Json computeUsageAnalysis(std::string_view pane);

void handleAgentUsageAnalysisByPane(ResponseWriter& w, Request& r);

}  // namespace zanu

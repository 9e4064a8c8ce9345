#pragma once
// The live reply of an agent as the browser follows it ("/api/agents/current-reply/" and the
// batch route), its small metrics for the poll data, and the agent's context window (from
// context.json, else the newest Codex rollout log of the agent's folder).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "base/json.h"
#include "base/timeutil.h"
#include "gateway/history_records.h"
#include "net/http.h"

namespace zanu {

struct agentContextWindow {
  std::optional<double> usedPct;
  int64_t windowSize = 0;
};

size_t aiGatewayCommittedTurnStart(const std::vector<Json>& items);
std::set<std::string, std::less<>> aiGatewayCommittedAssistantTexts(const aiGatewayCurrentSnapshot& current);
std::set<std::string, std::less<>> aiGatewayCommittedAssistantThinking(const aiGatewayCurrentSnapshot& current);

agentContextWindow agentInspectorReadContextWindow(std::string_view agent);
agentContextWindow agentCodexContextWindow(std::string_view agent);
// The newest "rollout-*.jsonl" three levels below ~/.codex/sessions whose head names the
// workspace in quotes; "" when none. The newest dated folders are looked in first, with a bound
// on the entries looked at and on the heads read, and no link is followed below the home.
// Results (misses too) are kept 30 seconds per workspace.
std::string codexRolloutForWorkspace(const std::string& workspace);
// (input tokens, window) of the last token-count line with a window; (-1, 0) when none.
std::pair<int64_t, int64_t> codexLastTokenCount(const std::string& path);
std::string agentInspectorReadFileHead(const std::string& path, size_t n);
std::string agentInspectorReadFileTail(const std::string& path, size_t n);
// Tests: the clock of the rollout cache, and a cache emptied.
void setCodexRolloutClock(std::function<TimePoint()> clock);
void resetCodexRolloutCache();

// The 21 keys of the current-reply answer; an error when current.json cannot be read.
Result<Json> agentInspectorCurrentReply(std::string_view agent, std::string_view wantedConversation);

void handleAgentCurrentReplyByPane(ResponseWriter& w, Request& r);
void handleAgentCurrentReplyBatch(ResponseWriter& w, Request& r);

}  // namespace zanu

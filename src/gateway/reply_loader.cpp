#include "gateway/reply_loader.h"

#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "gateway/history_files.h"
#include "gateway/pane_facts.h"
#include "gateway/request_reading.h"
#include "gateway/status_map.h"
#include "gateway/value_helpers.h"

namespace zanu {

namespace {

struct TurnSourcesState {
  std::mutex mu;
  ReplyTurnSources sources;
};

TurnSourcesState& turnSources() {
  static TurnSourcesState state;
  return state;
}

ReplyTurnSources currentSources() {
  auto& s = turnSources();
  std::lock_guard lock(s.mu);
  return s.sources;
}

std::string utcSeconds(int64_t unix) {
  return formatRFC3339(TimePoint(std::chrono::seconds(unix)));
}

bool hasContent(const aiGatewayReplySnapshot& r) {
  return !isBlank(r.turn_id) || !isBlank(r.status) || !isBlank(r.answer) || !isBlank(r.thinking) ||
         !r.tool_calls.empty();
}

}  // namespace

bool isAIGatewayReplyTerminal(std::string_view status) {
  std::string s = toLowerASCII(trimSpace(status));
  return s == "completed" || s == "failed" || s == "cancelled";
}

bool agentInspectorTurnHasAssistantActivity(const Json& turn) {
  if (!isNonEmptyObject(turn)) return false;
  if (!aiGatewayTextOf(turn, "a").empty()) return true;
  const Json& steps = jsonMember(turn, "steps");
  if (!steps.is_array()) return false;
  for (const auto& step : steps) {
    std::string type = aiGatewayTextOf(step, "type");
    if ((type == "text" || type == "thinking") && !aiGatewayTextOf(step, "text").empty()) return true;
    if (type == "tool") {
      const Json& tools = jsonMember(step, "tools");
      if (tools.is_array() && !tools.empty()) return true;
    }
  }
  return false;
}

int64_t agentInspectorHistoryUnix(const Json& obj, std::string_view key) {
  const Json& v = jsonMember(obj, key);
  if (v.is_string()) {
    return parseInt64(trimSpace(v.get<std::string>())).value_or(0);
  }
  return aiGatewayInt(v);
}

void setReplyTurnSources(ReplyTurnSources sources) {
  auto& s = turnSources();
  std::lock_guard lock(s.mu);
  s.sources = std::move(sources);
}

aiGatewayReplySnapshot aiGatewayBuildReplySnapshotFromTurn(const Json& turn, const aiGatewayCurrentSnapshot& current) {
  aiGatewayReplySnapshot r;
  r.turn_id = trimSpace(current.turn_id);
  r.started_at = trimSpace(current.started_at);
  r.updated_at = trimSpace(current.updated_at);
  r.models = aiGatewayOptionalStringList(aiGatewayFirstNonEmpty({aiGatewayTextOf(turn, "model"), current.model}));
  std::string status = aiGatewayTextOf(turn, "status");
  std::string lower = toLowerASCII(status);
  if (lower.empty() || lower == "done" || lower == "idle" || lower == "text" || lower == "completed") {
    r.status = "completed";
  } else if (lower == "pending") {
    r.status = "thinking";
  } else {
    r.status = status;
  }
  if (int64_t start = agentInspectorHistoryUnix(turn, "start_ts"); start > 0) r.started_at = utcSeconds(start);
  if (int64_t ts = agentInspectorHistoryUnix(turn, "ts"); ts > 0) r.updated_at = utcSeconds(ts);
  if (double credit = aiGatewayFloat(jsonMember(turn, "credit")); credit > 0) r.cost_credit = credit;
  r.answer = aiGatewayTextOf(turn, "a");
  const Json& steps = jsonMember(turn, "steps");
  if (steps.is_array()) {
    for (const auto& step : steps) {
      if (!isNonEmptyObject(step)) continue;
      std::string type = toLowerASCII(aiGatewayTextOf(step, "type"));
      if (type == "tool") {
        const Json& tools = jsonMember(step, "tools");
        if (!tools.is_array()) continue;
        for (const auto& t : tools) {
          if (!isNonEmptyObject(t)) continue;
          r.tool_calls.push_back({aiGatewayTextOf(t, "tool_id"),
                                  aiGatewayFirstNonEmpty({aiGatewayTextOf(t, "tool_name"), aiGatewayTextOf(t, "name")}),
                                  aiGatewayFirstNonEmpty({aiGatewayTextOf(t, "input"), aiGatewayTextOf(t, "arg")})});
        }
      } else if (type == "thinking") {
        std::string text = aiGatewayTextOf(step, "text");
        if (!text.empty()) r.thinking = trimSpace(aiGatewayJoinUniqueText({r.thinking, text}));
      }
    }
  }
  r.request_count = 1;
  return r;
}

aiGatewayReplySnapshot aiGatewayBuildReplySnapshotFromCurrent(std::string_view agent) {
  auto read = aiGatewayReadCurrentSnapshot(agent);
  if (read.err) return {};
  const aiGatewayCurrentSnapshot& current = read.record;
  ReplyTurnSources sources = currentSources();
  std::optional<aiGatewayReplySnapshot> result;
  if (sources.currentTurns) {
    auto turns = sources.currentTurns(current);
    for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
      if (!agentInspectorTurnHasAssistantActivity(*it)) continue;
      result = aiGatewayBuildReplySnapshotFromTurn(*it, current);
      break;
    }
  }
  if (!result && sources.newestStoredTurn) {
    if (auto turn = sources.newestStoredTurn(agent, trimSpace(current.conversation_id))) {
      result = aiGatewayBuildReplySnapshotFromTurn(*turn, current);
    }
  }
  if (result) {
    if (isBlank(result->turn_id)) result->turn_id = trimSpace(current.turn_id);
  } else {
    result.emplace();
    result->turn_id = trimSpace(current.turn_id);
    result->status = trimSpace(current.status);
    result->started_at = trimSpace(current.started_at);
    result->updated_at = trimSpace(current.updated_at);
    result->models = aiGatewayOptionalStringList(current.model);
  }
  result->status_map = aiGatewayBuildStatusMap(current, *result);
  return *result;
}

aiGatewayReplySnapshot aiGatewayLoadReplySnapshot(std::string_view agent) {
  auto file = aiGatewayReadReplySnapshotFile(agent);
  if (!file.err) {
    file.record.status_map = aiGatewayBuildStatusMap({}, file.record);
    return std::move(file.record);
  }
  if (auto live = aiGatewayGetLiveReplySnapshot(agent)) return *live;
  aiGatewayReplySnapshot rebuilt = aiGatewayBuildReplySnapshotFromCurrent(agent);
  if (hasContent(rebuilt)) rebuilt.status_map = aiGatewayBuildStatusMap({}, rebuilt);
  return rebuilt;
}

aiGatewayReplySnapshot aiGatewayLoadPreviousReply(std::string_view agent, bool withItems) {
  std::optional<aiGatewayReplySnapshot> known = aiGatewayLiveReplyOfFile(agent, withItems);
  if (!known && !withItems) known = aiGatewayReadReplyHeadFile(agent);
  if (known) {
    known->status_map = aiGatewayBuildStatusMap({}, *known);
    return std::move(*known);
  }
  return aiGatewayLoadReplySnapshot(agent);
}

aiGatewayUsageTotalsResult aiGatewayReplyTotals(const aiGatewayReplySnapshot& reply) {
  if (reply.input_tokens > 0 || reply.output_tokens > 0 || reply.total_tokens > 0) {
    return {reply.input_tokens, reply.output_tokens, reply.total_tokens};
  }
  auto fromUsage = aiGatewayUsageTotals(reply.usage);
  if (fromUsage.input > 0 || fromUsage.output > 0 || fromUsage.total > 0) return fromUsage;
  aiGatewayUsageTotalsResult sum;
  for (const auto& span : reply.http_requests) {
    if (span.auxiliary) continue;
    sum.input += span.input_tokens;
    sum.output += span.output_tokens;
    sum.total += span.total_tokens;
  }
  return sum;
}

void aiGatewaySweepStaleReplies() {
  if (!paneRowsAvailable()) return;
  auto rows = paneRowIDs();
  if (!rows) return;
  for (const auto& row : *rows) {
    std::string agent = trimSpace(row);
    if (auto pos = agent.find(":main.0"); pos != std::string::npos) agent.erase(pos, 7);
    if (agent.empty()) continue;
    // Most replies ended: their head tells so, and the first turn after start finds the store
    // matched to the file.
    auto unfinished = [](const aiGatewayReplySnapshot& r) {
      std::string s = toLowerASCII(trimSpace(r.status));
      return !(s.empty() || s == "idle" || s == "done" || isAIGatewayReplyTerminal(s));
    };
    if (!unfinished(aiGatewayLoadPreviousReply(agent, false))) continue;
    aiGatewayReplySnapshot reply = aiGatewayLoadReplySnapshot(agent);
    if (!unfinished(reply)) continue;
    std::string s = toLowerASCII(trimSpace(reply.status));
    reply.status = "failed";
    reply.updated_at = formatRFC3339(nowTime());
    std::string who = aiGatewayValidAgentID(agent) ? agent : quoteQ(agent);
    if (auto st = aiGatewayWriteReplySnapshot(agent, reply); !st) {
      logf("[ai-gateway] stale reply sweep agent={} write failed: {}", who, st.error().message);
    } else {
      logf("[ai-gateway] stale reply swept agent={} turn={} {}→failed", who, reply.turn_id, s);
    }
  }
}

}  // namespace zanu

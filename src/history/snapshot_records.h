#pragma once
// The question-and-answer records of an agent's conversation, rebuilt from the request the
// gateway captured last (current.json) and the live reply, with the rules that compare and
// collapse them. Pure functions; nothing is stored.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/json.h"
#include "base/timeutil.h"
#include "gateway/history_records.h"
#include "gateway/tool_activity.h"

namespace zanu {

struct aiGatewayMessageRecord {
  std::string Q, A, QTime, ATime, Model, Thinking;
  std::vector<aiGatewayMessageToolCall> ToolCalls;
  // {"q", "a", "qTime", "aTime", "model", "thinking", "tool_calls"}, empty members left out.
  Json toJson() const;
  bool operator==(const aiGatewayMessageRecord&) const = default;
};

std::string agentInspectorHistoryQuestionFromItem(const Json& item);
std::string agentInspectorHistoryThinkingFromItem(const Json& item);
std::string agentInspectorHistoryAnswerFromItem(const Json& item);

// Tool id -> position in the open record's tool calls.
using agentInspectorToolIndex = std::map<std::string, size_t, std::less<>>;
void agentInspectorMergeHistoryToolStep(aiGatewayMessageRecord* open, agentInspectorToolIndex& index,
                                        const Json& step);

// The records, oldest first, not yet collapsed.
std::vector<aiGatewayMessageRecord> agentInspectorBuildSnapshotHistory(const aiGatewayCurrentSnapshot& current,
                                                                       const aiGatewayReplySnapshot& reply);
std::vector<aiGatewayMessageRecord> agentInspectorCollapseHistoryRecords(
    const std::vector<aiGatewayMessageRecord>& records);
// The same, taking the records over.
std::vector<aiGatewayMessageRecord> agentInspectorCollapseHistoryRecords(std::vector<aiGatewayMessageRecord>&& records);
bool agentInspectorShouldMergeHistoryRecord(const aiGatewayMessageRecord& earlier,
                                            const aiGatewayMessageRecord& later);
std::vector<aiGatewayMessageToolCall> agentInspectorMergeToolCalls(const std::vector<aiGatewayMessageToolCall>& first,
                                                                   const std::vector<aiGatewayMessageToolCall>& second);

// The question part of a text that embeds a "Q" / "A" transcript; the text itself otherwise.
std::string agentInspectorCanonicalQuestion(std::string_view text);
// The canonical question lower-cased with runs of white space made one space.
std::string agentInspectorNormalizeQuestion(std::string_view text);
// The record's answer time, else its question time; none when neither parses.
std::optional<TimePoint> agentInspectorMessageTime(const aiGatewayMessageRecord& record);
// Trimmed, "\r\n" and "\n\n" folded; longer than limit code points: the first limit, trimmed,
// + "...".
std::string agentInspectorCompactText(std::string_view text, int64_t limit);

// Lower case of the letters of Latin, Greek and Cyrillic; other code points unchanged.
std::string historyLowerText(std::string_view s);

}  // namespace zanu

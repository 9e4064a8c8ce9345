#pragma once
// Tool calls and tool results read out of request bodies (chat "tool" messages, Anthropic
// tool_use/tool_result parts, Responses function_call/function_call_output items) and out of a
// reply; the tool timeline of a turn's events; the tool calls shown with one history record.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "base/json.h"
#include "gateway/history_records.h"

namespace zanu {

// Entries are objects: {"kind": "tool_call", "tool_id", "tool_name", "input"} or
// {"kind": "tool_result", "tool_id", "tool_name", "output"}.
std::vector<Json> aiGatewayToolCallsFromMessage(const Json& message);
std::vector<Json> aiGatewayToolResultsFromMessage(const Json& message);
std::vector<Json> aiGatewayToolCallsFromInputItem(const Json& item);
std::vector<Json> aiGatewayToolResultsFromInputItem(const Json& item);
// The calls and results of {"body", "request_id", "timestamp"} from the last user prompt on.
std::vector<Json> aiGatewayExtractToolResultsFromRequest(const Json& payload);
// Sets "output" of tool_use items from the body's results (first result per id wins; a
// non-blank output is kept). Changes the items in place.
void aiGatewayInjectToolResultsIntoItems(std::vector<Json>& items, const Json& body);
std::string aiGatewayWebSearchQuery(const Json& obj);
std::vector<Json> aiGatewayFilterEventsByTurn(const std::vector<Json>& events, std::string_view turnID);
std::vector<Json> aiGatewayExtractToolTimeline(const std::vector<Json>& events);
std::vector<Json> aiGatewayDedupToolTimeline(const std::vector<Json>& entries);

struct aiGatewayMessageToolCall {
  std::string name, input, output;
  int64_t index = 0;
  Json toJson() const;  // empty fields left out
  bool operator==(const aiGatewayMessageToolCall&) const = default;
};
std::vector<aiGatewayMessageToolCall> aiGatewayBuildMessageToolCalls(const std::vector<Json>& events,
                                                                     const aiGatewayReplySnapshot& reply);
std::vector<aiGatewayMessageToolCall> aiGatewayCompactMessageToolCalls(
    const std::vector<aiGatewayMessageToolCall>& calls);

}  // namespace zanu

#pragma once
// The reply items of a recorded turn and the events of one stream payload: the item being
// accumulated from the stream, the item objects it turns into, the tool calls of a stream,
// shadow tool calls and the joined text of one item kind. Pure functions.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include "base/json.h"
#include "gateway/history_records.h"
#include "gateway/reply_hooks.h"
#include "gateway/response_parsing.h"

namespace zanu {

// The reply item being accumulated from the stream.
struct aiGatewayPendingItem {
  std::string Kind;  // "text", "thinking" or "tool_use"
  std::string Thinking, Text, ToolID, OutputToolID, ToolName, Arguments;
};

// The item object the pending item becomes with this id; none when it would not qualify
// (blank text or thinking, a tool call with neither id nor name, another kind).
std::optional<Json> aiGatewayPendingItemObject(const aiGatewayPendingItem& item, int64_t id);
// A tool item's "input": the arguments decoded as JSON, else their text; null when empty.
Json aiGatewayToolItemInput(std::string_view arguments);
// {"id", "type": "thinking"|"text", <type>: text} and the tool_use item.
Json aiGatewayTextItem(int64_t id, std::string_view type, std::string_view text);
Json aiGatewayToolUseItem(int64_t id, std::string_view toolID, std::string_view name, std::string_view arguments);

// The events of one stream payload; may rewrite the payload's "usage" (read it afterwards).
std::vector<aiGatewayReplyEvent> aiGatewayReplyEventsFromStreamPayload(Json& payload);
// The same from the payload's deltas, already extracted (aiGatewayExtractStreamDeltas).
std::vector<aiGatewayReplyEvent> aiGatewayReplyEventsFromStreamPayload(
    const Json& payload, const std::vector<aiGatewayStreamDelta>& deltas);
// The event of one stream delta of a payload of that (trimmed) type; none for other kinds.
std::optional<aiGatewayReplyEvent> aiGatewayReplyEventOfDelta(std::string_view type, const aiGatewayStreamDelta& d);
// Adds or updates a stream tool call; true when the list changed.
bool aiGatewayUpsertStreamToolCall(std::vector<aiGatewayToolCall>& calls, std::string_view toolID,
                                   std::string_view toolName, std::string_view arguments);

// The trimmed texts under the kind's own key of the items of that kind, blanks and skipped
// texts left out, joined with a blank line.
std::string aiGatewayReplyItemsText(const std::vector<Json>& items, std::string_view kind,
                                    const std::set<std::string, std::less<>>* skip = nullptr);
// The items without nameless tool calls that repeat the input of a named one.
std::vector<Json> aiGatewayDedupShadowToolCallItems(const std::vector<Json>& items);
// The same on the list itself: nothing is copied.
void aiGatewayDedupShadowToolCallItemsInPlace(std::vector<Json>& items);
// The comparison key of a tool input: compact JSON with sorted keys, or the trimmed text.
std::string aiGatewayToolInputKey(const Json& value);

}  // namespace zanu

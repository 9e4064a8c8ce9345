#pragma once
// The reading form of `agent_queue` rows (the queue row map) and the lenient conversions of
// decoded JSON values that the queue and step routes share.
#include <cstdint>
#include <optional>
#include <string_view>
#include "base/error.h"
#include "base/json.h"

namespace zanu {

// Rows of `agent_queue` with their machine label and pane title, filtered by pane (any id
// form), status and workflow id where given, ordered by workflow (none first), step_index,
// priority (highest first) and id. Always an array.
Result<Json> listQueueItems(std::string_view pane, std::string_view status,
                            std::string_view workflowID);
// The row map of one row; "queue item not found" when no row has that id.
Result<Json> getQueueItem(int64_t id);

// Blank text gives ""; text holding one JSON value gives that value (numbers as floating
// point); anything else the text unchanged.
Json parseJSONOrString(std::string_view text);
// null/absent 0, integers as they are, floats truncated, decimal strings parsed, else 0.
int64_t intValue(const Json& v);
// intValue, with 0 giving none (stored as NULL).
std::optional<int64_t> nullableInt(const Json& v);

}  // namespace zanu

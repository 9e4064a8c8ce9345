#pragma once
// A reply's items as plain text: one block for "/api/tmux/reply_text", and one chat message
// per completed item for the messaging bridges (tool calls as a one-line summary, long texts
// cut with a visible mark).
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/json.h"

namespace zanu {

// "[text]\n…" and "[thinking]\n…" pieces (and with full, "[tool_use name=… id=…]\n<input>"),
// joined by a blank line.
std::string renderReplyItems(const std::vector<Json>& items, bool full);
// The chat text of one completed item: a text item cut at 2500 characters, a tool call as
// "🔧 <name>" and its summary; "" for thinking and everything else.
std::string renderReplyItemForIM(const Json* item);
// Longer than limit characters: the first limit, then "\n...(truncated, N chars total)".
std::string imTruncateLongString(std::string_view text, int64_t limit);
std::string summarizeToolForIM(const Json& input);
// An object as it is, a string holding a JSON object parsed; none otherwise.
std::optional<Json> normalizeToolInput(const Json& input);
// Empty for null, "true"/"false", whole numbers in decimal, other numbers in shortest "%g"
// form, "{N fields}", "[N items]", strings untouched.
std::string scalarToString(const Json& v);

}  // namespace zanu

#pragma once
// Small readers the gateway and the history views share: the agent's current request and the
// display label of a status word.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "base/json.h"
#include "gateway/history_records.h"

namespace zanu {

// current.json of the agent's history directory; the empty record when it is missing,
// unreadable, partly written or does not decode.
aiGatewayCurrentSnapshot agentInspectorLoadCurrent(std::string_view agentId);

// Bilingual label of a status word (compared trimmed and lower-cased); an unlisted word comes
// back unchanged, a blank one is "Idle 空闲".
std::string agentInspectorStatusLabel(std::string_view status);
// False for a blank word, "done", "idle", "error", "failed" and "completed"; true otherwise.
bool agentInspectorStatusIsActive(std::string_view status);

// The usage object of the reply's latest upstream request: "last_usage", else the last
// non-auxiliary span's usage, else the reply's usage; none when all are empty.
std::optional<Json> agentInspectorCurrentUsageMap(const aiGatewayReplySnapshot& reply);
struct agentInspectorUsageMetrics {
  int64_t input = 0, output = 0, total = 0;
  bool found = false;
  double cost = 0;
};
agentInspectorUsageMetrics agentInspectorCurrentUsageMetrics(const aiGatewayReplySnapshot& reply);

}  // namespace zanu

#pragma once
#include <optional>
#include <string_view>
#include "base/json.h"

namespace zanu {

// The small metrics object of an agent's current reply snapshot (agent: a short pane id);
// none when the snapshot has no status.
std::optional<Json> agentInspectorLiteMetrics(std::string_view agentID);

}  // namespace zanu

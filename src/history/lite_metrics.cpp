#include "history/lite_metrics.h"

namespace zanu {

std::optional<Json> agentInspectorLiteMetrics(std::string_view /*agentID*/) {
  // No reply snapshot is written yet, so no agent has a status to report.
  return std::nullopt;
}

}  // namespace zanu

#pragma once
// Small typed reads of a pane's work context: its machine and its newest queued task.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "base/error.h"

namespace zanu {

// `machine_id` of the pane's `agent_config` row (pane in target form); none without a row
// or for a NULL column.
Result<std::optional<int64_t>> paneMachineID(std::string_view paneTarget);

struct PaneQueueTask {
  int64_t id = 0;
  std::string workspaceID, workItemID, artifactID, handoffID, employeeID;  // "" for NULL
};

// The newest `agent_queue` row addressed to the pane (short id, matched on target_pane_id).
Result<std::optional<PaneQueueTask>> newestQueueTaskForPane(std::string_view shortPane);

}  // namespace zanu

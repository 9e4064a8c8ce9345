#pragma once
// The history view's chat turns: one per record with a question, its thinking, tool calls and
// answer as ordered steps, the turn in progress marked with its live status and cost.
#include <vector>
#include "base/json.h"
#include "gateway/history_records.h"
#include "history/snapshot_records.h"

namespace zanu {

std::vector<Json> agentInspectorBuildChatTurnsFromRecords(const std::vector<aiGatewayMessageRecord>& records,
                                                          const aiGatewayCurrentSnapshot& current,
                                                          const aiGatewayReplySnapshot& reply);

}  // namespace zanu

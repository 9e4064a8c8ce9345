#pragma once
// Each history turn's own times and model, from what the gateway recorded for the model calls
// of that turn (the usage and composition logs). A conversation's snapshot holds its messages
// but no times: without this, only the turn of the latest reply would have any.
#include <string>
#include <string_view>
#include <vector>
#include "gateway/history_records.h"
#include "history/snapshot_records.h"

namespace zanu {

// The records with each blank question time, answer time and model filled from the calls
// recorded for that turn: asked when its first call started, answered when its last one ended,
// served by the model of its last call. A turn with no recorded call keeps them blank; none is
// taken from another turn.
//
// A call belongs to a turn when it carried the same first message as the conversation and its
// message count ends inside the turn's messages; for a Responses-shaped conversation ("input"
// items, as Codex sends), the same by its input figures. The logs are read from their end, no further back
// than the conversation's calls can reach.
std::vector<aiGatewayMessageRecord> agentInspectorWithTurnUsage(std::string_view agent,
                                                                const aiGatewayCurrentSnapshot& current,
                                                                std::vector<aiGatewayMessageRecord> records);

// Changes whenever a call is recorded for the agent: a part of a cache key for the above.
std::string agentInspectorTurnUsageStamp(std::string_view agent);

}  // namespace zanu

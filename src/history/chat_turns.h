#pragma once
// The history view's chat turns: one per record with a question, its thinking, tool calls and
// answer as ordered steps, the turn in progress marked with its live status and cost.
#include <string>
#include <vector>
#include "base/json.h"
#include "gateway/history_records.h"
#include "history/snapshot_records.h"

namespace zanu {

std::vector<Json> agentInspectorBuildChatTurnsFromRecords(const std::vector<aiGatewayMessageRecord>& records,
                                                          const aiGatewayCurrentSnapshot& current,
                                                          const aiGatewayReplySnapshot& reply);

// Everything the turns take from the two snapshots besides the records: the turns are a function
// of the records and this alone.
struct agentInspectorChatTurnContext {
  std::string liveQuestion, liveStatus, replyModel, currentModel;
  bool liveReply = false;
  double liveCredit = 0;  // the credit of the turn in progress
};
agentInspectorChatTurnContext agentInspectorChatTurnContextOf(const aiGatewayCurrentSnapshot& current,
                                                              const aiGatewayReplySnapshot& reply);
// The context as text, for a cache key: equal texts give equal turns for equal records.
std::string agentInspectorChatTurnContextKey(const agentInspectorChatTurnContext& ctx);
std::vector<Json> agentInspectorBuildChatTurns(const std::vector<aiGatewayMessageRecord>& records,
                                               const agentInspectorChatTurnContext& ctx);
// toJSON of the list of turns, written turn by turn into a buffer of the final size.
std::string agentInspectorChatTurnsText(const std::vector<aiGatewayMessageRecord>& records,
                                        const agentInspectorChatTurnContext& ctx);

}  // namespace zanu

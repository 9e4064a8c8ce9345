#pragma once
// The one way to read an agent's current reply (reply.json, else the live store, else a reply
// rebuilt from current.json and the agent's stored turns), the token totals of a reply, and
// the start-up sweep that fails replies the previous run left unfinished.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/json.h"
#include "gateway/history_records.h"
#include "gateway/value_helpers.h"

namespace zanu {

// True for "completed", "failed" and "cancelled" (trimmed, lower-cased).
bool isAIGatewayReplyTerminal(std::string_view status);

// Whether a stored turn holds an answer, a thinking or text step, or a tool step with tools.
bool agentInspectorTurnHasAssistantActivity(const Json& turn);
// Unix seconds of a member: an integer text, an integer, or a float truncated; 0 otherwise.
int64_t agentInspectorHistoryUnix(const Json& obj, std::string_view key);

// Where rebuilt replies find stored turns; the history views register them at start-up.
// Without them there are no turns and a reply is rebuilt from current.json alone.
struct ReplyTurnSources {
  // The turns rebuilt from the captured request, oldest first.
  std::function<std::vector<Json>(const aiGatewayCurrentSnapshot&)> currentTurns;
  // The newest stored turn of a conversation, none when there is none or on an error.
  std::function<std::optional<Json>(std::string_view agent, std::string_view conversationID)> newestStoredTurn;
};
void setReplyTurnSources(ReplyTurnSources sources);

aiGatewayReplySnapshot aiGatewayLoadReplySnapshot(std::string_view agent);
// What a new turn reads of the agent's previous reply: the live store's entry while reply.json
// is as that entry's write left it (no read of a file of megabytes), else
// aiGatewayLoadReplySnapshot. withItems: the reply's items are needed too (a tool round).
aiGatewayReplySnapshot aiGatewayLoadPreviousReply(std::string_view agent, bool withItems);
aiGatewayReplySnapshot aiGatewayBuildReplySnapshotFromCurrent(std::string_view agent);
aiGatewayReplySnapshot aiGatewayBuildReplySnapshotFromTurn(const Json& turn, const aiGatewayCurrentSnapshot& current);

aiGatewayUsageTotalsResult aiGatewayReplyTotals(const aiGatewayReplySnapshot& reply);

// Marks every reply still thinking, working or streaming as failed; runs before the server
// listens.
void aiGatewaySweepStaleReplies();

}  // namespace zanu

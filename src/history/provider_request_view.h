#pragma once
// What the agent's current model request asked of the provider: prompt or instructions,
// developer messages, tool definitions with their parameters, and a few facts, as sections.
#include <string_view>
#include <vector>
#include "base/json.h"
#include "gateway/history_records.h"

namespace zanu {

// {} when the captured body is not a non-empty object.
Json agentInspectorProviderRequestView(const aiGatewayCurrentSnapshot& current, const aiGatewayReplySnapshot& reply);
std::vector<Json> agentInspectorProviderRequestPromptItems(const Json& list);
std::vector<Json> agentInspectorProviderRequestMessageItems(const Json& list);
std::vector<Json> agentInspectorProviderRequestMessageItemsByRole(const Json& list, std::string_view role);
std::vector<Json> agentInspectorProviderRequestToolItems(const Json& list);

}  // namespace zanu

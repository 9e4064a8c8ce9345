#pragma once
// The agent types a new pane (or a pane update) may take, and the choices the browser offers.
#include <string>
#include <string_view>
#include <vector>
#include "base/json.h"

namespace zanu {

struct AgentTypeOption {
  std::string_view value, label;
};

// The labelled agent types of the laboratory mode, in display order.
const std::vector<AgentTypeOption>& agentTypeOptions();
// The agent types of every other mode.
const std::vector<std::string_view>& defaultAgentTypes();
// The label of a canonical type in agentTypeOptions; the type itself when the table lacks it.
std::string agentTypeLabel(std::string_view type);

// Whether the (normalised) type may be given to a new or updated pane.
bool isAllowedAgentType(std::string_view agentType);

// [{"value": type, "label": display name}] of the types the browser may offer.
Json effectiveAgentOptions();

}  // namespace zanu

#pragma once
// The agent types a new pane (or a pane update) may take.
#include <string_view>
#include "base/json.h"

namespace zanu {

// Whether the (normalised) type may be given to a new or updated pane.
bool isAllowedAgentType(std::string_view agentType);

// [{"value": type, "label": display name}] of the types the browser may offer.
Json effectiveAgentOptions();

}  // namespace zanu

#pragma once
// The send route hands a prompt for a pane of agent type "zanu" to the built-in agent, which
// lives in a higher module: the application installs the receiver at start-up.
#include <functional>
#include <string_view>

namespace zanu {

// session: the pane's short id ("w-1002"). True when the agent ran the whole turn.
using ZanuHandoff = std::function<bool(std::string_view session, std::string_view workspace,
                                       std::string_view text)>;

void setZanuHandoff(ZanuHandoff receiver);

// Calls the installed receiver; false when none is installed.
bool handOverToZanu(std::string_view session, std::string_view workspace, std::string_view text);

}  // namespace zanu

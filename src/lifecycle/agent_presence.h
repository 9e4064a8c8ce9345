#pragma once
// The look a waiting send takes at a pane's agent program: whether the program is installed
// and whether a shell prompt, not the agent, stands in the pane's foreground.
#include <string>
#include <string_view>

#include "panes/send_text.h"

namespace zanu {

AgentProgramState lookAtAgentProgram(const std::string& pane, std::string_view type, bool checkInstalled);

}  // namespace zanu

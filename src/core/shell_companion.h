#pragma once
// Ending a pane's web shell companion, which the agent stop needs below the terminal module.
#include <string>

namespace zanu {

// Kills "<session>-sh"; nothing for an empty name, and the outcome is ignored.
void stopShellSession(const std::string& session);

}  // namespace zanu

#pragma once
// Hands a text to the built-in agent that serves a pane of agent type "zanu".
#include <string_view>

namespace zanu {

// session: the pane's short id ("w-1002"). Runs in the caller's task until its work is done.
// True when the text ran (a slash command, or a turn whatever its outcome); false when it was
// queued behind the turn that owns the session.
bool deliverZanuMessage(std::string_view session, std::string_view workspace,
                        std::string_view text);

}  // namespace zanu

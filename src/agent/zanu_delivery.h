#pragma once
// Hands a text to the built-in agent that serves a pane of agent type "zanu".
#include <string_view>

namespace zanu {

// session: the pane's short id ("w-1002"). True when the agent ran the whole turn; false when
// the text was queued behind a running turn or could not be handed over.
bool deliverZanuMessage(std::string_view session, std::string_view workspace,
                        std::string_view text);

}  // namespace zanu

#pragma once
// Which agents work under which master pane (`pane_agents`).
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include "base/error.h"
#include "base/json.h"

namespace zanu {

struct AgentBinding {
  int64_t id = 0;        // the `pane_agents` row
  std::string master;    // short ids
  std::string agent;
  bool alreadyBound = false;
};

// Binds agent under master (both reduced to short ids); an existing pair answers
// alreadyBound with its row. "pane_id and agent_name required" when either is empty.
// Either way the agent's session is started when missing (a failure is only logged) and the
// master's poll data is pushed in the background. inheritGuidance and masterAgentType are
// accepted for callers and not used.
Result<AgentBinding> bindAgentCore(std::string_view masterPane, std::string_view agent,
                                   bool inheritGuidance, std::string_view masterAgentType);

// The agent rows of a master pane ("" or "all": every row), ordered by sort order then id.
Result<Json> listAgentsByPane(std::string_view paneID);

// The health route's "agents_count": the number of rows listAgentsByPane("all") gives, -1
// when they cannot be listed.
int64_t agentsCount();

// Binds a pane under the primary pane w-1001 (never w-1001 itself) and logs the outcome.
void ensureWorkerBoundToPrimary(std::string_view paneID);

// Whether a tmux session of exactly this name is live.
bool tmuxSessionExists(std::string_view session);

// The names of the live tmux sessions (kept briefly, see liveTmuxSessions); empty when tmux
// fails.
std::set<std::string> liveSessionSet();
// Removes the legacy "w-N" symbolic links from the master's "workers" folder (and the folder
// when it is left empty); never fails, does nothing for a pane on another machine.
void syncBoundAgentWorkspaceLinks(std::string_view masterPane);
// The clean-up for every master of an active binding.
Status syncAllBoundAgentWorkspaceLinks();

}  // namespace zanu

#pragma once
// Starting a pane's agent from its stored row when its tmux session is missing, and stopping
// it by killing its sessions.
#include <optional>
#include <string>
#include <string_view>
#include "base/error.h"
#include "core/pane_row.h"
#include "platform/tmux.h"

namespace zanu {

// Starts the pane's agent when its session is missing: creates the session (in the worker
// folder when the row has no workspace) and runs initPaneEnv. Starts of one pane never
// overlap: the pane's lifecycle lock is held from the session test to the end of the start.
// Only the row's pane id, workspace, init script, config, agent type and the four start-up
// flags are used; the start resolves its model itself and sets no per-pane proxy.
void startAgentFromConfig(const PaneRow& row);

// Starts the agent of an active pane row whose session is missing; a live session is success.
// Errors: "paneID required", "agent_config lookup for <id>: ...", "agent <id> has no termd_port".
Status ensureAgentRunningByPaneID(std::string_view paneID);

// The tmux targets of a pane's sessions (its own, its shell companion's), issued while its row
// exists: a deletion issues them before it removes the row and stops the sessions after.
struct AgentSessionTargets {
  std::string paneID;
  std::optional<TmuxTarget> session, shell;
};
AgentSessionTargets agentSessionTargets(std::string_view paneID);
// Kills the shell companion session and the pane's own session and logs the stop.
void stopAgentSessions(const AgentSessionTargets& targets);

// Kills the pane's shell companion session and its own session and logs the stop.
void stopAgentByPaneID(std::string_view paneID);

}  // namespace zanu

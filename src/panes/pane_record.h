#pragma once
// The shared vocabulary of panes: identifier forms, agent types, the workspace of a pane,
// the keys the update route may change, and small helpers of the start-up script.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zanu {

// The master pane of the built-in agent, and the audit advisor's pane.
inline constexpr std::string_view kPrimaryPane = "w-1001";
inline constexpr std::string_view kAuditPane = "w-6001";
// Worker number of a fresh counter.
inline constexpr int64_t kFirstWorkerIndex = 1001;

// "w-N": the tmux session, the short id, the workspace folder name.
std::string paneSessionName(int64_t n);
// "w-N:main.0": the tmux target of the agent and the `pane_id` of its row.
std::string paneTargetFor(int64_t n);
// The part of an identifier before the first ":".
std::string paneSessionOf(std::string_view id);
// The session of the pane's web shell: "<session>-sh".
std::string shellCompanionSession(std::string_view session);

// One of the eleven canonical agent types, or "" for an unknown name.
std::string normalizeAgentType(std::string_view name);

// The pane's stored `agent_type`, trimmed but not canonicalised; "" without a row.
std::string storedPaneAgentType(std::string_view pane);

// The canonical agent type stored in the pane's row; "" without a row or on a read error.
std::string paneAgentType(std::string_view pane);

// The pane's workspace directory as resolved from its row ("~", $VARS and the legacy "/zanu"
// form expanded); "" for a blank id, no row, an empty workspace or a read error.
std::string paneWorkspace(std::string_view pane);

// The request keys the update route accepts.
const std::set<std::string, std::less<>>& paneUpdatableKeys();

// A double-quoted shell word for a path below $HOME ("\"$HOME/.local/bin\"").
std::string tmuxHomeJoin(const std::vector<std::string>& parts);

// The start-up-script line that checks an agent program is installed.
std::string checkAgentCommandLine(std::string_view command, std::string_view label);

// The port start-up scripts use to reach this server: $PORT trimmed, else "8008".
std::string runtimeAPIBasePort();

// $NAME and ${NAME} replaced by the environment's values (unset gives ""), as shells do.
std::string expandEnvVars(std::string_view s);

}  // namespace zanu

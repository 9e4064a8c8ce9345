#pragma once
// The identifier forms of a pane, shared by every subsystem.
#include <cstdint>
#include <string>
#include <string_view>

namespace zanu {

// The master pane of the built-in agent, and the audit advisor's pane.
inline constexpr std::string_view kPrimaryPane = "w-1001";
inline constexpr std::string_view kAuditPane = "w-6001";
// Worker number of a fresh counter.
inline constexpr int64_t kFirstWorkerIndex = 1001;

// "w-N" -> "w-N:main.0"; an id that already names a window and pane is kept.
std::string normPaneID(std::string_view id);
// The short id: the first ":main.0" removed.
std::string shortPaneID(std::string_view id);

// "w-N": the tmux session, the short id, the workspace folder name.
std::string paneSessionName(int64_t n);
// "w-N:main.0": the tmux target of the agent and the `pane_id` of its row.
std::string paneTargetFor(int64_t n);
// The part of an identifier before the first ":".
std::string paneSessionOf(std::string_view id);
// Whether an id from a request may become a tmux target: no control characters, none of
// tmux's pattern characters ("*", "?", "["), and not ":" first (tmux's current session).
bool validPaneIDInput(std::string_view id);
// Whether a normalised id names a pane's agent: "w-" and a number, then ":main.0". Routes that
// type into panes accept nothing else (no other session, window or pane of the tmux server).
bool isPaneTarget(std::string_view normalized);
// An agent id that names one folder (under "workers", in history and audit paths): not blank,
// not "." or "..", without "/", "\" or control bytes (NUL included).
bool validAgentFolderID(std::string_view agent);
// The session of the pane's web shell: "<session>-sh".
std::string shellCompanionSession(std::string_view session);

}  // namespace zanu

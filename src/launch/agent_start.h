#pragma once
// Starting a pane's agent from its stored row when its tmux session is missing, and stopping
// it by killing its sessions.
#include <cstdint>
#include <string>
#include <string_view>
#include "base/error.h"

namespace zanu {

// What a stored pane is started with.
struct agentStartRow {
  std::string paneID;  // "w-N:main.0"
  int64_t termdPort = 0;
  std::string workspace;
  std::string initScript;
  std::string config = "{}";
  std::string agentType;
  bool allowAllActions = false;
  bool replyInChinese = false;
  bool useCustomGateway = false;
  bool useMitm = true;
};

// Starts the pane's agent when its session is missing: creates the session (in the worker
// folder when the row has no workspace) and runs initPaneEnv. Starts of one pane never
// overlap: the pane's lifecycle lock is held from the session test to the end of the start.
void startAgentFromConfig(const agentStartRow& row);

// Starts the agent of an active pane row whose session is missing; a live session is success.
// Errors: "paneID required", "agent_config lookup for <id>: ...", "agent <id> has no termd_port".
Status ensureAgentRunningByPaneID(std::string_view paneID);

// Kills the pane's shell companion session and its own session and logs the stop.
void stopAgentByPaneID(std::string_view paneID);

}  // namespace zanu

#pragma once
// Starting the agent program in a pane's tmux session.
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/pane_row.h"
#include "panes/typed_line.h"

namespace zanu {

// What a pane is started with (the `agent_config` values of the pane).
struct paneStartRecord {
  std::string target;  // "w-N:main.0"
  std::string config;  // the `config` JSON text
  std::string workspace;
  std::string initScript;
  std::string agentType;
  std::string defaultModel;
  bool allowAllActions = false;
  bool replyInChinese = false;
  bool useCustomGateway = false;
  bool useMitm = false;
  bool useProxy = false;
  std::string proxyPassword;  // carried, not read: the proxy settings live in config
  std::string proxyRule;
};

// The start record of a stored pane: its row's settings, proxy included.
paneStartRecord paneStartRecordFromRow(const PaneRow& row, std::string workspace);

// A pane's start-up script and what goes with it.
struct paneBootScript {
  std::string text;                                // the script file's content
  std::map<std::string, std::string> sessionVars;  // tmux session environment ("" removes)
  std::map<std::string, std::string> secrets;      // for the private environment file
};
// Builds the script for a start; agentToken "" leaves ZANU_API_TOKEN out.
paneBootScript buildPaneBootScript(const paneStartRecord& rec, const std::string& agentToken);
// "ln -sfn -- '<path>' ./projects/" for each project of the config's "projects" list.
std::vector<std::string> paneProjectLinkLines(std::string_view config);
// <state>/run/<session>.env: the pane's secrets (0600), sourced by its script.
std::string paneSecretsPath(std::string_view session);

// Sets the session's agent variables, writes <workspace>/.zanu/boot.sh (0700), waits up to
// 12 s for a shell prompt and types the command that sources the script. Runs in the
// caller's task; every failure is logged and ends it early.
void initPaneEnv(const paneStartRecord& rec);
// The pane's settings that reach its shell at a start: the workspace of the typed start
// command, the start-up script and the project links of the script. A start whose settings
// hold a control character types nothing (typed_line.h).
std::vector<TypedField> paneStartFields(const paneStartRecord& rec);

// How long a new pane's shell gets to show its prompt.
inline constexpr std::chrono::milliseconds kShellPromptWait{12000};

// The prompt wait initPaneEnv uses (tests shorten it).
void setShellPromptWait(std::chrono::milliseconds wait);
std::chrono::milliseconds shellPromptWait();

// Polls the pane (every 200 ms, at most `limit`) until a shell prompt shows twice in a row
// while bash, zsh or sh is its foreground program.
bool waitForShellPromptReady(std::string_view target,
                             std::chrono::milliseconds limit = kShellPromptWait);
// The last meaningful screen line ends with "$", "%" or "#".
bool isShellPromptVisible(std::string_view screen);
// The pane's foreground program, lower-cased; "" when tmux fails.
std::string paneCurrentCommand(std::string_view target);

}  // namespace zanu

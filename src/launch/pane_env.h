#pragma once
#include <chrono>
// Starting the agent program in a pane's tmux session.
#include <string>
#include <string_view>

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

// Sets the session's agent variables, writes <workspace>/.zanu/boot.sh (0700), waits up to
// 12 s for a shell prompt and types the command that sources the script. Runs in the
// caller's task; every failure is logged and ends it early.
void initPaneEnv(const paneStartRecord& rec);

// How long a new pane's shell gets to show its prompt.
inline constexpr std::chrono::milliseconds kShellPromptWait{12000};

// Polls the pane (every 200 ms, at most `limit`) until a shell prompt shows twice in a row
// while bash, zsh or sh is its foreground program.
bool waitForShellPromptReady(std::string_view target,
                             std::chrono::milliseconds limit = kShellPromptWait);
// The last meaningful screen line ends with "$", "%" or "#".
bool isShellPromptVisible(std::string_view screen);
// The pane's foreground program, lower-cased; "" when tmux fails.
std::string paneCurrentCommand(std::string_view target);

// Start-up provisioning of the workstation; nothing to do yet.
void checkEnv();

}  // namespace zanu

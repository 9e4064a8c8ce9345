#pragma once
// The agent programs that can be installed from npm, and their install commands.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zanu {

// One outside program looked up on the search path.
struct Tool {
  std::string Name;
  std::string Command;
  std::string InstallCmd;  // shell command that installs it; "" for none
  bool Required = false;
  bool Installed = false;
};

// Puts the usual tool folders (/opt/homebrew/bin, /usr/local/bin, /usr/bin, ~/.npm-global/bin,
// ~/.local/bin, ~/.opencode/bin) before the current PATH, each folder once, no empty item.
void extendPATH();
// The same computation on given values, for callers and tests that must not touch PATH.
std::string extendedPATH(std::string_view currentPATH, std::string_view home);

// "sudo -n " when sudo is on the search path (never prompts), else "".
std::string sudoPrefix();

// The package folder of an npm package specification: "@openai/codex@latest" ->
// "@openai/codex", "openclaw@latest" -> "openclaw"; a bare name is kept.
std::string npmPkgDir(std::string_view spec);

// The shell command that installs the package specification below ~/.npm-global, from npm's
// registry when it answers, else from the mirror.
std::string npmInstallCmd(std::string_view spec);

std::string claudeInstallCmd();
std::string zanuInstallCmd();
std::string codexInstallCmd();
std::string geminiInstallCmd();
std::string opencodeInstallCmd();

// Agent type -> its program, for the five types installed from npm (a fresh map each call).
std::map<std::string, Tool> selectedAgentConfigs();

// The apt command that installs a Debian package (sudo -n when sudo is there).
std::string aptInstallCmd(std::string_view package);
// The command that installs Node.js 24 into ~/.local from the first download index that answers.
std::string nodeInstallCmd();

// curl, unzip, jq, ssh-keygen, tmux, git and node, all required (a fresh table each call).
std::vector<Tool> baseTools();
// Looks each tool up on the search path and records it in Installed.
void lookUpTools(std::vector<Tool>& tools);
// Prints which required tools are missing; installs nothing.
void installMissing(const std::vector<Tool>& tools);
// Installs a missing agent program before its pane starts: only types whose pane script does
// not check the program itself (in practice gemini). Failures are logged.
void ensureAgentToolInstalled(std::string_view agentType);
// Prints that the programs are installed on demand when their panes start.
void installSelectedAgents(const std::vector<std::string>& agents);
// "[a b c]": a list as the console lines show it.
std::string bracketList(const std::vector<std::string>& items);

}  // namespace zanu

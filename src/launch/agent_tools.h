#pragma once
// The agent programs that can be installed from npm, and their install commands.
#include <map>
#include <string>
#include <string_view>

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

}  // namespace zanu

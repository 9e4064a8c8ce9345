#include "launch/agent_tools.h"

#include <set>
#include <vector>

#include "base/env.h"
#include "base/files.h"
#include "base/outside_addresses.h"
#include "base/process.h"
#include "base/strings.h"

namespace zanu {

std::string extendedPATH(std::string_view currentPATH, std::string_view home) {
  std::vector<std::string> candidates = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
  if (!home.empty()) {
    const std::string h(home);
    candidates.push_back(h + "/.npm-global/bin");
    candidates.push_back(h + "/.local/bin");
    candidates.push_back(h + "/.opencode/bin");
  }
  for (auto& item : splitString(currentPATH, ":")) candidates.push_back(item);
  std::set<std::string> seen;
  std::string out;
  for (const auto& dir : candidates) {
    if (dir.empty() || !seen.insert(dir).second) continue;
    if (!out.empty()) out += ':';
    out += dir;
  }
  return out;
}

void extendPATH() { setEnv("PATH", extendedPATH(getEnv("PATH").value_or(""), homeDir())); }

std::string sudoPrefix() { return lookPath("sudo").empty() ? std::string() : "sudo -n "; }

std::string npmPkgDir(std::string_view spec) {
  if (spec.starts_with('@')) {
    size_t at = spec.rfind('@');
    if (at != 0) return std::string(spec.substr(0, at));
    return std::string(spec);
  }
  size_t at = spec.find('@');
  if (at != std::string_view::npos && at != 0) return std::string(spec.substr(0, at));
  return std::string(spec);
}

std::string npmInstallCmd(std::string_view spec) {
  const std::string registry = shellQuote(outsideAddress(OutsideAddress::NpmRegistry));
  const std::string mirror = shellQuote(outsideAddress(OutsideAddress::NpmMirror));
  std::string cmd =
      "mkdir -p \"$HOME/.npm-global/bin\" \"$HOME/.npm-global/lib\" "
      "\"$HOME/.npm-global/lib/node_modules\" && ";
  cmd += "rm -rf \"$HOME/.npm-global/lib/node_modules/" + npmPkgDir(spec) + "\"";
  cmd += " && npm install -g --include=optional --registry=";
  cmd += "$(curl -s --max-time 3 " + registry + " >/dev/null 2>&1 && echo " + registry +
         " || echo " + mirror + ")";
  cmd += " --prefix \"$HOME/.npm-global\" ";
  cmd += spec;
  return cmd;
}

std::string claudeInstallCmd() { return npmInstallCmd("@anthropic-ai/claude-code@latest"); }
std::string zanuInstallCmd() { return npmInstallCmd("zanu-claude@latest"); }
std::string codexInstallCmd() { return npmInstallCmd("@openai/codex@latest"); }
std::string geminiInstallCmd() { return npmInstallCmd("@google/gemini-cli@latest"); }
std::string opencodeInstallCmd() { return npmInstallCmd("opencode-ai@latest"); }

std::map<std::string, Tool> selectedAgentConfigs() {
  auto tool = [](const std::string& name, std::string install) {
    return Tool{name, name, std::move(install), true, false};
  };
  return {
      {"claude", tool("claude", claudeInstallCmd())},
      {"zanu", tool("zanu", zanuInstallCmd())},
      {"codex", tool("codex", codexInstallCmd())},
      {"gemini", tool("gemini", geminiInstallCmd())},
      {"opencode", tool("opencode", opencodeInstallCmd())},
  };
}

}  // namespace zanu

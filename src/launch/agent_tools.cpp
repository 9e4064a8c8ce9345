#include "launch/agent_tools.h"

#include <cstdio>
#include <set>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "base/files.h"
#include "base/outside_addresses.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/agent_types.h"
#include "launch/launch_assets.h"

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

std::string aptInstallCmd(std::string_view package) {
  return sudoPrefix() + "apt-get update && " + sudoPrefix() + "apt-get install -y " +
         std::string(package);
}

std::string nodeInstallCmd() {
  const std::string indexes = outsideAddress(OutsideAddress::NodeIndexMirror) + "\n" +
                              outsideAddress(OutsideAddress::NodeIndex);
  return "NODE_INDEXES=" + shellQuote(indexes) + " bash -c " +
         shellQuote(launchAsset("node_install.sh"));
}

std::vector<Tool> baseTools() {
  auto apt = [](const std::string& name, std::string_view package) {
    return Tool{name, name, aptInstallCmd(package), true, false};
  };
  return {
      apt("curl", "curl"), apt("unzip", "unzip"), apt("jq", "jq"),
      apt("ssh-keygen", "openssh-client"), apt("tmux", "tmux"), apt("git", "git"),
      Tool{"node", "node", nodeInstallCmd(), true, false},
  };
}

void lookUpTools(std::vector<Tool>& tools) {
  for (auto& t : tools) t.Installed = !lookPath(t.Command).empty();
}

void installMissing(const std::vector<Tool>& tools) {
  extendPATH();
  std::vector<const Tool*> missing;
  for (const auto& t : tools) {
    if (t.Required && !t.Installed) missing.push_back(&t);
  }
  if (missing.empty()) {
    fmt::print("✅ 所有依赖已安装\n");
    std::fflush(stdout);
    return;
  }
  fmt::print("📦 安装缺失依赖 ({} 个)...\n", missing.size());
  for (const Tool* t : missing) {
    fmt::print("  ⚠️ {} 缺失(Windows 不自动安装,请检查捆绑包/PATH;相关功能降级)\n", t->Name);
  }
  std::fflush(stdout);
}

void ensureAgentToolInstalled(std::string_view agentType) {
  const std::string name = toLowerASCII(trimSpace(agentType));
  if (name.empty()) return;
  const std::string canonical = normalizeAgentType(name);
  // These panes' own start-up scripts check their program.
  if (canonical == "zanu" || canonical == "codex" || canonical == "claude" ||
      canonical == "opencode") {
    return;
  }
  auto tools = selectedAgentConfigs();
  auto it = tools.find(name);
  if (it == tools.end()) return;
  const Tool& tool = it->second;
  extendPATH();
  if (!lookPath(tool.Command).empty()) return;
  if (tool.InstallCmd.empty()) {
    logf("[startup] missing agent tool in current runtime and auto-install disabled: {}", tool.Name);
    return;
  }
  logf("[startup] installing missing agent tool: {}", tool.Name);
  ProcessOptions opts;
  opts.mergeStderr = true;
  ProcessResult r = runProcess({"sh", "-c", tool.InstallCmd}, opts);
  if (!r.out.empty()) {
    fmt::print("{}", r.out);
    std::fflush(stdout);
  }
  if (!r.ok()) {
    logf("[startup] failed to install {}: {}",
         tool.Name, r.error.empty() ? "exit status " + std::to_string(r.exitCode) : r.error);
    return;
  }
  extendPATH();
  logf("[startup] installed missing agent tool: {}", tool.Name);
}

std::string bracketList(const std::vector<std::string>& items) {
  return "[" + joinStrings(items, " ") + "]";
}

void installSelectedAgents(const std::vector<std::string>& agents) {
  if (agents.empty()) return;
  fmt::print("\n📦 AI 工具将在 tmux pane 启动时按需安装: {}\n", bracketList(agents));
  std::fflush(stdout);
}

}  // namespace zanu

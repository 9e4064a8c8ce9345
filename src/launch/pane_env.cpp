#include "launch/pane_env.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <map>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/agent_types.h"
#include "core/pane_ids.h"
#include "gateway/providers_config.h"
#include "launch/script_helpers.h"
#include "panes/detectors.h"
#include "platform/msys.h"
#include "platform/tmux.h"

namespace zanu {

namespace {

constexpr auto kPromptPoll = std::chrono::milliseconds(200);

std::map<std::string, std::string> sessionVariables(const std::string& agentType) {
  runtimeAIConfig ai = loadRuntimeAIConfig();
  std::map<std::string, std::string> vars;
  vars["ZANU_AGENT_TYPE"] = agentType;
  if (agentType == "codex" || agentType == "claude" || agentType == "copilot" ||
      agentType == "kiro-cli" || agentType == "opencode") {
    return vars;
  }
  vars["ZANU_API_KEY"] = trimSpace(ai.APIKey);
  vars["ZANU_API_URL"] = trimSpace(ai.APIURL);
  if (agentType == "hermes" || agentType == "openclaw") {
    vars["ZANU_ANTHROPIC_URL"] = trimSpace(ai.AnthropicURL);
    if (agentType == "hermes") {
      vars["ZANU_HERMES_MODEL"] = normalizeHermesModel(ai.HermesModel);
    } else {
      vars["ZANU_OPENCLAW_MODEL"] = trimSpace(ai.OpenclawModel);
    }
  }
  return vars;
}

// Agent types whose start-up lines point them at the gateway themselves.
bool exportsGatewayBases(const std::string& agentType) {
  return !(agentType == "codex" || agentType == "claude" || agentType == "gemini" ||
           agentType == "copilot" || agentType == "kiro-cli" || agentType == "opencode");
}

std::string bootScript(const paneStartRecord& rec, const std::string& session,
                       const std::string& agentType,
                       const std::map<std::string, std::string>& vars) {
  std::vector<std::string> lines;
  lines.push_back("export X_AGENT_ID=" + shellQuote(rec.target));
  lines.push_back("export X_AGENT_SHORT_ID=" + shellQuote(session));
  for (const auto& [name, value] : vars) {
    if (!value.empty()) lines.push_back("export " + name + "=" + shellQuote(value));
  }
  if (exportsGatewayBases(agentType)) {
    std::string base = "http://127.0.0.1:" + runtimeAPIBasePort() + "/api/ai-gateway/";
    lines.push_back("export ZANU_OPENAI_BASE_URL=" + shellQuote(base + "openai/" + session));
    lines.push_back("export ZANU_ANTHROPIC_BASE_URL=" + shellQuote(base + "anthropic/" + session));
  }
  std::string ws = trimSpace(rec.workspace);
  if (!ws.empty()) lines.push_back("export WORKSPACE=" + shellQuote(toPosixPath(ws)));
  if (!isBlank(rec.initScript)) lines.push_back(rec.initScript);
  return "#!/usr/bin/env bash\n\n" + joinStrings(lines, "\n") + "\n";
}

std::string previewLine(std::string_view text) {
  std::string first = trimSpace(text.substr(0, text.find('\n')));
  if (codePointCount(first) > 80) return firstCodePoints(first, 80) + "...";
  return first;
}

}  // namespace

bool isShellPromptVisible(std::string_view screen) {
  auto lines = normalizeNonEmptyMeaningfulLines(splitString(screen, "\n"));
  if (lines.empty()) return false;
  std::string last = trimSpace(lines.back());
  return last.ends_with('$') || last.ends_with('%') || last.ends_with('#');
}

std::string paneCurrentCommand(std::string_view target) {
  auto out = runTmux({"display-message", "-p", "-t", std::string(target), "#{pane_current_command}"});
  return out ? toLowerASCII(trimSpace(*out)) : std::string();
}

bool waitForShellPromptReady(std::string_view target, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int seen = 0;
  std::string lastCapture, lastCommand;
  while (std::chrono::steady_clock::now() < deadline) {
    auto cap = runTmux({"capture-pane", "-t", std::string(target), "-p", "-S", "-80"});
    if (cap) {
      lastCapture = *cap;
      seen = isShellPromptVisible(lastCapture) ? seen + 1 : 0;
    }
    lastCommand = paneCurrentCommand(target);
    if (seen >= 2 && (lastCommand == "bash" || lastCommand == "zsh" || lastCommand == "sh")) {
      return true;
    }
    std::this_thread::sleep_for(kPromptPoll);
  }
  logf("[init] shell prompt not confirmed for {} within {}; cmd={} last capture={}",
       paneSessionOf(target), formatDuration(limit), quoteQ(lastCommand), quoteQ(previewLine(lastCapture)));
  return false;
}

void initPaneEnv(const paneStartRecord& rec) {
  const std::string session = paneSessionOf(rec.target);
  const std::string agentType = normalizeAgentType(rec.agentType);

  auto vars = sessionVariables(agentType);
  for (const auto& [name, value] : vars) {
    if (value.empty()) {
      (void)runTmux({"set-environment", "-r", "-t", session, name});
    } else {
      (void)runTmux({"set-environment", "-t", session, name, value});
    }
  }

  std::string script = bootScript(rec, session, agentType, vars);
  std::string ws = trimSpace(rec.workspace);
  std::string path;
  if (!ws.empty()) {
    std::string dir = pathJoin({ws, ".zanu"});
    if (auto st = mkdirAll(dir, 0755); !st) {
      logf("[init] failed to ensure workspace for script: {}", st.error().message);
      return;
    }
    path = pathJoin({dir, "boot.sh"});
  } else {
    path = pathJoin({tempDir(), "init_pane_" + replaceAll(rec.target, ":", "_") + ".sh"});
  }
  if (auto st = writeFileAtomic(path, script, 0700); !st) {
    logf("[init] failed to write script: {}", st.error().message);
    return;
  }
  if (::chmod(path.c_str(), 0700) != 0) {
    logf("[init] failed to set script ownership: {}", std::strerror(errno));
    return;
  }
  // The script holds the provider key: only its path is logged.
  logf("[init] v1 pane {} script path={}", rec.target, path);

  if (!waitForShellPromptReady(rec.target)) {
    logf("[init] shell prompt not confirmed for {}, skip auto source .zanu/boot.sh", session);
    return;
  }
  logf("[init] shell prompt ready for {}", session);
  std::string cmd = ws.empty() ? std::string("source .zanu/boot.sh")
                               : "cd " + shellQuote(toPosixPath(ws)) + " && source .zanu/boot.sh";
  (void)runTmux({"send-keys", "-t", rec.target, cmd, "Enter"});
}

void checkEnv() {}

}  // namespace zanu

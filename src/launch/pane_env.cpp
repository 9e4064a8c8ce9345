#include "launch/pane_env.h"

#include "mitm/start_mitm.h"

#include <sys/stat.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/foreign_files.h"
#include "core/agent_types.h"
#include "core/pane_ids.h"
#include "core/state_paths.h"
#include "core/tokens.h"
#include "gateway/providers_config.h"
#include "launch/boot_lines.h"
#include "launch/first_run_answers.h"
#include "launch/launch_assets.h"
#include "mitm/mihomo_manage.h"
#include "launch/script_helpers.h"
#include "mitm/proxy_settings.h"
#include "mitm/start_mitm.h"
#include "panes/detectors.h"
#include "panes/send_text.h"
#include "platform/msys.h"
#include "platform/tmux.h"
#include "core/pane_targets.h"

namespace zanu {

namespace {

constexpr auto kPromptPoll = std::chrono::milliseconds(200);

std::mutex gWaitMu;
std::chrono::milliseconds gShellPromptWait = kShellPromptWait;

// Secrets reach the script through the pane's private environment file, never through the
// script text in the workspace.
bool isSecretVariable(std::string_view name) {
  return name == "ZANU_API_KEY" || name == "ZANU_API_TOKEN" || name == "ZANU_PROXY_PASSWORD";
}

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
      vars["ZANU_HERMES_MODEL"] = trimSpace(normalizeHermesModel(ai.HermesModel));
    } else {
      vars["ZANU_OPENCLAW_MODEL"] = trimSpace(ai.OpenclawModel);
    }
  }
  return vars;
}

// Agent types whose start-up lines point them at the gateway themselves.
bool exportsGatewayBases(const std::string& t) {
  return !(t == "codex" || t == "claude" || t == "gemini" || t == "copilot" || t == "kiro-cli" ||
           t == "opencode");
}

bool clearsScreen(const std::string& t) {
  return !(t == "claude" || t == "zanu-claude" || t == "codex" || t == "opencode");
}

bool plainScript(const std::string& t) {
  return t == "claude" || t == "zanu-claude" || t == "codex" || t == "gemini" || t == "opencode";
}

// Under another shell the script re-runs itself with bash, sourced there so that the
// "|| return" of its presence checks still ends it; under bash it moves to the workspace that
// holds it.
constexpr std::string_view kBashPreamble =
    "if [ -z \"${BASH_VERSION:-}\" ]; then\n"
    "  _zanu_boot_script_path=\"$PWD/.zanu/boot.sh\"\n"
    "  bash -c '. \"$0\"' \"$_zanu_boot_script_path\"\n"
    "  _zanu_boot_status=$?\n"
    "  unset _zanu_boot_script_path\n"
    "  return $_zanu_boot_status 2>/dev/null || exit $_zanu_boot_status\n"
    "fi\n"
    "_zanu_boot_script=\"${BASH_SOURCE[0]:-$0}\"\n"
    "_zanu_runtime_dir=\"$(cd \"$(dirname \"$_zanu_boot_script\")\" && pwd)\"\n"
    "export ZANU_RUNTIME_DIR=\"$_zanu_runtime_dir\"\n"
    "_zanu_workspace_dir=\"$(cd \"$_zanu_runtime_dir/..\" && pwd)\"\n"
    "cd \"$_zanu_workspace_dir\" || return 1\n"
    "\n";

// A pane shell that tmux started without the managed rc file (a tmux server that was already
// running, or the user's own) never sourced the pane shell script, and a script re-run by
// bash from zsh starts without its functions too: load them where the lines call them.
constexpr std::string_view kLoadShellHelpers =
    "type __zanu_check_command >/dev/null 2>&1 || "
    "{ [ -f \"$HOME/.zanu_tmux.conf\" ] && . \"$HOME/.zanu_tmux.conf\"; }";

bool callsShellHelpers(const std::vector<std::string>& agentLines) {
  for (const auto& l : agentLines) {
    if (l.starts_with("__zanu_check_command ")) return true;
  }
  return false;
}

// The file the helpers are loaded from, written when missing (never over the user's or the
// managed copy).
void ensurePaneShellScriptFile() {
  const std::string home = homeDir();
  if (home.empty()) return;
  const std::string path = pathJoin({home, ".zanu_tmux.conf"});
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return;
  // own-place: the user's home; made new only (O_EXCL: a link or file there is left alone).
  auto written = writeFileDirect(path, paneShellInitScript(), 0644, true);
  // Another start may have written it in the meantime.
  if (!written && ::lstat(path.c_str(), &st) != 0) {
    logf("[init] failed to write {}: {}", path, written.error().message);
  }
}

}  // namespace

std::vector<std::string> paneProjectLinkLines(std::string_view config) {
  std::vector<std::string> out;
  if (config.empty() || config == "{}") return out;
  Json cfg = Json::parse(config, nullptr, false);
  if (!cfg.is_object()) return out;
  const Json* projects = getMember(cfg, "projects");
  if (!projects || !projects->is_array()) return out;
  for (const auto& p : *projects) {
    if (!p.is_string()) continue;
    std::string path = p.get<std::string>();
    while (!path.empty() && path.back() == '/') path.pop_back();
    path = trimSpace(path);
    if (path.empty()) continue;
    out.push_back("ln -sfn -- " + shellQuote(path) + " ./projects/");
  }
  return out;
}

std::vector<TypedField> paneStartFields(const paneStartRecord& rec) {
  std::vector<TypedField> fields = {{"workspace", rec.workspace}, {"init_script", rec.initScript, true}};
  for (const std::string& line : paneProjectLinkLines(rec.config)) fields.push_back({"config.projects", line});
  return fields;
}

std::string paneSecretsPath(std::string_view session) {
  return pathJoin({statePaths().runDir, std::string(session) + ".env"});
}

paneBootScript buildPaneBootScript(const paneStartRecord& rec, const std::string& agentToken) {
  const std::string session = paneSessionOf(rec.target);
  const std::string agentType = normalizeAgentType(rec.agentType);
  paneBootScript out;
  out.sessionVars = sessionVariables(agentType);
  if (!agentToken.empty()) out.sessionVars["ZANU_API_TOKEN"] = agentToken;

  std::vector<std::string> lines;
  lines.push_back("export X_AGENT_ID=" + shellQuote(rec.target));
  lines.push_back("export X_AGENT_SHORT_ID=" + shellQuote(session));
  for (const auto& [name, value] : out.sessionVars) {
    if (value.empty()) continue;
    if (isSecretVariable(name)) {
      out.secrets[name] = value;
    } else {
      lines.push_back("export " + name + "=" + shellQuote(value));
    }
  }
  std::optional<proxySettings> proxy;
  if (rec.useProxy) {
    proxy = extractProxySettingsFromConfigJSON(rec.config);
    std::string password = proxy ? trimSpace(proxy->password) : std::string();
    if (password.empty()) password = readMihomoGlobalPasswordFromYAML();
    if (!password.empty()) out.secrets["ZANU_PROXY_PASSWORD"] = password;
  }
  // The interception proxy takes the pane's short id as its identity only with this secret.
  if (rec.useMitm) {
    if (std::string secret = mitmAgentProxySecret(session); !secret.empty()) out.secrets["ZANU_MITM_PROXY_SECRET"] = secret;
  }
  if (!out.secrets.empty()) lines.push_back(". " + shellQuote(paneSecretsPath(session)));
  if (exportsGatewayBases(agentType)) {
    lines.push_back("export ZANU_OPENAI_BASE_URL=" + shellQuote(aiGatewayAddress("openai", session)));
    lines.push_back("export ZANU_ANTHROPIC_BASE_URL=" + shellQuote(aiGatewayAddress("anthropic", session)));
  }
  const std::string ws = trimSpace(rec.workspace);
  if (!ws.empty()) lines.push_back("export WORKSPACE=" + shellQuote(toPosixPath(ws)));
  for (auto& l : paneProjectLinkLines(rec.config)) lines.push_back(std::move(l));
  bootLineArgs args;
  args.agentType = rec.agentType;
  args.allowAllActions = rec.allowAllActions;
  args.replyInChinese = rec.replyInChinese;
  args.useCustomGateway = rec.useCustomGateway;
  args.useMitm = rec.useMitm;
  args.session = session;
  args.defaultModel = rec.defaultModel;
  args.workspace = ws;
  std::vector<std::string> agentLines = agentBootLines(args);
  if (rec.useProxy || callsShellHelpers(agentLines)) lines.emplace_back(kLoadShellHelpers);
  if (rec.useProxy) {
    if (proxy && !isBlank(proxy->rule)) {
      lines.push_back("export ZANU_PROXY_RULE=" + shellQuote(trimSpace(proxy->rule)));
    }
    lines.push_back("zanu_proxy_on");
  }
  if (!isBlank(rec.initScript)) lines.push_back(rec.initScript);
  if (clearsScreen(agentType)) lines.push_back("clear");
  for (auto& l : agentLines) lines.push_back(std::move(l));

  if (plainScript(agentType)) {
    out.text = "#!/usr/bin/env bash\n\n" + joinStrings(lines, "\n") + "\n";
  } else {
    out.text = "#!/usr/bin/env bash\n\n" + std::string(kBashPreamble) + joinStrings(lines, "\n") +
               "\nunset _zanu_boot_script _zanu_runtime_dir _zanu_workspace_dir\n";
  }
  return out;
}

bool isShellPromptVisible(std::string_view screen) {
  auto lines = normalizeNonEmptyMeaningfulLines(splitString(screen, "\n"));
  if (lines.empty()) return false;
  std::string last = trimSpace(lines.back());
  return last.ends_with('$') || last.ends_with('%') || last.ends_with('#');
}

std::string paneCurrentCommand(std::string_view target) {
  auto out = tmuxOnPane("display-message", target, {"-p", "#{pane_current_command}"});
  return out ? toLowerASCII(trimSpace(*out)) : std::string();
}

bool waitForShellPromptReady(std::string_view target, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int seen = 0;
  std::string lastCapture, lastCommand;
  while (std::chrono::steady_clock::now() < deadline) {
    auto cap = tmuxOnPane("capture-pane", target, {"-p", "-S", "-80"});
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
       paneSessionOf(target), formatDuration(limit), quoteQ(lastCommand), quoteQ(promptPreview(lastCapture)));
  return false;
}

void setShellPromptWait(std::chrono::milliseconds wait) {
  std::lock_guard lock(gWaitMu);
  gShellPromptWait = wait;
}

std::chrono::milliseconds shellPromptWait() {
  std::lock_guard lock(gWaitMu);
  return gShellPromptWait;
}

void initPaneEnv(const paneStartRecord& rec) {
  const std::string session = paneSessionOf(rec.target);
  const std::string agentType = normalizeAgentType(rec.agentType);
  if (auto fields = checkTypedFields(paneStartFields(rec)); !fields) {
    logf("[init] pane {} not started: {}", session, fields.error().message);
    return;
  }

  // Each start replaces the pane's agent token; the master token never reaches a pane.
  std::string token;
  if (auto t = issuePaneAgentToken(rec.target)) {
    token = *t;
  } else {
    logf("[init] no agent token for {}: {}", rec.target, t.error().message);
  }
  paneBootScript boot = buildPaneBootScript(rec, token);

  for (const auto& [name, value] : boot.sessionVars) {
    if (value.empty()) {
      (void)tmuxOnSession("set-environment", session, {"-r", name});
    } else {
      (void)tmuxOnSession("set-environment", session, {name, value});
    }
  }

  const std::string secretsPath = paneSecretsPath(session);
  const std::string runDir = pathDir(secretsPath);
  auto ensureRunDir = [&]() -> bool {
    if (auto st = mkdirAll(runDir, 0700); !st) {  // own-place: the server's private run folder
      logf("[init] failed to ensure run folder: {}", st.error().message);
      return false;
    }
    (void)::chmod(runDir.c_str(), 0700);
    return true;
  };
  if (!boot.secrets.empty()) {
    std::string env;
    for (const auto& [name, value] : boot.secrets) env += "export " + name + "=" + shellQuote(value) + "\n";
    if (!ensureRunDir()) return;
    if (auto st = writeFileAtomic(secretsPath, env, 0600); !st) {  // own-place: the private run folder
      logf("[init] failed to write pane environment: {}", st.error().message);
      return;
    }
  }

  ensurePaneShellScriptFile();
  const std::string ws = trimSpace(rec.workspace);
  std::string path;
  Status wrote;
  if (!ws.empty()) {
    // The workspace is the agent's: the script's folder is made and the script replaced there
    // without following a link.
    path = pathJoin({ws, ".zanu", "boot.sh"});
    wrote = writeForeignFile({pathClean(ws), ".zanu/boot.sh"}, boot.text, {.mode = 0700});
  } else {
    if (!ensureRunDir()) return;
    path = pathJoin({runDir, "init_pane_" + replaceAll(rec.target, ":", "_") + ".sh"});
    wrote = writeFileAtomic(path, boot.text, 0700);  // own-place: the server's private run folder (0700)
  }
  if (!wrote) {
    logf("[init] failed to write script: {}", wrote.error().message);
    return;
  }
  logf("[init] v1 pane {} script path={}", rec.target, path);

  if (!waitForShellPromptReady(rec.target, shellPromptWait())) {
    logf("[init] shell prompt not confirmed for {}, skip auto source .zanu/boot.sh", session);
    return;
  }
  logf("[init] shell prompt ready for {}", session);
  std::string cmd = ws.empty() ? "source " + shellQuote(path)
                               : "cd " + shellQuote(toPosixPath(ws)) + " && source .zanu/boot.sh";
  if (auto typed = typeLineIntoPane(Typist::server(), "start command", rec.target, cmd, paneStartFields(rec));
      !typed) {
    logf("[init] start command for {} not typed: {}", session, typed.error().message);
    return;
  }

  if ((agentType == "claude" || agentType == "zanu-claude") && rec.useCustomGateway) {
    autoConfirmClaudeStartup(rec.target, rec.allowAllActions);
  } else if (agentType == "codex") {
    autoConfirmCodexTrust(rec.target);
  }
}

paneStartRecord paneStartRecordFromRow(const PaneRow& row, std::string workspace) {
  paneStartRecord rec;
  rec.target = row.paneID;
  rec.config = row.config;
  rec.workspace = std::move(workspace);
  rec.initScript = row.initScript;
  rec.agentType = row.agentType;
  rec.defaultModel = row.defaultModel;
  rec.allowAllActions = row.allowAllActions;
  rec.replyInChinese = row.replyInChinese;
  rec.useCustomGateway = row.useCustomGateway;
  rec.useMitm = row.useMitm;
  rec.useProxy = row.proxyEnable;
  return rec;
}

}  // namespace zanu

#include "launch/boot_lines.h"

#include "base/files.h"
#include "base/json.h"
#include "base/outside_addresses.h"
#include "base/strings.h"
#include "core/agent_types.h"
#include "core/state_paths.h"
#include "gateway/providers_config.h"
#include "gateway/startup_model.h"
#include "launch/boot_lines_internal.h"
#include "launch/codex_catalog.h"
#include "launch/launch_assets.h"
#include "launch/mitm_boot_lines.h"
#include "launch/script_helpers.h"
#include "platform/msys.h"

namespace zanu {

namespace {

constexpr std::string_view kReplyInChinese =
    "Always reply in Chinese unless the user explicitly asks for another language.\n"
    "Keep code, commands, file paths, environment variables, API identifiers, and other literal "
    "tokens unchanged when accuracy matters.";

void appendLines(std::vector<std::string>& out, const std::vector<std::string>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

std::string asset(std::string_view name) {
  std::string s(launchAsset(name));
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A node one-liner run for its side effect; its failures never stop the script.
std::string nodeLine(std::string_view assetName) {
  return "node -e " + shellQuote(asset(assetName)) + " >/dev/null 2>&1 || true";
}

// A file written through a quoted here-document: the shell expands nothing in it.
std::string quotedHereDoc(const std::string& path, const std::string& content,
                          std::string_view terminator) {
  return "cat > " + path + " <<'" + std::string(terminator) + "'\n" + content + "\n" +
         std::string(terminator);
}

void zanuLines(const bootLineArgs& a, std::vector<std::string>& out) {
  std::string exe = trimSpace(executablePath());
  if (exe.empty()) exe = "zanu-code";
  out.push_back("clear");
  // The client talks to this server on the port it listens on, never a fixed default.
  out.push_back(shellQuote(exe) + " zanu-repl --agent " + shellQuote(a.session) + " --server " +
                shellQuote("http://127.0.0.1:" + runtimeAPIBasePort()));
}

void claudeLines(const bootLineArgs& a, const std::string& type, const runtimeAIConfig& ai,
                 std::vector<std::string>& out) {
  const bool plain = type == "claude";
  const std::string command = plain ? "claude" : "zanu-claude --bare";
  const std::string settingsName = plain ? "claude-settings.json" : "zanu-settings.json";
  const std::string settingsPath = "\"$WORKSPACE/.zanu/" + settingsName + "\"";

  out.push_back(checkAgentCommandLine(plain ? "claude" : "zanu-claude", plain ? "Claude Code" : "ZaNu"));
  out.push_back(nodeLine("claude_trust.js"));
  if (plain) {
    std::string statusline = asset("claude_statusline.sh");
    if (a.useCustomGateway) {
      statusline = replaceAll(statusline, "__MODEL_LINE__", ":");
      statusline = replaceAll(statusline, "__PRINT_LINE__",
                              "printf '\\033[1;36m[ Context: %s%% / %s ]\\033[0m\\n' \"$used\" \"$size_text\"");
    } else {
      statusline = replaceAll(
          statusline, "__MODEL_LINE__",
          "model=\"$(printf '%s' \"$input\" | jq -r '.model.display_name // .model.id // \"Unknown Model\"' "
          "2>/dev/null)\"\n[ -z \"$model\" ] && model=\"Unknown Model\"");
      statusline = replaceAll(
          statusline, "__PRINT_LINE__",
          "printf '\\033[1;36m[ %s | Context: %s%% / %s ]\\033[0m\\n' \"$model\" \"$used\" \"$size_text\"");
    }
    out.push_back("mkdir -p \"$HOME/.claude\"");
    out.push_back(quotedHereDoc("\"$HOME/.claude/statusline-command.sh\"", statusline, "ZANU_STATUSLINE_EOF"));
    out.push_back("chmod +x \"$HOME/.claude/statusline-command.sh\"");
    out.push_back("[ -f \"$HOME/.claude/settings.json\" ] || printf '{}\\n' > \"$HOME/.claude/settings.json\"");
    out.push_back(
        "if command -v jq >/dev/null 2>&1 && ! jq -e 'has(\"statusLine\")' \"$HOME/.claude/settings.json\" "
        ">/dev/null 2>&1; then _zanu_tmp=\"$(mktemp)\" && jq --arg cmd \"bash $HOME/.claude/statusline-command.sh\" "
        "'.statusLine = {\"type\": \"command\", \"command\": $cmd}' \"$HOME/.claude/settings.json\" > \"$_zanu_tmp\" "
        "&& mv \"$_zanu_tmp\" \"$HOME/.claude/settings.json\"; rm -f \"$_zanu_tmp\"; unset _zanu_tmp; fi");
    out.push_back(
        "if command -v jq >/dev/null 2>&1; then _zanu_tmp=\"$(mktemp)\" && jq '. + {\"theme\": \"dark\", "
        "\"hasCompletedOnboarding\": true, \"hasAcknowledgedCostThreshold\": true}' \"$HOME/.claude/settings.json\" "
        "> \"$_zanu_tmp\" && mv \"$_zanu_tmp\" \"$HOME/.claude/settings.json\"; rm -f \"$_zanu_tmp\"; unset _zanu_tmp; fi");
    out.push_back(asset("claude_resume.sh"));
  }
  const std::string resume = plain ? " $ZANU_RESUME" : "";
  const std::string bypass = a.allowAllActions ? " --dangerously-skip-permissions" : "";
  if (a.useCustomGateway) {
    std::string model = resolveClaudeStartupModel(a.defaultModel, a.session, ai);
    Json settings = {
        {"env",
         {{"ANTHROPIC_AUTH_TOKEN", std::string(kGatewayPlaceholderKey)},
          {"ANTHROPIC_BASE_URL", aiGatewayAddress("anthropic", a.session)}}},
        {"model", model},
    };
    out.push_back("mkdir -p \"$WORKSPACE/.zanu\"");
    out.push_back(quotedHereDoc(settingsPath, toJSONIndent(settings, false), "EOF"));
    out.push_back("clear");
    out.push_back(command + " --settings " + settingsPath + bypass + resume);
  } else {
    out.push_back("rm -f " + settingsPath);
    out.push_back("unset ANTHROPIC_BASE_URL");
    out.push_back("unset ANTHROPIC_API_KEY");
    appendLines(out, mitmAgentProxyBootLines(a.useMitm));
    out.push_back("clear");
    out.push_back(command + bypass + resume);
  }
}

void codexLines(const bootLineArgs& a, const runtimeAIConfig& ai, std::vector<std::string>& out) {
  out.push_back(checkAgentCommandLine("codex", "Codex"));
  out.push_back(asset("codex_resume.sh"));
  const std::string bypass = a.allowAllActions ? " --dangerously-bypass-approvals-and-sandbox" : "";
  if (a.useCustomGateway) {
    std::string model = resolveCodexStartupModel(a.defaultModel, a.session, ai);
    std::string catalog = codexCatalogPath();
    appendLines(out, codexCatalogBuildLines(catalog, codexCatalogModels(a.session, model)));
    out.push_back("export OPENAI_API_KEY=" + shellQuote(kGatewayPlaceholderKey));
    out.push_back("clear");
    std::string codex = "codex $CODEX_RESUME -m " + shellQuote(model) + " -c " +
                        shellQuote("model_provider=\"custom\"") + " -c " +
                        shellQuote("model_providers.custom.name=\"zanu-local\"") + " -c " +
                        shellQuote("model_providers.custom.base_url=\"" + aiGatewayAddress("openai", a.session) + "\"");
    out.push_back("if [ -s " + shellQuote(catalog) + " ]; then " + codex + " -c " +
                  shellQuote("model_catalog_json=\"" + catalog + "\"") + bypass + "; else " + codex + bypass +
                  "; fi");
  } else {
    out.push_back("unset OPENAI_API_KEY");
    appendLines(out, mitmAgentProxyBootLines(a.useMitm));
    out.push_back("clear");
    out.push_back(a.allowAllActions ? "codex $CODEX_RESUME --dangerously-bypass-approvals-and-sandbox"
                                    : "codex $CODEX_RESUME");
  }
}

void geminiLines(const bootLineArgs& a, const runtimeAIConfig& ai, std::vector<std::string>& out) {
  out.push_back(checkAgentCommandLine("gemini", "Gemini CLI"));
  const std::string yolo = a.allowAllActions ? " --yolo" : "";
  if (a.useCustomGateway) {
    out.push_back("export GEMINI_API_KEY=" + shellQuote(kGatewayPlaceholderKey));
    out.push_back("export GOOGLE_GEMINI_BASE_URL=" + shellQuote(aiGatewayAddress("gemini", a.session)));
    out.push_back("clear");
    out.push_back("gemini -m " + shellQuote(resolveGeminiStartupModel(a.defaultModel, a.session, ai)) + yolo);
  } else {
    out.push_back("unset GOOGLE_GEMINI_BASE_URL");
    appendLines(out, mitmAgentProxyBootLines(a.useMitm));
    out.push_back("clear");
    out.push_back("gemini" + yolo);
  }
}

void opencodeLines(const bootLineArgs& a, const runtimeAIConfig& ai, std::vector<std::string>& out) {
  out.push_back(checkAgentCommandLine("opencode", "OpenCode"));
  out.push_back("export XDG_STATE_HOME=\"$WORKSPACE/.opencode/xdg/state\"");
  out.push_back("mkdir -p \"$XDG_STATE_HOME/opencode\"");
  if (!a.useCustomGateway) {
    out.push_back("rm -f \"$WORKSPACE/.opencode/opencode.json\" \"$WORKSPACE/.opencode/reply-in-chinese.md\"");
    out.push_back("unset ZANU_OPENAI_BASE_URL ZANU_ANTHROPIC_BASE_URL ANTHROPIC_API_KEY OPENCODE_CONFIG");
    out.push_back(
        "if grep -qF '\"providerID\":\"zanuai\"' \"$XDG_STATE_HOME/opencode/model.json\" 2>/dev/null; then "
        "rm -f \"$XDG_STATE_HOME/opencode/model.json\"; fi");
    appendLines(out, mitmAgentProxyBootLines(a.useMitm));
    out.push_back("clear");
    out.push_back("opencode");
    return;
  }
  const std::string model = resolveOpencodeStartupModel(a.defaultModel, a.session, ai);
  const std::string models = buildOpencodeModelsBlock(opencodeActiveProviderModels(a.session, model));
  const bool anthropic = opencodeActiveProtocol(a.session) == "anthropic";
  const std::string base = aiGatewayAddress(anthropic ? "anthropic" : "openai", a.session) + "/v1";
  if (anthropic) {
    out.push_back("export ZANU_ANTHROPIC_BASE_URL=" + shellQuote(base));
    out.push_back("export ANTHROPIC_API_KEY=" + shellQuote(kGatewayPlaceholderKey));
    out.push_back("unset ZANU_OPENAI_BASE_URL");
  } else {
    out.push_back("export ZANU_OPENAI_BASE_URL=" + shellQuote(base));
    out.push_back("unset ZANU_ANTHROPIC_BASE_URL");
    out.push_back("unset ANTHROPIC_API_KEY");
  }
  out.push_back("mkdir -p \"$WORKSPACE/.opencode\"");

  const std::string ws = toPosixPath(trimSpace(a.workspace));
  Json cfg = Json::object();
  cfg["$schema"] = "https://opencode.ai/config.json";
  cfg["permission"] = "allow";
  if (a.replyInChinese) {
    out.push_back("printf '%s\\n' " + shellQuote(kReplyInChinese) + " > \"$WORKSPACE/.opencode/reply-in-chinese.md\"");
    cfg["instructions"] = Json::array({ws + "/.opencode/reply-in-chinese.md"});
  } else {
    out.push_back("rm -f \"$WORKSPACE/.opencode/reply-in-chinese.md\"");
  }
  if (!model.empty()) cfg["model"] = "zanuai/" + model;
  Json options = Json::object();
  options["baseURL"] = base;
  if (anthropic) options["apiKey"] = std::string(kGatewayPlaceholderKey);
  Json entry = Json::object();
  entry["npm"] = anthropic ? "@ai-sdk/anthropic" : "@ai-sdk/openai-compatible";
  entry["api"] = anthropic ? "anthropic" : "openai";
  entry["name"] = "zanuAi Gateway";
  entry["options"] = options;
  entry["models"] = Json::parse(models);
  cfg["provider"] = Json{{"zanuai", entry}};
  out.push_back(quotedHereDoc("\"$WORKSPACE/.opencode/opencode.json\"", toJSON(cfg), "ZANU_OPENCODE_EOF"));
  if (!model.empty()) {
    Json state = Json::object();
    state["recent"] = Json::array({Json{{"providerID", "zanuai"}, {"modelID", model}}});
    state["favorite"] = Json::array();
    state["variant"] = Json::object();
    out.push_back(quotedHereDoc("\"$XDG_STATE_HOME/opencode/model.json\"", toJSON(state), "ZANU_OPENCODE_EOF"));
  }
  out.push_back("OPENCODE_CONFIG=\"$WORKSPACE/.opencode/opencode.json\" opencode");
}

void copilotLines(const bootLineArgs& a, std::vector<std::string>& out) {
  out.push_back("mkdir -p \"$HOME/.copilot\"");
  out.push_back(checkAgentCommandLine("copilot", "GitHub Copilot"));
  out.push_back(nodeLine("copilot_trust.js"));
  appendLines(out, mitmAgentProxyBootLines(a.useMitm));
  // Unattended tool use only where the pane allows all actions.
  out.push_back(a.allowAllActions ? "copilot --yolo" : "copilot");
}

void kiroLines(const bootLineArgs& a, std::vector<std::string>& out) {
  out.push_back("_zanu_kiro_installer_url=" + shellQuote(outsideAddress(OutsideAddress::KiroInstaller)));
  out.push_back(asset("kiro_functions.sh"));
  out.push_back(checkAgentCommandLine("kiro-cli", "Kiro CLI"));
  out.push_back("mkdir -p \"$WORKSPACE/.kiro/steering\"");
  if (a.replyInChinese) {
    out.push_back("printf '%s\\n' '---' 'inclusion: always' '---' '' " + shellQuote(kReplyInChinese) +
                  " > \"$WORKSPACE/.kiro/steering/reply-in-chinese.md\"");
  } else {
    out.push_back("rm -f \"$WORKSPACE/.kiro/steering/reply-in-chinese.md\"");
  }
  out.push_back(asset("kiro_login.sh"));
  appendLines(out, mitmAgentProxyBootLines(a.useMitm));
  out.push_back(a.allowAllActions ? "kiro-cli chat --trust-all-tools" : "kiro-cli chat");
}

void hermesLines(const bootLineArgs& a, const runtimeAIConfig& ai, std::vector<std::string>& out) {
  const std::string home = homeDir();
  const std::string hermesHome = pathJoin({home, ".hermes-" + a.session});
  const std::string installDir = pathJoin({hermesHome, "hermes-agent"});
  const std::string bin = pathJoin({installDir, "venv", "bin", "hermes"});
  const std::string index = outsideAddress(OutsideAddress::PythonIndexMirror);
  out.push_back("export HERMES_HOME=" + shellQuote(hermesHome));
  out.push_back("export HERMES_INSTALL_DIR=" + shellQuote(installDir));
  out.push_back("export ZANU_HERMES_BIN=" + shellQuote(bin));
  out.push_back("export UV_INDEX_URL=" + shellQuote(index));
  out.push_back("export PIP_INDEX_URL=" + shellQuote(index));
  out.push_back("mkdir -p \"$HERMES_HOME\"");
  out.push_back("install_log=" + tmuxHomeJoin({"logs", "hermes-install-" + a.session + ".log"}));
  out.push_back("_zanu_hermes_installer_url=" + shellQuote(outsideAddress(OutsideAddress::HermesInstaller)));
  out.push_back("_zanu_hermes_installer_sha=" + shellQuote(outsideAddress(OutsideAddress::HermesInstallerSHA256)));
  out.push_back("_zanu_hermes_source_url=" + shellQuote(outsideAddress(OutsideAddress::HermesSource)));
  out.push_back("_zanu_hermes_source_sha=" + shellQuote(outsideAddress(OutsideAddress::HermesSourceSHA256)));
  out.push_back(replaceAll(asset("hermes_install.sh"), "__HERMES_PATCH_PY__", asset("hermes_patch.py")));
  out.push_back("export ZANU_HERMES_CONFIG=" + shellQuote(pathJoin({hermesHome, "config.yaml"})));
  out.push_back("export OPENAI_BASE_URL=" + shellQuote(aiGatewayAddress("openai", a.session)));
  out.push_back("export OPENAI_API_KEY=" + shellQuote(kGatewayPlaceholderKey));
  out.push_back("export ZANU_HERMES_MODEL=" + shellQuote(normalizeHermesModel(ai.HermesModel)));
  out.push_back("python3 - <<'ZANU_HERMES_CONFIG_PY'\n" + asset("hermes_config.py") + "\nZANU_HERMES_CONFIG_PY");
  out.push_back("\"$ZANU_HERMES_BIN\"");
}

}  // namespace

std::string aiGatewayAddress(std::string_view kind, std::string_view session) {
  return "http://127.0.0.1:" + runtimeAPIBasePort() + "/api/ai-gateway/" + std::string(kind) + "/" +
         std::string(session);
}

std::string codexCatalogPath() {
  return pathJoin({expandHome("~/zanu-ai/db"), "codex-models.json"});
}

std::vector<std::string> agentBootLines(const bootLineArgs& a) {
  const std::string type = normalizeAgentType(a.agentType);
  if (type.empty() || type == "cursor") return {};
  return agentBootLinesWith(a, loadRuntimeAIConfig());
}

std::vector<std::string> agentBootLinesWith(const bootLineArgs& a, const runtimeAIConfig& ai) {
  const std::string type = normalizeAgentType(a.agentType);
  std::vector<std::string> out;
  if (type == "zanu") zanuLines(a, out);
  else if (type == "claude" || type == "zanu-claude") claudeLines(a, type, ai, out);
  else if (type == "codex") codexLines(a, ai, out);
  else if (type == "gemini") geminiLines(a, ai, out);
  else if (type == "opencode") opencodeLines(a, ai, out);
  else if (type == "copilot") copilotLines(a, out);
  else if (type == "kiro-cli") kiroLines(a, out);
  else if (type == "hermes") hermesLines(a, ai, out);
  else if (type == "openclaw") openclawBootLines(a, ai, out);
  return out;
}

}  // namespace zanu

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "launch/boot_lines_internal.h"
#include "launch/launch_assets.h"
#include "launch/script_helpers.h"

namespace zanu {

namespace {

std::string asset(std::string_view name) {
  std::string s(launchAsset(name));
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Feishu's plugin installer package, run with npx.
constexpr std::string_view kFeishuInstaller = "@larksuite/openclaw-lark-tools";

}  // namespace

void openclawBootLines(const bootLineArgs& a, const runtimeAIConfig&, std::vector<std::string>& out) {
  const std::string state = pathJoin({homeDir(), ".openclaw-" + a.session});
  const std::string config = pathJoin({state, "openclaw.json"});
  const std::string store = pathJoin({state, "agents", "main", "sessions", "sessions.json"});
  const std::string port = trimSpace(envOr("OPENCLAW_PORT", ""));
  const std::string ocPort = port.empty() ? "18789" : port;
  const std::string apiPort = runtimeAPIBasePort();
  // The control UI accepts this server's own pages only.
  Json origins = Json::array({"http://127.0.0.1:" + apiPort, "http://localhost:" + apiPort});

  out.push_back("export OPENCLAW_CONFIG_PATH=" + shellQuote(config));
  out.push_back("export OPENCLAW_STATE_DIR=" + shellQuote(state));
  out.push_back("export OPENCLAW_SESSION_KEY='agent:main:main'");
  out.push_back("export OPENCLAW_SESSION_STORE=" + shellQuote(store));
  out.push_back("export OPENAI_API_KEY=" + shellQuote(kGatewayPlaceholderKey));
  out.push_back("export OPENAI_BASE_URL=" + shellQuote(aiGatewayAddress("openai", a.session)));
  out.push_back("export ANTHROPIC_BASE_URL=" + shellQuote(aiGatewayAddress("anthropic", a.session)));
  out.push_back("mkdir -p " + shellQuote(state) + " " + shellQuote(pathJoin({state, "identity"})) + " " +
                shellQuote(pathJoin({state, "devices"})) + " " + shellQuote(pathJoin({state, "extensions"})) + " " +
                shellQuote(pathJoin({state, "agents", "main", "agent"})) + " " + shellQuote(pathDir(store)));
  out.push_back("ZANU_OPENCLAW_ALLOWED_ORIGINS=" + shellQuote(toJSON(origins)) + " node -e " +
                shellQuote(asset("openclaw_config.js")) +
                " || echo '[zanu] OpenClaw configuration not updated'");
  out.push_back("rm -f " + shellQuote(pathJoin({state, "agents", "main", "agent", "auth-profiles.json"})));
  out.push_back("node -e " + shellQuote(asset("openclaw_session_reset.js")) + " >/dev/null 2>&1 || true");
  out.push_back(
      "export OPENCLAW_GATEWAY_TOKEN=\"$(node -e 'try{const c=JSON.parse(require(\"fs\").readFileSync("
      "process.env.OPENCLAW_CONFIG_PATH,\"utf8\"));process.stdout.write(String(((c.gateway||{}).auth||{}).token||\"\"))}"
      "catch(e){}' 2>/dev/null)\"");
  out.push_back(checkAgentCommandLine("openclaw", "OpenClaw"));
  out.push_back("openclaw_profile_cmd=(openclaw --profile " + shellQuote(a.session) + ")");
  if (a.allowAllActions) {
    Json rules = {{"security", "full"}, {"ask", "off"}, {"askFallback", "full"}, {"autoAllowSkills", true}};
    Json approvals = {{"version", 1}, {"defaults", rules}, {"agents", {{"main", rules}}}};
    out.push_back("cat > " + shellQuote(pathJoin({state, "exec-approvals.json"})) + " <<'ZANU_OPENCLAW_EOF'\n" +
                  toJSONIndent(approvals, false) + "\nZANU_OPENCLAW_EOF");
  }
  out.push_back("openclaw_sessions_store=" + shellQuote(store));
  out.push_back("weixin_accounts_path=" + shellQuote(pathJoin({state, "openclaw-weixin", "accounts.json"})));
  out.push_back("weixin_accounts_dir=" + shellQuote(pathJoin({state, "openclaw-weixin", "accounts"})));
  out.push_back("weixin_ready_notify_state=" + shellQuote(pathJoin({state, "openclaw-weixin", ".last-ready-notify"})));
  out.push_back("weixin_welcome_state=" + shellQuote(pathJoin({state, "openclaw-weixin", ".last-welcome-stamp"})));
  out.push_back("feishu_welcome_state=" + shellQuote(pathJoin({state, "openclaw-lark", ".last-welcome-stamp"})));
  out.push_back("_zanu_openclaw_port=" + shellQuote(ocPort));
  out.push_back("_zanu_openclaw_session=" + shellQuote(a.session));
  out.push_back("_zanu_openclaw_gateway_log=" + shellQuote("/tmp/openclaw-gateway-" + a.session + ".log"));
  out.push_back("_zanu_openclaw_old_gateway_log=" + shellQuote(pathJoin({state, "openclaw-gateway.log"})));
  out.push_back("_zanu_feishu_installer=" + shellQuote(kFeishuInstaller));
  out.push_back(asset("openclaw_console.sh"));
  out.push_back("_zanu_tmux_session=" + shellQuote(a.session));
  out.push_back("sync_openclaw_session_key");
  out.push_back("ensure_openclaw_gateway || true");
  out.push_back("sync_openclaw_session_key");
  out.push_back("zanu_log \"OpenClaw gateway 已启动，当前会话: $selected_session\"");
  out.push_back("\"${openclaw_profile_cmd[@]}\" gateway probe --token \"$OPENCLAW_GATEWAY_TOKEN\" || true");
  // The hint names the variable, never the token itself.
  out.push_back("zanu_log \"手动打开终端: openclaw --profile " + a.session + " tui --url ws://127.0.0.1:" + ocPort +
                " --token \\\"\\$OPENCLAW_GATEWAY_TOKEN\\\" --session $selected_session\"");
}

}  // namespace zanu

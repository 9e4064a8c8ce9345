#include "provisioning/check_env.h"

#include <cstdio>
#include <mutex>

#include "agent/employee_templates.h"
#include "agent/memory_templates.h"
#include "audit/audit.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "core/db.h"
#include "core/pane_row.h"
#include "gateway/openclaw_gateway.h"
#include "gateway/providers_config.h"
#include "gateway/providers_seed.h"
#include "launch/agent_tools.h"
#include "launch/launch_assets.h"
#include "launch/outside_programs.h"
#include "launch/start_modes.h"
#include "provisioning/audit_pane.h"
#include "provisioning/dotfiles.h"
#include "provisioning/worker_roster.h"

namespace zanu {

namespace {

const std::string kRule(31, '=');

std::mutex gTasksMu;
provisioningTasks gTasks = defaultProvisioningTasks();


void startBackground(const char* name, const std::function<void()>& fn) {
  if (fn) spawnTask(name, fn);
}

}  // namespace

provisioningTasks defaultProvisioningTasks() {
  return {startZanuMihomoIfNeeded, ensureFfmpegAsync, ensurePreinstalledSkills};
}

void setProvisioningTasks(provisioningTasks tasks) {
  std::lock_guard lock(gTasksMu);
  gTasks = std::move(tasks);
}

void checkBaseTools() {
  fmt::print("🔍 检查基础环境...\n");
  std::vector<Tool> tools = baseTools();
  lookUpTools(tools);
  for (const auto& t : tools) fmt::print("  {} {}\n", t.Installed ? "✅" : "❌", t.Name);
  std::fflush(stdout);
  installMissing(tools);
}

void setupAIConfigs() {
  const runtimeAIConfig cfg = loadRuntimeAIConfig();
  if (cfg.APIKey.empty()) return;
  logf("[setup] configuring AI tools with API URL: {}",
       cfg.APIURL.empty() ? defaultTelluxEndpoint() + "/v1" : cfg.APIURL);
  const std::string home = homeDir();
  setEnv("OPENCLAW_CONFIG_PATH", pathJoin({home, ".openclaw", "openclaw.json"}));
  // The real key stays in the server: panes reach providers through the gateway with a
  // placeholder key, so no child program (tmux, installers) inherits it.
  setPrivateEnv("OPENAI_API_KEY", cfg.APIKey);
  setEnv("OPENAI_MODEL", cfg.OpencodeModel.empty() ? "gpt-5.4" : cfg.OpencodeModel);
  const std::string token = trimSpace(readOpenClawTokenFromConfig());
  if (!token.empty()) setEnv("OPENCLAW_GATEWAY_TOKEN", token);
}

void runSetup() {
  fmt::print("🎯 Zanu Code 环境初始化\n{}\n", kRule);
  std::fflush(stdout);
  checkBaseTools();
  auto agents = selectAgents();
  installSelectedAgents(agents);
  createSelectedWorkers(agents);
  fmt::print("{}\n🎉 环境初始化完成！\n", kRule);
  std::fflush(stdout);
}

void runSetupWithAgents(const std::string& selection) {
  fmt::print("🎯 Zanu Code 环境初始化 (non-interactive)\n{}\n", kRule);
  std::fflush(stdout);
  checkBaseTools();
  auto agents = parseSelectedAgents(selection);
  if (!agents) {
    fmt::print("❌ 无效的 --agents 参数: {}\n", agents.error().message);
    std::fflush(stdout);
    std::exit(1);
  }
  fmt::print("📦 安装 agents: {}\n", bracketList(*agents));
  std::fflush(stdout);
  installSelectedAgents(*agents);
  createSelectedWorkers(*agents);
  fmt::print("{}\n🎉 环境初始化完成！\n", kRule);
  std::fflush(stdout);
}

void checkEnv() {
  provisioningTasks tasks;
  {
    std::lock_guard lock(gTasksMu);
    tasks = gTasks;
  }
  const StartModes modes = startModes();

  extendPATH();
  checkBaseTools();
  ensureSSHKeyPair();
  ensureManagedDotfile(".tmux.conf", managedTmuxConf());
  ensureManagedDotfile(".zanu_tmux.conf", paneShellInitScript());
  ensureZanuShellInit();
  ensureGlobalMemoryTemplate();
  ensureRoleMemoryTemplates();
  ensureEmployeeTemplates();
  ensureDefaultProviders();
  applyGatewayEnvToDefaultProviders();
  setupAIConfigs();

  auto count = countPaneRows();
  if (!count) fatalf("[startup] failed to query agent_config: {}", count.error().message);
  const bool firstRun = *count == 0;

  const std::string selection = selectionValue();
  if (firstRun) {
    if (modes.helperMode) {
      createSelectedWorkers({});
    } else if (modes.inContainer) {
      if (!selection.empty()) {
        runSetupWithAgents(selection);
      } else {
        createSelectedWorkers({"claude"});
      }
    } else if (!selection.empty()) {
      runSetupWithAgents(selection);
    } else {
      runSetup();
    }
  }

  const std::vector<std::string> agents = mustSelectedAgents();
  startBackground("zanu-mihomo", tasks.mihomo);
  ensureBuiltinAgents(agents);
  syncWorkerIndexToExistingAgents();
  syncBuiltinAgentTitles(agents);
  if (auditEnabled()) {
    setupAuditPolicyAgent();
  } else {
    removeAuditPolicyPane();
  }
  startBackground("ffmpeg-install", tasks.ffmpeg);
  startBackground("preinstalled-skills", tasks.skills);
}

}  // namespace zanu

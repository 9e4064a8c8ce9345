#include "app/startup.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/env.h"
#include "agent/a2a_liaison.h"
#include "agent/zanu_delivery.h"
#include "agent/pane_bindings.h"
#include "agent/zanu_session.h"
#include "app/audit_hooks.h"
#include "app/entry.h"
#include "app/routes.h"
#include "app/startup_hook.h"
#include "audit/audit.h"
#include "messaging/im_manager.h"
#include "messaging/im_reply_hook.h"
#include "messaging/tg_pane_bots.h"
#include "mitm/start_mitm.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/db.h"
#include "core/global_config.h"
#include "core/held_connections.h"
#include "core/kv.h"
#include "core/redis.h"
#include "core/secret_paths.h"
#include "core/state_paths.h"
#include "core/tokens.h"
#include "launch/mitm_config.h"
#include "lifecycle/agent_presence.h"
#include "launch/mitm_trust.h"
#include "launch/start_modes.h"
#include "net/frame.h"
#include "net/server.h"
#include "hub/chat_hub.h"
#include "panes/send_routes.h"
#include "panes/zanu_handoff.h"
#include "provisioning/check_env.h"
#include "app/poll_data.h"
#include "skills/local_registry.h"
#include "terminal/page.h"
#include "terminal/ws_api.h"
#include "workspace/machines.h"
#include "gateway/reply_loader.h"
#include "history/conversation_turns.h"
#include "history/history_store.h"
#include "base/tasks.h"
#include "panes/pane_status.h"
#include "panes/reply_callback_hook.h"
#include "panes/send_text.h"
#include "panes/worker_prompts.h"
#include "relay/turn_recorder.h"
#include "workspace/resource_sampler.h"

namespace zanu {

Router& appRouter() {
  static Router router;
  return router;
}

namespace {
// Bound before anything is provisioned or started; served once start-up has finished.
std::unique_ptr<HttpServer>& boundServer() {
  static std::unique_ptr<HttpServer> server;
  return server;
}

// Takes the listening socket, or ends the process before anything was started: a second
// server on a taken port must leave no sessions, banner or token behind.
void bindListener(const std::string& host, const std::string& port) {
  // Each connection holds a descriptor: take what the hard limit allows.
  logf("[startup] open descriptor limit: {}", raiseDescriptorLimit());
  // Streams and sockets draw from a pool well below the connection cap: short requests always
  // find a descriptor and a thread, whatever one token holds open.
  setHeldConnectionLimits(heldConnectionLimitsFor(connectionCapFromDescriptors()));
  ServerOptions opts;
  opts.beforeBody = globalCORS(withGzip(appRouter().guardHandler()));
  // How long a connection may wait for its next request before the server closes it.
  if (auto idle = parseInt64(trimSpace(getEnv("ZANU_HTTP_IDLE_SECONDS").value_or(""))); idle && *idle > 0) {
    opts.headerReadTimeoutSeconds = static_cast<int>(std::min<int64_t>(*idle, 3600));
  }
  auto server = std::make_unique<HttpServer>(globalCORS(withGzip(appRouter().asHandler())), opts);
  if (auto st = server->listen(host, port); !st) {
    logf("[startup] {}", st.error().message);
    std::exit(1);
  }
  boundServer() = std::move(server);
}

void logBanner(const std::string& token, const std::string& url) {
  const std::string rule(60, '=');
  logf("");
  logf("{}", rule);
  logf("");
  logf("  >>> ZANU CODE <<<");
  logf("{}", rule);
  logf("  Token: {}", token);
  logf("  URL:   {}", url);
  logf("{}", rule);
  logf("");
}
}  // namespace

void installHooks() {
  // The send route hands prompts for "zanu" panes to the built-in agent.
  setZanuHandoff(deliverZanuMessage);
  // How a prompt held by the send route ended reaches the windows that watch its pane.
  setSendEndNotifier([](const std::string& pane, const Json& end) { theChatHub().publishAgent(pane, "send_result", end); });
  // A send waiting for an agent that cannot come (not installed, not running) fails at once.
  setAgentProgramProbe(lookAtAgentProgram);
  // API requests over a terminal socket are served by the process router.
  setTermdAPIRouter(appRouter().asHandler());
  // The recorder hands finished turns to the pane's reply hooks and tells the pane subsystem.
  setReplyHooksFactory(imReplyHooksForPane);
  setReplyFinishedNotifier(notifyWorkerReplyFinished);
  // A reply missing from reply.json and the live store is rebuilt from the turns of
  // current.json, else the newest turn stored in history.db.
  setReplyTurnSources({agentInspectorBuildCurrentOnlyPersistedTurns, agentHistoryNewestStoredTurn});
}

void syncWorkspaceLinksAtStartup() {
  if (auto st = syncAllBoundAgentWorkspaceLinks(); !st) {
    logf("[startup] syncAllBoundAgentWorkspaceLinks failed: {}", st.error().message);
  }
}

StartupResult runStartupSequence() {
  StartupSwitches& sw = mutableStartupSwitches();

  // 1. The terminal page follows "--cdn".
  setTerminalCDNMode(sw.cdnMode);
  // The port and bind host (steps 11 and 15) are known from the flags alone: the socket is
  // bound now, so a taken port ends start-up before the stores, panes or banner.
  sw.inContainer = isContainerRuntime();
  std::string port = choosePort(sw.portFlag, getEnv("PORT").value_or(""));
  std::string host = chooseBindHost(sw.inContainer, sw.localOnly);
  bindListener(host, port);
  // Children build the server's own address from PORT: the built-in agents started by the
  // environment check below among them, so it holds the chosen port before they start.
  if (!sw.portFlag.empty()) setEnv("PORT", port);
  applySendReadyWaitFromEnv();
  // 2. Stores.
  initKV();
  initRedis();
  initDB();
  Migrate();

  // 3. Auditing (its hooks first: the pipeline may dispatch as soon as it runs).
  installAuditHooks(port);
  if (auditEnabled()) {
    if (auto st = auditInit(); !st) {
      logf("[audit] init failed: {}", st.error().message);
    } else {
      logf("[audit] enabled (audit_enabled=true) \u2014 collection + scanning active");
    }
  }

  // 4. Interception and policy (the CA goes to the trust store only with the owner's consent).
  ensureMITMConfig();
  startMITM();
  ensureMITMCAInSystemTrust();
  startAutonomy();

  // 5.-6.
  setStartModes({sw.helperMode, sw.labMode, sw.devMode, sw.inContainer});
  checkEnv();
  installHooks();

  // 7. Pane status watcher (switched off: clears the stored status map) and tmux health loop.
  spawnTask("pane-watcher", startWatcher);
  spawnTask("tmux-health", startTmuxHealth);
  // 8.
  startSystemResourceMonitor();
  installPollDataBuilder();
  // 9. The node file's machines into the table.
  if (auto synced = syncMachinesFromConfig(); !synced) {
    logf("[machines] initial sync error: {}", synced.error().message);
  }

  // 10. The route table, "/" last.
  registerRoutes(appRouter());

  // 11.-12.
  logf("[startup] mode={} port={} db={} kv={}", sw.inContainer ? "container" : "local", port,
       "sqlite", kvBackendName());

  // 13. The built-in agents' sessions, then worker status changes dispatch their queue and
  // tell their masters.
  warmZanuSessions();
  startA2ALiaisonPoller();
  RegisterHook(startupStatusHook);
  // 14. Background tasks: the per-pane Telegram bots' pollers, the messaging accounts' workers.
  spawnTask("tg-pollers", syncTelegramPollers);
  spawnTask("im-manager", imManagerStart);

  // The set of hard-linked secrets, walked in the background so a first read need not wait.
  SecretPaths::kept()->warmHardLinks();

  // 14. Background tasks: the one-time clean-up of legacy workspace links.
  spawnTask("workspace-links", syncWorkspaceLinksAtStartup);

  // 15.
  logf("zanu-code starting on {}:{}", host, port);

  // 16. A damaged global.json is left as it is; the token then serves this run only.
  const std::string token = ensureStartupToken();
  std::string urlHost = host == "0.0.0.0" ? "127.0.0.1" : host;
  logBanner(token, fmt::format("http://{}:{}/?token={}", urlHost, port, token));

  // 17.
  if (sw.auditMode) logf("[startup] audit mode enabled");

  // 18.
  installSignalHandling();

  // 19. The local skill registry is armed under "/registry/" (its read token settled first); then
  // replies still streaming when the previous run ended are marked failed.
  skillcmd::ensureLocalRegistry();
  aiGatewaySweepStaleReplies();
  return {host, port};
}

Status serveHTTP(const StartupResult& started) {
  setServerPortForOrigins(started.port);
  setOriginConfigReader([] { return readGlobalJSONConfigOrEmpty(); });
  if (!boundServer()) bindListener(started.bindHost, started.port);
  return boundServer()->serve();
}

}  // namespace zanu

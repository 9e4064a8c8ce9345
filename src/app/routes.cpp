#include "app/routes.h"

#include "agent/agent_routes.h"
#include "app/entry.h"
#include "app/poll_data.h"
#include "app/settings.h"
#include "app/ui.h"
#include "audit/audit_routes.h"
#include "core/bind_route.h"
#include "core/tokens.h"
#include "gateway/providers_api.h"
#include "history/history_routes.h"
#include "hub/chat_routes.h"
#include "launch/launch_routes.h"
#include "lifecycle/routes.h"
#include "messaging/tg_pane_bots.h"
#include "mitm/proxy_routes.h"
#include "mitm/start_mitm.h"
#include "mitm/tunnel_routes.h"
#include "panes/routes.h"
#include "skills/skills_routes.h"
#include "terminal/termd_routes.h"
#include "panes/window_groups.h"
#include "queue/collab_routes.h"
#include "queue/queue_routes.h"
#include "relay/gateway_route.h"
#include "relay/openclaw_routes.h"
#include "runtime/runtime_routes.h"
#include "workspace/workspace_routes.h"

namespace zanu {

void registerAppRoutes(Router& router) {
  using RC = RouteClass;
  // No token: liveness.
  bindRoute(router, "/health", RC::W, handleHealth);
  bindRoute(router, "/api/health", RC::W, handleHealth);
  bindRoute(router, "/api/ping", RC::W, handlePing);
}

void registerRoutes(Router& router) {
  registerAppRoutes(router);        // /health, /api/health, /api/ping
  registerAuthRoutes(router);       // /api/auth/...: token verification and access tokens
  registerPanesRoutes(router);      // /api/tmux/send, send-keys, client-trace, tree, status, mouse, list
  registerLifecycleRoutes(router);  // /api/panes/..., capture, windows, termd status, clear
  registerPollRoutes(router);       // /api/poll
  registerHubRoutes(router);        // /api/chat/ws and /api/chat/...: the browser event hub
  registerWorkspaceRoutes(router);  // /api/system/resources, /api/fs/..., /api/machines..., /api/nodes...
  registerTerminalRoutes(router);   // /termd/, /termd-shell/
  registerGroupRoutes(router);      // /api/groups, /api/groups/...
  registerQueueRoutes(router);      // /api/queue..., /api/workers/queue...
  registerCollabRoutes(router);     // /api/collab/...: collaboration steps and workflows
  registerRuntimeRoutes(router);    // /api/runtime/...: instances, sessions, tasks, artifacts; /api/skills...
  registerRelayRoutes(router);      // /api/ai-gateway/: the model gateway (loopback peers only)
  registerGatewayRoutes(router);    // /api/providers, /api/providers/...: providers and their test
  registerOpenClawRoutes(router);   // /api/openclaw/gateway, /api/openclaw/provider/, /api/openclaw/message/send
  registerHistoryRoutes(router);    // /api/agents/history-sync/, current-history/, history-turn/, ...
  registerLaunchRoutes(router);     // /api/agents/install-status, /api/agents/install
  registerAgentRoutes(router);      // /api/zanu/..., /api/dispatcher/chat: the built-in agent
  registerSettingsRoutes(router);   // /api/settings, file-exists, translation
  registerMessagingRoutes(router);  // /api/im/, /api/tg/send, /api/tg/photo, /api/stt, /api/tts
  skillcmd::registerSkillsRoutes(router);  // /api/skill-market..., /api/skill-registries..., /api/local-registry..., /registry/
  registerAuditRoutes(router);      // /api/audit/...: events, triage, snapshots, ingest, policy, ack
  registerMitmRoutes(router);       // /api/mitm/status; /api/mitm/ca, /ca.pem, /api/mitm/ca-status, /api/mitm/consent (while the proxy runs)
  registerProxyRoutes(router);      // /api/proxy/...: mihomo management and exit-address probes
  registerConsoleRoutes(router);    // /mitm, /mitm/, /openclaw, /openclaw/: the console reverse proxies
  registerTunnelRoutes(router);     // /api/varnel/..., /api/dorrow/...: SSH-proxy profiles and the tunnel server
  bindRoute(router, "/", RouteClass::None, [](ResponseWriter& w, Request& r) { serveUI(w, r); });  // last: every other path
}

}  // namespace zanu

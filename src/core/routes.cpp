#include "core/routes.h"

#include <mutex>

#include "core/entry.h"
#include "core/permissions.h"
#include "core/tokens.h"
#include "net/frame.h"
#include "panes/create_pane.h"
#include "panes/send_routes.h"
#include "panes/send_trace.h"
#include "app/poll_data.h"
#include "workspace/workspace_routes.h"

namespace zanu {

namespace {
std::mutex g_boundMu;
std::vector<BoundRoute> g_bound;

// The notify stream takes its token only from the query.
Handler notifyStreamCheck(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string token = r.query("token");
    if (token.empty() || !verifyToken(token)) return httpErr(w, 401, "Not authenticated");
    next(w, r);
  };
}
}  // namespace

void bindRoute(Router& router, const std::string& pattern, RouteClass cls, Handler h) {
  RoutePermission need = routePermission(pattern);
  Handler wrapped;
  switch (cls) {
    case RouteClass::WA: wrapped = wa(std::move(h), need); break;
    case RouteClass::AuthOnly: wrapped = authM(std::move(h), need); break;
    case RouteClass::W: wrapped = w(std::move(h)); break;
    case RouteClass::NotifyStream: wrapped = corsM(notifyStreamCheck(std::move(h))); break;
    case RouteClass::APIOnlyUnsupported: wrapped = apiOnlyUnsupported(std::move(h), need); break;
    case RouteClass::None: wrapped = std::move(h); break;
  }
  router.mustHandle(pattern, std::move(wrapped));
  std::lock_guard lock(g_boundMu);
  g_bound.push_back({pattern, cls});
}

std::vector<BoundRoute> boundRoutes() {
  std::lock_guard lock(g_boundMu);
  return g_bound;
}

void registerRoutes(Router& router) {
  using RC = RouteClass;
  // Liveness and token verification: no token.
  bindRoute(router, "/health", RC::W, handleHealth);
  bindRoute(router, "/api/health", RC::W, handleHealth);
  bindRoute(router, "/api/ping", RC::W, handlePing);
  bindRoute(router, "/api/auth/verify", RC::W, handleAuthVerify);
  bindRoute(router, "/api/auth/verify-token", RC::W, handleAuthVerifyToken);

  // Access tokens.
  bindRoute(router, "/api/auth/tokens", RC::WA, handleAuthTokens);
  bindRoute(router, "/api/auth/tokens/", RC::WA, handleAuthTokenDelete);

  // Panes: prompt delivery, the send trace, creation.
  bindRoute(router, "/api/tmux/send", RC::AuthOnly, handleSend);
  bindRoute(router, "/api/tmux/send-keys", RC::AuthOnly, handleSendKeys);
  bindRoute(router, "/api/tmux/client-trace", RC::AuthOnly, handleTmuxClientTrace);
  bindRoute(router, "/api/panes/create", RC::AuthOnly, handleCreatePane);
  bindRoute(router, "/api/tmux/create", RC::AuthOnly, handleCreatePane);

  // Poll data and the host's resource sample.
  registerPollRoutes(router);
  registerWorkspaceRoutes(router);
}

}  // namespace zanu

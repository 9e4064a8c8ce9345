#include "panes/routes.h"

#include "core/bind_route.h"
#include "panes/send_routes.h"
#include "panes/send_trace.h"
#include "panes/tmux_routes.h"

namespace zanu {

void registerPanesRoutes(Router& router) {
  using RC = RouteClass;
  bindRoute(router, "/api/tmux/send", RC::AuthOnly, handleSend);
  bindRoute(router, "/api/tmux/send-keys", RC::AuthOnly, handleSendKeys);
  bindRoute(router, "/api/tmux/client-trace", RC::AuthOnly, handleTmuxClientTrace);
  bindRoute(router, "/api/tmux/tree", RC::AuthOnly, handleTree);
  bindRoute(router, "/api/tmux/status", RC::AuthOnly, handleStatus);
  bindRoute(router, "/api/tmux/mouse", RC::AuthOnly, handleMouseToggle);
  bindRoute(router, "/api/tmux/mouse/on", RC::AuthOnly, handleMouseToggle);
  bindRoute(router, "/api/tmux/mouse/off", RC::AuthOnly, handleMouseToggle);
  bindRoute(router, "/api/tmux/mouse/status", RC::AuthOnly, handleMouseStatus);
  bindRoute(router, "/api/tmux/list", RC::AuthOnly, handleTmuxList);
}

}  // namespace zanu

#include "panes/routes.h"

#include "core/bind_route.h"
#include "panes/send_routes.h"
#include "panes/send_trace.h"

namespace zanu {

void registerPanesRoutes(Router& router) {
  using RC = RouteClass;
  bindRoute(router, "/api/tmux/send", RC::AuthOnly, handleSend);
  bindRoute(router, "/api/tmux/send-keys", RC::AuthOnly, handleSendKeys);
  bindRoute(router, "/api/tmux/client-trace", RC::AuthOnly, handleTmuxClientTrace);
}

}  // namespace zanu

#include "lifecycle/routes.h"

#include "core/bind_route.h"
#include "lifecycle/create_pane.h"
#include "lifecycle/pane_api.h"
#include "lifecycle/pane_fork.h"
#include "lifecycle/pane_restart.h"
#include "lifecycle/pane_routes.h"
#include "lifecycle/tmux_routes.h"

namespace zanu {

void registerLifecycleRoutes(Router& router) {
  using RC = RouteClass;
  bindRoute(router, "/api/panes/create", RC::AuthOnly, handleCreatePane);
  bindRoute(router, "/api/tmux/create", RC::AuthOnly, handleCreatePane);
  bindRoute(router, "/api/panes", RC::AuthOnly, handlePanes);
  bindRoute(router, "/api/tmux/panes", RC::AuthOnly, handlePanes);
  bindRoute(router, "/api/panes/", RC::AuthOnly, handlePaneByID);
  bindRoute(router, "/api/tmux/panes/", RC::AuthOnly, handlePaneByID);
  bindRoute(router, "/api/panes/restart-all", RC::AuthOnly, handleRestartAll);
  bindRoute(router, "/api/tmux/restart_all", RC::AuthOnly, handleRestartAll);
  bindRoute(router, "/api/tmux/capture", RC::AuthOnly, handleCapture);
  bindRoute(router, "/api/tmux/capture_pane", RC::AuthOnly, handleCapture);
  bindRoute(router, "/api/tmux/windows", RC::AuthOnly, handleWindows);
  bindRoute(router, "/api/tmux/termd/status", RC::AuthOnly, handleTermdStatus);
  bindRoute(router, "/api/tmux/termd/status/", RC::AuthOnly, handleTermdStatus);
  bindRoute(router, "/api/tmux/clear", RC::AuthOnly, handleClear);
  bindRoute(router, "/api/tmux/fork", RC::AuthOnly, handleForkPane);
}

}  // namespace zanu

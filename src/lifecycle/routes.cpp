#include "lifecycle/routes.h"

#include "core/bind_route.h"
#include "lifecycle/create_pane.h"

namespace zanu {

void registerLifecycleRoutes(Router& router) {
  using RC = RouteClass;
  bindRoute(router, "/api/panes/create", RC::AuthOnly, handleCreatePane);
  bindRoute(router, "/api/tmux/create", RC::AuthOnly, handleCreatePane);
}

}  // namespace zanu

#include "workspace/workspace_routes.h"

#include "core/bind_route.h"
#include "workspace/fs_routes.h"
#include "workspace/resource_sampler.h"

namespace zanu {

void registerWorkspaceRoutes(Router& router) {
  bindRoute(router, "/api/system/resources", RouteClass::WA, handleSystemResources);
  registerFsRoutes(router);  // /api/fs/... file manager, /api/runtime/flags
}

}  // namespace zanu

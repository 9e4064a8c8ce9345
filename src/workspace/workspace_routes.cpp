#include "workspace/workspace_routes.h"

#include "core/bind_route.h"
#include "net/frame.h"
#include "workspace/fs_routes.h"
#include "workspace/machine_routes.h"
#include "workspace/notify.h"
#include "workspace/pane_assets.h"
#include "workspace/pane_facts_routes.h"
#include "workspace/resource_sampler.h"

namespace zanu {

void registerWorkspaceRoutes(Router& router) {
  bindRoute(router, "/api/system/resources", RouteClass::WA, handleSystemResources);
  registerFsRoutes(router);  // /api/fs/... file manager, /api/runtime/flags
  using RC = RouteClass;
  bindRoute(router, "/assets/files", RC::WA, handleAssetFileUpload);
  // Streamed to its file after the pane's check: memory stays small whatever the size.
  router.setStreamedBody("/assets/files", kAssetUploadBodyLimit);
  // The asset route checks its own access: a URL's capability for that one asset, else the
  // server token (so asset links handed out never carry the token itself).
  bindRoute(router, "/assets/files/", RC::None, corsM(assetAccess(handleAssetFile)));
  bindRoute(router, "/api/zanu/files", RC::WA, handleZanuFiles);
  bindRoute(router, "/api/zanu/file", RC::WA, handleZanuFile);
  bindRoute(router, "/api/pair", RC::APIOnlyUnsupported, handlePair);
  bindRoute(router, "/api/tmux/pair", RC::APIOnlyUnsupported, handlePair);
  bindRoute(router, "/api/notify", RC::WA, handleNotify);
  bindRoute(router, "/api/notify/stream", RC::NotifyStream, handleNotifyStream);
  registerMachineRoutes(router);  // /api/machines..., /api/nodes, /api/nodes/exec
}

}  // namespace zanu

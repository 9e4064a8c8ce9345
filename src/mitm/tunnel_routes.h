#pragma once
// The routes that manage this machine's SSH-proxy profiles ("/api/varnel/") and its tunnel
// server ("/api/dorrow/") through their outside tools.

namespace zanu {

class Router;

void registerTunnelRoutes(Router& router);

}  // namespace zanu

#pragma once
// The routes of the outside proxy program ("/api/proxy/...") and the two console reverse
// proxies ("/mitm", "/openclaw").
#include "net/router.h"

namespace zanu {

void registerProxyRoutes(Router& router);
void registerConsoleRoutes(Router& router);

}  // namespace zanu

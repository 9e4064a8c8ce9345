#include "terminal/termd_routes.h"

#include "core/bind_route.h"
#include "core/tokens.h"
#include "net/frame.h"

namespace zanu {

namespace {

void termdNotServed(ResponseWriter& w, Request& r) {
  std::string token = requestToken(r);
  if (token.empty() || !verifyToken(token)) return httpErr(w, 401, "token required");
  httpErr(w, 501, "not implemented");
}

}  // namespace

void handleTermdProxy(ResponseWriter& w, Request& r) { termdNotServed(w, r); }

void handleTermdShellProxy(ResponseWriter& w, Request& r) { termdNotServed(w, r); }

int termdActiveCount(std::string_view) { return 0; }

void registerTerminalRoutes(Router& router) {
  bindRoute(router, "/termd/", RouteClass::None, handleTermdProxy);
  bindRoute(router, "/termd-shell/", RouteClass::None, handleTermdShellProxy);
}

}  // namespace zanu

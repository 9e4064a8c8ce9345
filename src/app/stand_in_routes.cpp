#include "app/stand_in_routes.h"

#include <set>
#include <string>

#include "core/permissions.h"
#include "core/tokens.h"
#include "net/frame.h"
#include "net/router.h"

namespace zanu {

namespace {
using RC = RouteClass;
using Guard = StandInGuard;

void notImplemented(ResponseWriter& w, Request&) { httpErr(w, 501, "not implemented"); }

Handler guarded(Guard g, std::string pattern) {
  return [g, need = routePermission(pattern)](ResponseWriter& w, Request& r) {
    switch (g) {
      case Guard::NoGuard: break;
      case Guard::Loopback:
        // The socket peer, never a forwarded header.
        if (!r.fromLoopback()) return httpErr(w, 403, "forbidden");
        break;
      case Guard::ServerToken: {
        // The token as the route wrappers take it, and the route's permission after it.
        int refused = checkTokenAccess(r, requestToken(r), need);
        if (refused == 401) return httpErr(w, 401, "Not authenticated");
        if (refused == 403) return httpErr(w, 403, "permission denied");
        break;
      }
    }
    notImplemented(w, r);
  };
}
}  // namespace

const std::vector<StandInRoute>& standInRoutes() {
  static const std::vector<StandInRoute> rows = {
  };
  return rows;
}

void registerStandInRoutes(Router& router) {
  std::set<std::string> bound;
  for (const std::string& p : router.patterns()) bound.insert(p);
  for (const StandInRoute& row : standInRoutes()) {
    std::string pattern(row.pattern);
    // A module that binds the route itself wins; its row is deleted when it merges.
    if (bound.contains(pattern)) continue;
    bindRoute(router, pattern, row.cls,
              row.cls == RC::None ? guarded(row.guard, pattern) : Handler(notImplemented));
  }
}

}  // namespace zanu

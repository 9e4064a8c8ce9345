#include "core/bind_route.h"

#include <mutex>

#include "core/held_connections.h"
#include "core/permissions.h"
#include "core/tokens.h"
#include "net/frame.h"

namespace zanu {

namespace {
std::mutex g_boundMu;
std::vector<BoundRoute> g_bound;

// The notify stream takes its token only from the query; its rights and the pane it is held
// to are those of the token check.
Handler notifyStreamCheck(Handler next, RoutePermission need) {
  return [next = std::move(next), need = std::move(need)](ResponseWriter& w, Request& r) {
    std::string token = r.query("token");
    if (token.empty()) return httpErr(w, 401, "Not authenticated");
    int status = checkTokenAccess(r, token, need);
    if (status == 401) return httpErr(w, 401, "Not authenticated");
    if (status != 0) return httpErr(w, 403, "permission denied");
    next(w, r);
  };
}
// A route that holds its connection takes a place from the gate: in its guard, before a
// handler thread is given to it, and again inside (a request served without the guard, such
// as one over a terminal socket, takes its place there; one that has it goes on).
void gateHeldRoute(const std::string& pattern, Handler& h, Handler& guard) {
  const HeldRoute* held = heldConnectionRoute(pattern);
  if (held == nullptr || held->from == HeldTokenFrom::Handler) return;
  h = [next = std::move(h), held](ResponseWriter& w, Request& r) {
    if (!heldRequest(*held, r) || holdConnection(w, r, heldConnectionToken(held->from, r))) next(w, r);
  };
  guard = [held](ResponseWriter& w, Request& r) {
    if (heldRequest(*held, r)) holdConnection(w, r, heldConnectionToken(held->from, r));
  };
}
}  // namespace

void bindRoute(Router& router, const std::string& pattern, RouteClass cls, Handler h) {
  RoutePermission need = routePermission(pattern);
  Handler wrapped;
  // The token check also runs as the route's guard, before the body is read.
  Handler guard;
  Handler held;
  gateHeldRoute(pattern, h, held);
  switch (cls) {
    case RouteClass::WA:
      wrapped = wa(std::move(h), need);
      guard = corsM(authGuard(need));
      break;
    case RouteClass::AuthOnly:
      wrapped = authM(std::move(h), need);
      guard = authGuard(need);
      break;
    case RouteClass::W: wrapped = w(std::move(h)); break;
    case RouteClass::NotifyStream:
      wrapped = corsM(notifyStreamCheck(std::move(h), need));
      guard = corsM(notifyStreamCheck([](ResponseWriter&, Request&) {}, need));
      break;
    case RouteClass::APIOnlyUnsupported:
      wrapped = apiOnlyUnsupported(std::move(h), need);
      guard = corsM(authGuard(need));
      break;
    case RouteClass::None: wrapped = std::move(h); break;
  }
  if (held) {
    // After the token check: a refused token takes no place.
    guard = [check = std::move(guard), held = std::move(held)](ResponseWriter& w, Request& r) {
      if (check) {
        check(w, r);
        if (w.status() != 0) return;
      }
      held(w, r);
    };
  }
  router.mustHandle(pattern, std::move(wrapped), std::move(guard));
  std::lock_guard lock(g_boundMu);
  g_bound.push_back({pattern, cls});
}

std::vector<BoundRoute> boundRoutes() {
  std::lock_guard lock(g_boundMu);
  return g_bound;
}

}  // namespace zanu

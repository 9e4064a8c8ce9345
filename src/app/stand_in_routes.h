#pragma once
// Routes whose subsystem is not built yet: each answers 501 behind its wrapper class, so
// the token check, the route's guard and the router's matching already hold.
#include <string_view>
#include <vector>
#include "core/bind_route.h"

namespace zanu {

class Router;

// What a route without wrapper checks itself before anything else.
enum class StandInGuard {
  NoGuard,
  Loopback,        // 403 {"detail":"forbidden"} to non-loopback peers
  ServerToken,     // 401 without the server token (bearer header or query "token")
};

struct StandInRoute {
  std::string_view pattern;
  RouteClass cls;
  std::string_view owner;  // the module that will bind it
  StandInGuard guard;
};

const std::vector<StandInRoute>& standInRoutes();

// Binds every stand-in row whose pattern nothing has bound yet.
void registerStandInRoutes(Router& router);

}  // namespace zanu

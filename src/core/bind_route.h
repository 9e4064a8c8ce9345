#pragma once
// Binding a route with its wrapper class; every subsystem's registerXRoutes goes through here.
#include <string>
#include <vector>
#include "net/router.h"

namespace zanu {

// The wrapper classes of the route table, outermost layer first.
enum class RouteClass {
  WA,                  // corsM, authM
  AuthOnly,            // authM
  W,                   // corsM
  NotifyStream,        // corsM, query-token check
  APIOnlyUnsupported,  // corsM, authM, apiOnlyUnsupportedM
  None,                // the handler guards itself
};

// Wraps the handler for its class (the token check takes the pattern's permission from
// its table) and binds it; a duplicate pattern ends start-up.
void bindRoute(Router& router, const std::string& pattern, RouteClass cls, Handler h);

struct BoundRoute {
  std::string pattern;
  RouteClass cls;
};
// Every route bound through bindRoute, in binding order (tests walk it).
std::vector<BoundRoute> boundRoutes();

}  // namespace zanu

#include "skills/skills_routes.h"

#include "core/bind_route.h"
#include "skills/local_registry.h"
#include "skills/market_routes.h"

namespace zanu::skillcmd {

void registerSkillsRoutes(Router& router) {
  bindRoute(router, "/api/skill-market", RouteClass::WA, handleSkillMarketList);
  bindRoute(router, "/api/skill-market/", RouteClass::WA, handleSkillMarketAction);
  bindRoute(router, "/api/skill-registries", RouteClass::WA, handleSkillRegistries);
  bindRoute(router, "/api/skill-registries/", RouteClass::WA, handleSkillRegistries);
  bindRoute(router, "/api/local-registry", RouteClass::WA, handleLocalRegistry);
  bindRoute(router, "/api/local-registry/", RouteClass::WA, handleLocalRegistry);
  // The registry checks its own bearer tokens; the server's token is not asked for.
  bindRoute(router, "/registry/", RouteClass::None, serveLocalRegistry);
}

}  // namespace zanu::skillcmd

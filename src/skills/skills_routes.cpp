#include "skills/skills_routes.h"

#include "core/bind_route.h"
#include "skills/google_signin.h"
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
  bindRoute(router, "/api/skill-config/google", RouteClass::WA, handleGoogleSkillConfig);
  bindRoute(router, "/api/skill-config/google/connect", RouteClass::WA, handleGoogleSkillConfig);
  bindRoute(router, "/api/skill-config/google/device-connect", RouteClass::WA, handleGoogleSkillConfig);
  bindRoute(router, "/api/skill-config/google/device-poll", RouteClass::WA, handleGoogleSkillConfig);
  // Google's redirect carries no server token: the one-time sign-in state is the check.
  bindRoute(router, "/api/skill-config/google/callback", RouteClass::None, handleGoogleSkillCallback);
}

}  // namespace zanu::skillcmd

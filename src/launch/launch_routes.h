#pragma once
// The agent program installer's routes.
#include "net/http.h"
#include "net/router.h"

namespace zanu {

void handleAgentInstallStatus(ResponseWriter& w, Request& r);
// Server-sent events of one installation run.
void handleAgentInstall(ResponseWriter& w, Request& r);

void registerLaunchRoutes(Router& router);

}  // namespace zanu

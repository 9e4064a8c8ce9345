#pragma once
// The built-in agent's routes and the team-record routes of the agent module.
#include "net/http.h"

namespace zanu {

class Router;

void handleZanuChat(ResponseWriter& w, Request& r);
void handleZanuHistory(ResponseWriter& w, Request& r);
void handleZanuCancel(ResponseWriter& w, Request& r);
void handleZanuRetry(ResponseWriter& w, Request& r);
void handleZanuClear(ResponseWriter& w, Request& r);

void registerAgentRoutes(Router& router);

}  // namespace zanu

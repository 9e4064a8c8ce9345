#pragma once
// The route table of this build: each subsystem binds its own routes.
namespace zanu {

class Router;

// Liveness routes of the application itself.
void registerAppRoutes(Router& router);

// Every route, subsystem by subsystem.
void registerRoutes(Router& router);

}  // namespace zanu

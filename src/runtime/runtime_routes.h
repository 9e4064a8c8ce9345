#pragma once
// The runtime interface: instances (machines), sessions (pane event logs), tasks (queue rows)
// and artifacts (a task's stored result), under "/api/runtime/".
namespace zanu {

class Router;
class ResponseWriter;
struct Request;

void handleRuntimeInstances(ResponseWriter& w, Request& r);
void handleRuntimeInstanceRegister(ResponseWriter& w, Request& r);
void handleRuntimeSessionEvents(ResponseWriter& w, Request& r);
void handleRuntimeTasks(ResponseWriter& w, Request& r);
void handleRuntimeTaskByID(ResponseWriter& w, Request& r);
void handleRuntimeArtifacts(ResponseWriter& w, Request& r);

// The runtime routes and the built-in workflow skills' routes.
void registerRuntimeRoutes(Router& router);

}  // namespace zanu

#pragma once
// Collaboration steps (queue rows with step fields) and workflows (titled groups of steps).
namespace zanu {

class Router;
class ResponseWriter;
struct Request;

void handleCollabSteps(ResponseWriter& w, Request& r);
void handleCollabStepByID(ResponseWriter& w, Request& r);
void handleCollabWorkflows(ResponseWriter& w, Request& r);
void handleCollabWorkflowByID(ResponseWriter& w, Request& r);

void registerCollabRoutes(Router& router);

}  // namespace zanu

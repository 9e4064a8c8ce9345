#pragma once
// The machine registry's routes and the node routes: listing, registering and syncing
// machines, a machine's panes, and running one command on a known node.
namespace zanu {

class Router;
class ResponseWriter;
struct Request;

void handleMachines(ResponseWriter& w, Request& r);
void handleMachineRegister(ResponseWriter& w, Request& r);
void handleMachineSync(ResponseWriter& w, Request& r);
void handleMachinePanes(ResponseWriter& w, Request& r);
void handleNodes(ResponseWriter& w, Request& r);
void handleNodeExec(ResponseWriter& w, Request& r);

void registerMachineRoutes(Router& router);

}  // namespace zanu

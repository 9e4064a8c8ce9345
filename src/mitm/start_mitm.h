#pragma once
#include <memory>
#include <string>

namespace zanu {

class Router;

namespace mitm {
class Server;
struct EgressAnswer;
}

// Starts the interception proxy when its configuration enables it (with the audit and breaker
// hooks installed by setMITMHooks and egress through mihomo's mixed port) and records the
// running values; every reason it does not run is logged and kept (mitmStartState).
void startMITM();

// What the last startMITM found: whether the configuration enables the proxy, and the reason
// it does not run although enabled (or the configuration's load error); "" when it runs or is
// switched off. "running" is read live.
struct MITMStartState {
  bool enabled = false;
  bool running = false;
  std::string error;
};
MITMStartState mitmStartState();
// "127.0.0.1:" and $ZANU_MITM_HTTP_PORT (trimmed), or "127.0.0.1:8007".
std::string mitmHTTPListenAddr();
// Always on: mihomo's mixed port, no credentials (the dialer goes direct when it is down).
mitm::EgressAnswer mitmEgressResolver();

// The process-wide values written once by startMITM: the running proxy (null while it does
// not run), its CONNECT listen address and its CA certificate path.
std::shared_ptr<mitm::Server> runningMITMServer();
std::string mitmConnectListenAddr();
std::string mitmCACertPath();

// The proxy password of an agent's short id (its pane session) while the proxy runs, else "".
std::string mitmAgentProxySecret(const std::string& session);
// Stops the running proxy and forgets it (tests).
void resetMITMForTest();

// "/api/mitm/status" (always: whether the proxy runs, and why not), and the CA routes, bound
// only while the proxy runs: "/api/mitm/ca", "/ca.pem", "/api/mitm/ca-status" and
// "/api/mitm/consent".
void registerMitmRoutes(Router& router);
// Whether <state>/db/mitm-ca.crt is in the machine trust store.
bool mitmCATrustedInOS();

}  // namespace zanu
